/*
 * Converts the records of the plan command to JSON, and PlanRequest from it as well. A field table
 * for each record fixes its keys and their order, and the functions below only pass a table and a
 * record to the shared helpers. Lists are written in the order they already have; nothing here
 * sorts them.
 */
#include "protocol/plan_records.h"

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::enum_field;
using text::field;
using text::field_list;

// Used by both to_json and from_json, so a key renamed here changes what is accepted as well as
// what is written.
constexpr auto kPlanRequest = field_list(
    field("changed_note_ids", &PlanRequest::changed_note_ids),
    field("model_id", &PlanRequest::model_id),
    field("prompt_version", &PlanRequest::prompt_version),
    field("schema_version", &PlanRequest::schema_version));

constexpr auto kPageEntry = field_list(
    field("page_id", &PageEntry::page_id),
    field("title", &PageEntry::title),
    field("page_class", &PageEntry::page_class));

constexpr auto kRenameEntry = field_list(
    field("page_id", &RenameEntry::page_id),
    field("old_title", &RenameEntry::old_title),
    field("new_title", &RenameEntry::new_title));

// The reason is written as its wire string, through the wire_string overload for
// TentativeLabelNotAdmittedReason. Both admitted_ keys stay in the output as null when absent,
// since they are not marked omitted_when_empty.
constexpr auto kNotAdmittedTentativeLabel = field_list(
    field("title", &NotAdmittedTentativeLabel::title),
    field("normalized_label", &NotAdmittedTentativeLabel::normalized_label),
    enum_field("reason", &NotAdmittedTentativeLabel::reason, wire_string),
    field("support_window_count", &NotAdmittedTentativeLabel::support_window_count),
    field("support_note_count", &NotAdmittedTentativeLabel::support_note_count),
    field("confidence", &NotAdmittedTentativeLabel::confidence),
    field("admitted_page_id", &NotAdmittedTentativeLabel::admitted_page_id),
    field("admitted_title", &NotAdmittedTentativeLabel::admitted_title));

constexpr auto kPageOwnershipSummary = field_list(
    field("page_id", &PageOwnershipSummary::page_id),
    field("owned_labels", &PageOwnershipSummary::owned_labels),
    field("excluded_labels", &PageOwnershipSummary::excluded_labels),
    field("allowed_overlap_notes", &PageOwnershipSummary::allowed_overlap_notes),
    field("boundary_notes", &PageOwnershipSummary::boundary_notes));

// The elements of identity_diagnostics are resolver decisions, whose JSON form comes from the
// to_json declared in identity_records.h and not from a table here.
constexpr auto kPlanResponse = field_list(
    field("created", &PlanResponse::created),
    field("renamed", &PlanResponse::renamed),
    field("unchanged", &PlanResponse::unchanged),
    field("not_admitted_tentative_labels", &PlanResponse::not_admitted_tentative_labels),
    field("identity_diagnostics", &PlanResponse::identity_diagnostics),
    field("page_ownership", &PlanResponse::page_ownership));

}  // namespace

nlohmann::ordered_json to_json(const PlanRequest& request) { return text::tree_of(kPlanRequest, request); }
nlohmann::ordered_json to_json(const PageEntry& entry) { return text::tree_of(kPageEntry, entry); }
nlohmann::ordered_json to_json(const RenameEntry& entry) { return text::tree_of(kRenameEntry, entry); }
nlohmann::ordered_json to_json(const NotAdmittedTentativeLabel& entry) {
  return text::tree_of(kNotAdmittedTentativeLabel, entry);
}
nlohmann::ordered_json to_json(const PageOwnershipSummary& summary) {
  return text::tree_of(kPageOwnershipSummary, summary);
}
nlohmann::ordered_json to_json(const PlanResponse& response) { return text::tree_of(kPlanResponse, response); }

// Shares kPageOwnershipSummary with to_json, which keeps the keys and order of the streamed form
// and the tree form the same. The result must be checked, because failure is reported by returning
// false.
bool write_json(text::JsonWriter& w, const PageOwnershipSummary& summary) {
  return text::write_object(w, kPageOwnershipSummary, summary);
}

void from_json(const nlohmann::json& j, PlanRequest& request) { read_fields(j, kPlanRequest, request); }

}  // namespace vellicord::protocol
