/*
 * Decides which proposed labels become identities by comparing their support windows and title
 * forms. Each candidate is turned once into a Facts record, and WindowIndex finds the labels that
 * share windows with it. New labels are first grouped into deferred clusters; the rest are taken
 * strongest first, tested against existing and already admitted identities, then against support
 * thresholds. An admitted label joins the comparison list at once, so the order of processing
 * affects later decisions. Facts, the index and the lookup maps hold pointers and views, so the
 * candidates and fact vectors must outlive them.
 */
#include "planning/identity_resolution.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/blake3.h"
#include "store/fingerprint.h"

namespace vellicord::planning {
namespace {

// The forms of a title that the acronym relation compares.
struct TitleForms {
  std::vector<std::string> tokens;
  std::string acronym;
  std::string compact;

  // Being explicit keeps a plain string from turning silently into a TitleForms, which separates
  // the two acronym_related overloads.
  explicit TitleForms(std::string_view title)
      : tokens(label_tokens(title)), acronym(label_acronym(title)), compact(compact_form(title)) {}
};

// Tests one direction only: a supplies the acronym and b is searched for it. Acronyms under three
// characters are refused because so short a prefix would match many unrelated titles.
bool acronym_prefixes_or_names(const TitleForms& a, const TitleForms& b) {
  if (a.acronym.size() < 3) return false;
  return b.compact.starts_with(a.acronym) || std::find(b.tokens.begin(), b.tokens.end(), a.acronym) != b.tokens.end();
}

bool acronym_related(const TitleForms& a, const TitleForms& b) {
  return acronym_prefixes_or_names(a, b) || acronym_prefixes_or_names(b, a);
}

// Whether two ascending, distinct lists have an element in common.
bool sorted_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}


// Several supports may cite the same window. Collapsing them matters because the 80 percent rules
// count windows, and a repeated id would inflate both the base and the overlap.
std::vector<std::string> distinct_window_ids(std::span<const IdentitySupport> supports) {
  std::vector<std::string> ids;
  ids.reserve(supports.size());
  for (const IdentitySupport& s : supports) ids.push_back(s.window_id);
  sort_unique(ids);
  return ids;
}

std::vector<std::string> non_generic_tokens(std::string_view text) {
  std::vector<std::string> tokens = label_tokens(text);
  std::erase_if(tokens, [](const std::string& t) { return is_generic_token(t); });
  return tokens;
}

// Everything the rules ask of one candidate, computed once.
struct Facts {
  // Not owned: points into the caller's span, which must stay alive as long as this record does.
  const IdentityCandidate* candidate;
  std::vector<std::string> windows;  // distinct support window ids, ascending
  // Must stay declared before title_stands_alone, whose initialiser reads forms.tokens; members
  // are initialised in declaration order, not in the order of the initialiser list.
  TitleForms forms;
  std::vector<std::string> title_specific_tokens;  // non-generic title tokens, ascending, distinct
  std::vector<std::string> term_specific_tokens;   // non-generic important-term tokens, ascending, distinct
  bool broad;
  // A synthetic label with a single note is admitted on its title alone.
  bool title_stands_alone;

  explicit Facts(const IdentityCandidate& c)
      : candidate(&c),
        windows(distinct_window_ids(c.supports)),
        forms(c.title),
        title_specific_tokens(non_generic_tokens(c.title)),
        broad(is_broad_label(c.title)),
        title_stands_alone(is_code_like_title(c.title) ||
                           (forms.tokens.size() == 1 && forms.tokens[0].size() >= 4 &&
                            !is_generic_token(forms.tokens[0]))) {
    sort_unique(title_specific_tokens);
    // Terms from all supports are pooled into one set, so a later match on a term does not depend
    // on which window it came from.
    for (const IdentitySupport& s : c.supports) {
      for (const std::string& term : s.important_terms) {
        std::vector<std::string> tokens = non_generic_tokens(term);
        term_specific_tokens.insert(term_specific_tokens.end(), tokens.begin(), tokens.end());
      }
    }
    sort_unique(term_specific_tokens);
  }

  const std::string& label() const { return candidate->normalized_label; }
};

// 10·shared ≥ 8·base, with base > 0.
bool shares_80_percent(std::size_t shared, std::size_t base) { return base > 0 && 10 * shared >= 8 * base; }

// An index from window id to the positions of the labels it supports, each
// bucket in ascending position order. Counting a label's windows against it
// gives, for every label that shares a window with it, the size of the
// intersection of their window sets.
class WindowIndex {
 public:
  // Positions must be added in ascending order to keep the buckets sorted. The keys are views into
  // facts.windows, so the Facts must not be destroyed or changed while the index is in use.
  void add(std::size_t position, const Facts& facts) {
    for (const std::string& w : facts.windows) buckets_[w].push_back(position);
  }

  // (position, shared window count) for every indexed label that shares a
  // window with `facts`, ascending by position.
  std::vector<std::pair<std::size_t, std::size_t>> overlaps(const Facts& facts) {
    // Not const, because it works in the shared scratch counters. With windows {w1, w2, w3}
    // against position 0 holding {w1, w2} and position 4 holding {w3}, the result is (0, 2), (4,
    // 1). A label that is itself indexed also finds itself.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const std::string& w : facts.windows) {
      auto found = buckets_.find(w);
      if (found == buckets_.end()) continue;
      for (std::size_t position : found->second) {
        if (position >= shared_.size()) shared_.resize(position + 1, 0);
        // The old value is zero only on the first hit, so a position enters touched_ once however
        // many windows it shares.
        if (shared_[position]++ == 0) touched_.push_back(position);
      }
    }
    // Positions were collected window by window and can be out of order; callers rely on ascending
    // order to let the earliest label win.
    std::sort(touched_.begin(), touched_.end());
    out.reserve(touched_.size());
    for (std::size_t position : touched_) {
      out.emplace_back(position, shared_[position]);
      // Resetting just the touched counters restores the all-zero state without sweeping the whole
      // array on each call.
      shared_[position] = 0;
    }
    touched_.clear();
    return out;
  }

 private:
  // Bucket order is never walked; lookups are by key, so hashing cannot influence the result.
  std::unordered_map<std::string_view, std::vector<std::size_t>> buckets_;
  std::vector<std::size_t> shared_;  // scratch counters, all 0 between calls
  std::vector<std::size_t> touched_;
};

// Phase 1 over precomputed facts, in the order of `facts`.
std::map<std::string, DeferredCluster> find_deferred_clusters(const std::vector<Facts>& facts) {
  WindowIndex index;
  for (std::size_t i = 0; i < facts.size(); ++i) index.add(i, facts[i]);

  std::map<std::string, DeferredCluster> recorded;
  std::unordered_set<std::string> assigned;
  for (std::size_t ci = 0; ci < facts.size(); ++ci) {
    const Facts& c = facts[ci];
    // A label already placed by an earlier seed does not start a cluster of its own, though a
    // later seed may still pull it in.
    if (assigned.contains(c.label())) continue;
    std::vector<std::string> members{c.label()};
    if (!c.candidate->page_id) {
      // Collects direct partners of the seed only, not partners of partners. If a matches b and b
      // matches c, but a does not match c, seed a gives {a, b}; then seed c gives {b, c}, and b's
      // record moves to that second cluster.
      for (const auto& [qi, shared] : index.overlaps(c)) {
        const Facts& q = facts[qi];
        // The seed meets itself here since it shares its own windows. Labels that already have a
        // page are settled and cannot be cluster members.
        if (qi == ci || q.label() == c.label() || q.candidate->page_id) continue;
        if (!shares_80_percent(shared, std::min(c.windows.size(), q.windows.size()))) continue;
        // An acronym pair is not ambiguous: leaving it out lets phase 3 reject one as a variant
        // once the other is admitted.
        if (acronym_related(c.forms, q.forms)) continue;
        // Common evidence alone is not enough; without a shared non-generic title word the two are
        // treated as separate topics drawn from the same notes.
        if (!sorted_intersect(c.title_specific_tokens, q.title_specific_tokens)) continue;
        members.push_back(q.label());
      }
    }
    sort_unique(members);
    if (members.size() > 1) {
      // Members are sorted by now, so the front one is the smallest label; resolve_identity uses
      // it as the one that reports the cluster.
      const DeferredCluster cluster{members.front(), members};
      for (const std::string& member : members) {
        assigned.insert(member);
        recorded.insert_or_assign(member, cluster);
      }
    } else {
      assigned.insert(c.label());
    }
  }
  return recorded;
}

// The one diagnostic of a deferred cluster.
IdentityDiagnosticDecision deferred_cluster_diagnostic(
    const DeferredCluster& cluster, const std::unordered_map<std::string_view, const Facts*>& by_label) {
  IdentityDiagnosticDecision d;
  for (const std::string& member : cluster.members) {
    // at() throws for an unknown label, so by_label must be built from the same facts that
    // produced the clusters.
    const Facts& f = *by_label.at(member);
    d.candidate_labels.push_back(f.candidate->title);
    if (f.candidate->page_id) d.related_page_ids.push_back(*f.candidate->page_id);
    d.support_window_ids.insert(d.support_window_ids.end(), f.windows.begin(), f.windows.end());
  }
  sort_unique(d.candidate_labels);
  sort_unique(d.related_page_ids);
  // Members share windows by construction, so their ids repeat here. This has to run before the
  // two hashes below, because cluster_id sorts but does not remove duplicates.
  sort_unique(d.support_window_ids);
  d.normalized_labels = cluster.members;
  d.evidence_fingerprint = store::fingerprint::section_evidence_fingerprint(d.support_window_ids);
  d.cluster_id = cluster_id(d.normalized_labels, d.support_window_ids, IdentityResolutionReason::UnresolvedBoundary);
  d.decision_kind = IdentityDecisionKind::DeferUnresolvedCandidate;
  d.outcome = IdentityOutcome::AmbiguousIdentity;
  d.proof_level = IdentityProofLevel::P3;
  d.reason = IdentityResolutionReason::UnresolvedBoundary;
  return d;
}

// Phase 3, step 2: the first identity on the comparison list that m is a
// variant or a duplicate of, and the reason.
std::optional<std::pair<const Facts*, IdentityResolutionReason>> existing_identity_match(
    const Facts& m, const std::vector<const Facts*>& comparison, WindowIndex& index) {
  // Both rules need a shared window, so only labels that share one with m
  // can match; visiting them in list order keeps "the first match decides".
  for (const auto& [position, shared] : index.overlaps(m)) {
    const Facts& p = *comparison[position];
    // The base is the smaller window set, so either label may be the narrower one. The base of the
    // broad rule below is m's own set: with 10 windows in m, 5 in p and 5 shared, this test passes
    // and that one fails.
    if (shares_80_percent(shared, std::min(m.windows.size(), p.windows.size())) &&
        acronym_related(m.forms, p.forms)) {
      return std::pair{&p, IdentityResolutionReason::LessSpecificVariant};
    }
    if (m.broad && shares_80_percent(shared, m.windows.size())) {
      // A broad label yields to p when p is more specific, is not broad itself, or covers a common
      // specific term. Two equally vague labels without such a term can therefore coexist.
      const bool dominated = m.candidate->specificity < p.candidate->specificity || !p.broad ||
                             sorted_intersect(p.term_specific_tokens, m.term_specific_tokens);
      if (dominated) {
        return std::pair{&p, m.candidate->support_note_count < 2 ? IdentityResolutionReason::BroadSingleNote
                                                                 : IdentityResolutionReason::DuplicateEvidence};
      }
    }
  }
  return std::nullopt;
}

// Phase 3, step 3: the threshold m fails, if any.
std::optional<IdentityResolutionReason> threshold_failure(const Facts& m) {
  const IdentityCandidate& c = *m.candidate;
  // Applies to every page class, before the anchored exemption. Confidence 0.4 with one window
  // fails; the same confidence with two windows goes on.
  if (c.confidence < 0.5 && c.support_window_count < 2) return IdentityResolutionReason::WeakSupport;
  if (c.page_class == kPageClassAnchored) return std::nullopt;
  if (m.broad && c.support_note_count < 2) return IdentityResolutionReason::BroadSingleNote;
  // A single-note label needs a title that stands alone or a confidence of at least 0.7: 0.65
  // fails, exactly 0.7 passes.
  if (c.support_note_count < 2 && !m.title_stands_alone && c.confidence < 0.7) {
    return IdentityResolutionReason::BelowSyntheticThreshold;
  }
  return std::nullopt;
}

// Sorts pointers rather than candidates, leaving the caller's list untouched; candidates with
// equal labels keep their given order.
std::vector<Facts> facts_in_label_order(std::span<const IdentityCandidate> candidates) {
  std::vector<const IdentityCandidate*> sorted;
  sorted.reserve(candidates.size());
  for (const IdentityCandidate& c : candidates) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const IdentityCandidate* a, const IdentityCandidate* b) {
    return a->normalized_label < b->normalized_label;
  });
  std::vector<Facts> facts;
  facts.reserve(sorted.size());
  for (const IdentityCandidate* c : sorted) facts.emplace_back(*c);
  return facts;
}

}  // namespace

bool same_evidence_basis(std::span<const IdentitySupport> a, std::span<const IdentitySupport> b) {
  const std::vector<std::string> wa = distinct_window_ids(a);
  const std::vector<std::string> wb = distinct_window_ids(b);
  std::vector<std::string> shared;
  std::set_intersection(wa.begin(), wa.end(), wb.begin(), wb.end(), std::back_inserter(shared));
  return shares_80_percent(shared.size(), std::min(wa.size(), wb.size()));
}

bool acronym_related(std::string_view a, std::string_view b) {
  // Passing TitleForms selects the overload in the unnamed namespace, so this does not call
  // itself.
  return acronym_related(TitleForms(a), TitleForms(b));
}

std::string cluster_id(std::span<const std::string> normalized_labels,
                       std::span<const std::string> support_window_ids, IdentityResolutionReason reason) {
  std::vector<std::string> norms(normalized_labels.begin(), normalized_labels.end());
  std::vector<std::string> windows(support_window_ids.begin(), support_window_ids.end());
  std::sort(norms.begin(), norms.end());
  std::sort(windows.begin(), windows.end());
  // ordered_json keeps insertion order. A plain json object would sort the keys and put "reason"
  // before "support_window_ids", changing every id.
  nlohmann::ordered_json j;
  j["norms"] = norms;
  j["support_window_ids"] = windows;
  j["reason"] = wire_string(reason);
  // Labels are normalised (valid UTF-8); replacing an invalid sequence
  // keeps the id total instead of throwing.
  return store::blake3_hex(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

IdentityDiagnosticDecision single_candidate_diagnostic(const IdentityCandidate& candidate,
                                                       IdentityResolutionReason reason,
                                                       std::optional<std::string> canonical_label) {
  IdentityDiagnosticDecision d;
  d.support_window_ids = distinct_window_ids(candidate.supports);
  d.evidence_fingerprint = store::fingerprint::section_evidence_fingerprint(d.support_window_ids);
  const std::string labels[] = {candidate.normalized_label};
  d.cluster_id = cluster_id(labels, d.support_window_ids, reason);
  d.candidate_labels = {candidate.title};
  d.normalized_labels = {candidate.normalized_label};
  if (candidate.page_id) d.related_page_ids = {*candidate.page_id};
  d.decision_kind = IdentityDecisionKind::RejectCandidate;
  // The two reasons that come from comparison with another identity carry a proof level; threshold
  // failures concern the candidate alone.
  if (reason == IdentityResolutionReason::DuplicateEvidence ||
      reason == IdentityResolutionReason::LessSpecificVariant) {
    d.proof_level = IdentityProofLevel::P3;
  }
  d.reason = reason;
  d.canonical_label = std::move(canonical_label);
  return d;
}

std::map<std::string, DeferredCluster> deferred_clusters(std::span<const IdentityCandidate> new_candidates) {
  std::vector<Facts> facts;
  facts.reserve(new_candidates.size());
  for (const IdentityCandidate& c : new_candidates) facts.emplace_back(c);
  // Seeds are taken in the order given, so the caller's order can change the clusters. The
  // returned map owns its strings and does not refer to the local facts.
  return find_deferred_clusters(facts);
}

IdentityResolution resolve_identity(std::span<const IdentityCandidate> new_candidates,
                                    std::span<const IdentityCandidate> existing_candidates) {
  // Both vectors stay unchanged from here on, since by_label, order, comparison and the index all
  // refer into them.
  const std::vector<Facts> fresh = facts_in_label_order(new_candidates);
  const std::vector<Facts> existing = facts_in_label_order(existing_candidates);

  // Phase 1: unresolved clusters among the new labels.
  const std::map<std::string, DeferredCluster> deferred = find_deferred_clusters(fresh);

  // A label stands for its first candidate in label order.
  std::unordered_map<std::string_view, const Facts*> by_label;
  for (const Facts& f : fresh) by_label.try_emplace(f.label(), &f);

  // Phase 2: strongest first.
  std::vector<const Facts*> order;
  order.reserve(fresh.size());
  for (const Facts& f : fresh) order.push_back(&f);
  // The label is the last tie-break, so equally strong candidates are still decided in a fixed
  // order.
  std::stable_sort(order.begin(), order.end(), [](const Facts* a, const Facts* b) {
    const IdentityCandidate& x = *a->candidate;
    const IdentityCandidate& y = *b->candidate;
    if (x.score != y.score) return x.score > y.score;
    if (x.support_window_count != y.support_window_count) return x.support_window_count > y.support_window_count;
    if (x.support_note_count != y.support_note_count) return x.support_note_count > y.support_note_count;
    return x.normalized_label < y.normalized_label;
  });

  // Phase 3: decide each new label against the identities so far.
  IdentityResolution result;
  std::vector<const Facts*> comparison;
  WindowIndex index;
  auto append_identity = [&](const Facts& f) {
    // The index must be updated before the push: the current size is the position f is about to
    // take, and existing_identity_match uses that position to look it up in comparison.
    index.add(comparison.size(), f);
    comparison.push_back(&f);
  };
  for (const Facts& f : existing) append_identity(f);

  for (const Facts* m : order) {
    if (auto cluster = deferred.find(m->label()); cluster != deferred.end()) {
      // The cluster is reported when its smallest member comes up; the others are skipped quietly.
      // Deferred labels never join the comparison list, so they cannot cause another label to be
      // rejected.
      if (cluster->second.first == m->label()) {
        result.diagnostics.push_back(deferred_cluster_diagnostic(cluster->second, by_label));
      }
      continue;
    }
    // Runs before the thresholds, so a weak label that duplicates an identity is reported with
    // that identity's label rather than as merely weak.
    if (auto match = existing_identity_match(*m, comparison, index)) {
      result.diagnostics.push_back(
          single_candidate_diagnostic(*m->candidate, match->second, match->first->label()));
      continue;
    }
    if (auto failure = threshold_failure(*m)) {
      result.diagnostics.push_back(single_candidate_diagnostic(*m->candidate, *failure, std::nullopt));
      continue;
    }
    result.admitted.push_back(m->label());
    // Later, weaker labels are now measured against this one too. Rejected labels are not added,
    // so nothing is ever declared a duplicate of a label that was turned down.
    append_identity(*m);
  }

  // Phase 4.
  std::sort(result.admitted.begin(), result.admitted.end());
  std::stable_sort(result.diagnostics.begin(), result.diagnostics.end(),
                   [](const IdentityDiagnosticDecision& a, const IdentityDiagnosticDecision& b) {
                     return a.cluster_id < b.cluster_id;
                   });
  return result;
}

}  // namespace vellicord::planning
