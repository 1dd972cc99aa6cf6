/*
 * Converts the structural merge records to and from JSON and translates proof levels between the
 * enum and their wire names. Each record has a constexpr table; to_json walks it with
 * text::tree_of, and the two request decoders walk theirs with read_fields. The proof level
 * functions are passed into the tables as callbacks, so the enum travels as text such as "p1" and
 * not as a number. Nothing here checks whether a merge is allowed; the code only moves values.
 */
#include "protocol/structural_records.h"

#include <array>

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

// Indexed by the enumerator's value, so the order must match StructuralExecuteProofLevel. A new
// enumerator needs its name added at the same position and the array size raised, or to_string
// would index past the end.
constexpr std::array<std::string_view, 3> kProofLevels = {"p0", "p1", "p2"};

}  // namespace

// P1 has the value 1 and so yields "p1". The index isn't bounds checked, so level must be a
// declared enumerator. The returned view refers to a string literal and never dangles.
std::string_view to_string(StructuralExecuteProofLevel level) {
  return kProofLevels[static_cast<std::size_t>(level)];
}

// Inverse of to_string over the same array: "p2" matches at i = 2 and is cast back to P2. The
// comparison is exact, so "P2", "p3" and an empty text all end in nullopt.
std::optional<StructuralExecuteProofLevel> proof_level_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kProofLevels.size(); ++i) {
    if (kProofLevels[i] == text) return static_cast<StructuralExecuteProofLevel>(i);
  }
  return std::nullopt;
}

namespace {

using text::enum_field;
using text::field;
using text::field_list;

// This record is both read and written, so enum_field gets a function for each direction. Only
// link_patches is marked as optional on input. The table doesn't enforce the rule that
// proof_fingerprint is not blank.
constexpr auto kExecuteRequest = field_list(
    field("canonical_page_id", &StructuralExecuteRequest::canonical_page_id),
    field("loser_page_id", &StructuralExecuteRequest::loser_page_id),
    enum_field("proof_level", &StructuralExecuteRequest::proof_level, to_string, proof_level_from_string),
    field("proof_fingerprint", &StructuralExecuteRequest::proof_fingerprint),
    field("reason", &StructuralExecuteRequest::reason),
    field("created_at", &StructuralExecuteRequest::created_at),
    field("repair_plan_fingerprint", &StructuralExecuteRequest::repair_plan_fingerprint),
    field("link_patches", &StructuralExecuteRequest::link_patches).default_when_absent());

constexpr auto kExecuteResponse = field_list(
    field("canonical_page_id", &StructuralExecuteResponse::canonical_page_id),
    field("deleted_page_id", &StructuralExecuteResponse::deleted_page_id),
    field("tombstones_written", &StructuralExecuteResponse::tombstones_written),
    field("evidence_transferred", &StructuralExecuteResponse::evidence_transferred),
    field("ownership_transferred", &StructuralExecuteResponse::ownership_transferred),
    field("markdown_deleted", &StructuralExecuteResponse::markdown_deleted),
    field("links_repaired", &StructuralExecuteResponse::links_repaired));

// The two id lists need default_when_absent because a plain vector has no absent state;
// authority_policy is a std::optional and does without it.
constexpr auto kAutoRequest = field_list(
    field("created_at", &StructuralAutoRequest::created_at),
    field("impacted_page_ids", &StructuralAutoRequest::impacted_page_ids).default_when_absent(),
    field("changed_note_ids", &StructuralAutoRequest::changed_note_ids).default_when_absent(),
    field("authority_policy", &StructuralAutoRequest::authority_policy));

// Written but never decoded, so enum_field takes to_string alone. The counters are listed flat and
// not nested, which means a key changed in kExecuteResponse has to be changed here as well.
constexpr auto kExecutedRepair = field_list(
    field("canonical_page_id", &StructuralAutoExecutedRepair::canonical_page_id),
    field("deleted_page_id", &StructuralAutoExecutedRepair::deleted_page_id),
    enum_field("proof_level", &StructuralAutoExecutedRepair::proof_level, to_string),
    field("proof_fingerprint", &StructuralAutoExecutedRepair::proof_fingerprint),
    field("repair_plan_fingerprint", &StructuralAutoExecutedRepair::repair_plan_fingerprint),
    field("tombstones_written", &StructuralAutoExecutedRepair::tombstones_written),
    field("evidence_transferred", &StructuralAutoExecutedRepair::evidence_transferred),
    field("ownership_transferred", &StructuralAutoExecutedRepair::ownership_transferred),
    field("markdown_deleted", &StructuralAutoExecutedRepair::markdown_deleted),
    field("links_repaired", &StructuralAutoExecutedRepair::links_repaired));

// The page is called loser_page_id here, as in the execute request, while an executed repair
// reports it as deleted_page_id: a blocked repair has not removed it.
constexpr auto kBlockedRepair = field_list(
    field("action_id", &StructuralAutoBlockedRepair::action_id),
    field("canonical_page_id", &StructuralAutoBlockedRepair::canonical_page_id),
    field("loser_page_id", &StructuralAutoBlockedRepair::loser_page_id),
    enum_field("proof_level", &StructuralAutoBlockedRepair::proof_level, to_string),
    field("proof_fingerprint", &StructuralAutoBlockedRepair::proof_fingerprint),
    field("repair_plan_fingerprint", &StructuralAutoBlockedRepair::repair_plan_fingerprint),
    field("block_reasons", &StructuralAutoBlockedRepair::block_reasons));

// proof_level is an optional string here and not the enum, so it uses plain field and can carry
// "p3", which StructuralExecuteProofLevel can't express. With neither optional set, the object has
// four keys: cluster_id, reason, page_ids and evidence_fingerprint.
constexpr auto kAutoDiagnostic = field_list(
    field("cluster_id", &StructuralAutoDiagnostic::cluster_id),
    field("reason", &StructuralAutoDiagnostic::reason),
    field("proof_level", &StructuralAutoDiagnostic::proof_level).omitted_when_empty(),
    field("outcome", &StructuralAutoDiagnostic::outcome).omitted_when_empty(),
    field("page_ids", &StructuralAutoDiagnostic::page_ids),
    field("evidence_fingerprint", &StructuralAutoDiagnostic::evidence_fingerprint));

// The elements of executed, blocked and diagnostics are converted by their own to_json overloads,
// so their key order is set by the tables above.
constexpr auto kAutoResponse = field_list(
    field("executed", &StructuralAutoResponse::executed),
    field("blocked", &StructuralAutoResponse::blocked),
    field("diagnostics", &StructuralAutoResponse::diagnostics),
    field("impacted_page_ids", &StructuralAutoResponse::impacted_page_ids),
    field("deleted_page_ids", &StructuralAutoResponse::deleted_page_ids));

}  // namespace

void from_json(const nlohmann::json& j, StructuralExecuteRequest& request) {
  read_fields(j, kExecuteRequest, request);
}

void from_json(const nlohmann::json& j, StructuralAutoRequest& request) { read_fields(j, kAutoRequest, request); }

// The execute request can be written back as well as read; kAutoRequest is used for decoding only.
nlohmann::ordered_json to_json(const StructuralExecuteRequest& request) {
  return text::tree_of(kExecuteRequest, request);
}
nlohmann::ordered_json to_json(const StructuralExecuteResponse& response) {
  return text::tree_of(kExecuteResponse, response);
}
nlohmann::ordered_json to_json(const StructuralAutoExecutedRepair& repair) {
  return text::tree_of(kExecutedRepair, repair);
}
nlohmann::ordered_json to_json(const StructuralAutoBlockedRepair& repair) {
  return text::tree_of(kBlockedRepair, repair);
}
nlohmann::ordered_json to_json(const StructuralAutoDiagnostic& diagnostic) {
  return text::tree_of(kAutoDiagnostic, diagnostic);
}
nlohmann::ordered_json to_json(const StructuralAutoResponse& response) {
  return text::tree_of(kAutoResponse, response);
}

}  // namespace vellicord::protocol
