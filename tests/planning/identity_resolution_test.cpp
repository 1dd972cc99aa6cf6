/*
 * Checks the resolver that decides which proposed labels are admitted and which are rejected or
 * deferred because they overlap with one another or with existing pages. Candidates are built
 * through the real label scoring, so a change in the scoring rules can move results here too. They
 * go through resolve_identity, and the outcome is compared with hand-written expectations and with
 * a literal reference resolver, on fixed scenarios and on seeded random inputs. The small
 * predicates underneath, for shared evidence, acronyms and cluster ids, are tested on their own
 * first.
 */
#include "planning/identity_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "planning/identity_resolution_reference.h"
#include "planning/plan_labels.h"
#include "store/fingerprint.h"
#include "support/b3sum.h"

namespace vellicord::planning {
namespace {

using Strings = std::vector<std::string>;
using Reason = IdentityResolutionReason;

// One sketch vote: window, note, confidence and the sketch's terms.
struct Vote {
  std::string window;
  std::string note;
  double confidence;
  // The default lets a vote be written with three values where terms play no part.
  Strings terms = {};
};

// A candidate scored the way planning scores it, optionally owned by a page.
IdentityCandidate candidate(const std::string& title, const std::vector<Vote>& votes,
                            std::string_view page_class = kPageClassSyntheticTopic,
                            std::optional<std::string> page_id = std::nullopt) {
  std::vector<TentativeLabelSupport> supports;
  // Terms come before confidence here, the reverse of Vote. All votes carry the same raw title, so
  // it becomes the display title; with no votes the title would fall back to the normalised label.
  for (const Vote& v : votes) supports.push_back({v.window, v.note, title, v.terms, v.confidence});
  const TentativeLabel label = score_tentative_label(normalize_label(title), supports, std::string(page_class));
  std::optional<tables::Page> page;
  if (page_id) {
    page.emplace();
    page->page_id = *page_id;
    page->title = title;
  }
  return to_identity_candidate(label, page);
}

std::vector<IdentitySupport> windows(const Strings& ids) {
  std::vector<IdentitySupport> out;
  // Note, terms and confidence are the same filler for each support, so only the window ids can
  // tell the two sides apart.
  for (const auto& id : ids) out.push_back({id, "n", {}, 0.5});
  return out;
}

TEST(IdentityPredicates, SameEvidenceBasisNeedsEightyPercentOfTheSmallerWindowSet) {
  struct Case {
    const char* name;
    Strings a;
    Strings b;
    bool same;
  };
  // The share is taken of the smaller set of distinct windows: four of five is 0.8 and passes,
  // three of five is 0.6 and fails. In the repeat rows {w1, w1, w1} counts as one window, fully
  // shared, while {w1, w1, w2} and {w1, w3, w3} are two windows each with one in common, which is
  // 50 percent. An empty side never matches, not even another empty side.
  const std::vector<Case> cases = {
      {"no windows on one side", {}, {"w1"}, false},
      {"no windows at all", {}, {}, false},
      {"identical", {"w1", "w2"}, {"w2", "w1"}, true},
      {"smaller set fully shared", {"w1", "w2", "w3", "w4", "w5"}, {"w1", "w2", "w3", "w4"}, true},
      {"exactly 80 percent", {"w1", "w2", "w3", "w4", "w5"}, {"w1", "w2", "w3", "w4", "w6"}, true},
      {"60 percent", {"w1", "w2", "w3", "w4", "w5"}, {"w1", "w2", "w3", "w7", "w6"}, false},
      {"one of two", {"w1", "w2"}, {"w1", "w3"}, false},
      {"repeated windows count once", {"w1", "w1", "w1"}, {"w1", "w2", "w3", "w4"}, true},
      {"repeats do not pad the smaller set", {"w1", "w1", "w2"}, {"w1", "w3", "w3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_evidence_basis(windows(c.a), windows(c.b)), c.same);
    // Either argument may hold the smaller set, so both orders must give the same answer.
    EXPECT_EQ(same_evidence_basis(windows(c.b), windows(c.a)), c.same);
  }
}

TEST(IdentityPredicates, AcronymRelation) {
  struct Case {
    std::string a;
    std::string b;
    bool related;
  };
  // An acronym takes the first letter of each token. Log-Structured Merge Tree gives lsmt, which
  // is no token of LSM Tree but does begin its compact form. Two equal titles are not related,
  // because wal is neither a token of Write Ahead Log nor the start of writeaheadlog.
  const std::vector<Case> cases = {
      {"Write-Ahead Log", "WAL", true},  // the acronym equals the other's token
      {"Write Ahead Log", "WAL mode", true},
      {"SQL", "Structured Query Language", true},
      {"Log-Structured Merge Tree", "LSM Tree", true},  // "lsmt" starts "lsmtree"
      {"Multi-Version Concurrency Control", "MVCC", true},
      {"Query Planner", "QP", false},  // a two-letter acronym never counts
      {"Write Ahead Log", "Write Ahead Log", false},
      {"Write Ahead Log", "Walrus", true},  // "wal" starts the compact form "walrus"
      {"Query Planner", "Cost Model", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(acronym_related(c.a, c.b), c.related);
    EXPECT_EQ(acronym_related(c.b, c.a), c.related);
  }
}

TEST(IdentityPredicates, ClusterIdHashesTheCompactJsonOfSortedLists) {
  struct Case {
    Strings labels;
    Strings windows;
    Reason reason;
    std::string json;
  };
  // The hashed text has a fixed key order and no spaces. Both lists are sorted but repeats stay,
  // so w2, w1, w2 becomes w1, w2, w2; a caller that wants one id per set of windows has to remove
  // duplicates first. Quotes are escaped, while non-ASCII letters go in as raw UTF-8.
  const std::vector<Case> cases = {
      {{"query planner", "query optimizer"},
       {"w2", "w1", "w2"},
       Reason::UnresolvedBoundary,
       R"({"norms":["query optimizer","query planner"],"support_window_ids":["w1","w2","w2"],)"
       R"("reason":"unresolved_boundary"})"},
      {{"caf\xC3\xA9 \"noir\""},
       {},
       Reason::WeakSupport,
       "{\"norms\":[\"caf\xC3\xA9 \\\"noir\\\"\"],\"support_window_ids\":[],\"reason\":\"weak_support\"}"},
      {{}, {"b", "a"}, Reason::InsufficientIndependentSupport,
       R"({"norms":[],"support_window_ids":["a","b"],"reason":"insufficient_independent_support"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string expected = testing::b3sum_hex(c.json);
    // A 256-bit digest is 64 hex digits. Checking the length first keeps a helper that failed from
    // looking like a wrong cluster id.
    ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(cluster_id(c.labels, c.windows, c.reason), expected);
  }
}

TEST(IdentityPredicates, SingleCandidateDiagnostic) {
  // Three votes fall on two windows, out of order and with w2 repeated, so the {w1, w2} expected
  // below shows that window ids are sorted and deduplicated before they are reported and hashed.
  const IdentityCandidate owned =
      candidate("Write-Ahead Log", {{"w2", "n1", 0.8}, {"w1", "n2", 0.8}, {"w2", "n2", 0.8}}, kPageClassAnchored,
                "p1");
  // The section evidence fingerprint of w1, w2, framed by hand.
  const std::string framed = std::string("\x02\0\0\0\0\0\0\0w1", 10) + std::string("\x02\0\0\0\0\0\0\0w2", 10);
  // Each id is preceded by its length as eight little-endian bytes, here 2, so one frame is 8 + 2
  // = 10 bytes. The explicit count of 10 is needed because the literals contain zero bytes, at
  // which a plain C-string constructor would stop.
  const std::string fingerprint = testing::b3sum_hex(framed);
  ASSERT_EQ(fingerprint.size(), 64u) << "b3sum did not run";

  struct Case {
    Reason reason;
    std::optional<IdentityProofLevel> proof;
  };
  // DuplicateEvidence and LessSpecificVariant carry proof level P3, while the other three reasons
  // leave it absent. None of the five sets an outcome.
  for (const Case& c : std::vector<Case>{{Reason::WeakSupport, std::nullopt},
                                         {Reason::BroadSingleNote, std::nullopt},
                                         {Reason::DuplicateEvidence, IdentityProofLevel::P3},
                                         {Reason::LessSpecificVariant, IdentityProofLevel::P3},
                                         {Reason::BelowSyntheticThreshold, std::nullopt}}) {
    SCOPED_TRACE(wire_string(c.reason));
    const IdentityDiagnosticDecision d = single_candidate_diagnostic(owned, c.reason, "wal");
    EXPECT_EQ(d.support_window_ids, (Strings{"w1", "w2"}));
    EXPECT_EQ(d.evidence_fingerprint, fingerprint);
    // The hashing itself is pinned by the test above, so using cluster_id here checks only what
    // goes into it: the normalised label, the deduplicated windows and the reason.
    EXPECT_EQ(d.cluster_id, cluster_id(Strings{"write-ahead log"}, Strings{"w1", "w2"}, c.reason));
    EXPECT_EQ(d.candidate_labels, Strings{"Write-Ahead Log"});
    EXPECT_EQ(d.normalized_labels, Strings{"write-ahead log"});
    EXPECT_EQ(d.related_page_ids, Strings{"p1"});
    EXPECT_EQ(d.decision_kind, IdentityDecisionKind::RejectCandidate);
    EXPECT_EQ(d.outcome, std::nullopt);
    EXPECT_EQ(d.proof_level, c.proof);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.canonical_label, "wal");
  }
  const IdentityDiagnosticDecision fresh =
      single_candidate_diagnostic(candidate("Vacuum", {{"w1", "n1", 0.3}}), Reason::WeakSupport, std::nullopt);
  // Without an owning page the related list is empty, and an absent canonical label stays absent
  // instead of falling back to the candidate's own label.
  EXPECT_TRUE(fresh.related_page_ids.empty());
  EXPECT_EQ(fresh.canonical_label, std::nullopt);
}

// What a scenario expects of one diagnostic.
struct ExpectedDiagnostic {
  // Serves as the lookup key in the scenario loop, so two expectations of one scenario must not
  // share it.
  Strings normalized_labels;
  Reason reason;
  // The normalised label of the identity the candidate lost to; absent when it was judged alone or
  // deferred in a cluster.
  std::optional<std::string> canonical = std::nullopt;
};

struct Scenario {
  const char* name;
  std::vector<IdentityCandidate> fresh;
  std::vector<IdentityCandidate> existing;
  // Listed in normalised label order, not input order, because the vectors are compared element by
  // element.
  Strings admitted;
  std::vector<ExpectedDiagnostic> diagnostics;  // in any order
};

// Two notes, two windows: enough support that no threshold applies.
const std::vector<Vote> kStrong = {{"w1", "n1", 0.8}, {"w2", "n2", 0.8}};

std::vector<Vote> with_terms(std::vector<Vote> votes, const Strings& terms) {
  for (Vote& v : votes) v.terms = terms;
  return votes;
}

// The threshold rows work on a single window. A confidence of 0.4 is weak support even for an
// anchored label, yet the same 0.4 in two windows passes. A synthetic label on one window is
// rejected at 0.69 and admitted at 0.7, unless its title stands alone: Vacuum passes at 0.5 as one
// long specific token and WAL at 0.55 as code-like, while Log at 0.6 is neither. A broad synthetic
// label whose windows all lie in one note is rejected even at 0.9.
TEST(ResolveIdentity, DecidesEachRule) {
  // Several rows turn on one detail. WAL and Write Ahead Log share no title token, so they are not
  // deferred together but judged in turn. Index Management on {w1, w3} is admitted beside a page
  // on {w1}: the smaller set is fully shared, yet the page holds just one of the label's two
  // windows. Write Ahead Log decides before Write-Ahead Logging because a space sorts before a
  // hyphen. Page Management would be rejected for its single note anyway; its canonical label
  // shows that the newly admitted B-Tree Index was consulted.
  const std::vector<Scenario> scenarios = {
      {"no shared title token: judged one by one",
       {candidate("Query Planner", kStrong), candidate("Cost Model", kStrong)},
       {},
       {"cost model", "query planner"},
       {}},
      {"shared token and evidence: one deferred cluster",
       {candidate("Query Planner", kStrong), candidate("Query Optimizer", kStrong)},
       {},
       {},
       {{{"query optimizer", "query planner"}, Reason::UnresolvedBoundary}}},
      {"shared token, different evidence: both admitted",
       {candidate("Query Planner", kStrong), candidate("Query Optimizer", {{"w3", "n1", 0.8}, {"w4", "n2", 0.8}})},
       {},
       {"query optimizer", "query planner"},
       {}},
      {"weak support even when anchored",
       {candidate("Query Planner", {{"w1", "n1", 0.4}}, kPageClassAnchored)},
       {},
       {},
       {{{"query planner"}, Reason::WeakSupport}}},
      {"weak support needs a single window",
       {candidate("Query Planner", {{"w1", "n1", 0.4}, {"w2", "n1", 0.4}}, kPageClassAnchored)},
       {},
       {"query planner"},
       {}},
      {"below the synthetic threshold",
       {candidate("Checkpoint Tuning", {{"w1", "n1", 0.69}})},
       {},
       {},
       {{{"checkpoint tuning"}, Reason::BelowSyntheticThreshold}}},
      {"at the synthetic threshold", {candidate("Checkpoint Tuning", {{"w1", "n1", 0.7}})}, {}, {"checkpoint tuning"},
       {}},
      {"anchored skips the synthetic threshold",
       {candidate("Checkpoint Tuning", {{"w1", "n1", 0.5}}, kPageClassAnchored)},
       {},
       {"checkpoint tuning"},
       {}},
      {"one long specific token stands alone", {candidate("Vacuum", {{"w1", "n1", 0.5}})}, {}, {"vacuum"}, {}},
      {"one short token does not", {candidate("Log", {{"w1", "n1", 0.6}})}, {},
       {}, {{{"log"}, Reason::BelowSyntheticThreshold}}},
      {"code-like stands alone", {candidate("WAL", {{"w1", "n1", 0.55}})}, {}, {"wal"}, {}},
      {"broad with a single note",
       {candidate("Storage Systems", {{"w1", "n1", 0.9}, {"w2", "n1", 0.9}})},
       {},
       {},
       {{{"storage systems"}, Reason::BroadSingleNote}}},
      {"broad, anchored", {candidate("Storage Systems", {{"w1", "n1", 0.9}}, kPageClassAnchored)}, {},
       {"storage systems"}, {}},
      {"acronym of an existing page",
       {candidate("WAL", kStrong)},
       {candidate("Write-Ahead Log", kStrong, kPageClassSyntheticTopic, "p1")},
       {},
       {{{"wal"}, Reason::LessSpecificVariant, "write-ahead log"}}},
      {"acronym of an existing page on other evidence",
       {candidate("WAL", {{"w3", "n1", 0.8}, {"w4", "n2", 0.8}})},
       {candidate("Write-Ahead Log", kStrong, kPageClassSyntheticTopic, "p1")},
       {"wal"},
       {}},
      {"the stronger new label wins and rejects its long form",
       {candidate("Write Ahead Log", kStrong), candidate("WAL", kStrong)},
       {},
       {"wal"},
       {{{"write ahead log"}, Reason::LessSpecificVariant, "wal"}}},
      {"broad over a specific page, one note",
       {candidate("Index Management", {{"w1", "n1", 0.9}})},
       {candidate("B-Tree Index", kStrong, kPageClassSyntheticTopic, "p1")},
       {},
       {{{"index management"}, Reason::BroadSingleNote, "b-tree index"}}},
      {"broad over a specific page, two notes",
       {candidate("Index Management", kStrong)},
       {candidate("B-Tree Index", kStrong, kPageClassSyntheticTopic, "p1")},
       {},
       {{{"index management"}, Reason::DuplicateEvidence, "b-tree index"}}},
      {"broad over a specific page on too few of its windows",
       {candidate("Index Management", {{"w1", "n1", 0.9}, {"w3", "n2", 0.9}})},
       {candidate("B-Tree Index", kStrong, kPageClassSyntheticTopic, "p1")},
       {"index management"},
       {}},
      {"broad over a page that holds only one of its windows",
       {candidate("Index Management", {{"w1", "n1", 0.9}, {"w3", "n2", 0.9}})},
       {candidate("B-Tree Index", {{"w1", "n1", 0.9}}, kPageClassSyntheticTopic, "p1")},
       {"index management"},
       {}},
      {"the first identity in label order decides",
       {candidate("WAL", kStrong)},
       {candidate("Write-Ahead Logging", kStrong, kPageClassSyntheticTopic, "p2"),
        candidate("Write Ahead Log", {{"w2", "n2", 0.8}}, kPageClassSyntheticTopic, "p1")},
       {},
       {{{"wal"}, Reason::LessSpecificVariant, "write ahead log"}}},
      {"broad over a more specific broad page",
       {candidate("Storage Systems Overview", kStrong)},
       {candidate("Storage Engine Concepts", kStrong, kPageClassSyntheticTopic, "p1")},
       {},
       {{{"storage systems overview"}, Reason::DuplicateEvidence, "storage engine concepts"}}},
      {"broad over an equally specific broad page with a shared term",
       {candidate("Cache Systems", with_terms(kStrong, {"LRU eviction"}))},
       {candidate("Buffer Systems", with_terms(kStrong, {"eviction"}), kPageClassSyntheticTopic, "p1")},
       {},
       {{{"cache systems"}, Reason::DuplicateEvidence, "buffer systems"}}},
      {"broad over an equally specific broad page, only generic terms shared",
       {candidate("Cache Systems", with_terms(kStrong, {"systems", "LRU"}))},
       {candidate("Buffer Systems", with_terms(kStrong, {"system overview", "pin"}), kPageClassSyntheticTopic,
                  "p1")},
       {"cache systems"},
       {}},
      {"broad over an equally specific broad page, no terms",
       {candidate("Cache Systems", kStrong)},
       {candidate("Buffer Systems", with_terms(kStrong, {"eviction"}), kPageClassSyntheticTopic, "p1")},
       {"cache systems"},
       {}},
      {"an admitted label becomes an identity for later ones",
       {candidate("B-Tree Index", kStrong), candidate("Page Management", {{"w1", "n1", 0.9}})},
       {},
       {"b-tree index"},
       {{{"page management"}, Reason::BroadSingleNote, "b-tree index"}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const IdentityResolution got = resolve_identity(s.fresh, s.existing);
    EXPECT_EQ(got.admitted, s.admitted);
    // With equal counts and distinct lookup keys, finding each expected diagnostic below also
    // proves that there is no unexpected one.
    ASSERT_EQ(got.diagnostics.size(), s.diagnostics.size());
    for (const ExpectedDiagnostic& e : s.diagnostics) {
      // Diagnostics come back ordered by cluster id, which is a hash, so their positions cannot be
      // predicted by hand and they are found by label instead.
      auto found = std::find_if(got.diagnostics.begin(), got.diagnostics.end(),
                                [&](const auto& d) { return d.normalized_labels == e.normalized_labels; });
      ASSERT_NE(found, got.diagnostics.end()) << e.normalized_labels.front();
      EXPECT_EQ(found->reason, e.reason);
      EXPECT_EQ(found->canonical_label, e.canonical);
    }
    // Comparing whole results also covers what the scenario table leaves out, such as window ids,
    // related pages and proof levels.
    EXPECT_EQ(got, reference::resolve_identity_reference(s.fresh, s.existing));
  }
}

TEST(ResolveIdentity, DeferredClusterDiagnostic) {
  // The titles share the token query, and the planner's three windows are all among the
  // optimizer's four, so the two cluster. The optimizer comes second and lists its windows out of
  // order, which shows that the diagnostic sorts labels and windows and reports the union, with w4
  // included.
  const std::vector<IdentityCandidate> fresh = {
      candidate("Query Planner", {{"w1", "n1", 0.8}, {"w2", "n2", 0.8}, {"w3", "n2", 0.8}}),
      candidate("Query Optimizer", {{"w2", "n2", 0.8}, {"w1", "n1", 0.8}, {"w4", "n2", 0.8}, {"w3", "n2", 0.8}})};
  const IdentityResolution got = resolve_identity(fresh, {});
  EXPECT_TRUE(got.admitted.empty());
  ASSERT_EQ(got.diagnostics.size(), 1u);
  const IdentityDiagnosticDecision& d = got.diagnostics[0];
  const Strings labels = {"query optimizer", "query planner"};
  const Strings union_windows = {"w1", "w2", "w3", "w4"};
  EXPECT_EQ(d.candidate_labels, (Strings{"Query Optimizer", "Query Planner"}));
  EXPECT_EQ(d.normalized_labels, labels);
  EXPECT_TRUE(d.related_page_ids.empty());
  EXPECT_EQ(d.support_window_ids, union_windows);
  EXPECT_EQ(d.evidence_fingerprint, store::fingerprint::section_evidence_fingerprint(union_windows));
  EXPECT_EQ(d.cluster_id, cluster_id(labels, union_windows, Reason::UnresolvedBoundary));
  // A deferral carries an outcome, unlike the rejection of a single candidate, and names no
  // canonical label because neither member is preferred.
  EXPECT_EQ(d.decision_kind, IdentityDecisionKind::DeferUnresolvedCandidate);
  EXPECT_EQ(d.outcome, IdentityOutcome::AmbiguousIdentity);
  EXPECT_EQ(d.proof_level, IdentityProofLevel::P3);
  EXPECT_EQ(d.reason, Reason::UnresolvedBoundary);
  EXPECT_EQ(d.canonical_label, std::nullopt);
}

TEST(ResolveIdentity, ClusterMembershipIsNotTransitiveAndALaterClusterReplacesTheRecord) {
  // "cost model" ~ "query cost" (cost) and "query cost" ~ "query planner"
  // (query), but "cost model" and "query planner" share no title token.
  const std::vector<IdentityCandidate> fresh = {candidate("Cost Model", kStrong), candidate("Query Cost", kStrong),
                                                candidate("Query Planner", kStrong)};
  // A cluster holds the label that starts it and the later labels related to it directly. That is
  // why the second one leaves out cost model, although cost model and query cost are related.
  const DeferredCluster first{"cost model", {"cost model", "query cost"}};
  const DeferredCluster second{"query cost", {"query cost", "query planner"}};
  // Clusters are formed in label order, so the record of query cost first points to the first
  // cluster and is then overwritten by the second. Only cost model still points to the first.
  const std::map<std::string, DeferredCluster> expected = {
      {"cost model", first}, {"query cost", second}, {"query planner", second}};
  EXPECT_EQ(deferred_clusters(fresh), expected);

  // Each cluster is reported by its first member: "query cost" sits in both.
  const IdentityResolution got = resolve_identity(fresh, {});
  EXPECT_TRUE(got.admitted.empty());
  std::set<Strings> reported;
  for (const auto& d : got.diagnostics) reported.insert(d.normalized_labels);
  // The first cluster is still reported through cost model, which kept its record. A set is used
  // because the order of the diagnostics follows their hashed ids.
  EXPECT_EQ(reported, (std::set<Strings>{first.members, second.members}));
}

TEST(ResolveIdentity, OwnedLabelsNeverCluster) {
  // A new label that a page already owns (not something planning passes)
  // does not pull others into a cluster.
  const std::vector<IdentityCandidate> fresh = {
      candidate("Query Optimizer", kStrong, kPageClassSyntheticTopic, "p1"), candidate("Query Planner", kStrong)};
  // The same two titles on the same evidence are deferred in the scenarios above, so the page id
  // on one of them is what prevents the cluster here.
  EXPECT_TRUE(deferred_clusters(fresh).empty());
}

// ---------------------------------------------------------------------------
// Randomised equivalence with the literal, quadratic resolver.

const Strings kSpecific = {"query", "planner", "optimizer", "cost",  "model", "vacuum", "index", "btree",
                           "page",  "cache",   "lock",      "latch", "log",   "write",  "ahead", "checkpoint",
                           "buffer", "pool",   "join",      "hash",  "merge", "scan",   "io",    "tuning"};
// These are all words that is_generic_token accepts, so joining one to another word, as in Cache
// Systems, gives a broad label.
const Strings kGeneric = {"system", "systems", "overview", "concepts", "management", "databases", "guide"};
// These count as code-like because of their capitals. IO also occurs in the specific words as io;
// both normalise to the same label, so a run keeps whichever is drawn first.
const Strings kCode = {"WAL", "SQL", "LSM", "B2", "MVCC", "IO"};

std::string capitalised(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// A normalised label occurs at most once across the two lists, and random_input returns both
// sorted by it.
struct RandomInput {
  std::vector<IdentityCandidate> fresh;
  std::vector<IdentityCandidate> existing;
};

// A few hundred labels over a small pool of windows, so that supports
// overlap heavily: variants, acronyms of earlier labels, broad labels,
// code-like titles, shared and copied evidence.
RandomInput random_input(std::uint32_t seed, std::size_t labels) {
  std::mt19937 rng(seed);
  // Draws use the remainder of the engine's output, not a distribution object, whose results
  // differ between standard libraries. The engine's own sequence for a given seed is fixed by the
  // standard.
  auto pick = [&](const Strings& from) -> const std::string& { return from[rng() % from.size()]; };
  auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
  const std::vector<double> confidences = {0.3, 0.45, 0.5, 0.6, 0.69, 0.7, 0.8, 0.95};
  constexpr unsigned kWindows = 40;

  std::vector<std::string> titles;
  std::vector<std::vector<Vote>> votes_of;
  std::set<std::string> seen;
  // Loops until there are enough distinct labels, because rounds that yield a repeated label are
  // thrown away.
  while (titles.size() < labels) {
    std::string title;
    const unsigned shape = rng() % 8;
    // The first round has to invent a title whatever the shape, since shapes 5 to 7 take a
    // remainder by titles.size(), which would be a division by zero.
    if (shape == 0 || titles.empty()) {
      title = capitalised(pick(kSpecific));
    } else if (shape == 1) {
      title = capitalised(pick(kSpecific)) + " " + capitalised(pick(kSpecific));
    } else if (shape == 2) {
      title = capitalised(pick(kSpecific)) + " " + pick(kSpecific) + " " + pick(kSpecific);
    } else if (shape == 3) {
      title = capitalised(pick(kSpecific)) + " " + capitalised(pick(kGeneric));
    } else if (shape == 4) {
      title = pick(kCode) + (chance(50) ? "" : " " + pick(kSpecific));
    } else if (shape == 5) {  // the acronym of an earlier label
      const std::string base = label_acronym(titles[rng() % titles.size()]);
      title = base;
      // label_acronym returns lower case, but a code-like title needs capitals: Hash join gives hj
      // and then HJ.
      std::transform(title.begin(), title.end(), title.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    } else if (shape == 6) {  // a punctuation variant of an earlier label
      // The exclamation mark leaves the tokens alone and changes only the normalised label, which
      // is enough to get past the duplicate check. The other suffix adds a token, 2.
      title = titles[rng() % titles.size()] + (chance(50) ? "!" : " (2)");
    } else {  // an earlier label narrowed or widened by one word
      title = titles[rng() % titles.size()] + " " + (chance(50) ? pick(kGeneric) : pick(kSpecific));
    }
    // Emptiness is tested first so that an empty title never enters the set. The insert both tests
    // and records the normalised label.
    if (title.empty() || !seen.insert(normalize_label(title)).second) continue;

    std::vector<Vote> votes;
    const std::size_t count = 1 + rng() % 6;
    const bool copy = !votes_of.empty() && chance(55);
    // Without a copy the reference merely names the still empty votes and is not read. With one it
    // points into votes_of, so nothing may be appended to votes_of until the loop below has
    // finished.
    const std::vector<Vote>& source = copy ? votes_of[rng() % votes_of.size()] : votes;
    for (std::size_t i = 0; i < count; ++i) {
      unsigned window = static_cast<unsigned>(rng() % kWindows);
      // Turns an id back into its window number: w117 gives 117 - 100 = 17. The index wraps when
      // more votes are wanted than the source has. Keeping 85 percent of the windows leaves some
      // copies short of the shared-evidence limit.
      if (copy && chance(85)) window = static_cast<unsigned>(std::stoi(source[i % source.size()].window.substr(1)) - 100);
      Strings terms;
      for (auto t = rng() % 3; t > 0; --t) terms.push_back(chance(30) ? pick(kGeneric) : pick(kSpecific));
      // The offset of 100 gives ids of equal length, so they sort as text in number order. The
      // note follows from the window, so a copied window keeps its note: 15, 16 and 17 all belong
      // to n5.
      votes.push_back({"w" + std::to_string(100 + window), "n" + std::to_string(window / 3),
                       confidences[rng() % confidences.size()], terms});
    }
    titles.push_back(title);
    votes_of.push_back(votes);
  }

  RandomInput input;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const std::string_view page_class = chance(15) ? kPageClassAnchored : kPageClassSyntheticTopic;
    // About one label in five becomes an existing page, and its index makes the page id unique.
    if (chance(20)) {
      input.existing.push_back(candidate(titles[i], votes_of[i], page_class, "p" + std::to_string(i)));
    } else {
      input.fresh.push_back(candidate(titles[i], votes_of[i], page_class));
    }
  }
  auto by_label = [](const IdentityCandidate& a, const IdentityCandidate& b) {
    return a.normalized_label < b.normalized_label;
  };
  std::sort(input.fresh.begin(), input.fresh.end(), by_label);
  std::sort(input.existing.begin(), input.existing.end(), by_label);
  return input;
}

TEST(ResolveIdentity, IndexedResolverMatchesTheLiteralOneOnRandomInputs) {
  std::set<Reason> reasons;
  int replaced_records = 0;
  std::size_t admitted = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const RandomInput input = random_input(seed, 300);

    const reference::Phase1 literal_clusters = reference::phase1(input.fresh);
    // Phase one is compared separately, so a clustering difference is not mistaken for one in the
    // later judging of single labels.
    EXPECT_EQ(deferred_clusters(input.fresh), literal_clusters.deferred);
    replaced_records += literal_clusters.replaced_records;

    const IdentityResolution got = resolve_identity(input.fresh, input.existing);
    const IdentityResolution expected = reference::resolve_identity_reference(input.fresh, input.existing);
    ASSERT_EQ(got.admitted, expected.admitted);
    ASSERT_EQ(got.diagnostics.size(), expected.diagnostics.size());
    for (std::size_t i = 0; i < got.diagnostics.size(); ++i) {
      // Comparing one by one names the label at fault. The size assertion above keeps the index
      // within both lists.
      ASSERT_EQ(got.diagnostics[i], expected.diagnostics[i]) << got.diagnostics[i].normalized_labels.front();
    }
    // Checked on the result itself, since agreement with the reference alone would not show what
    // order the two agree on.
    EXPECT_TRUE(std::is_sorted(got.admitted.begin(), got.admitted.end()));
    EXPECT_TRUE(std::is_sorted(got.diagnostics.begin(), got.diagnostics.end(),
                               [](const auto& a, const auto& b) { return a.cluster_id < b.cluster_id; }));
    for (const auto& d : got.diagnostics) reasons.insert(d.reason);
    admitted += got.admitted.size();
  }
  // The inputs reach every rule, including a cluster replacing another's record.
  EXPECT_EQ(reasons, (std::set<Reason>{Reason::WeakSupport, Reason::BroadSingleNote, Reason::DuplicateEvidence,
                                       Reason::LessSpecificVariant, Reason::BelowSyntheticThreshold,
                                       Reason::UnresolvedBoundary}));
  // Guards the generator: if a change to the word pools or odds stopped clusters from overlapping,
  // the comparisons above could keep passing without testing replacement.
  EXPECT_GT(replaced_records, 0);
  EXPECT_GT(admitted, 0u);
}

TEST(ResolveIdentity, InputOrderDoesNotMatter) {
  const RandomInput input = random_input(99, 250);
  const IdentityResolution expected = resolve_identity(input.fresh, input.existing);
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<IdentityCandidate> fresh = input.fresh;
    std::vector<IdentityCandidate> existing = input.existing;
    // The permutation may differ between standard libraries, so the test relies on no particular
    // order, only on equality with the result for sorted input.
    std::shuffle(fresh.begin(), fresh.end(), rng);
    std::shuffle(existing.begin(), existing.end(), rng);
    // The votes inside a candidate are shuffled too, because window lists and the ids hashed from
    // them must not depend on vote order.
    for (IdentityCandidate& c : fresh) std::shuffle(c.supports.begin(), c.supports.end(), rng);
    EXPECT_EQ(resolve_identity(fresh, existing), expected);
  }
}

}  // namespace
}  // namespace vellicord::planning
