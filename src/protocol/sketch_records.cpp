/*
 * Maps the sketch command records to and from JSON through constexpr tables of key and member
 * pairs, one table per record. to_json builds an ordered tree from a table with text::tree_of, and
 * from_json fills a record from the same table with read_fields, so the two directions of a
 * request can't disagree on a key. Responses are only written, so they have no decoder. The
 * constant tables are the only thing the functions share.
 */
#include "protocol/sketch_records.h"

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::field;
using text::field_list;

constexpr auto kWindowsForRequest = field_list(field("note_id", &WindowsForRequest::note_id));

constexpr auto kWindowsForResponse = field_list(field("windows", &WindowsForResponse::windows));

// The table doesn't clamp limit: a request with 5000 decodes as 5000, and the bounds of 1 and 1000
// have to be applied where the value is used.
constexpr auto kWindowsNeedingSketchRequest = field_list(
    field("model_id", &WindowsNeedingSketchRequest::model_id),
    field("prompt_version", &WindowsNeedingSketchRequest::prompt_version),
    field("schema_version", &WindowsNeedingSketchRequest::schema_version),
    field("limit", &WindowsNeedingSketchRequest::limit),
    field("after_window_id", &WindowsNeedingSketchRequest::after_window_id));

constexpr auto kWindowsNeedingSketchResponse = field_list(
    field("windows", &WindowsNeedingSketchResponse::windows),
    field("has_more", &WindowsNeedingSketchResponse::has_more),
    field("total_windows", &WindowsNeedingSketchResponse::total_windows),
    field("total_cached", &WindowsNeedingSketchResponse::total_cached));

// Serves the payload both alone and nested under "sketch" in kRecordSketchRequest, so a key
// renamed here changes the request and the journal form together.
constexpr auto kSketchPayload = field_list(
    field("summary", &SketchPayload::summary),
    field("important_terms", &SketchPayload::important_terms),
    field("possible_page_labels", &SketchPayload::possible_page_labels),
    field("support_snippets", &SketchPayload::support_snippets),
    field("confidence", &SketchPayload::confidence));

constexpr auto kRecordSketchRequest = field_list(
    field("window_id", &RecordSketchRequest::window_id),
    field("fingerprint", &RecordSketchRequest::fingerprint),
    field("model_id", &RecordSketchRequest::model_id),
    field("prompt_version", &RecordSketchRequest::prompt_version),
    field("schema_version", &RecordSketchRequest::schema_version),
    field("sketch", &RecordSketchRequest::sketch));

constexpr auto kRecordSketchResponse = field_list(field("written", &RecordSketchResponse::written));

}  // namespace

nlohmann::ordered_json to_json(const WindowsForRequest& request) { return text::tree_of(kWindowsForRequest, request); }
nlohmann::ordered_json to_json(const WindowsForResponse& response) {
  return text::tree_of(kWindowsForResponse, response);
}
nlohmann::ordered_json to_json(const WindowsNeedingSketchRequest& request) {
  return text::tree_of(kWindowsNeedingSketchRequest, request);
}
nlohmann::ordered_json to_json(const WindowsNeedingSketchResponse& response) {
  return text::tree_of(kWindowsNeedingSketchResponse, response);
}
nlohmann::ordered_json to_json(const SketchPayload& payload) { return text::tree_of(kSketchPayload, payload); }
nlohmann::ordered_json to_json(const RecordSketchRequest& request) {
  return text::tree_of(kRecordSketchRequest, request);
}
nlohmann::ordered_json to_json(const RecordSketchResponse& response) {
  return text::tree_of(kRecordSketchResponse, response);
}

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of the records and keep this signature.
void from_json(const nlohmann::json& j, WindowsForRequest& request) { read_fields(j, kWindowsForRequest, request); }
void from_json(const nlohmann::json& j, WindowsNeedingSketchRequest& request) {
  read_fields(j, kWindowsNeedingSketchRequest, request);
}
// RecordSketchRequest holds a SketchPayload by value, so decoding its "sketch" member needs this
// overload too.
void from_json(const nlohmann::json& j, SketchPayload& payload) { read_fields(j, kSketchPayload, payload); }
void from_json(const nlohmann::json& j, RecordSketchRequest& request) {
  read_fields(j, kRecordSketchRequest, request);
}

}  // namespace vellicord::protocol
