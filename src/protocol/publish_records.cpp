#include "protocol/publish_records.h"

#include <utility>

namespace vellicord::protocol {

namespace {

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::expected<std::vector<Citation>, std::string> parse_citations_json(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_message(e));
  }
  if (!value.is_array()) return std::unexpected(std::string("expected an array, got ") + value.type_name());
  std::vector<Citation> citations;
  citations.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& element = value[i];
    const std::string where = "element " + std::to_string(i);
    if (!element.is_object()) return std::unexpected(where + ": expected an object, got " + element.type_name());
    Citation citation;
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
  return "low";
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
  if (metrics.current_word_count) j["current_word_count"] = *metrics.current_word_count;
  j["cited_evidence_count"] = metrics.cited_evidence_count;
  j["source_note_count"] = metrics.source_note_count;
  j["top_level_heading_count"] = metrics.top_level_heading_count;
  j["overlap_neighbor_count"] = metrics.overlap_neighbor_count;
  if (metrics.size_ratio) j["size_ratio"] = *metrics.size_ratio;
  if (metrics.block_churn_ratio) j["block_churn_ratio"] = *metrics.block_churn_ratio;
  j["changed_heading_count"] = metrics.changed_heading_count;
  return j;
}

nlohmann::ordered_json to_json(const PublicationAssessment& assessment) {
  nlohmann::ordered_json j;
  j["attention_required"] = assessment.attention_required;
  j["risk_class"] = to_string(assessment.risk_class);
  j["primary_reason"] =
      assessment.primary_reason ? nlohmann::ordered_json(*assessment.primary_reason) : nlohmann::ordered_json(nullptr);
  j["secondary_signals"] = assessment.secondary_signals;
  j["metrics"] = to_json(assessment.metrics);
  return j;
}

}  // namespace vellicord::protocol
