/*
 * Maps the evidence records to and from JSON through one constant field list per record. Requests
 * go through read_fields and responses through text::tree_of, while the three records that
 * streamed responses embed can also be written straight to a JsonWriter. Both output paths of such
 * a record take the same list, which keeps their keys and key order in step.
 */
#include "protocol/evidence_records.h"

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::field;
using text::field_list;

// Listing a key here makes it required: a request without model_id is rejected even though the
// pack depends on page_id and the database alone. Dropping an entry would therefore loosen what
// the command accepts.
constexpr auto kEvidenceForRequest = field_list(
    field("page_id", &EvidenceForRequest::page_id),
    field("model_id", &EvidenceForRequest::model_id),
    field("prompt_version", &EvidenceForRequest::prompt_version),
    field("schema_version", &EvidenceForRequest::schema_version));

constexpr auto kEvidenceNeighborhoodRequest = field_list(field("page_id", &EvidenceNeighborhoodRequest::page_id));

constexpr auto kEvidenceItem = field_list(
    field("evidence_id", &EvidenceItem::evidence_id),
    field("window_id", &EvidenceItem::window_id),
    field("note_id", &EvidenceItem::note_id),
    field("text", &EvidenceItem::text),
    field("context", &EvidenceItem::context),
    field("support_role", &EvidenceItem::support_role),
    field("support_score", &EvidenceItem::support_score),
    field("citeable", &EvidenceItem::citeable));

constexpr auto kEvidenceRoleCounts = field_list(
    field("primary", &EvidenceRoleCounts::primary),
    field("shared_primary", &EvidenceRoleCounts::shared_primary),
    field("background", &EvidenceRoleCounts::background),
    field("boundary", &EvidenceRoleCounts::boundary),
    field("weak", &EvidenceRoleCounts::weak),
    field("ambiguous", &EvidenceRoleCounts::ambiguous));

// role_counts is a record of its own, so its six counters sit in a nested object under that key
// rather than beside candidate_count. A key renamed here also changes the responses that embed a
// readiness verdict.
constexpr auto kEvidenceReadiness = field_list(
    field("ready", &EvidenceReadiness::ready),
    field("candidate_count", &EvidenceReadiness::candidate_count),
    field("citeable_count", &EvidenceReadiness::citeable_count),
    field("role_counts", &EvidenceReadiness::role_counts),
    field("dominant_reason", &EvidenceReadiness::dominant_reason),
    field("readiness_fingerprint", &EvidenceReadiness::readiness_fingerprint),
    field("verifier_version", &EvidenceReadiness::verifier_version));

// The order of entries is the order of keys in the output, so moving one changes the bytes sent
// even when the values stay the same.
constexpr auto kEvidenceForResponse = field_list(
    field("page_id", &EvidenceForResponse::page_id),
    field("evidence_fingerprint", &EvidenceForResponse::evidence_fingerprint),
    field("evidence_items", &EvidenceForResponse::evidence_items),
    field("readiness", &EvidenceForResponse::readiness));

constexpr auto kNeighborPageEntry = field_list(
    field("page_id", &NeighborPageEntry::page_id),
    field("title", &NeighborPageEntry::title));

constexpr auto kEvidenceNeighborhoodResponse = field_list(field("neighbors", &EvidenceNeighborhoodResponse::neighbors));

}  // namespace

void from_json(const nlohmann::json& j, EvidenceForRequest& request) { read_fields(j, kEvidenceForRequest, request); }

void from_json(const nlohmann::json& j, EvidenceNeighborhoodRequest& request) {
  read_fields(j, kEvidenceNeighborhoodRequest, request);
}

nlohmann::ordered_json to_json(const EvidenceItem& item) { return text::tree_of(kEvidenceItem, item); }
nlohmann::ordered_json to_json(const EvidenceRoleCounts& counts) { return text::tree_of(kEvidenceRoleCounts, counts); }
nlohmann::ordered_json to_json(const EvidenceReadiness& readiness) {
  return text::tree_of(kEvidenceReadiness, readiness);
}
nlohmann::ordered_json to_json(const EvidenceForResponse& response) {
  return text::tree_of(kEvidenceForResponse, response);
}
nlohmann::ordered_json to_json(const NeighborPageEntry& entry) { return text::tree_of(kNeighborPageEntry, entry); }
nlohmann::ordered_json to_json(const EvidenceNeighborhoodResponse& response) {
  return text::tree_of(kEvidenceNeighborhoodResponse, response);
}

// Uses the list that to_json uses for this record, because the streamed bytes must equal the dump
// of that tree. A change made for one form alone, outside the list, would break that match. The
// result is false when a text is not valid UTF-8, so callers need to check it.
bool write_json(text::JsonWriter& w, const EvidenceRoleCounts& counts) {
  return text::write_object(w, kEvidenceRoleCounts, counts);
}
bool write_json(text::JsonWriter& w, const EvidenceReadiness& readiness) {
  return text::write_object(w, kEvidenceReadiness, readiness);
}
bool write_json(text::JsonWriter& w, const NeighborPageEntry& entry) {
  return text::write_object(w, kNeighborPageEntry, entry);
}

}  // namespace vellicord::protocol
