/*
 * Decides for each new label whether it is admitted, rejected or deferred, using plain loops and
 * sets. Both lists are first sorted by label, then phase 1 groups new labels that share evidence
 * and a specific title word into deferred clusters. The remaining labels are judged from the
 * strongest to the weakest against the existing identities plus those admitted so far, so the
 * outcome of one label can change that of a later one. Labels that match no identity still have to
 * pass the support thresholds. The admitted labels and the diagnostics are sorted at the end,
 * which makes the result comparable with plain equality.
 */
#pragma once
// The resolver written the plain way: every new label compared with every
// other, every candidate with the whole comparison list, straight from the
// rules and through the public predicates only. Quadratic, and kept only to
// check the indexed resolve_identity against.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "planning/identity_resolution.h"
#include "planning/plan_labels.h"
#include "store/fingerprint.h"

namespace vellicord::planning::reference {

// A window that supports the candidate several times counts once, so the overlap ratios below work
// on distinct windows.
inline std::set<std::string> window_set(const IdentityCandidate& c) {
  std::set<std::string> out;
  for (const IdentitySupport& s : c.supports) out.insert(s.window_id);
  return out;
}

// The result is empty when the whole text is generic words. Such a text can then share nothing
// with another one, and so cannot join a cluster through its title.
inline std::set<std::string> specific_tokens(const std::string& text) {
  std::set<std::string> out;
  for (const std::string& t : label_tokens(text)) {
    if (!is_generic_token(t)) out.insert(t);
  }
  return out;
}

inline std::set<std::string> specific_term_tokens(const IdentityCandidate& c) {
  std::set<std::string> out;
  for (const IdentitySupport& s : c.supports) {
    // Each term is split into words, so "LRU eviction" and "eviction" can meet on one word
    // although the terms differ.
    for (const std::string& term : s.important_terms) out.merge(specific_tokens(term));
  }
  return out;
}

// False as soon as either set is empty.
inline bool share_any(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& t) { return b.contains(t); });
}

// std::unique removes only neighbouring duplicates, so the sort has to come first.
inline void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

struct Phase1 {
  // Maps each deferred label to the last cluster that took it in. Labels that stay alone have no
  // entry.
  std::map<std::string, DeferredCluster> deferred;
  int replaced_records = 0;  // members met again by a later cluster
};

// Phase 1 on the candidates in the order given.
inline Phase1 phase1(const std::vector<IdentityCandidate>& fresh) {
  Phase1 out;
  std::set<std::string> assigned;
  for (std::size_t ci = 0; ci < fresh.size(); ++ci) {
    const IdentityCandidate& c = fresh[ci];
    // A label that is already assigned starts no cluster of its own. The inner loop does not look
    // at this set, so the same label can still be drawn into a cluster that starts later.
    if (assigned.contains(c.normalized_label)) continue;
    std::vector<std::string> cluster{c.normalized_label};
    for (std::size_t qi = 0; qi < fresh.size(); ++qi) {
      const IdentityCandidate& q = fresh[qi];
      if (qi == ci) continue;
      // All conditions must hold: different labels on the same evidence, no page on either side,
      // and a shared specific title word. Acronym pairs are left out because the comparison loop
      // of the resolver settles them by rejecting one of the two.
      if (q.normalized_label != c.normalized_label && same_evidence_basis(c.supports, q.supports) &&
          !acronym_related(c.title, q.title) && !c.page_id && !q.page_id &&
          share_any(specific_tokens(c.title), specific_tokens(q.title))) {
        cluster.push_back(q.normalized_label);
      }
    }
    sort_unique(cluster);
    // The seed is always in its own cluster, so a size of one means that nothing matched and the
    // label goes on to be judged alone.
    if (cluster.size() > 1) {
      for (const std::string& member : cluster) {
        assigned.insert(member);
        if (out.deferred.contains(member)) ++out.replaced_records;
        // Overwriting gives the later cluster precedence. The cluster is sorted at this point, so
        // front() is its smallest label, the one that later reports it.
        out.deferred.insert_or_assign(member, DeferredCluster{cluster.front(), cluster});
      }
    } else {
      assigned.insert(c.normalized_label);
    }
  }
  return out;
}

inline IdentityResolution resolve_identity_reference(std::vector<IdentityCandidate> fresh,
                                                     std::vector<IdentityCandidate> existing) {
  auto by_label = [](const IdentityCandidate& a, const IdentityCandidate& b) {
    return a.normalized_label < b.normalized_label;
  };
  // Sorting by label first makes both the clusters and the order of comparison independent of the
  // order in which the caller passed the candidates.
  std::stable_sort(fresh.begin(), fresh.end(), by_label);
  std::stable_sort(existing.begin(), existing.end(), by_label);

  const Phase1 clusters = phase1(fresh);

  std::vector<IdentityCandidate> order = fresh;
  // Strongest first: higher score, then more windows, then more notes, and finally the smaller
  // label. The score is negated and the two counts are swapped between the sides to turn an
  // ascending comparison into a descending one.
  std::stable_sort(order.begin(), order.end(), [](const IdentityCandidate& a, const IdentityCandidate& b) {
    return std::tuple(-static_cast<std::int64_t>(a.score), b.support_window_count, b.support_note_count,
                      a.normalized_label) < std::tuple(-static_cast<std::int64_t>(b.score), a.support_window_count,
                                                       a.support_note_count, b.normalized_label);
  });

  IdentityResolution result;
  // Existing identities come first in label order, and admitted labels are appended in the order
  // they are judged. The first match in this list decides, so its order is part of the result.
  std::vector<IdentityCandidate> comparison = existing;
  for (const IdentityCandidate& m : order) {
    if (auto found = clusters.deferred.find(m.normalized_label); found != clusters.deferred.end()) {
      const DeferredCluster& cluster = found->second;
      // One diagnostic per cluster: the other members are skipped silently and are neither
      // admitted nor added to the comparison list.
      if (cluster.first != m.normalized_label) continue;
      IdentityDiagnosticDecision d;
      for (const std::string& member : cluster.members) {
        // The search cannot fail, since the members were taken from the labels of this same list.
        const IdentityCandidate& c = *std::find_if(fresh.begin(), fresh.end(), [&](const IdentityCandidate& x) {
          return x.normalized_label == member;
        });
        d.candidate_labels.push_back(c.title);
        if (c.page_id) d.related_page_ids.push_back(*c.page_id);
        for (const IdentitySupport& s : c.supports) d.support_window_ids.push_back(s.window_id);
      }
      // Titles and normalized labels are sorted separately, so equal positions in the two lists
      // need not belong to the same candidate. The window list must be sorted and free of
      // duplicates before it is hashed below.
      sort_unique(d.candidate_labels);
      sort_unique(d.related_page_ids);
      sort_unique(d.support_window_ids);
      d.normalized_labels = cluster.members;
      d.evidence_fingerprint = store::fingerprint::section_evidence_fingerprint(d.support_window_ids);
      d.cluster_id = cluster_id(d.normalized_labels, d.support_window_ids, IdentityResolutionReason::UnresolvedBoundary);
      d.decision_kind = IdentityDecisionKind::DeferUnresolvedCandidate;
      d.outcome = IdentityOutcome::AmbiguousIdentity;
      d.proof_level = IdentityProofLevel::P3;
      d.reason = IdentityResolutionReason::UnresolvedBoundary;
      result.diagnostics.push_back(d);
      continue;
    }

    std::optional<std::pair<std::string, IdentityResolutionReason>> rejection;
    const std::set<std::string> wm = window_set(m);
    for (const IdentityCandidate& p : comparison) {
      // Tested before the broad rule for each identity, so an acronym match gives its own reason
      // even when the label is broad as well.
      if (same_evidence_basis(m.supports, p.supports) && acronym_related(m.title, p.title)) {
        rejection = {p.normalized_label, IdentityResolutionReason::LessSpecificVariant};
        break;
      }
      const std::set<std::string> wp = window_set(p);
      const auto shared = static_cast<std::size_t>(
          std::count_if(wm.begin(), wm.end(), [&](const std::string& w) { return wp.contains(w); }));
      // The share is measured against the new label's own windows, not against the smaller set.
      // With 5 windows, 4 shared ones are enough (40 >= 40); with 2 windows, 1 is not (10 < 16).
      // The emptiness test is needed because 0 >= 0 would otherwise pass.
      if (is_broad_label(m.title) && !wm.empty() && 10 * shared >= 8 * wm.size()) {
        const std::set<std::string> mt = specific_term_tokens(m);
        // The overlap alone does not reject. The identity must also be more specific, or not broad
        // at all, or share a specific term with the new label.
        if (m.specificity < p.specificity || !is_broad_label(p.title) ||
            (!mt.empty() && share_any(specific_term_tokens(p), mt))) {
          rejection = {p.normalized_label, m.support_note_count < 2 ? IdentityResolutionReason::BroadSingleNote
                                                                    : IdentityResolutionReason::DuplicateEvidence};
          break;
        }
      }
    }
    if (rejection) {
      result.diagnostics.push_back(single_candidate_diagnostic(m, rejection->second, rejection->first));
      continue;
    }

    std::optional<IdentityResolutionReason> failure;
    // Applies to anchored labels too. A second window is enough to escape it, however low the
    // confidence is.
    if (m.confidence < 0.5 && m.support_window_count < 2) {
      failure = IdentityResolutionReason::WeakSupport;
    } else if (m.page_class != "anchored") {
      const std::vector<std::string> tokens = label_tokens(m.title);
      // Comes before the stand-alone test, so for a broad label with one note neither high
      // confidence nor several windows help.
      if (is_broad_label(m.title) && m.support_note_count < 2) {
        failure = IdentityResolutionReason::BroadSingleNote;
      } else if (m.support_note_count < 2) {
        // A single note is enough for a code-like title or for one specific word of at least four
        // characters. Other titles with a single note need a confidence of 0.7, and that value
        // itself passes.
        const bool stands_alone = is_code_like_title(m.title) ||
                                  (tokens.size() == 1 && tokens[0].size() >= 4 && !is_generic_token(tokens[0]));
        if (!stands_alone && m.confidence < 0.7) failure = IdentityResolutionReason::BelowSyntheticThreshold;
      }
    }
    if (failure) {
      result.diagnostics.push_back(single_candidate_diagnostic(m, *failure, std::nullopt));
      continue;
    }
    result.admitted.push_back(m.normalized_label);
    // From here on the label can reject weaker ones. Rejected labels are not added, so they cannot
    // block anything.
    comparison.push_back(m);
  }

  // Admission happened in order of strength, so the sort is what puts the labels in their reported
  // order.
  std::sort(result.admitted.begin(), result.admitted.end());
  std::stable_sort(result.diagnostics.begin(), result.diagnostics.end(),
                   [](const auto& a, const auto& b) { return a.cluster_id < b.cluster_id; });
  return result;
}

}  // namespace vellicord::planning::reference
