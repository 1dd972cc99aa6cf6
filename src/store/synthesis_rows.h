#pragma once
// Rows of the three caches of model output, keyed by everything the output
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
// created_at is set by the database when a row is written.

#include <cstdint>
#include <string>

namespace vellicord::store {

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

}  // namespace vellicord::store
