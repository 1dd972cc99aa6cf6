/*
 * Turns the records of the plan command into ordered JSON and reads its request back. An
 * ordered_json keeps keys in the order they are first assigned, so the order of the statements is
 * the wire order. The response is put together from the per-entry overloads, and its lists are
 * written in the order they arrive, with no sorting here.
 */
#include "protocol/plan_records.h"

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

template <class T>
nlohmann::ordered_json array_of(const std::vector<T>& items) {
  // Starts as an explicit array so that an empty list is written as []; a default-constructed
  // value would come out as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Keeps the key in the output when there is no value. An optional holding an empty string is still
// a value and is written as "", not null.
nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const PlanRequest& request) {
  nlohmann::ordered_json j;
  j["changed_note_ids"] = request.changed_note_ids;
  j["model_id"] = request.model_id;
  j["prompt_version"] = request.prompt_version;
  j["schema_version"] = request.schema_version;
  return j;
}

nlohmann::ordered_json to_json(const PageEntry& entry) {
  nlohmann::ordered_json j;
  j["page_id"] = entry.page_id;
  j["title"] = entry.title;
  j["page_class"] = entry.page_class;
  return j;
}

nlohmann::ordered_json to_json(const RenameEntry& entry) {
  nlohmann::ordered_json j;
  j["page_id"] = entry.page_id;
  j["old_title"] = entry.old_title;
  j["new_title"] = entry.new_title;
  return j;
}

nlohmann::ordered_json to_json(const NotAdmittedTentativeLabel& entry) {
  nlohmann::ordered_json j;
  j["title"] = entry.title;
  j["normalized_label"] = entry.normalized_label;
  j["reason"] = wire_string(entry.reason);
  j["support_window_count"] = entry.support_window_count;
  j["support_note_count"] = entry.support_note_count;
  j["confidence"] = entry.confidence;
  j["admitted_page_id"] = or_null(entry.admitted_page_id);
  j["admitted_title"] = or_null(entry.admitted_title);
  return j;
}

nlohmann::ordered_json to_json(const PageOwnershipSummary& summary) {
  nlohmann::ordered_json j;
  j["page_id"] = summary.page_id;
  j["owned_labels"] = summary.owned_labels;
  j["excluded_labels"] = summary.excluded_labels;
  j["allowed_overlap_notes"] = summary.allowed_overlap_notes;
  j["boundary_notes"] = summary.boundary_notes;
  return j;
}

nlohmann::ordered_json to_json(const PlanResponse& response) {
  nlohmann::ordered_json j;
  j["created"] = array_of(response.created);
  j["renamed"] = array_of(response.renamed);
  j["unchanged"] = response.unchanged;
  j["not_admitted_tentative_labels"] = array_of(response.not_admitted_tentative_labels);
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::array();
  // These elements go through protocol_identity_diagnostic instead of a to_json overload, so
  // array_of can't be used for them.
  for (const auto& d : response.identity_diagnostics) diagnostics.push_back(protocol_identity_diagnostic(d));
  j["identity_diagnostics"] = std::move(diagnostics);
  j["page_ownership"] = array_of(response.page_ownership);
  return j;
}

// Fields are overwritten one by one in this order. If a reader throws, the earlier fields already
// hold new values and the later ones their old values.
void from_json(const nlohmann::json& j, PlanRequest& request) {
  request.changed_note_ids = string_list_field(j, "changed_note_ids");
  request.model_id = string_field(j, "model_id");
  request.prompt_version = string_field(j, "prompt_version");
  request.schema_version = string_field(j, "schema_version");
}

}  // namespace vellicord::protocol
