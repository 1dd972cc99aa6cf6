/*
 * Looks up a stored partition by exact match on the page, the evidence fingerprint and all five
 * identity fields, so a row made from other evidence or under another model, provider or version
 * is a miss.
 */
#include "evidence/partition_cache.h"

namespace vellicord::evidence::partition_cache {

store::DbResult<std::optional<store::PartitionCacheRow>> lookup_partition(store::Connection& conn,
                                                                          std::string_view page_id,
                                                                          std::string_view evidence_fingerprint,
                                                                          const store::SynthesisIdentity& identity) {
  // The columns are read back by position below: 2 to 6 fill the identity in the order model,
  // provider, prompt, schema, template. A column added or moved here must be moved in the reads
  // too.
  auto stmt = conn.prepare(
      "SELECT page_id, evidence_fingerprint, model_id, provider_id, prompt_version, schema_version, "
      "template_version, partition_json, created_at FROM partition_cache WHERE page_id = ?1 AND "
      "evidence_fingerprint = ?2 AND model_id = ?3 AND provider_id = ?4 AND prompt_version = ?5 AND "
      "schema_version = ?6 AND template_version = ?7");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(page_id, evidence_fingerprint, identity.model_id, identity.provider_id, identity.prompt_version,
                 identity.schema_version, identity.template_version);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No match is a success holding an empty optional, so callers can tell a miss from a database
  // error.
  if (!*row) return std::optional<store::PartitionCacheRow>();
  return std::optional<store::PartitionCacheRow>(store::PartitionCacheRow{
      .page_id = stmt->text(0),
      .evidence_fingerprint = stmt->text(1),
      .identity = {stmt->text(2), stmt->text(3), stmt->text(4), stmt->text(5), stmt->text(6)},
      .partition_json = stmt->text(7),
      .created_at = stmt->int64(8),
  });
}

}  // namespace vellicord::evidence::partition_cache
