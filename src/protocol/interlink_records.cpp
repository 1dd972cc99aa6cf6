/*
 * Turns link patches, analysis results and apply results into JSON, and decodes patches and apply
 * requests from it. A constexpr table for each record pairs keys with members, and to_json walks
 * that table, so the order of entries is the order of keys on the wire. The patch tables serve
 * both directions: writing picks one by the type the variant holds, reading by the "operation"
 * string. dump_compact spells out the top-level keys of the analysis by hand and has to agree with
 * kAnalyzeResponse.
 */
#include "protocol/interlink_records.h"

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

// Merges several lambdas into one callable by inheriting the call operator of each, so that
// std::visit can choose between them by the type the variant holds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets overloaded{a, b} deduce its bases from the lambdas, whose types have no names to write out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

using text::field;
using text::field_list;

// A patch's members after its "operation".
constexpr auto kWrapMention = field_list(
    field("page_id", &WrapMentionPatch::page_id),
    field("region_id", &WrapMentionPatch::region_id),
    field("start", &WrapMentionPatch::start),
    field("end", &WrapMentionPatch::end),
    field("target_page_id", &WrapMentionPatch::target_page_id),
    field("surface_text", &WrapMentionPatch::surface_text));

constexpr auto kReplaceStaleLink = field_list(
    field("page_id", &ReplaceStaleLinkPatch::page_id),
    field("region_id", &ReplaceStaleLinkPatch::region_id),
    field("start", &ReplaceStaleLinkPatch::start),
    field("end", &ReplaceStaleLinkPatch::end),
    field("target_page_id", &ReplaceStaleLinkPatch::target_page_id),
    field("display_text", &ReplaceStaleLinkPatch::display_text));

constexpr auto kDegradeStaleLink = field_list(
    field("page_id", &DegradeStaleLinkPatch::page_id),
    field("region_id", &DegradeStaleLinkPatch::region_id),
    field("start", &DegradeStaleLinkPatch::start),
    field("end", &DegradeStaleLinkPatch::end),
    field("replacement_text", &DegradeStaleLinkPatch::replacement_text));

constexpr auto kAppendSentence = field_list(
    field("page_id", &AppendSentencePatch::page_id),
    field("region_id", &AppendSentencePatch::region_id),
    field("target_page_id", &AppendSentencePatch::target_page_id),
    field("sentence", &AppendSentencePatch::sentence));

// These overloads map a patch type to its table. The argument only selects the overload and its
// value is never read, so a default-constructed patch will do. A new patch type needs one here, or
// read_patch and to_json won't compile for it.
constexpr const auto& patch_fields(const WrapMentionPatch&) { return kWrapMention; }
constexpr const auto& patch_fields(const ReplaceStaleLinkPatch&) { return kReplaceStaleLink; }
constexpr const auto& patch_fields(const DegradeStaleLinkPatch&) { return kDegradeStaleLink; }
constexpr const auto& patch_fields(const AppendSentencePatch&) { return kAppendSentence; }

// Decodes the members after "operation". The caller has already matched that string to Patch;
// nothing here checks it again.
template <class Patch>
Patch read_patch(const nlohmann::json& j) {
  Patch patch;
  read_fields(j, patch_fields(patch), patch);
  return patch;
}

constexpr auto kHealth = field_list(
    field("outgoing_link_count", &InterlinkHealth::outgoing_link_count),
    field("unique_target_count", &InterlinkHealth::unique_target_count),
    field("dead_link_count", &InterlinkHealth::dead_link_count),
    field("self_link_count", &InterlinkHealth::self_link_count),
    field("duplicate_target_count", &InterlinkHealth::duplicate_target_count),
    field("link_density_per_1000_words", &InterlinkHealth::link_density_per_1000_words),
    field("unlinked_mention_count", &InterlinkHealth::unlinked_mention_count));

// Here surface_text comes before target_page_id, while kWrapMention has them the other way round.
// The tables can't be merged without changing the key order of one record.
constexpr auto kMentionCandidate = field_list(
    field("region_id", &InterlinkMentionCandidate::region_id),
    field("start", &InterlinkMentionCandidate::start),
    field("end", &InterlinkMentionCandidate::end),
    field("surface_text", &InterlinkMentionCandidate::surface_text),
    field("target_page_id", &InterlinkMentionCandidate::target_page_id),
    field("target_title", &InterlinkMentionCandidate::target_title));

constexpr auto kPageContext = field_list(
    field("page", &InterlinkPageContext::page),
    field("health", &InterlinkPageContext::health),
    field("mention_candidates", &InterlinkPageContext::mention_candidates),
    field("append_region_id", &InterlinkPageContext::append_region_id));

constexpr auto kAnalyzeSummary = field_list(
    field("pages_checked", &InterlinkAnalyzeSummary::pages_checked),
    field("pages_eligible", &InterlinkAnalyzeSummary::pages_eligible),
    field("deterministic_patch_count", &InterlinkAnalyzeSummary::deterministic_patch_count),
    field("skipped_page_count", &InterlinkAnalyzeSummary::skipped_page_count));

constexpr auto kAnalyzeResponse = field_list(
    field("pages", &InterlinkAnalyzeResponse::pages),
    field("deterministic_patches", &InterlinkAnalyzeResponse::deterministic_patches),
    field("summary", &InterlinkAnalyzeResponse::summary));

// An absent region_id leaves the key out instead of writing null, so an error about a whole page
// has just page_id and reason.
constexpr auto kPatchError = field_list(
    field("page_id", &InterlinkPatchError::page_id),
    field("reason", &InterlinkPatchError::reason),
    field("region_id", &InterlinkPatchError::region_id).omitted_when_empty());

constexpr auto kApplyRequest = field_list(field("patches", &InterlinkApplyRequest::patches));

constexpr auto kApplyResponse = field_list(
    field("pages_checked", &InterlinkApplyResponse::pages_checked),
    field("pages_touched", &InterlinkApplyResponse::pages_touched),
    field("touched_page_ids", &InterlinkApplyResponse::touched_page_ids),
    field("links_inserted", &InterlinkApplyResponse::links_inserted),
    field("stale_links_repaired", &InterlinkApplyResponse::stale_links_repaired),
    field("stale_links_degraded", &InterlinkApplyResponse::stale_links_degraded),
    field("skipped_unsafe_patches", &InterlinkApplyResponse::skipped_unsafe_patches),
    field("errors", &InterlinkApplyResponse::errors));

}  // namespace

std::string_view operation_name(const InterlinkPatchOperation& patch) {
  // Has no catch-all lambda, so adding an alternative to the variant fails to compile until it is
  // named here. The strings must match those patch_from_json compares against.
  return std::visit(overloaded{
                        [](const WrapMentionPatch&) { return std::string_view("wrap_mention"); },
                        [](const ReplaceStaleLinkPatch&) { return std::string_view("replace_stale_link"); },
                        [](const DegradeStaleLinkPatch&) { return std::string_view("degrade_stale_link"); },
                        [](const AppendSentencePatch&) { return std::string_view("append_sentence"); },
                    },
                    patch);
}

// The lambda's explicit reference return type matters: with a deduced type it would return a copy,
// and the reference handed to the caller would dangle. The result refers into the patch and is
// valid only while that patch lives and keeps its alternative.
const std::string& patch_page_id(const InterlinkPatchOperation& patch) {
  return std::visit([](const auto& p) -> const std::string& { return p.page_id; }, patch);
}

const std::string& patch_region_id(const InterlinkPatchOperation& patch) {
  return std::visit([](const auto& p) -> const std::string& { return p.region_id; }, patch);
}

// Adds one error and one count per call, so the counter equals the size of errors as long as both
// are changed only through here.
void InterlinkApplyResponse::skip(std::string page_id, std::optional<std::string> region_id, std::string reason) {
  // The initialiser follows the declaration order of InterlinkPatchError, with reason second, and
  // not the parameter order of this method.
  errors.push_back({std::move(page_id), std::move(reason), std::move(region_id)});
  ++skipped_unsafe_patches;
}

// Hand-written: a patch is tagged by its "operation", written first.
nlohmann::ordered_json to_json(const InterlinkPatchOperation& patch) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so this assignment has to precede add_members for the tag
  // to come first.
  j["operation"] = operation_name(patch);
  std::visit([&](const auto& p) { text::add_members(j, patch_fields(p), p); }, patch);
  return j;
}

nlohmann::ordered_json to_json(const InterlinkHealth& health) { return text::tree_of(kHealth, health); }
nlohmann::ordered_json to_json(const InterlinkMentionCandidate& candidate) {
  return text::tree_of(kMentionCandidate, candidate);
}
nlohmann::ordered_json to_json(const InterlinkPageContext& context) { return text::tree_of(kPageContext, context); }
nlohmann::ordered_json to_json(const InterlinkAnalyzeSummary& summary) {
  return text::tree_of(kAnalyzeSummary, summary);
}
nlohmann::ordered_json to_json(const InterlinkAnalyzeResponse& response) {
  return text::tree_of(kAnalyzeResponse, response);
}

// Hand-written: the analysis of a large wiki is written page by page.
std::string dump_compact(const InterlinkAnalyzeResponse& response) {
  // The literals repeat the keys and order of kAnalyzeResponse. A field added or moved there must
  // be changed here too, or this text stops matching to_json(response).dump(). With two pages A
  // and B, no patches and summary S the result is
  // {"pages":[A,B],"deterministic_patches":[],"summary":S}.
  std::string out = "{\"pages\":[";
  for (std::size_t i = 0; i < response.pages.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [] and no list
    // ends in a comma.
    if (i > 0) out.push_back(',');
    // Each page's tree is a temporary freed at the end of this statement, so only one page is held
    // as a tree at a time.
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

nlohmann::ordered_json to_json(const InterlinkPatchError& error) { return text::tree_of(kPatchError, error); }
nlohmann::ordered_json to_json(const InterlinkApplyResponse& response) {
  return text::tree_of(kApplyResponse, response);
}

// Picks the patch type from "operation", then reads the rest with that type's table. Unlike
// operation_name, this chain is not checked by the compiler: an alternative missing here is
// written correctly but rejected as unknown when read.
InterlinkPatchOperation patch_from_json(const nlohmann::json& j) {
  const std::string operation = string_field(j, "operation");
  if (operation == "wrap_mention") return read_patch<WrapMentionPatch>(j);
  if (operation == "replace_stale_link") return read_patch<ReplaceStaleLinkPatch>(j);
  if (operation == "degrade_stale_link") return read_patch<DegradeStaleLinkPatch>(j);
  if (operation == "append_sentence") return read_patch<AppendSentencePatch>(j);
  // Uses the library's own exception type, so callers catching nlohmann::json::exception handle an
  // unknown operation like any other undecodable value.
  throw nlohmann::json::type_error::create(302, "operation: unknown patch operation " + operation, nullptr);
}

// Argument-dependent lookup finds this overload through the variant's template arguments, which
// belong to this namespace. If decoding throws, the assignment doesn't happen and patch keeps its
// old value.
void from_json(const nlohmann::json& j, InterlinkPatchOperation& patch) { patch = patch_from_json(j); }

// The request has no members, so the JSON is not looked at, whatever its type.
void from_json(const nlohmann::json&, InterlinkAnalyzeRequest&) {}

void from_json(const nlohmann::json& j, InterlinkApplyRequest& request) { read_fields(j, kApplyRequest, request); }

}  // namespace vellicord::protocol
