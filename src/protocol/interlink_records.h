#pragma once
// Wire records of interlink-analyze and interlink-apply, and the link patch
// that structural repair applies too. to_json writes keys in the order the
// fields are declared; a patch writes "operation" first.
//
// A patch is internally tagged by "operation":
//   "wrap_mention"        page_id, region_id, start, end, target_page_id, surface_text
//   "replace_stale_link"  page_id, region_id, start, end, target_page_id, display_text
//   "degrade_stale_link"  page_id, region_id, start, end, replacement_text
//   "append_sentence"     page_id, region_id, target_page_id, sentence
// start and end are byte offsets into the page file's UTF-8 text.
//
// Requests are decoded by from_json with the strict readers of
// protocol/request_fields.h; a value that can't be held throws
// nlohmann::json::exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/page_lookup_entry.h"

namespace vellicord::protocol {

struct WrapMentionPatch {
  std::string page_id;
  std::string region_id;  // "m:{start}:{end}:{target_page_id}"
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string target_page_id;
  std::string surface_text;

  bool operator==(const WrapMentionPatch&) const = default;
};

struct ReplaceStaleLinkPatch {
  std::string page_id;
  std::string region_id;  // "l:{start}:{end}"
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string target_page_id;
  std::string display_text;

  bool operator==(const ReplaceStaleLinkPatch&) const = default;
};

struct DegradeStaleLinkPatch {
  std::string page_id;
  std::string region_id;  // "l:{start}:{end}"
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string replacement_text;

  bool operator==(const DegradeStaleLinkPatch&) const = default;
};

struct AppendSentencePatch {
  std::string page_id;
  std::string region_id;  // "append:end"
  std::string target_page_id;
  std::string sentence;

  bool operator==(const AppendSentencePatch&) const = default;
};

using InterlinkPatchOperation =
    std::variant<WrapMentionPatch, ReplaceStaleLinkPatch, DegradeStaleLinkPatch, AppendSentencePatch>;

// "wrap_mention", "replace_stale_link", "degrade_stale_link", "append_sentence".
std::string_view operation_name(const InterlinkPatchOperation& patch);
const std::string& patch_page_id(const InterlinkPatchOperation& patch);
const std::string& patch_region_id(const InterlinkPatchOperation& patch);

struct InterlinkAnalyzeRequest {};

struct InterlinkApplyRequest {
  std::vector<InterlinkPatchOperation> patches;
};

struct InterlinkHealth {
  std::uint64_t outgoing_link_count = 0;
  std::uint64_t unique_target_count = 0;
  std::uint64_t dead_link_count = 0;
  std::uint64_t self_link_count = 0;
  std::uint64_t duplicate_target_count = 0;
  double link_density_per_1000_words = 0.0;
  std::uint64_t unlinked_mention_count = 0;

  bool operator==(const InterlinkHealth&) const = default;
};

struct InterlinkMentionCandidate {
  std::string region_id;  // "m:{start}:{end}:{target_page_id}"
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string surface_text;  // the page's own text at [start, end)
  std::string target_page_id;
  std::string target_title;

  bool operator==(const InterlinkMentionCandidate&) const = default;
};

struct InterlinkPageContext {
  PageLookupEntry page;
  InterlinkHealth health;
  std::vector<InterlinkMentionCandidate> mention_candidates;
  std::string append_region_id = "append:end";
};

struct InterlinkAnalyzeSummary {
  std::uint64_t pages_checked = 0;
  std::uint64_t pages_eligible = 0;
  std::uint64_t deterministic_patch_count = 0;
  std::uint64_t skipped_page_count = 0;

  bool operator==(const InterlinkAnalyzeSummary&) const = default;
};

struct InterlinkAnalyzeResponse {
  std::vector<InterlinkPageContext> pages;
  std::vector<InterlinkPatchOperation> deterministic_patches;
  InterlinkAnalyzeSummary summary;
};

struct InterlinkPatchError {
  std::string page_id;
  std::string reason;
  std::optional<std::string> region_id;  // the key is left out when absent

  bool operator==(const InterlinkPatchError&) const = default;
};

struct InterlinkApplyResponse {
  std::uint64_t pages_checked = 0;
  std::uint64_t pages_touched = 0;
  std::vector<std::string> touched_page_ids;  // in the order they were written
  std::uint64_t links_inserted = 0;
  std::uint64_t stale_links_repaired = 0;
  std::uint64_t stale_links_degraded = 0;
  std::uint64_t skipped_unsafe_patches = 0;
  std::vector<InterlinkPatchError> errors;

  // Records one refused patch (or page) and counts it.
  void skip(std::string page_id, std::optional<std::string> region_id, std::string reason);
};

nlohmann::ordered_json to_json(const InterlinkPatchOperation& patch);
nlohmann::ordered_json to_json(const InterlinkHealth& health);
nlohmann::ordered_json to_json(const InterlinkMentionCandidate& candidate);
nlohmann::ordered_json to_json(const InterlinkPageContext& context);
nlohmann::ordered_json to_json(const InterlinkAnalyzeSummary& summary);
nlohmann::ordered_json to_json(const InterlinkAnalyzeResponse& response);
// The same text as to_json(response).dump(), written element by element so
// that the JSON tree of the whole analysis is never built; throws what
// dump() throws.
std::string dump_compact(const InterlinkAnalyzeResponse& response);
nlohmann::ordered_json to_json(const InterlinkPatchError& error);
nlohmann::ordered_json to_json(const InterlinkApplyResponse& response);

// Decodes one patch; an unknown "operation" throws.
InterlinkPatchOperation patch_from_json(const nlohmann::json& j);
void from_json(const nlohmann::json& j, InterlinkPatchOperation& patch);
void from_json(const nlohmann::json& j, InterlinkAnalyzeRequest& request);
void from_json(const nlohmann::json& j, InterlinkApplyRequest& request);

}  // namespace vellicord::protocol
