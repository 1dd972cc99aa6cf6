/*
 * Turns identity decisions into their wire form. The wire_string overloads map each enumerator to
 * a fixed spelling, and kDiagnostic passes them to enum_field so that to_json can write a
 * decision's enums as text. Resolution reasons have no spellings of their own: they are first
 * converted to diagnostic reasons, or narrowed to the smaller set of not-admitted reasons. The
 * returned views point at string literals, so they stay valid for the whole run.
 */
#include "protocol/identity_records.h"

#include "text/fields_json.h"

namespace vellicord::protocol {

// The switch has no default, which lets a compiler with switch warnings on point out an enumerator
// that lacks a case. The return after it is reached by a value matching no case, such as one cast
// from an integer; the other switches here are built the same way.
std::string_view wire_string(IdentityDecisionKind kind) {
  switch (kind) {
    case IdentityDecisionKind::RejectCandidate: return "reject_candidate";
    case IdentityDecisionKind::DeferUnresolvedCandidate: return "defer_unresolved_candidate";
  }
  return "reject_candidate";
}

// A value matching no case is reported as ambiguous, so it never claims that two identities are
// the same or distinct.
std::string_view wire_string(IdentityOutcome outcome) {
  switch (outcome) {
    case IdentityOutcome::SameIdentity: return "same_identity";
    case IdentityOutcome::DistinctIdentity: return "distinct_identity";
    case IdentityOutcome::AmbiguousIdentity: return "ambiguous_identity";
  }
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

// Each resolution reason maps to the diagnostic reason of the same name. The conversion does not
// run backwards: CompetingExistingPages, DuplicateIdentity and StructuralProposalRequired are
// diagnostic reasons that no case here produces.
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

// Going through the diagnostic reason keeps one spelling for both enums. For example,
// BroadSingleNote becomes IdentityDiagnosticReason::BroadSingleNote and then "broad_single_note".
std::string_view wire_string(IdentityResolutionReason reason) {
  return wire_string(to_diagnostic_reason(reason));
}

// Five of the seven reasons have a not-admitted counterpart. UnresolvedBoundary and
// InsufficientIndependentSupport have none and give nullopt, as does a value matching no case, so
// callers must handle an empty result before asking for a wire string.
std::optional<TentativeLabelNotAdmittedReason> not_admitted_reason(IdentityResolutionReason reason) {
  switch (reason) {
    case IdentityResolutionReason::WeakSupport: return TentativeLabelNotAdmittedReason::WeakSupport;
    case IdentityResolutionReason::BroadSingleNote: return TentativeLabelNotAdmittedReason::BroadSingleNote;
    case IdentityResolutionReason::DuplicateEvidence: return TentativeLabelNotAdmittedReason::DuplicateEvidence;
    case IdentityResolutionReason::LessSpecificVariant:
      return TentativeLabelNotAdmittedReason::LessSpecificVariant;
    case IdentityResolutionReason::BelowSyntheticThreshold:
      return TentativeLabelNotAdmittedReason::BelowSyntheticThreshold;
    case IdentityResolutionReason::UnresolvedBoundary:
    case IdentityResolutionReason::InsufficientIndependentSupport: return std::nullopt;
  }
  return std::nullopt;
}

// These spellings are written out separately but equal the ones the diagnostic reasons use, so
// WeakSupport reads "weak_support" in either enum. Changing one here without the other would give
// the same reason two names on the wire.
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

namespace {

using text::enum_field;
using text::field;
using text::field_list;

// The wire form IdentityDiagnostic, in its own order; canonical_label is
// not part of it.
constexpr auto kDiagnostic = field_list(
    field("cluster_id", &IdentityDiagnosticDecision::cluster_id),
    enum_field("decision_kind", &IdentityDiagnosticDecision::decision_kind, wire_string),
    enum_field("reason", &IdentityDiagnosticDecision::reason, wire_string),
    enum_field("proof_level", &IdentityDiagnosticDecision::proof_level, wire_string).omitted_when_empty(),
    enum_field("outcome", &IdentityDiagnosticDecision::outcome, wire_string).omitted_when_empty(),
    field("candidate_labels", &IdentityDiagnosticDecision::candidate_labels),
    field("normalized_labels", &IdentityDiagnosticDecision::normalized_labels),
    field("related_page_ids", &IdentityDiagnosticDecision::related_page_ids),
    field("support_window_ids", &IdentityDiagnosticDecision::support_window_ids),
    field("evidence_fingerprint", &IdentityDiagnosticDecision::evidence_fingerprint));

}  // namespace

// An empty proof_level or outcome leaves its key out entirely, while the other eight keys are not
// marked for omission. A reader of the output must therefore treat those two keys as optional.
nlohmann::ordered_json to_json(const IdentityDiagnosticDecision& decision) {
  return text::tree_of(kDiagnostic, decision);
}

}  // namespace vellicord::protocol
