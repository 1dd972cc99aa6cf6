/*
 * Maps the resolver's enumerations to their wire strings and writes one diagnostic decision as
 * JSON. Resolver reasons have no string table of their own: they are first converted to the
 * diagnostic enumeration, whose strings are then used. A narrower conversion picks out the reasons
 * that can also be given for a label that wasn't admitted. Each switch lists its enumerators
 * without a default, and the return after it answers for values outside the enumeration.
 */
#include "protocol/identity_records.h"

namespace vellicord::protocol {

// The view points to a string literal, so it stays valid for the whole run. Leaving out a default
// lets the compiler warn about an enumerator that has no case.
std::string_view wire_string(IdentityDecisionKind kind) {
  switch (kind) {
    case IdentityDecisionKind::RejectCandidate: return "reject_candidate";
    case IdentityDecisionKind::DeferUnresolvedCandidate: return "defer_unresolved_candidate";
  }
  return "reject_candidate";
}

std::string_view wire_string(IdentityOutcome outcome) {
  switch (outcome) {
    case IdentityOutcome::SameIdentity: return "same_identity";
    case IdentityOutcome::DistinctIdentity: return "distinct_identity";
    case IdentityOutcome::AmbiguousIdentity: return "ambiguous_identity";
  }
  // A value outside the enumeration is reported as ambiguous, not as a claim that two identities
  // match or differ.
  return "ambiguous_identity";
}

std::string_view wire_string(IdentityProofLevel level) {
  switch (level) {
    case IdentityProofLevel::P0: return "p0";
    case IdentityProofLevel::P1: return "p1";
    case IdentityProofLevel::P2: return "p2";
    case IdentityProofLevel::P3: return "p3";
  }
  return "p3";
}

std::string_view wire_string(IdentityDiagnosticReason reason) {
  switch (reason) {
    case IdentityDiagnosticReason::WeakSupport: return "weak_support";
    case IdentityDiagnosticReason::BroadSingleNote: return "broad_single_note";
    case IdentityDiagnosticReason::DuplicateEvidence: return "duplicate_evidence";
    case IdentityDiagnosticReason::LessSpecificVariant: return "less_specific_variant";
    case IdentityDiagnosticReason::BelowSyntheticThreshold: return "below_synthetic_threshold";
    case IdentityDiagnosticReason::UnresolvedBoundary: return "unresolved_boundary";
    case IdentityDiagnosticReason::CompetingExistingPages: return "competing_existing_pages";
    case IdentityDiagnosticReason::InsufficientIndependentSupport: return "insufficient_independent_support";
    case IdentityDiagnosticReason::DuplicateIdentity: return "duplicate_identity";
    case IdentityDiagnosticReason::StructuralProposalRequired: return "structural_proposal_required";
  }
  return "weak_support";
}

// Maps by name because the positions differ: InsufficientIndependentSupport is number 6 in the
// resolver's enumeration but 7 in the diagnostic one, where 6 is CompetingExistingPages. Casting
// the number would therefore report the wrong reason.
IdentityDiagnosticReason to_diagnostic_reason(IdentityResolutionReason reason) {
  switch (reason) {
    case IdentityResolutionReason::WeakSupport: return IdentityDiagnosticReason::WeakSupport;
    case IdentityResolutionReason::BroadSingleNote: return IdentityDiagnosticReason::BroadSingleNote;
    case IdentityResolutionReason::DuplicateEvidence: return IdentityDiagnosticReason::DuplicateEvidence;
    case IdentityResolutionReason::LessSpecificVariant: return IdentityDiagnosticReason::LessSpecificVariant;
    case IdentityResolutionReason::BelowSyntheticThreshold:
      return IdentityDiagnosticReason::BelowSyntheticThreshold;
    case IdentityResolutionReason::UnresolvedBoundary: return IdentityDiagnosticReason::UnresolvedBoundary;
    case IdentityResolutionReason::InsufficientIndependentSupport:
      return IdentityDiagnosticReason::InsufficientIndependentSupport;
  }
  return IdentityDiagnosticReason::WeakSupport;
}

std::string_view wire_string(IdentityResolutionReason reason) {
  return wire_string(to_diagnostic_reason(reason));
}

std::optional<TentativeLabelNotAdmittedReason> not_admitted_reason(IdentityResolutionReason reason) {
  switch (reason) {
    case IdentityResolutionReason::WeakSupport: return TentativeLabelNotAdmittedReason::WeakSupport;
    case IdentityResolutionReason::BroadSingleNote: return TentativeLabelNotAdmittedReason::BroadSingleNote;
    case IdentityResolutionReason::DuplicateEvidence: return TentativeLabelNotAdmittedReason::DuplicateEvidence;
    case IdentityResolutionReason::LessSpecificVariant:
      return TentativeLabelNotAdmittedReason::LessSpecificVariant;
    case IdentityResolutionReason::BelowSyntheticThreshold:
      return TentativeLabelNotAdmittedReason::BelowSyntheticThreshold;
    // These two have no counterpart in the target enumeration, so callers must check for an absent
    // result before using it.
    case IdentityResolutionReason::UnresolvedBoundary:
    case IdentityResolutionReason::InsufficientIndependentSupport: return std::nullopt;
  }
  return std::nullopt;
}

// A reason reads the same here as in a diagnostic, so a change to one of these strings belongs in
// the diagnostic table too.
std::string_view wire_string(TentativeLabelNotAdmittedReason reason) {
  switch (reason) {
    case TentativeLabelNotAdmittedReason::WeakSupport: return "weak_support";
    case TentativeLabelNotAdmittedReason::BroadSingleNote: return "broad_single_note";
    case TentativeLabelNotAdmittedReason::DuplicateEvidence: return "duplicate_evidence";
    case TentativeLabelNotAdmittedReason::LessSpecificVariant: return "less_specific_variant";
    case TentativeLabelNotAdmittedReason::BelowSyntheticThreshold: return "below_synthetic_threshold";
  }
  return "weak_support";
}

// canonical_label is not written, so a reader of this JSON can't tell from it which identity won.
nlohmann::ordered_json protocol_identity_diagnostic(const IdentityDiagnosticDecision& decision) {
  nlohmann::ordered_json j;
  j["cluster_id"] = decision.cluster_id;
  j["decision_kind"] = wire_string(decision.decision_kind);
  j["reason"] = wire_string(to_diagnostic_reason(decision.reason));
  // The test guards the dereference and also decides whether the key exists. A decision with an
  // outcome but no proof level gives decision_kind, reason, outcome, candidate_labels and so on,
  // with no null in between.
  if (decision.proof_level) j["proof_level"] = wire_string(*decision.proof_level);
  if (decision.outcome) j["outcome"] = wire_string(*decision.outcome);
  j["candidate_labels"] = decision.candidate_labels;
  j["normalized_labels"] = decision.normalized_labels;
  j["related_page_ids"] = decision.related_page_ids;
  j["support_window_ids"] = decision.support_window_ids;
  j["evidence_fingerprint"] = decision.evidence_fingerprint;
  return j;
}

}  // namespace vellicord::protocol
