#pragma once
// The identity resolver's enumerations with their wire strings, and one
// diagnostic decision with its wire form IdentityDiagnostic, as `plan`
// reports them. Resolving identities is planning's (planning/plan_labels.h,
// planning/identity_resolution.h); the records are here so that the plan's
// wire records and the store can name them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellicord::protocol {

enum class IdentityDecisionKind {
  RejectCandidate,           // "reject_candidate"
  DeferUnresolvedCandidate,  // "defer_unresolved_candidate"
};

enum class IdentityOutcome {
  SameIdentity,       // "same_identity"
  DistinctIdentity,   // "distinct_identity"
  AmbiguousIdentity,  // "ambiguous_identity"
};

enum class IdentityProofLevel { P0, P1, P2, P3 };  // "p0" … "p3"

// The reasons the resolver gives, in their wire order.
enum class IdentityResolutionReason {
  WeakSupport,                     // "weak_support"
  BroadSingleNote,                 // "broad_single_note"
  DuplicateEvidence,               // "duplicate_evidence"
  LessSpecificVariant,             // "less_specific_variant"
  BelowSyntheticThreshold,         // "below_synthetic_threshold"
  UnresolvedBoundary,              // "unresolved_boundary"
  InsufficientIndependentSupport,  // "insufficient_independent_support"
};

// The wire enumeration of diagnostic reasons. CompetingExistingPages,
// DuplicateIdentity and StructuralProposalRequired are never produced by
// identity resolution.
enum class IdentityDiagnosticReason {
  WeakSupport,
  BroadSingleNote,
  DuplicateEvidence,
  LessSpecificVariant,
  BelowSyntheticThreshold,
  UnresolvedBoundary,
  CompetingExistingPages,
  InsufficientIndependentSupport,
  DuplicateIdentity,
  StructuralProposalRequired,
};

// The reasons a label is reported as not admitted: the first five resolver
// reasons.
enum class TentativeLabelNotAdmittedReason {
  WeakSupport,
  BroadSingleNote,
  DuplicateEvidence,
  LessSpecificVariant,
  BelowSyntheticThreshold,
};

std::string_view wire_string(IdentityDecisionKind kind);
std::string_view wire_string(IdentityOutcome outcome);
std::string_view wire_string(IdentityProofLevel level);
std::string_view wire_string(IdentityResolutionReason reason);
std::string_view wire_string(IdentityDiagnosticReason reason);
std::string_view wire_string(TentativeLabelNotAdmittedReason reason);

// The wire value with the resolver reason's name.
IdentityDiagnosticReason to_diagnostic_reason(IdentityResolutionReason reason);
// The not-admitted reason with the same name, or absent for
// "unresolved_boundary" and "insufficient_independent_support".
std::optional<TentativeLabelNotAdmittedReason> not_admitted_reason(IdentityResolutionReason reason);

// One diagnostic as the resolver produces it.
struct IdentityDiagnosticDecision {
  std::string cluster_id;
  std::vector<std::string> candidate_labels;   // display titles
  std::vector<std::string> normalized_labels;
  std::vector<std::string> related_page_ids;
  std::vector<std::string> support_window_ids;  // ascending, distinct
  std::string evidence_fingerprint;
  std::optional<std::string> canonical_label;   // the identity that won
  IdentityDecisionKind decision_kind = IdentityDecisionKind::RejectCandidate;
  std::optional<IdentityOutcome> outcome;
  std::optional<IdentityProofLevel> proof_level;
  IdentityResolutionReason reason = IdentityResolutionReason::WeakSupport;

  bool operator==(const IdentityDiagnosticDecision&) const = default;
};

// The wire form IdentityDiagnostic. Keys in this order: cluster_id,
// decision_kind, reason, proof_level (left out when absent), outcome (left
// out when absent), candidate_labels, normalized_labels, related_page_ids,
// support_window_ids, evidence_fingerprint.
nlohmann::ordered_json to_json(const IdentityDiagnosticDecision& decision);

}  // namespace vellicord::protocol
