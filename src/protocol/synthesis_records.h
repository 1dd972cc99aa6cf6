#pragma once
// Wire records of `read-synthesis-state` and `write-synthesis-result`. Keys
// are written in the order the fields are declared; "omitted" fields leave
// their key out when absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/coverage_records.h"
#include "protocol/evidence_records.h"
#include "protocol/plan_records.h"
#include "tables/synthesis_cache.h"
#include "text/json_text.h"
#include "text/shared_text.h"

namespace vellicord::protocol {

struct ReadSynthesisStateRequest {
  std::string page_id;
  tables::SynthesisIdentity identity;
};

struct SectionPayload {
  std::string section_id;
  std::string section_evidence_fingerprint;
  std::string section_contract_fingerprint;
  std::string generated_markdown;
  std::string citations_json;
  std::string claim_refs_json;
};

struct WriteSynthesisResultRequest {
  std::string page_id;
  std::string evidence_fingerprint;
  std::string coverage_contract_fingerprint;
  tables::SynthesisIdentity identity;
  std::vector<SectionPayload> sections;
  std::string stitched_markdown;
  std::string stitched_citations_json;
  std::string stitched_claim_refs_json;
};

struct WriteSynthesisResultResponse {
  bool written = true;
};

struct PartitionCacheEntry {
  std::string partition_json;
  std::int64_t created_at = 0;
};

struct SectionCacheEntry {
  std::string section_id;
  std::string section_evidence_fingerprint;
  std::string section_contract_fingerprint;
  std::string generated_markdown;
  std::string citations_json;
  std::string claim_refs_json;
  std::int64_t created_at = 0;
};

struct SynthesisCacheEntry {
  std::string coverage_contract_fingerprint;
  std::string generated_markdown;
  std::string citations_json;
  std::string claim_refs_json;
  std::int64_t created_at = 0;
};

// A citeable item with its window's text; "heading" is always null.
struct SynthesisEvidenceItem {
  std::string evidence_id;
  std::string window_id;
  std::string note_path;
  std::string text;
  text::SharedText context;  // the window's text, shared by the window's items
  std::string support_role;
  double support_score = 0.0;

  bool operator==(const SynthesisEvidenceItem&) const = default;
};

struct ReadSynthesisStateResponse {
  std::optional<PartitionCacheEntry> partition;  // null when absent
  std::vector<SectionCacheEntry> sections;
  std::optional<SynthesisCacheEntry> synthesis;  // null when absent
  std::vector<SynthesisEvidenceItem> evidence_items;
  std::string evidence_fingerprint;
  EvidenceReadiness readiness;
  std::optional<CurrentClaimCoverageState> current_coverage;        // omitted when absent
  std::optional<ClaimCoverageContract> claim_coverage_contract;     // omitted when absent
  NeighborPageEntry current_page;
  std::optional<PageOwnershipSummary> ownership_constraints;  // null when absent
  std::vector<NeighborPageEntry> neighbors;
};

void from_json(const nlohmann::json& j, ReadSynthesisStateRequest& request);
void from_json(const nlohmann::json& j, WriteSynthesisResultRequest& request);

// The request as the rows tables/synthesis_cache stores.
tables::SynthesisCacheRow stitched_row(const WriteSynthesisResultRequest& request);
std::vector<tables::SectionCacheRow> section_rows(const WriteSynthesisResultRequest& request);

PartitionCacheEntry to_entry(const tables::PartitionCacheRow& row);
SectionCacheEntry to_entry(const tables::SectionCacheRow& row);
SynthesisCacheEntry to_entry(const tables::SynthesisCacheRow& row);

nlohmann::ordered_json to_json(const PartitionCacheEntry& entry);
nlohmann::ordered_json to_json(const SectionCacheEntry& entry);
nlohmann::ordered_json to_json(const SynthesisCacheEntry& entry);
nlohmann::ordered_json to_json(const SynthesisEvidenceItem& item);
nlohmann::ordered_json to_json(const ReadSynthesisStateResponse& response);
nlohmann::ordered_json to_json(const WriteSynthesisResultResponse& response);

// The forms written directly (see text/json_text.h), byte for byte the dump
// of to_json; false when a text is not valid UTF-8. A window's text, carried
// by every item cut from it, is escaped once per list of items.
bool write_json(text::JsonWriter& w, const PartitionCacheEntry& entry);
bool write_json(text::JsonWriter& w, const SectionCacheEntry& entry);
bool write_json(text::JsonWriter& w, const SynthesisCacheEntry& entry);
bool write_json(text::JsonWriter& w, std::span<const SynthesisEvidenceItem> items);
bool write_json(text::JsonWriter& w, const ReadSynthesisStateResponse& response);

}  // namespace vellicord::protocol
