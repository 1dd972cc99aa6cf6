#pragma once
// Wire records of the sketch commands: windows-for, windows-needing-sketch
// and record-sketch. to_json writes keys in the order the fields are
// declared; a window is tables::WindowEntry in its own JSON form.
//
// Requests are decoded by from_json, nlohmann's conversion hook, so
// `json.get<WindowsForRequest>()` decodes a validated request. A decoder
// reads every field with the strict readers of protocol/request_fields.h
// and throws nlohmann::json::exception when a value can't be held.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tables/window_manifest.h"

namespace vellicord::protocol {

struct WindowsForRequest {
  std::string note_id;

  bool operator==(const WindowsForRequest&) const = default;
};

struct WindowsForResponse {
  std::vector<tables::WindowEntry> windows;  // in no defined order
};

struct WindowsNeedingSketchRequest {
  std::string model_id;
  std::string prompt_version;
  std::string schema_version;
  std::uint64_t limit = 0;                     // 0 behaves as 1, above 1000 as 1000
  std::optional<std::string> after_window_id;  // paging cursor; absent means null

  bool operator==(const WindowsNeedingSketchRequest&) const = default;
};

struct WindowsNeedingSketchResponse {
  std::vector<tables::WindowEntry> windows;  // ascending window_id
  bool has_more = false;
  std::uint64_t total_windows = 0;
  std::uint64_t total_cached = 0;

  bool operator==(const WindowsNeedingSketchResponse&) const = default;
};

// The sketch body as the host sends it; also the `after` form of its
// journal row.
struct SketchPayload {
  std::string summary;
  std::vector<std::string> important_terms;
  std::vector<std::string> possible_page_labels;
  std::vector<std::string> support_snippets;
  double confidence = 0.0;  // stored as sent; the range is not checked

  bool operator==(const SketchPayload&) const = default;
};

struct RecordSketchRequest {
  std::string window_id;
  std::string fingerprint;  // stored as given, not compared with the window's
  std::string model_id;
  std::string prompt_version;
  std::string schema_version;
  SketchPayload sketch;

  bool operator==(const RecordSketchRequest&) const = default;
};

struct RecordSketchResponse {
  bool written = true;
};

nlohmann::ordered_json to_json(const WindowsForRequest& request);
nlohmann::ordered_json to_json(const WindowsForResponse& response);
nlohmann::ordered_json to_json(const WindowsNeedingSketchRequest& request);
nlohmann::ordered_json to_json(const WindowsNeedingSketchResponse& response);
nlohmann::ordered_json to_json(const SketchPayload& payload);
nlohmann::ordered_json to_json(const RecordSketchRequest& request);
nlohmann::ordered_json to_json(const RecordSketchResponse& response);

void from_json(const nlohmann::json& j, WindowsForRequest& request);
void from_json(const nlohmann::json& j, WindowsNeedingSketchRequest& request);
void from_json(const nlohmann::json& j, SketchPayload& payload);
void from_json(const nlohmann::json& j, RecordSketchRequest& request);

}  // namespace vellicord::protocol
