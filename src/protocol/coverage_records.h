#pragma once
// Wire records of claim coverage: `read-coverage-planning-input` and
// `validate-claim-coverage`, and the contract and gate state that the
// synthesis, publishing and report commands embed. Keys are written in the
// order the fields are declared; "omitted" fields leave their key out when
// absent, other optional fields are written as null.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/evidence_records.h"
#include "protocol/plan_records.h"
#include "text/json_text.h"
#include "text/shared_text.h"

namespace vellicord::protocol {

// Enumerations, in code order; wire names are lower snake case.
enum class CoverageClaimRole { Primary, Supporting, Background, Boundary };
// An enumerator added in the middle shifts the ones after it, so its wire name must go in at the
// same place in the name tables of the .cpp file.
enum class CoverageRole { Required, Supporting, Background, Boundary, Duplicate, Irrelevant };
enum class CoverageSectionKind { ClaimCluster, SourceShaped };
enum class CoverageGateState { Ready, CoverageBlocked, CoverageInvalid };

// The returned views point at string literals and stay valid for the life of the program.
std::string_view wire_name(CoverageClaimRole role);
std::string_view wire_name(CoverageRole role);
std::string_view wire_name(CoverageSectionKind kind);
std::string_view wire_name(CoverageGateState state);
// The inverse of wire_name: parse_claim_role("boundary") gives Boundary. The match is
// case-sensitive, so "Boundary" gives nullopt.
std::optional<CoverageClaimRole> parse_claim_role(std::string_view text);
std::optional<CoverageRole> parse_coverage_role(std::string_view text);
std::optional<CoverageSectionKind> parse_section_kind(std::string_view text);
std::optional<CoverageGateState> parse_gate_state(std::string_view text);

inline constexpr std::string_view kSeverityBlocking = "blocking";
// Given to a proposed claim whose request has no responsibility_namespace key.
inline constexpr std::string_view kDefaultResponsibilityNamespace = "page";

// ---- Requests ----

struct ReadCoveragePlanningInputRequest {
  std::string page_id;
  std::string planner_version;
  std::string schema_version;
};

// A claim as proposed, without a claim_id. provider_claim_id is the name by which sources and
// sections of the proposal point to it.
struct ClaimCoverageProposalClaim {
  std::string provider_claim_id;
  std::string normalized_claim_key;
  // Only a starting value: decoding requires claim_role and overwrites it.
  CoverageClaimRole claim_role = CoverageClaimRole::Primary;
  std::string source_text;
  std::optional<std::string> owner_page_id;  // the proposal's page when absent
  std::string responsibility_namespace{kDefaultResponsibilityNamespace};
};

struct ClaimCoverageProposalSource {
  std::string evidence_id;
  CoverageRole coverage_role = CoverageRole::Required;
  std::vector<std::string> claim_ids;  // provider claim ids
  std::string reason;
};

struct ClaimCoverageProposalSection {
  std::string provider_section_id;
  std::int64_t ordinal = 0;
  std::string title;
  std::string purpose;
  CoverageSectionKind section_kind = CoverageSectionKind::ClaimCluster;
  std::vector<std::string> claim_ids;  // provider claim ids
  std::vector<std::string> evidence_ids;
  std::vector<std::string> do_not_cover;
};

// The record lists may be missing from the request and are then empty. Decoding does not tie
// invalid_reason to them, so it can stand beside filled lists.
struct ClaimCoverageProposal {
  std::string page_id;
  std::string coverage_input_fingerprint;
  std::vector<ClaimCoverageProposalClaim> claims;
  std::vector<ClaimCoverageProposalSource> source_coverage;
  std::vector<ClaimCoverageProposalSection> sections;
  std::optional<std::string> invalid_reason;
};

struct ValidateClaimCoverageRequest {
  std::string planner_version;
  std::string schema_version;
  std::vector<ClaimCoverageProposal> proposals;
};

// Only the two request types have their readers declared here; those for the nested proposal
// records are defined in the .cpp file.
void from_json(const nlohmann::json& j, ReadCoveragePlanningInputRequest& request);
void from_json(const nlohmann::json& j, ValidateClaimCoverageRequest& request);

// ---- Responses ----

struct CoveragePlanningEvidenceItem {
  std::string evidence_id;
  std::string window_id;
  std::string note_path;
  std::optional<std::string> heading;  // omitted when absent; never set
  std::string text;
  text::SharedText context;  // the whole window text, shared by the window's items
  std::string support_role;
  std::string support_reason;
  double support_score = 0.0;
  std::string evidence_fingerprint;
  std::string window_fingerprint;

  // Compares member by member, with support_score by exact double equality, so scores that differ
  // in the last bit make two items unequal.
  bool operator==(const CoveragePlanningEvidenceItem&) const = default;
};

// A default-constructed state is closed: invalid and not eligible for drafting until both members
// are set.
struct CurrentClaimCoverageState {
  CoverageGateState gate_state = CoverageGateState::CoverageInvalid;
  std::optional<std::string> current_contract_id;  // omitted when absent
  std::string coverage_input_fingerprint;
  std::optional<std::string> coverage_contract_fingerprint;  // omitted when absent
  bool draft_eligible = false;
  std::optional<std::string> reason_code;          // omitted when absent
  std::optional<std::string> expired_contract_id;  // omitted when absent
  std::string planner_version;
  std::string schema_version;
  std::int64_t updated_at = 0;

  bool operator==(const CurrentClaimCoverageState&) const = default;
};

struct ReadCoveragePlanningInputResponse {
  std::string page_id;
  std::string coverage_input_fingerprint;
  EvidenceReadiness readiness;
  std::optional<PageOwnershipSummary> ownership_constraints;  // null when absent
  std::vector<CoveragePlanningEvidenceItem> evidence_items;
  std::optional<CurrentClaimCoverageState> current_coverage;  // omitted when absent
};

// The response form of a claim. owner_page_id is a plain string here, so the page that a proposal
// may leave out has to be filled in by whoever builds this record.
struct CoverageClaim {
  std::string claim_id;
  std::string normalized_claim_key;
  CoverageClaimRole claim_role = CoverageClaimRole::Primary;
  std::string responsibility_namespace;
  std::string owner_page_id;
  std::string source_text;

  bool operator==(const CoverageClaim&) const = default;
};

struct CoverageSource {
  std::string evidence_id;
  CoverageRole coverage_role = CoverageRole::Required;
  // Has no counterpart in ClaimCoverageProposalSource, so a request cannot set it; such a key in a
  // proposal is ignored.
  bool publication_blocking = false;
  std::string reason;
  std::vector<std::string> claim_ids;  // canonical claim ids

  bool operator==(const CoverageSource&) const = default;
};

// section_id and section_contract_fingerprint stand in place of provider_section_id; the other
// fields mirror the proposed section one for one.
struct CoverageSectionContract {
  std::string section_id;
  std::int64_t ordinal = 0;
  std::string title;
  std::string purpose;
  CoverageSectionKind section_kind = CoverageSectionKind::ClaimCluster;
  std::vector<std::string> claim_ids;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> do_not_cover;
  std::string section_contract_fingerprint;

  bool operator==(const CoverageSectionContract&) const = default;
};

struct CoverageFinding {
  std::string finding_id;
  std::string severity;
  std::string reason_code;
  std::string message;
  std::optional<std::string> evidence_id;  // the three are omitted when absent
  std::optional<std::string> claim_id;
  std::optional<std::string> section_id;

  bool operator==(const CoverageFinding&) const = default;
};

struct ClaimCoverageContract {
  std::string contract_id;
  std::string page_id;
  std::string coverage_input_fingerprint;
  std::string coverage_contract_fingerprint;
  // Starts open, unlike CurrentClaimCoverageState and ClaimCoverageValidationResult: a contract
  // left at its defaults says ready and eligible, so code that builds one for a blocked page must
  // set both members.
  CoverageGateState gate_state = CoverageGateState::Ready;
  bool draft_eligible = true;
  std::string planner_version;
  std::string schema_version;
  std::vector<CoverageClaim> claims;
  std::vector<CoverageSource> source_coverage;
  std::vector<CoverageSectionContract> sections;
  std::vector<CoverageFinding> findings;

  bool operator==(const ClaimCoverageContract&) const = default;
};

// The gate state, both fingerprints and the findings also stand outside the contract, so they can
// be reported when there is no contract.
struct ClaimCoverageValidationResult {
  std::string page_id;
  CoverageGateState gate_state = CoverageGateState::CoverageInvalid;
  bool draft_eligible = false;
  std::string coverage_input_fingerprint;
  std::optional<std::string> coverage_contract_fingerprint;  // omitted when absent
  std::optional<ClaimCoverageContract> contract;             // omitted when absent
  std::vector<CoverageFinding> findings;
};

// Since results follow the proposals by position, two proposals for one page give two results.
struct ValidateClaimCoverageResponse {
  std::vector<std::string> coverage_impacted_page_ids;   // ascending
  std::vector<ClaimCoverageValidationResult> results;  // one per proposal, in request order
};

// For placing a record inside a larger ordered_json document; the key order is kept.
nlohmann::ordered_json to_json(const CoveragePlanningEvidenceItem& item);
nlohmann::ordered_json to_json(const CurrentClaimCoverageState& state);
nlohmann::ordered_json to_json(const ReadCoveragePlanningInputResponse& response);
nlohmann::ordered_json to_json(const CoverageClaim& claim);
nlohmann::ordered_json to_json(const CoverageSource& source);
nlohmann::ordered_json to_json(const CoverageSectionContract& section);
nlohmann::ordered_json to_json(const CoverageFinding& finding);
nlohmann::ordered_json to_json(const ClaimCoverageContract& contract);
nlohmann::ordered_json to_json(const ClaimCoverageValidationResult& result);
nlohmann::ordered_json to_json(const ValidateClaimCoverageResponse& response);

// The forms written directly (see text/json_text.h), byte for byte the dump
// of their to_json; false when a text is not valid UTF-8. A window's text,
// carried by every item cut from it, is escaped once per list of items.
bool write_json(text::JsonWriter& w, std::span<const CoveragePlanningEvidenceItem> items);
// Also false when dumping readiness or ownership_constraints throws a JSON exception.
bool write_json(text::JsonWriter& w, const ReadCoveragePlanningInputResponse& response);
bool write_json(text::JsonWriter& w, const CoveragePlanningEvidenceItem& item);
// These overloads append one object to w, so a caller can place it after w.key(...) in a document
// of its own. When one returns false, the text already in w is not a usable document and must be
// dropped.
bool write_json(text::JsonWriter& w, const CurrentClaimCoverageState& state);
bool write_json(text::JsonWriter& w, const CoverageClaim& claim);
bool write_json(text::JsonWriter& w, const CoverageSource& source);
bool write_json(text::JsonWriter& w, const CoverageSectionContract& section);
bool write_json(text::JsonWriter& w, const CoverageFinding& finding);
bool write_json(text::JsonWriter& w, const ClaimCoverageContract& contract);
bool write_json(text::JsonWriter& w, const ClaimCoverageValidationResult& result);
bool write_json(text::JsonWriter& w, const ValidateClaimCoverageResponse& response);

}  // namespace vellicord::protocol
