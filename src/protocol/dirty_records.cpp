/*
 * Turns the JSON of the two dirty-detection requests into structs and the responses back into
 * JSON, with the page list built from one to_json call per entry.
 */
#include "protocol/dirty_records.h"

#include "protocol/request_fields.h"

namespace vellicord::protocol {

void from_json(const nlohmann::json& j, DirtyRequest& request) { request.page_id = string_field(j, "page_id"); }

// Fields are assigned one by one, so when a reader throws, the fields before it already hold their
// new values.
void from_json(const nlohmann::json& j, DirtyPagesRequest& request) {
  request.model_id = string_field(j, "model_id");
  request.provider_id = string_field(j, "provider_id");
  request.prompt_version = string_field(j, "prompt_version");
  request.schema_version = string_field(j, "schema_version");
  request.template_version = string_field(j, "template_version");
}

nlohmann::ordered_json to_json(const DirtyResponse& response) {
  nlohmann::ordered_json j;
  j["page_id"] = response.page_id;
  j["is_dirty"] = response.is_dirty;
  // The key is written even without a fingerprint, as null. The explicit ordered_json gives the
  // conditional a type that nullptr converts to.
  j["evidence_fingerprint"] =
      response.evidence_fingerprint ? nlohmann::ordered_json(*response.evidence_fingerprint) : nullptr;
  return j;
}

nlohmann::ordered_json to_json(const DirtyPageEntry& entry) {
  nlohmann::ordered_json j;
  j["page_id"] = entry.page_id;
  j["title"] = entry.title;
  j["page_class"] = entry.page_class;
  j["evidence_fingerprint"] = entry.evidence_fingerprint;
  return j;
}

nlohmann::ordered_json to_json(const DirtyPagesResponse& response) {
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  for (const auto& entry : response.dirty_pages) pages.push_back(to_json(entry));
  nlohmann::ordered_json j;
  j["dirty_pages"] = std::move(pages);
  return j;
}

}  // namespace vellicord::protocol
