#pragma once
// Records of publishing: the citations a synthesis declares, their checked
// form, and the publication assessment of a proposed page text.
//
// citations_json (synthesis_cache and section_cache) is a JSON array of
// objects with two required string members, "marker" and "evidence_id";
// other members are ignored.
//
// JSON form of PublicationAssessmentMetrics, members in this order:
//   proposed_word_count, current_word_count?, cited_evidence_count,
//   source_note_count, top_level_heading_count, overlap_neighbor_count,
//   size_ratio?, block_churn_ratio?, changed_heading_count
// where "?" marks a member left out when absent.
//
// JSON form of PublicationAssessment: attention_required, risk_class,
// primary_reason (null when absent), secondary_signals, metrics.
//
// claim_refs_json of synthesis_cache is a JSON array of objects with
// "section_id" (string) and "claim_refs" (array of claim-id strings);
// claim_refs_json of section_cache is a plain array of claim-id strings.
//
// PublishResponse, members in this order: status, published, path (null
// unless published), validation_errors, blocking_action_id (left out
// unless a policy block recorded an action).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/authority_records.h"

namespace vellicord::protocol {

// One element of a citations_json array, as stored (untrimmed).
struct Citation {
  std::string marker;
  std::string evidence_id;

  bool operator==(const Citation&) const = default;
};

// Reads a citations_json text. The error is a one-line description: the
// JSON reader's message for text that is not JSON, otherwise which element
// or member does not have the expected shape.
std::expected<std::vector<Citation>, std::string> parse_citations_json(std::string_view text);

// A citation that passed every check of the page check, with what the
// page's citeable evidence pack says about its evidence item.
struct ValidatedCitation {
  std::optional<std::int64_t> start_hint;  // the item's start_hint, else its window's
  std::string marker;                      // trimmed
  std::string evidence_id;                 // trimmed
  std::string window_id;
  std::string note_path;  // note_manifest.path of the window's note

  bool operator==(const ValidatedCitation&) const = default;
};

enum class RiskClass { Low, Medium, High };

// "low", "medium", "high".
std::string_view to_string(RiskClass risk);

struct PublicationAssessmentMetrics {
  std::uint64_t proposed_word_count = 0;
  std::optional<std::uint64_t> current_word_count;  // absent without a current text, or when it has no words
  std::uint64_t cited_evidence_count = 0;           // distinct evidence ids of the validated citations
  std::uint64_t source_note_count = 0;              // distinct note paths of the validated citations
  std::uint64_t top_level_heading_count = 0;        // distinct "# " and "## " lines of the proposed text
  std::uint64_t overlap_neighbor_count = 0;         // pages in the page's evidence neighbourhood
  std::optional<double> size_ratio;                 // proposed / current words, with current_word_count
  std::optional<double> block_churn_ratio;          // present exactly when a current text was given
  std::uint64_t changed_heading_count = 0;          // 0 without a current text

  bool operator==(const PublicationAssessmentMetrics&) const = default;
};

struct PublicationAssessment {
  bool attention_required = false;  // exactly when the risk class is not low
  RiskClass risk_class = RiskClass::Low;
  std::optional<std::string> primary_reason;  // absent for low risk
  std::vector<std::string> secondary_signals;  // empty for low risk
  PublicationAssessmentMetrics metrics;

  bool operator==(const PublicationAssessment&) const = default;
};

// One element of synthesis_cache.claim_refs_json: the claims a section of
// the stitched page says it makes.
struct SectionClaimRefs {
  std::string section_id;
  std::vector<std::string> claim_refs;

  bool operator==(const SectionClaimRefs&) const = default;
};

// Reads synthesis_cache.claim_refs_json; the error is a one-line
// description as for parse_citations_json.
std::expected<std::vector<SectionClaimRefs>, std::string> parse_section_claim_refs_json(std::string_view text);

// Reads section_cache.claim_refs_json, a plain array of strings.
std::expected<std::vector<std::string>, std::string> parse_claim_id_list_json(std::string_view text);

// --- publish ---------------------------------------------------------------

struct PublishRequest {
  std::string page_id;
  std::optional<std::int64_t> expected_synthesis_cache_rowid;  // pins the synthesis row
  std::optional<AuthorityPolicy> authority_policy;             // absent: no policy checks
};

enum class PublishStatus { Published, ValidationFailed, CoverageBlocked, AuthorityBlocked };

// "published", "validation_failed", "coverage_blocked", "authority_blocked".
std::string_view to_string(PublishStatus status);

struct PublishResponse {
  PublishStatus status = PublishStatus::ValidationFailed;
  bool published = false;                         // true only with Published
  std::optional<std::string> path;                // the page's path when published
  std::vector<std::string> validation_errors;     // the reasons of a refusal
  std::optional<std::string> blocking_action_id;  // the action a policy block recorded

  bool operator==(const PublishResponse&) const = default;
};

void from_json(const nlohmann::json& j, PublishRequest& request);

nlohmann::ordered_json to_json(const PublishResponse& response);
nlohmann::ordered_json to_json(const Citation& citation);
nlohmann::ordered_json to_json(const PublicationAssessmentMetrics& metrics);
nlohmann::ordered_json to_json(const PublicationAssessment& assessment);

}  // namespace vellicord::protocol
