/*
 * Converts the page evidence rows between their struct, JSON and database forms, without writing
 * to the database. Each struct has two JSON producers, to_json for a value tree and write_json for
 * direct text, and both must list the same keys in the same order. The row readers take columns by
 * position, so they depend on the SELECT list of whoever prepared the statement. The lookups by
 * page id keep a database error apart from an absent row, which comes back as an empty optional.
 */
#include "store/page_evidence.h"

namespace vellicord::store {

// Key order is insertion order here, so a key added or moved needs the same change in the matching
// write_json overload, or the two forms stop being byte for byte equal.
nlohmann::ordered_json to_json(const PageEvidenceRow& row) {
  nlohmann::ordered_json j;
  j["page_id"] = row.page_id;
  j["window_id"] = row.window_id;
  j["support_kind"] = row.support_kind;
  // The score is a double, so dump() keeps the fraction of a whole number: a score of 1 prints as
  // 1.0, and the text writer has to print it the same way.
  j["support_score"] = row.support_score;
  j["added_at"] = row.added_at;
  return j;
}

nlohmann::ordered_json to_json(const PageEvidenceSupportRow& row) {
  nlohmann::ordered_json j;
  j["page_id"] = row.page_id;
  j["evidence_id"] = row.evidence_id;
  j["window_id"] = row.window_id;
  j["support_role"] = row.support_role;
  j["support_reason"] = row.support_reason;
  j["support_score"] = row.support_score;
  // Held as a bool in the struct, so it prints as true or false although the column stores 0 or 1.
  j["citeable"] = row.citeable;
  j["verifier_version"] = row.verifier_version;
  j["added_at"] = row.added_at;
  return j;
}

nlohmann::ordered_json to_json(const PageEvidenceReadinessRow& row) {
  nlohmann::ordered_json j;
  j["page_id"] = row.page_id;
  j["ready"] = row.ready;
  j["candidate_count"] = row.candidate_count;
  j["citeable_count"] = row.citeable_count;
  j["primary_count"] = row.primary_count;
  j["shared_primary_count"] = row.shared_primary_count;
  j["background_count"] = row.background_count;
  j["boundary_count"] = row.boundary_count;
  j["weak_count"] = row.weak_count;
  j["ambiguous_count"] = row.ambiguous_count;
  j["dominant_reason"] = row.dominant_reason;
  j["readiness_fingerprint"] = row.readiness_fingerprint;
  j["verifier_version"] = row.verifier_version;
  j["updated_at"] = row.updated_at;
  return j;
}

// Streams the object straight into the writer instead of building a value tree first. Each key
// must be followed at once by its value, between one begin_object and its end_object.
void write_json(text::JsonWriter& out, const PageEvidenceRow& row) {
  out.begin_object();
  out.key("page_id").value(row.page_id);
  out.key("window_id").value(row.window_id);
  out.key("support_kind").value(row.support_kind);
  out.key("support_score").value(row.support_score);
  out.key("added_at").value(row.added_at);
  out.end_object();
}

void write_json(text::JsonWriter& out, const PageEvidenceSupportRow& row) {
  out.begin_object();
  out.key("page_id").value(row.page_id);
  out.key("evidence_id").value(row.evidence_id);
  out.key("window_id").value(row.window_id);
  out.key("support_role").value(row.support_role);
  out.key("support_reason").value(row.support_reason);
  out.key("support_score").value(row.support_score);
  out.key("citeable").value(row.citeable);
  out.key("verifier_version").value(row.verifier_version);
  out.key("added_at").value(row.added_at);
  out.end_object();
}

// Mirrors the readiness overload of to_json key for key; the counts are all plain integers, so two
// swapped lines would still compile and only the output would differ.
void write_json(text::JsonWriter& out, const PageEvidenceReadinessRow& row) {
  out.begin_object();
  out.key("page_id").value(row.page_id);
  out.key("ready").value(row.ready);
  out.key("candidate_count").value(row.candidate_count);
  out.key("citeable_count").value(row.citeable_count);
  out.key("primary_count").value(row.primary_count);
  out.key("shared_primary_count").value(row.shared_primary_count);
  out.key("background_count").value(row.background_count);
  out.key("boundary_count").value(row.boundary_count);
  out.key("weak_count").value(row.weak_count);
  out.key("ambiguous_count").value(row.ambiguous_count);
  out.key("dominant_reason").value(row.dominant_reason);
  out.key("readiness_fingerprint").value(row.readiness_fingerprint);
  out.key("verifier_version").value(row.verifier_version);
  out.key("updated_at").value(row.updated_at);
  out.end_object();
}

namespace {

// Reads the text columns `cols` into `targets`, stopping at the first
// column that does not hold text.
template <std::size_t N>
DbResult<void> read_texts(const Statement& row, const int (&cols)[N], std::string* const (&targets)[N]) {
  // N is deduced from both arrays, so a column list and a target list of different lengths do not
  // compile. Pairing is by position: cols[i] fills targets[i]. On failure the earlier targets are
  // already filled, and the callers drop the half-filled row by returning the error.
  for (std::size_t i = 0; i < N; ++i) {
    auto value = row.checked_text(cols[i]);
    if (!value) return std::unexpected(value.error());
    *targets[i] = std::move(*value);
  }
  return {};
}

}  // namespace

// The five text columns come first and go through read_texts, which reports a column that does not
// hold text; the numeric columns after them are read without such a check.
DbResult<PageEvidenceSupportRow> support_row_from_row(const Statement& row) {
  PageEvidenceSupportRow out;
  auto texts = read_texts(row, {0, 1, 2, 3, 4},
                          {&out.page_id, &out.evidence_id, &out.window_id, &out.support_role, &out.support_reason});
  if (!texts) return std::unexpected(texts.error());
  out.support_score = row.real(5);
  // Any nonzero integer counts as true.
  out.citeable = row.int64(6) != 0;
  out.verifier_version = row.int64(7);
  out.added_at = row.int64(8);
  return out;
}

DbResult<PageEvidenceReadinessRow> readiness_row_from_row(const Statement& row) {
  PageEvidenceReadinessRow out;
  // The text columns are not adjacent in this row: page_id is column 0, dominant_reason 10 and
  // readiness_fingerprint 11, with the flag and the eight counts in columns 1 to 9 between them.
  auto texts = read_texts(row, {0, 10, 11}, {&out.page_id, &out.dominant_reason, &out.readiness_fingerprint});
  if (!texts) return std::unexpected(texts.error());
  out.ready = row.int64(1) != 0;
  out.candidate_count = row.int64(2);
  out.citeable_count = row.int64(3);
  out.primary_count = row.int64(4);
  out.shared_primary_count = row.int64(5);
  out.background_count = row.int64(6);
  out.boundary_count = row.int64(7);
  out.weak_count = row.int64(8);
  out.ambiguous_count = row.int64(9);
  out.verifier_version = row.int64(12);
  out.updated_at = row.int64(13);
  return out;
}

// Reads evidence_pack_fingerprint, a different table from the one that holds
// readiness_fingerprint, so a page can have either value without the other being looked at.
DbResult<std::optional<std::string>> evidence_fingerprint_by_page_id(Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare("SELECT evidence_fingerprint FROM evidence_pack_fingerprint WHERE page_id = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return stmt->text(0);
}

DbResult<std::optional<PageEvidenceReadinessRow>> readiness_by_page_id(Connection& conn, std::string_view page_id) {
  // This list is what readiness_row_from_row counts its column numbers from, 0 for page_id to 13
  // for updated_at; change the two together.
  auto stmt = conn.prepare(
      "SELECT page_id, ready, candidate_count, citeable_count, primary_count, shared_primary_count, "
      "background_count, boundary_count, weak_count, ambiguous_count, dominant_reason, readiness_fingerprint, "
      "verifier_version, updated_at FROM page_evidence_readiness WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<PageEvidenceReadinessRow>();
  // The statement still stands on the row that step() found, so the conversion must happen before
  // any further step or reset.
  auto row = readiness_row_from_row(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<PageEvidenceReadinessRow>(std::move(*row));
}

}  // namespace vellicord::store
