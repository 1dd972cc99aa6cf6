/*
 * Turns publishing records into JSON and reads stored JSON texts back, by two separate routes. The
 * constexpr field lists drive read_fields for an incoming request and text::tree_of for outgoing
 * records, so one list entry settles both the key and the member it belongs to. Stored texts
 * instead go through parse_json and are then checked element by element. The request route reports
 * a bad value by throwing; the stored-text parsers return std::expected and stop at the first
 * misfit, so a caller gets the complete list or one message, never a partial list.
 */
#include "protocol/publish_records.h"

#include <utility>

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const nlohmann::json::exception& e) {
  // The view points into the exception's own buffer, which is gone once the catch block in
  // parse_json ends; that is why the result is an owned copy.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    // The position found is that of the bracket, and the 2 covers the bracket and the space. For
    // "[json.exception.parse_error.101] " the bracket is at 31, so 33 characters go. A message
    // without "] " is kept whole.
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // Parsing is the one step here that throws for bad input, so the exception is turned into an
  // error value at this point. An empty text is not JSON either and comes back as an error, not as
  // an empty list.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_message(e));
  }
}

// The array's elements as strings, or which one is not a string.
std::expected<std::vector<std::string>, std::string> string_elements(const nlohmann::json& value,
                                                                     const std::string& where) {
  // The prefix is joined on as it stands, so a caller passes either an empty string or one that
  // ends in its own separator.
  if (!value.is_array()) return std::unexpected(where + "expected an array, got " + value.type_name());
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return std::unexpected(where + "element " + std::to_string(i) + ": expected a string, got " +
                             value[i].type_name());
    }
    out.push_back(value[i].get<std::string>());
  }
  return out;
}

using text::enum_field;
using text::field;
using text::field_list;

// Only page_id is required. The other two members are std::optional, so read_member leaves them as
// nullopt when the key is absent or null.
constexpr auto kPublishRequest = field_list(
    field("page_id", &PublishRequest::page_id),
    field("expected_synthesis_cache_rowid", &PublishRequest::expected_synthesis_cache_rowid),
    field("authority_policy", &PublishRequest::authority_policy));

// The order of the entries is the order of the keys on the wire, so moving an entry changes the
// output.
constexpr auto kPublishResponse = field_list(
    enum_field("status", &PublishResponse::status, to_string),
    field("published", &PublishResponse::published),
    field("path", &PublishResponse::path),
    field("validation_errors", &PublishResponse::validation_errors),
    field("blocking_action_id", &PublishResponse::blocking_action_id).omitted_when_empty());

constexpr auto kCitation = field_list(
    field("marker", &Citation::marker),
    field("evidence_id", &Citation::evidence_id));

// changed_heading_count is written even when it is 0, so it can't tell an unchanged page from one
// without a current text; the presence of block_churn_ratio can.
constexpr auto kMetrics = field_list(
    field("proposed_word_count", &PublicationAssessmentMetrics::proposed_word_count),
    field("current_word_count", &PublicationAssessmentMetrics::current_word_count).omitted_when_empty(),
    field("cited_evidence_count", &PublicationAssessmentMetrics::cited_evidence_count),
    field("source_note_count", &PublicationAssessmentMetrics::source_note_count),
    field("top_level_heading_count", &PublicationAssessmentMetrics::top_level_heading_count),
    field("overlap_neighbor_count", &PublicationAssessmentMetrics::overlap_neighbor_count),
    field("size_ratio", &PublicationAssessmentMetrics::size_ratio).omitted_when_empty(),
    field("block_churn_ratio", &PublicationAssessmentMetrics::block_churn_ratio).omitted_when_empty(),
    field("changed_heading_count", &PublicationAssessmentMetrics::changed_heading_count));

constexpr auto kAssessment = field_list(
    field("attention_required", &PublicationAssessment::attention_required),
    enum_field("risk_class", &PublicationAssessment::risk_class, to_string),
    field("primary_reason", &PublicationAssessment::primary_reason),
    field("secondary_signals", &PublicationAssessment::secondary_signals),
    field("metrics", &PublicationAssessment::metrics));

}  // namespace

// The stored JSON texts below are read by hand: a text that does not have
// the expected shape is described in one line, not thrown.

std::expected<std::vector<SectionClaimRefs>, std::string> parse_section_claim_refs_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(std::string("expected an array, got ") + value->type_name());
  std::vector<SectionClaimRefs> out;
  out.reserve(value->size());
  // An element must have both members, but claim_refs may be an empty array. For example,
  // [{"section_id":"a","claim_refs":["c1","c2"]}] gives one entry with two claim ids.
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& element = (*value)[i];
    const std::string where = "element " + std::to_string(i);
    if (!element.is_object()) return std::unexpected(where + ": expected an object, got " + element.type_name());
    SectionClaimRefs refs;
    // Uses find because operator[] on a const object requires the key to exist, and a missing
    // member has to become a message here.
    const auto id = element.find("section_id");
    if (id == element.end()) return std::unexpected(where + ": missing member \"section_id\"");
    if (!id->is_string()) {
      return std::unexpected(where + ": member \"section_id\" must be a string, got " + id->type_name());
    }
    refs.section_id = id->get<std::string>();
    const auto claims = element.find("claim_refs");
    if (claims == element.end()) return std::unexpected(where + ": missing member \"claim_refs\"");
    // The prefix grows with the nesting, so a number at index 2 of the first section's list reads:
    // element 0: member "claim_refs": element 2: expected a string, got number.
    auto list = string_elements(*claims, where + ": member \"claim_refs\": ");
    if (!list) return std::unexpected(list.error());
    refs.claim_refs = std::move(*list);
    out.push_back(std::move(refs));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> parse_claim_id_list_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  // The list is the outermost value, so there is no enclosing element to name and the prefix is
  // empty.
  return string_elements(*value, "");
}

std::expected<std::vector<Citation>, std::string> parse_citations_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& value = *parsed;
  if (!value.is_array()) return std::unexpected(std::string("expected an array, got ") + value.type_name());
  std::vector<Citation> citations;
  citations.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& element = value[i];
    const std::string where = "element " + std::to_string(i);
    if (!element.is_object()) return std::unexpected(where + ": expected an object, got " + element.type_name());
    Citation citation;
    // The table holds pointers into this iteration's citation, so it has to be rebuilt for each
    // element. Its order decides which problem is reported first: an element {} is described as
    // missing "marker", not "evidence_id".
    const std::pair<const char*, std::string*> members[] = {{"marker", &citation.marker},
                                                            {"evidence_id", &citation.evidence_id}};
    for (const auto& [key, field] : members) {
      const auto it = element.find(key);
      if (it == element.end()) return std::unexpected(where + ": missing member \"" + key + "\"");
      if (!it->is_string()) {
        return std::unexpected(where + ": member \"" + key + "\" must be a string, got " + it->type_name());
      }
      *field = it->get<std::string>();
    }
    citations.push_back(std::move(citation));
  }
  return citations;
}

std::string_view to_string(RiskClass risk) {
  switch (risk) {
    case RiskClass::Low: return "low";
    case RiskClass::Medium: return "medium";
    case RiskClass::High: return "high";
  }
  // Reached only by a value that matches no enumerator. Leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "low";
}

std::string_view to_string(PublishStatus status) {
  switch (status) {
    case PublishStatus::Published: return "published";
    case PublishStatus::ValidationFailed: return "validation_failed";
    case PublishStatus::CoverageBlocked: return "coverage_blocked";
    case PublishStatus::AuthorityBlocked: return "authority_blocked";
  }
  return "validation_failed";
}

// Fields are assigned one at a time in list order, so when a read throws, the earlier ones are
// already set: a bad rowid leaves page_id filled in. The record should not be used after an
// exception.
void from_json(const nlohmann::json& j, PublishRequest& request) { read_fields(j, kPublishRequest, request); }

// These overloads return the tree instead of filling a json argument as nlohmann's own to_json
// hook does, so they are called by name.
nlohmann::ordered_json to_json(const PublishResponse& response) { return text::tree_of(kPublishResponse, response); }
nlohmann::ordered_json to_json(const Citation& citation) { return text::tree_of(kCitation, citation); }
nlohmann::ordered_json to_json(const PublicationAssessmentMetrics& metrics) {
  return text::tree_of(kMetrics, metrics);
}
nlohmann::ordered_json to_json(const PublicationAssessment& assessment) {
  return text::tree_of(kAssessment, assessment);
}

}  // namespace vellicord::protocol
