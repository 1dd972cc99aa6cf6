#pragma once
// Wire records of the dirty-detection commands, `dirty` and `dirty-pages`.
// to_json writes keys in the order the fields are declared:
//   DirtyResponse       page_id, is_dirty, evidence_fingerprint (string or null)
//   DirtyPageEntry      page_id, title, page_class, evidence_fingerprint
//                       ("" when the page has none)
//   DirtyPagesResponse  dirty_pages
//
// Requests are decoded by from_json with the strict readers of
// protocol/request_fields.h; a value that can't be held throws
// nlohmann::json::exception. Unknown keys are ignored.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellicord::protocol {

struct DirtyRequest {
  std::string page_id;

  bool operator==(const DirtyRequest&) const = default;
};

struct DirtyResponse {
  std::string page_id;
  bool is_dirty = false;
  std::optional<std::string> evidence_fingerprint;

  bool operator==(const DirtyResponse&) const = default;
};

struct DirtyPagesRequest {
  std::string model_id;
  std::string provider_id;
  std::string prompt_version;
  std::string schema_version;
  std::string template_version;

  bool operator==(const DirtyPagesRequest&) const = default;
};

struct DirtyPageEntry {
  std::string page_id;
  std::string title;
  std::string page_class;
  std::string evidence_fingerprint;

  bool operator==(const DirtyPageEntry&) const = default;
};

struct DirtyPagesResponse {
  std::vector<DirtyPageEntry> dirty_pages;  // pages in no defined order, then the hub

  bool operator==(const DirtyPagesResponse&) const = default;
};

void from_json(const nlohmann::json& j, DirtyRequest& request);
void from_json(const nlohmann::json& j, DirtyPagesRequest& request);

nlohmann::ordered_json to_json(const DirtyResponse& response);
nlohmann::ordered_json to_json(const DirtyPageEntry& entry);
nlohmann::ordered_json to_json(const DirtyPagesResponse& response);

}  // namespace vellicord::protocol
