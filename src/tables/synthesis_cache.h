#pragma once
// The three caches of model output, their rows and every statement on them,
// keyed by everything the output
// depends on (their primary keys):
//
//   synthesis_cache   page_id, evidence_fingerprint,
//                     coverage_contract_fingerprint, the identity;
//                     generated_markdown, citations_json, claim_refs_json,
//                     created_at                      (the stitched page)
//   section_cache     page_id, section_id, section_evidence_fingerprint,
//                     section_contract_fingerprint, the identity;
//                     the same payload                (one section's text)
//   partition_cache   page_id, evidence_fingerprint, the identity;
//                     partition_json, created_at      (read only)
//
// The identity is the five strings a host's model output is produced
// under. citations_json and claim_refs_json are stored exactly as received;
// created_at is set by the database when a row is written. A rewritten row
// gets a new row id (INSERT OR REPLACE), so of rows written in the same
// second the greatest row id is the newest.
//
// Journal kinds "synthesis_cache" (target the page id) and "section_cache"
// (target "{page}:{section}"), after the generated text as a JSON string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::tables {

struct SynthesisIdentity {
  std::string model_id;
  std::string provider_id;
  std::string prompt_version;
  std::string schema_version;
  std::string template_version;

  bool operator==(const SynthesisIdentity&) const = default;
};

struct SynthesisCacheRow {
  std::int64_t rowid = 0;  // not written; carried for publishing and the reports
  std::string page_id;
  std::string evidence_fingerprint;
  std::string coverage_contract_fingerprint;
  SynthesisIdentity identity;
  std::string generated_markdown;
  std::string citations_json;
  std::string claim_refs_json;
  std::int64_t created_at = 0;  // not written

  bool operator==(const SynthesisCacheRow&) const = default;
};

struct SectionCacheRow {
  std::string page_id;
  std::string section_id;
  std::string section_evidence_fingerprint;
  std::string section_contract_fingerprint;
  SynthesisIdentity identity;
  std::string generated_markdown;
  std::string citations_json;
  std::string claim_refs_json;
  std::int64_t created_at = 0;  // not written

  bool operator==(const SectionCacheRow&) const = default;
};

struct PartitionCacheRow {
  std::string page_id;
  std::string evidence_fingerprint;
  SynthesisIdentity identity;
  std::string partition_json;
  std::int64_t created_at = 0;

  bool operator==(const PartitionCacheRow&) const = default;
};

namespace synthesis_cache {

// ---- synthesis_cache: the stitched page ----

// The newest row of the full key, or absent.
store::DbResult<std::optional<SynthesisCacheRow>> lookup(store::Connection& conn, std::string_view page_id,
                                                         std::string_view evidence_fingerprint,
                                                         std::string_view coverage_contract_fingerprint,
                                                         const SynthesisIdentity& identity);

// The row with this row id, when it is one of the page under both
// fingerprints; else absent.
store::DbResult<std::optional<SynthesisCacheRow>> by_rowid(store::Connection& conn, std::int64_t rowid,
                                                           std::string_view page_id,
                                                           std::string_view evidence_fingerprint,
                                                           std::string_view coverage_contract_fingerprint);

// The newest row of the page under both fingerprints, of any identity.
store::DbResult<std::optional<SynthesisCacheRow>> newest(store::Connection& conn, std::string_view page_id,
                                                         std::string_view evidence_fingerprint,
                                                         std::string_view coverage_contract_fingerprint);

// The newest row of the page under the evidence fingerprint, of any
// contract and identity.
store::DbResult<std::optional<SynthesisCacheRow>> newest_for_evidence(store::Connection& conn,
                                                                      std::string_view page_id,
                                                                      std::string_view evidence_fingerprint);

// The fingerprints a page's newest row was written under.
struct RecordFingerprints {
  std::string evidence_fingerprint;
  std::optional<std::string> coverage_contract_fingerprint;
};

// Of the page's newest row, under the identity when one is given.
store::DbResult<std::optional<RecordFingerprints>> newest_fingerprints(
    store::Connection& conn, std::string_view page_id, const std::optional<SynthesisIdentity>& identity);

// Inside the caller's transaction: stores the stitched page, overwriting the
// row of the same key (created_at is set to now), and journals
// ("synthesis_cache", page id, "insert", null, the text as a JSON string).
store::WriteResult<void> record_synthesis_in_tx(store::Connection& conn, const SynthesisCacheRow& synthesis);

// ---- section_cache: one section's text ----

// Every section row of the page under the identity, in the order the
// database yields them (no defined order).
store::DbResult<std::vector<SectionCacheRow>> sections_for_page(store::Connection& conn, std::string_view page_id,
                                                                const SynthesisIdentity& identity);

// Inside the caller's transaction: stores one section's text likewise and
// journals ("section_cache", "{page}:{section}", "insert", null, the text as
// a JSON string).
store::WriteResult<void> record_section_in_tx(store::Connection& conn, const SectionCacheRow& section);

// ---- partition_cache: the host's partition of a page's evidence ----

// The one row of (page, evidence fingerprint, identity), or absent.
store::DbResult<std::optional<PartitionCacheRow>> lookup_partition(store::Connection& conn,
                                                                   std::string_view page_id,
                                                                   std::string_view evidence_fingerprint,
                                                                   const SynthesisIdentity& identity);

}  // namespace synthesis_cache
}  // namespace vellicord::tables
