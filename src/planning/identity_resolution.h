#pragma once
// Identity resolution: for every proposed label that no page owns yet,
// decide whether it gets a page (admit), is a variant or duplicate of an
// identity that exists or is too weakly supported (reject), or is entangled
// with other new labels in a way the rules cannot settle (defer). Every
// reject and defer is explained by a content-addressed diagnostic.
//
// Cluster identifier (cluster_id): the BLAKE3 digest, as 64 lowercase hex
// digits, of the compact JSON text
//   {"norms":[<labels, ascending>],"support_window_ids":[<ids, ascending>],
//    "reason":"<reason wire string>"}
// with the keys in exactly that order and no white space; strings escaped as
// JSON requires, non-ASCII written as UTF-8. Equal inputs give equal ids in
// every run.
//
// Determinism. The result depends only on the multiset of candidates: both
// lists are put into ascending normalised-label order first (a stable sort,
// a no-op for the sorted lists planning passes), and every output list is
// sorted as stated below. No hash-map iteration order reaches the result.
//
// Cost. Every rule that relates two labels needs them to share a support
// window (a common evidence basis, or 80 % of one label's windows being
// the other's), so pairs are found through an index from window id to the
// labels it supports instead of by comparing every label with every other.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "planning/plan_labels.h"

namespace vellicord::planning {

// `new_candidates`: labels no page owns (planning passes them in ascending
// normalised-label order); `existing_candidates`: labels pages own, each
// with its page. Admitted labels come out ascending, diagnostics ascending
// by cluster_id.
IdentityResolution resolve_identity(std::span<const IdentityCandidate> new_candidates,
                                    std::span<const IdentityCandidate> existing_candidates);

// Phase 1 of resolve_identity on the candidates in the order given: the
// deferred cluster recorded for every label that ends up in one, keyed by
// that label. A label met again by a later cluster carries the later one.
std::map<std::string, DeferredCluster> deferred_clusters(std::span<const IdentityCandidate> new_candidates);

// At least 80 % of the smaller set of distinct window ids is shared; false
// when either list has no windows.
bool same_evidence_basis(std::span<const IdentitySupport> a, std::span<const IdentitySupport> b);

// One title's acronym (of at least 3 characters) starts the other's compact
// form or equals one of its tokens, either way round. "Write Ahead Log" and
// "WAL" are related; so are "SQL" and "Structured Query Language".
bool acronym_related(std::string_view a, std::string_view b);

// See the layout above. Both lists are sorted (not de-duplicated) first.
std::string cluster_id(std::span<const std::string> normalized_labels,
                       std::span<const std::string> support_window_ids, IdentityResolutionReason reason);

// A "reject_candidate" diagnostic for one candidate: its sorted, distinct
// support windows and their section evidence fingerprint, its own page id
// if any, no outcome, and proof level "p3" for "duplicate_evidence" and
// "less_specific_variant" only.
IdentityDiagnosticDecision single_candidate_diagnostic(const IdentityCandidate& candidate,
                                                       IdentityResolutionReason reason,
                                                       std::optional<std::string> canonical_label);

}  // namespace vellicord::planning
