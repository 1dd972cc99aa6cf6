/*
 * Reads the JSON texts stored for citations and claim references, and converts the publish
 * request, response and assessment to or from JSON. The parse functions share one path: parse_json
 * turns the text into a value or a message, then the shape is checked element by element and the
 * first mismatch is returned as the error. They report bad input through std::expected, while
 * from_json lets the exceptions of its field readers reach the caller. The writers assign keys in
 * wire order.
 */
#include "protocol/publish_records.h"

#include <utility>

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // The view points into the exception's own buffer, so the text has to be copied before the
  // handler ends.
  return std::string(text);
}

// The one place where syntax errors are caught, so the callers need no try block. Empty text is a
// syntax error too, not a null value.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_message(e));
  }
}

// The array's elements as strings, or which one is not a string.
std::expected<std::vector<std::string>, std::string> string_elements(const nlohmann::json& value,
                                                                     const std::string& where) {
  // The prefix is joined on as it stands, so a caller that passes one must include its closing ":
  // ".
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

}  // namespace

// Returns either the whole list or the first error, never a partial list. An empty array gives an
// empty list, and repeated section ids are kept because nothing here compares elements.
std::expected<std::vector<SectionClaimRefs>, std::string> parse_section_claim_refs_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(std::string("expected an array, got ") + value->type_name());
  std::vector<SectionClaimRefs> out;
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& element = (*value)[i];
    const std::string where = "element " + std::to_string(i);
    if (!element.is_object()) return std::unexpected(where + ": expected an object, got " + element.type_name());
    SectionClaimRefs refs;
    // On a value that is not an object, find returns end(). Without the object test above, a
    // number would be reported as lacking "section_id" instead of having the wrong type.
    const auto id = element.find("section_id");
    if (id == element.end()) return std::unexpected(where + ": missing member \"section_id\"");
    if (!id->is_string()) {
      return std::unexpected(where + ": member \"section_id\" must be a string, got " + id->type_name());
    }
    refs.section_id = id->get<std::string>();
    const auto claims = element.find("claim_refs");
    if (claims == element.end()) return std::unexpected(where + ": missing member \"claim_refs\"");
    // The prefix places a nested error: a number as the first claim of the third section gives
    // "element 2: member "claim_refs": element 0: expected a string, got number".
    auto list = string_elements(*claims, where + ": member \"claim_refs\": ");
    if (!list) return std::unexpected(list.error());
    refs.claim_refs = std::move(*list);
    out.push_back(std::move(refs));
  }
  return out;
}

// Shares string_elements with the claim_refs member above, so both stored forms accept the same
// arrays. Empty strings and duplicates pass through unchanged.
std::expected<std::vector<std::string>, std::string> parse_claim_id_list_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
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
    // Pairs each key with the field it fills so that both get the same checks. If both members are
    // missing, the error names "marker", which is listed first. The pointers refer to this round's
    // citation, so it may be moved from only after the inner loop.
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
  // The cases cover each enumerator, so only a value cast from outside the enum gets here.
  return "low";
}

std::string_view to_string(PublishStatus status) {
  switch (status) {
    case PublishStatus::Published: return "published";
    case PublishStatus::ValidationFailed: return "validation_failed";
    case PublishStatus::CoverageBlocked: return "coverage_blocked";
    case PublishStatus::AuthorityBlocked: return "authority_blocked";
  }
  // Reached only by a value outside the enum, which is then reported as a refusal and not as a
  // publication.
  return "validation_failed";
}

void from_json(const nlohmann::json& j, PublishRequest& request) {
  request.page_id = string_field(j, "page_id");
  request.expected_synthesis_cache_rowid = optional_int_field(j, "expected_synthesis_cache_rowid");
  // Cleared first so that a reused request object can't keep an earlier policy. A missing key and
  // an explicit null both leave it empty.
  request.authority_policy.reset();
  if (const auto policy = j.find("authority_policy"); policy != j.end() && !policy->is_null()) {
    request.authority_policy = policy->get<AuthorityPolicy>();
  }
}

nlohmann::ordered_json to_json(const PublishResponse& response) {
  nlohmann::ordered_json j;
  j["status"] = to_string(response.status);
  j["published"] = response.published;
  // Both branches are wrapped in ordered_json because a conditional expression needs one common
  // type.
  j["path"] = response.path ? nlohmann::ordered_json(*response.path) : nlohmann::ordered_json(nullptr);
  j["validation_errors"] = response.validation_errors;
  if (response.blocking_action_id) j["blocking_action_id"] = *response.blocking_action_id;
  return j;
}

nlohmann::ordered_json to_json(const Citation& citation) {
  nlohmann::ordered_json j;
  j["marker"] = citation.marker;
  j["evidence_id"] = citation.evidence_id;
  return j;
}

nlohmann::ordered_json to_json(const PublicationAssessmentMetrics& metrics) {
  nlohmann::ordered_json j;
  j["proposed_word_count"] = metrics.proposed_word_count;
  // The test asks whether a value is present, not whether it is nonzero: a stored 0 is written as
  // 0, and only an absent value drops the key.
  if (metrics.current_word_count) j["current_word_count"] = *metrics.current_word_count;
  j["cited_evidence_count"] = metrics.cited_evidence_count;
  j["source_note_count"] = metrics.source_note_count;
  j["top_level_heading_count"] = metrics.top_level_heading_count;
  j["overlap_neighbor_count"] = metrics.overlap_neighbor_count;
  if (metrics.size_ratio) j["size_ratio"] = *metrics.size_ratio;
  // Tested apart from size_ratio because the two can differ: a current text without words has a
  // churn ratio but no word count to divide by.
  if (metrics.block_churn_ratio) j["block_churn_ratio"] = *metrics.block_churn_ratio;
  j["changed_heading_count"] = metrics.changed_heading_count;
  return j;
}

nlohmann::ordered_json to_json(const PublicationAssessment& assessment) {
  nlohmann::ordered_json j;
  j["attention_required"] = assessment.attention_required;
  j["risk_class"] = to_string(assessment.risk_class);
  // Unlike the optional metrics, an absent reason keeps its key and is written as null.
  j["primary_reason"] =
      assessment.primary_reason ? nlohmann::ordered_json(*assessment.primary_reason) : nlohmann::ordered_json(nullptr);
  j["secondary_signals"] = assessment.secondary_signals;
  j["metrics"] = to_json(assessment.metrics);
  return j;
}

}  // namespace vellicord::protocol
