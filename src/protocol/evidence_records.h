#pragma once
// Wire records of the evidence commands, `evidence-for` and
// `evidence-neighborhood`, and the readiness verdict that other responses
// embed. Keys are written in the order the fields are declared.
//
// Requests are decoded by from_json with the strict readers of
// protocol/request_fields.h: a missing key or a value of the wrong type
// throws nlohmann::json::exception, whose text is the decoder's error.
// Unknown keys are ignored.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/json_text.h"

namespace vellicord::protocol {

struct EvidenceForRequest {
  std::string page_id;
  // Decoded but not used: a pack depends only on the page and the database.
  std::string model_id;
  std::string prompt_version;
  std::string schema_version;
};

struct EvidenceNeighborhoodRequest {
  std::string page_id;
};

// One entry of an evidence pack.
struct EvidenceItem {
  std::string evidence_id;
  std::string window_id;
  std::string note_id;
  std::string text;     // the item's own text
  std::string context;  // the whole text of the window holding the item
  std::string support_role;
  double support_score = 0.0;
  bool citeable = false;

  bool operator==(const EvidenceItem&) const = default;
};

struct EvidenceRoleCounts {
  std::int64_t primary = 0;
  std::int64_t shared_primary = 0;
  std::int64_t background = 0;
  std::int64_t boundary = 0;
  std::int64_t weak = 0;
  std::int64_t ambiguous = 0;

  bool operator==(const EvidenceRoleCounts&) const = default;
};

// Whether a page's evidence is ready for synthesis, and if not, why.
struct EvidenceReadiness {
  bool ready = false;
  std::int64_t candidate_count = 0;
  std::int64_t citeable_count = 0;
  EvidenceRoleCounts role_counts;
  std::string dominant_reason;
  std::string readiness_fingerprint;
  std::int64_t verifier_version = 1;

  bool operator==(const EvidenceReadiness&) const = default;
};

struct EvidenceForResponse {
  std::string page_id;
  std::string evidence_fingerprint;
  std::vector<EvidenceItem> evidence_items;  // in pack order
  EvidenceReadiness readiness;
};

struct NeighborPageEntry {
  std::string page_id;
  std::string title;

  bool operator==(const NeighborPageEntry&) const = default;
};

struct EvidenceNeighborhoodResponse {
  std::vector<NeighborPageEntry> neighbors;
};

void from_json(const nlohmann::json& j, EvidenceForRequest& request);
void from_json(const nlohmann::json& j, EvidenceNeighborhoodRequest& request);

nlohmann::ordered_json to_json(const EvidenceItem& item);
nlohmann::ordered_json to_json(const EvidenceRoleCounts& counts);
nlohmann::ordered_json to_json(const EvidenceReadiness& readiness);
nlohmann::ordered_json to_json(const EvidenceForResponse& response);
nlohmann::ordered_json to_json(const NeighborPageEntry& entry);
nlohmann::ordered_json to_json(const EvidenceNeighborhoodResponse& response);

// The forms embedded in streamed responses, byte for byte the dump of
// to_json; false when a text is not valid UTF-8.
bool write_json(text::JsonWriter& w, const EvidenceRoleCounts& counts);
bool write_json(text::JsonWriter& w, const EvidenceReadiness& readiness);
bool write_json(text::JsonWriter& w, const NeighborPageEntry& entry);

}  // namespace vellicord::protocol
