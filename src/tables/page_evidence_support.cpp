#include "tables/page_evidence_support.h"

#include "tables/page_rows.h"

namespace vellicord::tables {

nlohmann::ordered_json to_json(const PageEvidenceSupportRow& row) {
  nlohmann::ordered_json j;
  j["page_id"] = row.page_id;
  j["evidence_id"] = row.evidence_id;
  j["window_id"] = row.window_id;
  j["support_role"] = row.support_role;
  j["support_reason"] = row.support_reason;
  j["support_score"] = row.support_score;
  j["citeable"] = row.citeable;
  j["verifier_version"] = row.verifier_version;
  j["added_at"] = row.added_at;
  return j;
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

namespace page_evidence_support {

namespace {

// Reads the text columns `cols` into `targets`, stopping at the first
// column that does not hold text.
template <std::size_t N>
store::DbResult<void> read_texts(const store::Statement& row, const int (&cols)[N], std::string* const (&targets)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    auto value = row.checked_text(cols[i]);
    if (!value) return std::unexpected(value.error());
    *targets[i] = std::move(*value);
  }
  return {};
}

}  // namespace

store::DbResult<PageEvidenceSupportRow> from_row(const store::Statement& row) {
  PageEvidenceSupportRow out;
  auto texts = read_texts(row, {0, 1, 2, 3, 4},
                          {&out.page_id, &out.evidence_id, &out.window_id, &out.support_role, &out.support_reason});
  if (!texts) return std::unexpected(texts.error());
  out.support_score = row.real(5);
  out.citeable = row.int64(6) != 0;
  out.verifier_version = row.int64(7);
  out.added_at = row.int64(8);
  return out;
}

store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id,
                                                std::span<const PageEvidenceSupportRow> rows) {
  // window_id, support_role and citeable sit in indexes besides the keys.
  static constexpr page_rows::Table table{
      .kind = "page_evidence_support",
      .select_old_sql = "SELECT evidence_id, window_id || ':' || support_role || ':' || citeable "
                        "FROM page_evidence_support WHERE page_id = ?1 ORDER BY evidence_id",
      .delete_sql = "DELETE FROM page_evidence_support WHERE page_id = ?1 AND evidence_id = ?2",
      .insert_sql = "INSERT INTO page_evidence_support(page_id, evidence_id, window_id, support_role, "
                    "support_reason, support_score, citeable, verifier_version, added_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      .update_sql = "UPDATE page_evidence_support SET support_reason = ?5, support_score = ?6, "
                    "verifier_version = ?8, added_at = ?9 WHERE page_id = ?1 AND evidence_id = ?2",
      .update_indexed_sql = "UPDATE page_evidence_support SET window_id = ?3, support_role = ?4, "
                            "support_reason = ?5, support_score = ?6, citeable = ?7, verifier_version = ?8, "
                            "added_at = ?9 WHERE page_id = ?1 AND evidence_id = ?2",
  };
  return page_rows::replace(
      conn, page_id, table, rows,
      [](const PageEvidenceSupportRow& row) -> const std::string& { return row.evidence_id; },
      [](const PageEvidenceSupportRow& row, std::string& signature) {
        signature.append(row.window_id).append(":").append(row.support_role).append(row.citeable ? ":1" : ":0");
      },
      [](store::Statement& stmt, const PageEvidenceSupportRow& row) {
        stmt.bind_all_borrowed(row.page_id, row.evidence_id, row.window_id, row.support_role, row.support_reason,
                               row.support_score, row.citeable, row.verifier_version, row.added_at);
      });
}

}  // namespace page_evidence_support
}  // namespace vellicord::tables
