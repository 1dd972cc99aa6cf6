#include "protocol/sketch_records.h"

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

nlohmann::ordered_json window_list(const std::vector<tables::WindowEntry>& windows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& window : windows) out.push_back(tables::to_json(window));
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const WindowsForRequest& request) {
  nlohmann::ordered_json j;
  j["note_id"] = request.note_id;
  return j;
}

nlohmann::ordered_json to_json(const WindowsForResponse& response) {
  nlohmann::ordered_json j;
  j["windows"] = window_list(response.windows);
  return j;
}

nlohmann::ordered_json to_json(const WindowsNeedingSketchRequest& request) {
  nlohmann::ordered_json j;
  j["model_id"] = request.model_id;
  j["prompt_version"] = request.prompt_version;
  j["schema_version"] = request.schema_version;
  j["limit"] = request.limit;
  j["after_window_id"] =
      request.after_window_id ? nlohmann::ordered_json(*request.after_window_id) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const WindowsNeedingSketchResponse& response) {
  nlohmann::ordered_json j;
  j["windows"] = window_list(response.windows);
  j["has_more"] = response.has_more;
  j["total_windows"] = response.total_windows;
  j["total_cached"] = response.total_cached;
  return j;
}

nlohmann::ordered_json to_json(const SketchPayload& payload) {
  nlohmann::ordered_json j;
  j["summary"] = payload.summary;
  j["important_terms"] = payload.important_terms;
  j["possible_page_labels"] = payload.possible_page_labels;
  j["support_snippets"] = payload.support_snippets;
  j["confidence"] = payload.confidence;
  return j;
}

nlohmann::ordered_json to_json(const RecordSketchRequest& request) {
  nlohmann::ordered_json j;
  j["window_id"] = request.window_id;
  j["fingerprint"] = request.fingerprint;
  j["model_id"] = request.model_id;
  j["prompt_version"] = request.prompt_version;
  j["schema_version"] = request.schema_version;
  j["sketch"] = to_json(request.sketch);
  return j;
}

nlohmann::ordered_json to_json(const RecordSketchResponse& response) {
  nlohmann::ordered_json j;
  j["written"] = response.written;
  return j;
}

void from_json(const nlohmann::json& j, WindowsForRequest& request) {
  request.note_id = string_field(j, "note_id");
}

void from_json(const nlohmann::json& j, WindowsNeedingSketchRequest& request) {
  request.model_id = string_field(j, "model_id");
  request.prompt_version = string_field(j, "prompt_version");
  request.schema_version = string_field(j, "schema_version");
  request.limit = uint_field(j, "limit");
  request.after_window_id = optional_string_field(j, "after_window_id");
}

void from_json(const nlohmann::json& j, SketchPayload& payload) {
  payload.summary = string_field(j, "summary");
  payload.important_terms = string_list_field(j, "important_terms");
  payload.possible_page_labels = string_list_field(j, "possible_page_labels");
  payload.support_snippets = string_list_field(j, "support_snippets");
  payload.confidence = double_field(j, "confidence");
}

void from_json(const nlohmann::json& j, RecordSketchRequest& request) {
  request.window_id = string_field(j, "window_id");
  request.fingerprint = string_field(j, "fingerprint");
  request.model_id = string_field(j, "model_id");
  request.prompt_version = string_field(j, "prompt_version");
  request.schema_version = string_field(j, "schema_version");
  request.sketch = j.at("sketch").get<SketchPayload>();
}

}  // namespace vellicord::protocol
