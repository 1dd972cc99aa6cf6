/*
 * Converts link patches and the analyze and apply records between structs and JSON. A patch's kind
 * is the variant alternative it holds in memory and the "operation" string on the wire.
 * operation_name gives that string on the way out and patch_from_json picks the alternative from
 * it on the way in, so the two must agree. The analysis response also has a direct text writer,
 * which must follow the keys and order of its tree form.
 */
#include "protocol/interlink_records.h"

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

// Merges the call operators of several lambdas into one overload set, from which std::visit picks
// by the alternative's type. With no generic lambda in the set, a new patch type fails to compile
// until it gets a case of its own.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets overloaded{...} take its template arguments from the lambdas, whose types have no names to
// write out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

std::string_view operation_name(const InterlinkPatchOperation& patch) {
  return std::visit(overloaded{
                        [](const WrapMentionPatch&) { return std::string_view("wrap_mention"); },
                        [](const ReplaceStaleLinkPatch&) { return std::string_view("replace_stale_link"); },
                        [](const DegradeStaleLinkPatch&) { return std::string_view("degrade_stale_link"); },
                        [](const AppendSentencePatch&) { return std::string_view("append_sentence"); },
                    },
                    patch);
}

// The lambda's return type is spelled out because it would otherwise return a copy, and the
// reference would point to a destroyed string. The result is valid only as long as the patch is
// alive and unchanged.
const std::string& patch_page_id(const InterlinkPatchOperation& patch) {
  return std::visit([](const auto& p) -> const std::string& { return p.page_id; }, patch);
}

const std::string& patch_region_id(const InterlinkPatchOperation& patch) {
  return std::visit([](const auto& p) -> const std::string& { return p.region_id; }, patch);
}

// The braces follow the field order of InterlinkPatchError, with reason before region_id, unlike
// the parameters. One call adds one entry to the list and one to the counter.
void InterlinkApplyResponse::skip(std::string page_id, std::optional<std::string> region_id, std::string reason) {
  errors.push_back({std::move(page_id), std::move(reason), std::move(region_id)});
  ++skipped_unsafe_patches;
}

nlohmann::ordered_json to_json(const InterlinkPatchOperation& patch) {
  nlohmann::ordered_json j;
  j["operation"] = operation_name(patch);
  std::visit(overloaded{
                 [&](const WrapMentionPatch& p) {
                   j["page_id"] = p.page_id;
                   j["region_id"] = p.region_id;
                   j["start"] = p.start;
                   j["end"] = p.end;
                   j["target_page_id"] = p.target_page_id;
                   j["surface_text"] = p.surface_text;
                 },
                 [&](const ReplaceStaleLinkPatch& p) {
                   j["page_id"] = p.page_id;
                   j["region_id"] = p.region_id;
                   j["start"] = p.start;
                   j["end"] = p.end;
                   j["target_page_id"] = p.target_page_id;
                   j["display_text"] = p.display_text;
                 },
                 [&](const DegradeStaleLinkPatch& p) {
                   j["page_id"] = p.page_id;
                   j["region_id"] = p.region_id;
                   j["start"] = p.start;
                   j["end"] = p.end;
                   j["replacement_text"] = p.replacement_text;
                 },
                 [&](const AppendSentencePatch& p) {
                   j["page_id"] = p.page_id;
                   j["region_id"] = p.region_id;
                   j["target_page_id"] = p.target_page_id;
                   j["sentence"] = p.sentence;
                 },
             },
             patch);
  return j;
}

nlohmann::ordered_json to_json(const InterlinkHealth& health) {
  nlohmann::ordered_json j;
  j["outgoing_link_count"] = health.outgoing_link_count;
  j["unique_target_count"] = health.unique_target_count;
  j["dead_link_count"] = health.dead_link_count;
  j["self_link_count"] = health.self_link_count;
  j["duplicate_target_count"] = health.duplicate_target_count;
  j["link_density_per_1000_words"] = health.link_density_per_1000_words;
  j["unlinked_mention_count"] = health.unlinked_mention_count;
  return j;
}

nlohmann::ordered_json to_json(const InterlinkMentionCandidate& candidate) {
  nlohmann::ordered_json j;
  j["region_id"] = candidate.region_id;
  j["start"] = candidate.start;
  j["end"] = candidate.end;
  j["surface_text"] = candidate.surface_text;
  j["target_page_id"] = candidate.target_page_id;
  j["target_title"] = candidate.target_title;
  return j;
}

nlohmann::ordered_json to_json(const InterlinkPageContext& context) {
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& candidate : context.mention_candidates) candidates.push_back(to_json(candidate));
  nlohmann::ordered_json j;
  j["page"] = to_json(context.page);
  j["health"] = to_json(context.health);
  j["mention_candidates"] = std::move(candidates);
  j["append_region_id"] = context.append_region_id;
  return j;
}

nlohmann::ordered_json to_json(const InterlinkAnalyzeSummary& summary) {
  nlohmann::ordered_json j;
  j["pages_checked"] = summary.pages_checked;
  j["pages_eligible"] = summary.pages_eligible;
  j["deterministic_patch_count"] = summary.deterministic_patch_count;
  j["skipped_page_count"] = summary.skipped_page_count;
  return j;
}

nlohmann::ordered_json to_json(const InterlinkAnalyzeResponse& response) {
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  for (const auto& page : response.pages) pages.push_back(to_json(page));
  nlohmann::ordered_json patches = nlohmann::ordered_json::array();
  for (const auto& patch : response.deterministic_patches) patches.push_back(to_json(patch));
  nlohmann::ordered_json j;
  j["pages"] = std::move(pages);
  j["deterministic_patches"] = std::move(patches);
  j["summary"] = to_json(response.summary);
  return j;
}

std::string dump_compact(const InterlinkAnalyzeResponse& response) {
  std::string out = "{\"pages\":[";
  for (std::size_t i = 0; i < response.pages.size(); ++i) {
    // The comma goes before each element but the first, so two pages A and B give [A,B] and an
    // empty list gives [].
    if (i > 0) out.push_back(',');
    // Each page's tree is a temporary that is gone before the next one is built. dump() throws on
    // text that isn't valid UTF-8.
    out += to_json(response.pages[i]).dump();
  }
  out += "],\"deterministic_patches\":[";
  for (std::size_t i = 0; i < response.deterministic_patches.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += to_json(response.deterministic_patches[i]).dump();
  }
  out += "],\"summary\":";
  out += to_json(response.summary).dump();
  out.push_back('}');
  return out;
}

nlohmann::ordered_json to_json(const InterlinkPatchError& error) {
  nlohmann::ordered_json j;
  j["page_id"] = error.page_id;
  j["reason"] = error.reason;
  if (error.region_id) j["region_id"] = *error.region_id;
  return j;
}

nlohmann::ordered_json to_json(const InterlinkApplyResponse& response) {
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const auto& error : response.errors) errors.push_back(to_json(error));
  nlohmann::ordered_json j;
  j["pages_checked"] = response.pages_checked;
  j["pages_touched"] = response.pages_touched;
  j["touched_page_ids"] = response.touched_page_ids;
  j["links_inserted"] = response.links_inserted;
  j["stale_links_repaired"] = response.stale_links_repaired;
  j["stale_links_degraded"] = response.stale_links_degraded;
  j["skipped_unsafe_patches"] = response.skipped_unsafe_patches;
  j["errors"] = std::move(errors);
  return j;
}

// Each return fills its struct by position, so the readers must stand in the order of the fields;
// swapping target_page_id and surface_text would still compile. Braces evaluate left to right, so
// the first bad field in that order is the one that throws. start and end are not compared with
// each other here.
InterlinkPatchOperation patch_from_json(const nlohmann::json& j) {
  const std::string operation = string_field(j, "operation");
  if (operation == "wrap_mention") {
    return WrapMentionPatch{
        string_field(j, "page_id"), string_field(j, "region_id"),      uint_field(j, "start"),
        uint_field(j, "end"),       string_field(j, "target_page_id"), string_field(j, "surface_text")};
  }
  if (operation == "replace_stale_link") {
    return ReplaceStaleLinkPatch{
        string_field(j, "page_id"), string_field(j, "region_id"),      uint_field(j, "start"),
        uint_field(j, "end"),       string_field(j, "target_page_id"), string_field(j, "display_text")};
  }
  if (operation == "degrade_stale_link") {
    return DegradeStaleLinkPatch{string_field(j, "page_id"), string_field(j, "region_id"), uint_field(j, "start"),
                                 uint_field(j, "end"), string_field(j, "replacement_text")};
  }
  if (operation == "append_sentence") {
    return AppendSentencePatch{string_field(j, "page_id"), string_field(j, "region_id"),
                               string_field(j, "target_page_id"), string_field(j, "sentence")};
  }
  // Uses the library's own exception type, so code that catches nlohmann::json::exception handles
  // an unknown operation too.
  throw nlohmann::json::type_error::create(302, "operation: unknown patch operation " + operation, nullptr);
}

// The assignment runs only after decoding has succeeded, so a throw leaves the caller's patch as
// it was.
void from_json(const nlohmann::json& j, InterlinkPatchOperation& patch) { patch = patch_from_json(j); }

// Nothing is read, so any JSON value is accepted, even null.
void from_json(const nlohmann::json&, InterlinkAnalyzeRequest&) {}

void from_json(const nlohmann::json& j, InterlinkApplyRequest& request) {
  const nlohmann::json& patches = j.at("patches");
  // The check is needed because the loop below would also run over other kinds: an object would
  // yield its values, and null would pass as an empty list.
  if (!patches.is_array()) {
    throw nlohmann::json::type_error::create(302, "patches: expected an array, got " + patches.dump(), nullptr);
  }
  // Clearing keeps a reused request from mixing old patches with new ones. If an item throws
  // later, the request holds just the patches decoded before it.
  request.patches.clear();
  request.patches.reserve(patches.size());
  for (const auto& item : patches) request.patches.push_back(patch_from_json(item));
}

}  // namespace vellicord::protocol
