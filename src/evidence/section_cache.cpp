/*
 * Collects a page's stored section texts for one synthesis identity into a vector, leaving it to
 * the caller to pick out those that fit the current contract.
 */
#include "evidence/section_cache.h"

namespace vellicord::evidence::section_cache {

store::DbResult<std::vector<store::SectionCacheRow>> list_sections_for_page(store::Connection& conn,
                                                                            std::string_view page_id,
                                                                            const store::SynthesisIdentity& identity) {
  // Neither fingerprint is part of the filter, so rows written for an earlier section contract or
  // earlier evidence come back too. Both fingerprints are selected so that the caller can compare
  // them.
  auto stmt = conn.prepare(
      "SELECT page_id, section_id, section_evidence_fingerprint, section_contract_fingerprint, model_id, "
      "provider_id, prompt_version, schema_version, template_version, generated_markdown, citations_json, "
      "claim_refs_json, created_at FROM section_cache WHERE page_id = ?1 AND model_id = ?2 AND provider_id = ?3 "
      "AND prompt_version = ?4 AND schema_version = ?5 AND template_version = ?6");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, identity.model_id, identity.provider_id, identity.prompt_version, identity.schema_version,
                 identity.template_version);
  std::vector<store::SectionCacheRow> rows;
  auto walked = stmt->for_each([&](const store::Statement& row) {
    // Reads by position in the SELECT's order; columns 4 to 8 form the identity.
    rows.push_back(store::SectionCacheRow{
        .page_id = row.text(0),
        .section_id = row.text(1),
        .section_evidence_fingerprint = row.text(2),
        .section_contract_fingerprint = row.text(3),
        .identity = {row.text(4), row.text(5), row.text(6), row.text(7), row.text(8)},
        .generated_markdown = row.text(9),
        .citations_json = row.text(10),
        .claim_refs_json = row.text(11),
        .created_at = row.int64(12),
    });
  });
  // A walk that fails partway discards the rows gathered so far, so a partial list is never
  // returned. A page without rows gives an empty vector.
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

}  // namespace vellicord::evidence::section_cache
