/*
 * Reads and records cached synthesis results: whole pages, single sections and page partitions. A
 * result is found by its page, by fingerprints of what it was made from, and by an identity of
 * five values (model, provider, prompt, schema and template version); the lookups differ in how
 * many of these they require. Page lookups share one SELECT prefix and one field list, and where
 * several rows qualify they take the newest by created_at, then by rowid. The two recording
 * methods run in the caller's transaction, write the row with the database's own clock and then
 * append a journal entry.
 */
#include "tables/synthesis_cache.h"

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "store/vc.h"

namespace vellicord::tables::synthesis_cache {

namespace {

// The start of a query whose rows kSynthesisRowFields reads; a WHERE clause
// follows.
constexpr std::string_view kSynthesisRowSelect =
    "SELECT rowid, page_id, evidence_fingerprint, coverage_contract_fingerprint, model_id, provider_id, "
    "prompt_version, schema_version, template_version, generated_markdown, citations_json, claim_refs_json, "
    "created_at FROM synthesis_cache ";

using text::field;
using text::field_list;
using text::inline_fields;

// The caches' rows have no JSON form: these lists only read them, one column
// per field in list order.
constexpr auto kIdentityFields = field_list(
    field("model_id", &SynthesisIdentity::model_id),
    field("provider_id", &SynthesisIdentity::provider_id),
    field("prompt_version", &SynthesisIdentity::prompt_version),
    field("schema_version", &SynthesisIdentity::schema_version),
    field("template_version", &SynthesisIdentity::template_version));

// rowid, then the twelve synthesis_cache columns in table order, as
// kSynthesisRowSelect selects them.
constexpr auto kSynthesisRowFields = field_list(
    field("rowid", &SynthesisCacheRow::rowid),
    field("page_id", &SynthesisCacheRow::page_id),
    field("evidence_fingerprint", &SynthesisCacheRow::evidence_fingerprint),
    field("coverage_contract_fingerprint", &SynthesisCacheRow::coverage_contract_fingerprint),
    inline_fields(&SynthesisCacheRow::identity, kIdentityFields),
    field("generated_markdown", &SynthesisCacheRow::generated_markdown),
    field("citations_json", &SynthesisCacheRow::citations_json),
    field("claim_refs_json", &SynthesisCacheRow::claim_refs_json),
    field("created_at", &SynthesisCacheRow::created_at));

// The thirteen section_cache columns in table order.
constexpr auto kSectionRowFields = field_list(
    field("page_id", &SectionCacheRow::page_id),
    field("section_id", &SectionCacheRow::section_id),
    field("section_evidence_fingerprint", &SectionCacheRow::section_evidence_fingerprint),
    field("section_contract_fingerprint", &SectionCacheRow::section_contract_fingerprint),
    inline_fields(&SectionCacheRow::identity, kIdentityFields),
    field("generated_markdown", &SectionCacheRow::generated_markdown),
    field("citations_json", &SectionCacheRow::citations_json),
    field("claim_refs_json", &SectionCacheRow::claim_refs_json),
    field("created_at", &SectionCacheRow::created_at));

// The nine partition_cache columns in table order.
constexpr auto kPartitionRowFields = field_list(
    field("page_id", &PartitionCacheRow::page_id),
    field("evidence_fingerprint", &PartitionCacheRow::evidence_fingerprint),
    inline_fields(&PartitionCacheRow::identity, kIdentityFields),
    field("partition_json", &PartitionCacheRow::partition_json),
    field("created_at", &PartitionCacheRow::created_at));

// The first row of `stmt`, bound already, or absent.
store::DbResult<std::optional<SynthesisCacheRow>> first_synthesis(store::Statement& stmt) {
  // Columns are matched by position: rowid is column 0, the five identity columns are 4 to 8 and
  // created_at is 12. A column added to the SELECT needs a field at the same place in the list.
  return store::next_record(stmt, kSynthesisRowFields);
}

}  // namespace

// The strictest page lookup: both fingerprints and all five identity values must match, so a
// changed prompt version alone makes it a miss. A miss is an empty optional, not an error. In SQL
// a comparison with NULL is not true, so a row stored without a contract fingerprint is not found
// here.
store::DbResult<std::optional<SynthesisCacheRow>> lookup(store::Connection& conn, std::string_view page_id,
                                                         std::string_view evidence_fingerprint,
                                                         std::string_view coverage_contract_fingerprint,
                                                         const SynthesisIdentity& identity) {
  // Built once, on the first call, and reused. created_at counts whole seconds, so two rows may
  // share it; the higher rowid then decides, which keeps the choice the same from call to call.
  static const std::string sql =
      std::string(kSynthesisRowSelect) +
      "WHERE page_id = ?1 AND evidence_fingerprint = ?2 AND coverage_contract_fingerprint = ?3 AND model_id = ?4 AND "
      "provider_id = ?5 AND prompt_version = ?6 AND schema_version = ?7 AND template_version = ?8 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, evidence_fingerprint, coverage_contract_fingerprint, identity.model_id,
                 identity.provider_id, identity.prompt_version, identity.schema_version, identity.template_version);
  return first_synthesis(*stmt);
}

// Finds one particular row again, but only if it still belongs to the given page and fingerprints;
// a rowid that now stands for something else gives absent instead of a wrong result. The identity
// is not checked, so a caller that cares about the model or the prompt version must compare the
// returned row's identity.
store::DbResult<std::optional<SynthesisCacheRow>> by_rowid(store::Connection& conn, std::int64_t rowid,
                                                           std::string_view page_id,
                                                           std::string_view evidence_fingerprint,
                                                           std::string_view coverage_contract_fingerprint) {
  // A rowid is unique within the table, so no ordering is needed to settle which row is returned.
  static const std::string sql = std::string(kSynthesisRowSelect) +
                                 "WHERE rowid = ?1 AND page_id = ?2 AND evidence_fingerprint = ?3 AND "
                                 "coverage_contract_fingerprint = ?4 LIMIT 1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(rowid, page_id, evidence_fingerprint, coverage_contract_fingerprint);
  return first_synthesis(*stmt);
}

// Like lookup, but without the identity: the newest row for the page and both fingerprints,
// whichever model or version produced it. The identity in the returned row tells which one that
// was.
store::DbResult<std::optional<SynthesisCacheRow>> newest(store::Connection& conn, std::string_view page_id,
                                                         std::string_view evidence_fingerprint,
                                                         std::string_view coverage_contract_fingerprint) {
  static const std::string sql = std::string(kSynthesisRowSelect) +
                                 "WHERE page_id = ?1 AND evidence_fingerprint = ?2 AND "
                                 "coverage_contract_fingerprint = ?3 ORDER BY created_at DESC, rowid DESC LIMIT 1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, evidence_fingerprint, coverage_contract_fingerprint);
  return first_synthesis(*stmt);
}

// The loosest lookup that returns a full row: the contract fingerprint is ignored as well, so the
// result may have been made under another contract, or may have none stored. The caller has to
// read that from the row.
store::DbResult<std::optional<SynthesisCacheRow>> newest_for_evidence(store::Connection& conn,
                                                                      std::string_view page_id,
                                                                      std::string_view evidence_fingerprint) {
  // Picks the same row as ORDER BY created_at DESC, rowid DESC would. The inner query finds the
  // latest time, the outer one the highest rowid at that time. With rowid 4 at time 100, 7 and 9
  // at 200 and 12 at 150, the inner gives 200 and the outer 9; rowid 12 loses although it is the
  // highest. When nothing matches, MAX yields NULL, no rowid equals NULL and the result is absent.
  static const std::string sql =
      std::string(kSynthesisRowSelect) +
      "WHERE rowid = (SELECT MAX(rowid) FROM synthesis_cache WHERE page_id = ?1 AND evidence_fingerprint = ?2 AND "
      "created_at = (SELECT MAX(created_at) FROM synthesis_cache WHERE page_id = ?1 AND evidence_fingerprint = ?2))";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, evidence_fingerprint);
  return first_synthesis(*stmt);
}

// Reads only the two fingerprints of the page's newest row, which spares loading the markdown and
// JSON texts. With an identity, only rows made under it compete; without one, the newest of any
// identity wins.
store::DbResult<std::optional<RecordFingerprints>> newest_fingerprints(
    store::Connection& conn, std::string_view page_id, const std::optional<SynthesisIdentity>& identity) {
  // Both variants return the same two columns and use ?1 for the page, so the binding of the page
  // and the reading below serve either one.
  auto stmt = identity
                  ? conn.prepare(
                        "SELECT evidence_fingerprint, coverage_contract_fingerprint FROM synthesis_cache "
                        "WHERE page_id = ?1 AND model_id = ?2 AND provider_id = ?3 AND prompt_version = ?4 "
                        "AND schema_version = ?5 AND template_version = ?6 "
                        "ORDER BY created_at DESC, rowid DESC LIMIT 1")
                  : conn.prepare(
                        "SELECT evidence_fingerprint, coverage_contract_fingerprint FROM synthesis_cache "
                        "WHERE page_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  // The variant without an identity has no parameters ?2 to ?6, and SQLite reports a binding to a
  // missing parameter as an error.
  if (identity) {
    stmt->bind(2, identity->model_id)
        .bind(3, identity->provider_id)
        .bind(4, identity->prompt_version)
        .bind(5, identity->schema_version)
        .bind(6, identity->template_version);
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row for the page is a normal outcome, kept apart from the failed step above.
  if (!*row) return std::nullopt;
  // The contract fingerprint may be NULL in the table and is then passed on as absent, not as an
  // empty string.
  return RecordFingerprints{stmt->text(0), stmt->optional_text(1)};
}

// Writes the section and its journal entry as two statements, so the caller's transaction is what
// keeps one from being stored without the other. The created_at in the argument is ignored: the
// database sets the current Unix time, and strftime returns text, hence the cast to an integer.
store::WriteResult<void> record_section_in_tx(store::Connection& conn, const SectionCacheRow& section) {
  // A row that conflicts on a unique key is deleted and the new one takes its place, so recording
  // a section again under the same key is no error.
  auto stored = store::execute(conn,
                        "INSERT OR REPLACE INTO section_cache (page_id, section_id, section_evidence_fingerprint, "
                        "section_contract_fingerprint, model_id, provider_id, prompt_version, schema_version, "
                        "template_version, generated_markdown, citations_json, claim_refs_json, created_at) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, CAST(strftime('%s','now') AS INTEGER))",
                        section.page_id, section.section_id, section.section_evidence_fingerprint,
                        section.section_contract_fingerprint, section.identity.model_id, section.identity.provider_id,
                        section.identity.prompt_version, section.identity.schema_version,
                        section.identity.template_version, section.generated_markdown, section.citations_json,
                        section.claim_refs_json);
  if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
  // Journalled as an insert with no before value even when a row was replaced. The target joins
  // the two ids, so page "p1" and section "s2" give "p1:s2", and the after value is the markdown
  // alone, as a JSON string.
  return store::vc::append_json(conn, "section_cache", section.page_id + ":" + section.section_id, store::vc::kInsert, std::nullopt,
                         nlohmann::ordered_json(section.generated_markdown));
}

// Works as record_section_in_tx does, for a whole page. Both the rowid and the created_at in the
// argument are ignored: the database assigns them, and a caller that needs the rowid has to read
// the row back.
store::WriteResult<void> record_synthesis_in_tx(store::Connection& conn, const SynthesisCacheRow& synthesis) {
  auto stored = store::execute(conn,
                        "INSERT OR REPLACE INTO synthesis_cache (page_id, evidence_fingerprint, "
                        "coverage_contract_fingerprint, model_id, provider_id, prompt_version, schema_version, "
                        "template_version, generated_markdown, citations_json, claim_refs_json, created_at) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, CAST(strftime('%s','now') AS INTEGER))",
                        synthesis.page_id, synthesis.evidence_fingerprint, synthesis.coverage_contract_fingerprint,
                        synthesis.identity.model_id, synthesis.identity.provider_id, synthesis.identity.prompt_version,
                        synthesis.identity.schema_version, synthesis.identity.template_version,
                        synthesis.generated_markdown, synthesis.citations_json, synthesis.claim_refs_json);
  if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
  // The target is the page id alone, so entries for different fingerprints or identities of one
  // page share it and are not told apart by it.
  return store::vc::append_json(conn, "synthesis_cache", synthesis.page_id, store::vc::kInsert, std::nullopt,
                         nlohmann::ordered_json(synthesis.generated_markdown));
}


// Returns the page's sections made under one identity, whatever evidence or contract they were
// made from. The fingerprints are not part of the condition, so a caller must compare those in
// each row before reusing its markdown. No order is asked of the database either; match rows by
// section_id, not by position. A page without sections gives an empty vector.
store::DbResult<std::vector<SectionCacheRow>> sections_for_page(store::Connection& conn,
                                                                            std::string_view page_id,
                                                                            const SynthesisIdentity& identity) {
  auto stmt = conn.prepare(
      "SELECT page_id, section_id, section_evidence_fingerprint, section_contract_fingerprint, model_id, "
      "provider_id, prompt_version, schema_version, template_version, generated_markdown, citations_json, "
      "claim_refs_json, created_at FROM section_cache WHERE page_id = ?1 AND model_id = ?2 AND provider_id = ?3 "
      "AND prompt_version = ?4 AND schema_version = ?5 AND template_version = ?6");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, identity.model_id, identity.provider_id, identity.prompt_version, identity.schema_version,
                 identity.template_version);
  return store::all_records(*stmt, kSectionRowFields);
}

// A partition depends on the page, its evidence and the identity; no contract fingerprint takes
// part, so a changed contract alone does not cause a miss.
store::DbResult<std::optional<PartitionCacheRow>> lookup_partition(store::Connection& conn,
                                                                          std::string_view page_id,
                                                                          std::string_view evidence_fingerprint,
                                                                          const SynthesisIdentity& identity) {
  // There is no ORDER BY, unlike in the page lookups: which row came first would be undefined if
  // several matched, so the query counts on one row per combination of these seven values.
  auto stmt = conn.prepare(
      "SELECT page_id, evidence_fingerprint, model_id, provider_id, prompt_version, schema_version, "
      "template_version, partition_json, created_at FROM partition_cache WHERE page_id = ?1 AND "
      "evidence_fingerprint = ?2 AND model_id = ?3 AND provider_id = ?4 AND prompt_version = ?5 AND "
      "schema_version = ?6 AND template_version = ?7");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, evidence_fingerprint, identity.model_id, identity.provider_id, identity.prompt_version,
                 identity.schema_version, identity.template_version);
  return store::next_record(*stmt, kPartitionRowFields);
}

}  // namespace vellicord::tables::synthesis_cache
