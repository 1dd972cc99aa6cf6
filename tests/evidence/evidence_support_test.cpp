/*
 * Checks how the text of an evidence item becomes a page's support role, and how those roles
 * become a readiness verdict with a fingerprint. The first four tests call the matching,
 * classifying and readiness functions on literal values, without a store. The SupportStore tests
 * seed rows, run a refresh or a replace, then read back the support rows, the readiness row and
 * the journal. Seeding order matters: an item is selected from its window and a support row from
 * its item, so seeding either one too early inserts nothing and raises no error.
 */
#include "evidence/evidence_support.h"

#include <gtest/gtest.h>

#include <tuple>

#include "evidence/evidence_seed.h"
#include "support/b3sum.h"
#include "support/store_fixture.h"
#include "tables/page_evidence.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_evidence_support.h"
#include "tables/page_manifest.h"

namespace vellicord::evidence {
namespace {

using tables::PageEvidenceSupportRow;

// Matching falls into two modes. A label that has white space or is plain ASCII needs a word
// boundary on both sides, while a label with a non-ASCII letter and no white space matches as a
// plain substring.
TEST(MatchLabel, WordBoundariesAndScriptsWithoutSpaces) {
  struct Case {
    // The text is compared as given, so it must be in normalised form here, whereas the label is
    // normalised inside match_label.
    std::string text;  // already normalised
    std::string label;
    bool matches;
  };
  // The search has to go on after a rejected hit, and advance by less than the label's length. In
  // "ax.x.x" the hit at index 1 follows a letter and fails; the one at index 3 shares an "x" with
  // it and succeeds. Skipping three characters would miss it.
  const std::vector<Case> cases = {
      {"art, in general", "art", true},
      {"the artist paints", "art", false},              // a letter follows
      {"street art", "Art", true},                      // the label is normalised
      {"smart art", "art", true},                       // the second occurrence counts
      {"art2 only", "art", false},                      // a digit follows
      {"pop-art-ish", "art", true},                     // punctuation bounds the word
      {"éart", "art", false},                           // a non-ASCII letter precedes
      {"art\xd9\xa3", "art", false},                    // an Arabic-Indic digit follows
      {"about machine learning.", "Machine   Learning", true},
      {"ax.x.x", "x.x", true},                          // an overlapping occurrence counts
      {"我喜欢数据库系统", "数据库", true},               // no spaces in the script
      {"les cafés", "Café", true},                      // non-ASCII letter, no space: no boundaries
      {"我的数据 库很大", "数据 库", false},              // white space inside: boundaries apply
      {"anything", "   ", false},                       // normalises to nothing
      {"", "art", false},
  };
  for (const auto& c : cases) {
    const auto m = match_label(c.text, c.label);
    EXPECT_EQ(m.has_value(), c.matches) << "'" << c.label << "' in '" << c.text << "'";
  }
  // Callers get back the normalised label, not the spelling they passed: trimmed, inner spaces
  // collapsed to one, lower case.
  EXPECT_EQ(match_label("street art", " Street  ART "), "street art") << "the match is the normalised label";
}

// Label hits pick the branch first: owned and excluded together give Ambiguous, excluded alone
// Boundary, neither Background, whatever the score. With an owned hit alone, Primary needs a score
// of at least 0.35 and at least eight letters left once one occurrence of the label is removed;
// otherwise the role is Weak.
TEST(ClassifyCandidate, Roles) {
  struct Case {
    std::string name;
    std::vector<std::string> owned;
    std::vector<std::string> excluded;
    std::string text;
    // Both sides of the limit are covered: 0.35 still gives Primary and 0.34 gives Weak for the
    // same text.
    double score;
    SupportRole role;
  };
  // The letter count ignores spaces and punctuation: "art abcdefg." leaves seven, so the full stop
  // does not lift it to eight. "art art art art" leaves nine letters because a single "art" is
  // taken out; removing each one would leave none and make it Weak.
  const std::vector<Case> cases = {
      {"label alone", {"Query Planner"}, {}, "query planner", 0.99, SupportRole::Weak},
      {"label and more", {"Query Planner"}, {}, "the query planner picks join orders", 0.35, SupportRole::Primary},
      {"low score", {"Query Planner"}, {}, "the query planner picks join orders", 0.34, SupportRole::Weak},
      {"eight more", {"art"}, {}, "art abcdefgh", 0.9, SupportRole::Primary},
      {"seven more", {"art"}, {}, "art abcdefg.", 0.9, SupportRole::Weak},
      {"only first occurrence removed", {"art"}, {}, "art art art art", 0.9, SupportRole::Primary},
      {"owned and excluded", {"query planner"}, {"optimizer"}, "the query planner and the optimizer agree", 0.99,
       SupportRole::Ambiguous},
      {"excluded only", {"query planner"}, {"optimizer"}, "the optimizer rewrites every query", 0.99,
       SupportRole::Boundary},
      {"neither", {"query planner"}, {"optimizer"}, "indexes speed up lookups", 0.99, SupportRole::Background},
      // The longest owned match is removed: without "query planner" only six
      // letters are left, without "query" thirteen would be.
      {"longest match removed", {"query", "query planner"}, {}, "query planner is fast", 0.9, SupportRole::Weak},
      // Equally long matches: the last in list order is removed ("abc",
      // leaving 7), not "a.b" (which would leave 8).
      {"tie takes the last", {"a.b", "abc"}, {}, "a.b abc defgh", 0.9, SupportRole::Weak},
      {"tie takes the last, reversed", {"abc", "a.b"}, {}, "a.b abc defgh", 0.9, SupportRole::Primary},
  };
  for (const auto& c : cases) {
    // The two ids are fixed because the expected role depends on the text, the score and the label
    // lists.
    const PageEvidenceCandidate candidate{"e1", "w1", c.text, c.score};
    EXPECT_EQ(classify_candidate(candidate, c.owned, c.excluded), c.role) << c.name;
  }
}

// Builds a row whose role, reason and citeable flag agree, since all three come from the one role.
// A test that needs a mismatch changes the field afterwards. The page id is "p1" whatever page the
// test passes elsewhere.
PageEvidenceSupportRow row(std::string evidence_id, SupportRole role, double score = 0.5) {
  PageEvidenceSupportRow r;
  r.page_id = "p1";
  r.evidence_id = std::move(evidence_id);
  r.window_id = "w1";
  r.support_role = role_name(role);
  r.support_reason = reason_name(role);
  r.support_score = score;
  r.citeable = is_citeable(role);
  return r;
}

// The strongest finding wins regardless of row order or numbers: one citeable row outranks three
// weak ones. After that come ambiguous, weak, background and boundary.
TEST(Readiness, DominantReasonInPriorityOrder) {
  using enum SupportRole;
  struct Case {
    std::vector<PageEvidenceSupportRow> rows;
    std::string reason;
  };
  // A primary row with the flag cleared shows that readiness follows the citeable flag and not the
  // role. The page has a candidate, yet it is neither ready nor covered by one of the weaker
  // reasons.
  auto uncited_primary = row("e1", Primary);
  uncited_primary.citeable = false;
  const std::vector<Case> cases = {
      {{}, "no_candidate_evidence"},
      {{row("e1", Weak), row("e2", Weak), row("e3", Weak), row("e4", Primary)}, "ready"},
      {{row("e1", Background), row("e2", SharedPrimary)}, "ready"},
      {{row("e1", Weak), row("e2", Ambiguous), row("e3", Background)}, "ambiguous_support"},
      {{row("e1", Boundary), row("e2", Weak), row("e3", Background)}, "weak_support"},
      {{row("e1", Boundary), row("e2", Background)}, "background_only"},
      {{row("e1", Boundary)}, "boundary_only"},
      {{uncited_primary}, "no_citeable_evidence"},
  };
  for (const auto& c : cases) {
    // The time 77 is passed in, so it must come back unchanged in updated_at.
    const auto r = readiness_from_support_rows("p1", c.rows, 77);
    EXPECT_EQ(r.dominant_reason, c.reason);
    EXPECT_EQ(r.ready, c.reason == "ready") << c.reason;
    EXPECT_EQ(r.candidate_count, static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(r.updated_at, 77);
    EXPECT_EQ(r.verifier_version, 1);
  }
  // Two shared rows against one of each other role make a swapped shared count visible. The
  // citeable count is one primary plus two shared, hence 3.
  const auto mixed = readiness_from_support_rows(
      "p1", std::vector{row("a", Primary), row("b", SharedPrimary), row("c", SharedPrimary), row("d", Background),
                        row("e", Boundary), row("f", Weak), row("g", Ambiguous)},
      0);
  const auto wire = to_evidence_readiness(mixed);
  EXPECT_EQ(wire.citeable_count, 3);
  EXPECT_EQ(wire.role_counts, (protocol::EvidenceRoleCounts{1, 2, 1, 1, 1, 1}));
}

// The fingerprint hashes a header and one line per row, sorted by evidence id and joined with "|".
// Scores are written with six decimals, so 1/3 becomes 0.333333. The header takes the page id from
// the argument: the rows here carry "p1", but the text starts with "page-1". Changing this layout
// changes the fingerprint even where the support is the same.
TEST(Readiness, FingerprintOverSortedRowLines) {
  // Rows out of order, one non-citeable, scores that need rounding.
  auto b = row("e2", SupportRole::Weak, 1.0 / 3.0);
  auto a = row("e1", SupportRole::Primary, 2.0);
  a.window_id = "w0";
  const auto r = readiness_from_support_rows("page-1", std::vector{b, a}, 5);
  const std::string text =
      "page-1:1:ready:"
      "e1:w0:primary:direct_owned_label:true:2.000000:1|"
      "e2:w1:weak:weak_label_only:false:0.333333:1";
  ASSERT_EQ(r.readiness_fingerprint.size(), 64u);
  EXPECT_EQ(r.readiness_fingerprint, testing::b3sum_hex(text));

  // Without rows the header is hashed alone, and its closing colon stays.
  const auto empty = readiness_from_support_rows("page-1", {}, 5);
  EXPECT_EQ(empty.readiness_fingerprint, testing::b3sum_hex("page-1:1:no_candidate_evidence:"));

  // Only updated_at depends on the time.
  EXPECT_EQ(readiness_from_support_rows("page-1", std::vector{a, b}, 999).readiness_fingerprint,
            r.readiness_fingerprint);
}

// Fixture for the tests that need a database. The seeder keeps a reference to the connection, so
// seeded rows and the code under test share one store.
class SupportStore : public testing::StoreTest {
 protected:
  testing::EvidenceSeed seed{conn};

  // The fetch can fail or find nothing, so both layers are checked before the value is read. An
  // empty page is returned after a failure, which lets the test report it without dereferencing
  // nothing.
  tables::Page page(const std::string& id) {
    auto p = tables::page_manifest::fetch_by_id(conn, id);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : tables::Page{};
  }
  // Returns the number of the page's candidates that were classified, or 0 after a reported
  // failure. The error text is evaluated just when the expectation fails, so error() is not called
  // on a success.
  std::size_t refresh(const std::string& id, std::int64_t now = 100) {
    auto n = refresh_page_evidence_support(conn, page(id), now);
    EXPECT_TRUE(n) << n.error().text();
    return n.value_or(0);
  }
  // Reduces the stored rows to id, role and reason, in evidence id order, so expected lists must
  // be written in that order and not in insertion order.
  std::vector<std::tuple<std::string, std::string, std::string>> roles(const std::string& page_id) {
    auto rows = current_support_rows(conn, page_id);
    EXPECT_TRUE(rows);
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& r : rows.value_or(std::vector<PageEvidenceSupportRow>{})) {
      // Each row read back also has its citeable flag checked against its role, so rows seeded by
      // hand must agree on the two as well.
      EXPECT_EQ(r.citeable, r.support_role == "primary" || r.support_role == "shared_primary");
      out.emplace_back(r.evidence_id, r.support_role, r.support_reason);
    }
    return out;
  }
  tables::PageEvidenceReadinessRow readiness(const std::string& page_id) {
    auto r = tables::page_evidence_readiness::fetch(conn, page_id);
    EXPECT_TRUE(r && *r) << page_id;
    return r && *r ? **r : tables::PageEvidenceReadinessRow{};
  }
  // Leaves out the before and after JSON, so a test can compare the sequence of writes as a plain
  // list. The order is that of the journal.
  std::vector<std::tuple<std::string, std::string, std::string>> journal_ops() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& j : journal()) out.emplace_back(j.target_kind, j.target_id, j.op);
    return out;
  }
};

// The page title acts as an owned label beside those in the ownership row: "e-title" names nothing
// but the title and still becomes primary.
TEST_F(SupportStore, RefreshClassifiesAgainstOwnershipAndTitle) {
  seed.note("n1");
  seed.window("w1", "n1");
  seed.window("w2", "n1");
  seed.page("p1", "Query Planner");
  seed.ownership("p1", {"Cost Model"}, {"Query Optimizer"});
  seed.item("e-own", "w1", 0, "the cost model estimates every plan.", "f1");
  seed.item("e-title", "w1", 1, "a query planner explores join orders.", "f2");
  seed.item("e-excl", "w2", 0, "the query optimizer rewrites subqueries.", "f3");
  seed.item("e-both", "w2", 1, "the cost model feeds the query optimizer.", "f4");
  seed.item("e-none", "w2", 2, "indexes speed up lookups.", "f5");
  // Linking a window to the page makes the window's items candidates, and the link's score becomes
  // their support score, seen as 0.9 in the JSON below.
  seed.page_evidence("p1", "w1", 0.9);
  seed.page_evidence("p1", "w2", 0.9);

  // Two items from w1 and three from w2.
  EXPECT_EQ(refresh("p1"), 5u);
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(roles("p1"), (std::vector<T>{
                             {"e-both", "ambiguous", "ambiguous_competing_labels"},
                             {"e-excl", "boundary", "boundary_excluded_label"},
                             {"e-none", "background", "background_context"},
                             {"e-own", "primary", "direct_owned_label"},
                             {"e-title", "primary", "direct_owned_label"},
                         }));
  const auto r = readiness("p1");
  EXPECT_EQ(r.dominant_reason, "ready");
  EXPECT_EQ(r.citeable_count, 2);
  EXPECT_EQ(r.updated_at, 100);

  // Rows are inserted in candidate order (window, then ordinal), each
  // journalled with its JSON form, then the readiness row.
  const auto j = journal();
  // Five support inserts and one readiness insert.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[0].target_id, "p1:e-own");
  EXPECT_EQ(j[0].after,
            R"({"page_id":"p1","evidence_id":"e-own","window_id":"w1","support_role":"primary",)"
            R"("support_reason":"direct_owned_label","support_score":0.9,"citeable":true,"verifier_version":1,)"
            R"("added_at":100})");
  // By evidence id "e-title" would be last. Finding "e-none", the item of w2 with the highest
  // ordinal, shows that insertion follows candidate order.
  EXPECT_EQ(j[4].target_id, "p1:e-none");
  EXPECT_EQ(j[5].target_kind, "page_evidence_readiness");
  EXPECT_EQ(j[5].op, "insert");
  EXPECT_FALSE(j[5].before);
}

// A refresh with nothing to classify still stores a readiness row, so a page without evidence can
// be told from one that was not refreshed.
TEST_F(SupportStore, PageWithoutCandidatesHasNoCandidateEvidence) {
  seed.page("p1", "Lonely");
  EXPECT_EQ(refresh("p1"), 0u);
  EXPECT_EQ(readiness("p1").dominant_reason, "no_candidate_evidence");
  EXPECT_FALSE(readiness("p1").ready);
}

// An item that is primary for two pages becomes shared_primary on both, and goes back to primary
// when one lets go. Refreshing one page can therefore rewrite the rows and readiness of another.
TEST_F(SupportStore, SharedPrimaryAcrossPagesAndBack) {
  seed.note("n1");
  seed.window("w1", "n1");
  seed.page("pA", "Query Planner");
  seed.page("pB", "Join Order");
  // The sentence holds both page titles, and enough letters remain after either is removed, so
  // each page on its own would rate it primary.
  seed.item("e1", "w1", 0, "the query planner picks the join order for each statement.", "f1");
  seed.page_evidence("pA", "w1", 0.9);
  seed.page_evidence("pB", "w1", 0.8);
  using T = std::tuple<std::string, std::string, std::string>;

  refresh("pA");
  EXPECT_EQ(roles("pA"), (std::vector<T>{{"e1", "primary", "direct_owned_label"}}));
  const auto a_alone = readiness("pA");
  const auto before_b = journal().size();

  EXPECT_EQ(refresh("pB", 200), 1u);
  EXPECT_EQ(roles("pA"), (std::vector<T>{{"e1", "shared_primary", "shared_direct_support"}}));
  EXPECT_EQ(roles("pB"), (std::vector<T>{{"e1", "shared_primary", "shared_direct_support"}}));
  // Both pages' rows and readiness are rewritten, pages in ascending order;
  // pB was re-balanced, so its readiness is not written a second time.
  auto ops = journal_ops();
  // Drops what the refresh of pA wrote, leaving the journal entries of the pB refresh alone.
  ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(before_b));
  // pB:e1 appears three times: it is first inserted from pB's own classification, then deleted and
  // inserted again with the shared role once pA is found to hold the same item.
  EXPECT_EQ(ops, (std::vector<T>{
                     {"page_evidence_support", "pB:e1", "insert"},
                     {"page_evidence_support", "pA:e1", "delete"},
                     {"page_evidence_support", "pA:e1", "insert"},
                     {"page_evidence_readiness", "pA", "update"},
                     {"page_evidence_support", "pB:e1", "delete"},
                     {"page_evidence_support", "pB:e1", "insert"},
                     {"page_evidence_readiness", "pB", "insert"},
                 }));
  // Role and reason are part of the hashed text, so sharing changes the fingerprint even though
  // the item and score are the same.
  EXPECT_NE(readiness("pA").readiness_fingerprint, a_alone.readiness_fingerprint);
  EXPECT_EQ(readiness("pA").shared_primary_count, 1);
  EXPECT_EQ(readiness("pA").updated_at, 200);

  // pB stops claiming the window: the remaining holder is primary again.
  ASSERT_TRUE(tables::page_evidence::replace(conn, "pB", {}));
  // pB has no candidates left, yet pA must be corrected. The re-balancing has to include items the
  // page held before the refresh, not just those it holds now.
  EXPECT_EQ(refresh("pB", 300), 0u);
  EXPECT_EQ(roles("pA"), (std::vector<T>{{"e1", "primary", "direct_owned_label"}}));
  EXPECT_TRUE(roles("pB").empty());
  // The same support gives the same fingerprint again, although updated_at has moved from 100 to
  // 300.
  EXPECT_EQ(readiness("pA").readiness_fingerprint, a_alone.readiness_fingerprint);
  EXPECT_EQ(readiness("pA").updated_at, 300);
  EXPECT_EQ(readiness("pB").dominant_reason, "no_candidate_evidence");
}

TEST_F(SupportStore, RebalancingTouchesOnlyItemsThisPageHeldOrHolds) {
  // pB holds e2 as shared_primary although no other page holds it. A refresh
  // of pA, which never held e2, must not re-balance it.
  seed.note("n1");
  seed.window("w1", "n1");
  seed.window("w2", "n1");
  seed.page("pA", "Query Planner");
  seed.page("pB", "Join Order");
  seed.item("e1", "w1", 0, "the query planner picks plans for statements.", "f1");
  seed.item("e2", "w2", 0, "the join order decides the cost of a query.", "f2");
  seed.page_evidence("pA", "w1", 0.9);
  // Seeded directly to create a state that a re-balance of e2 would change to primary, so an
  // overreaching refresh would show up.
  seed.support("pB", "e2", "shared_primary", "shared_direct_support", 0.9, true);
  refresh("pA");
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(roles("pB"), (std::vector<T>{{"e2", "shared_primary", "shared_direct_support"}}));
  // Searching backwards from position 0 makes this a prefix test. It accepts both "pA:e1" for a
  // support row and "pA" for the readiness row.
  for (const auto& j : journal()) EXPECT_EQ(j.target_id.rfind("pA", 0), 0u) << j.target_id;
}

// No page_evidence is seeded, because this path builds readiness from the stored support rows and
// does not look for candidates again.
TEST_F(SupportStore, RecomputingReadinessTwiceKeepsTheFingerprintAndJournalsAnUpdate) {
  seed.note("n1");
  seed.window("w1", "n1");
  seed.page("p1", "Query Planner");
  seed.item("e1", "w1", 0, "the query planner picks plans for statements.", "f1");
  seed.support("p1", "e1", "primary", "direct_owned_label", 0.9, true);

  auto first = refresh_readiness_for_page_from_current_support(conn, "p1", 10);
  auto second = refresh_readiness_for_page_from_current_support(conn, "p1", 20);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->readiness_fingerprint, second->readiness_fingerprint);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].op, "insert");
  EXPECT_EQ(j[1].op, "update");
  // The update's before image must equal the after image of the insert, so the journal forms an
  // unbroken chain for the row.
  EXPECT_EQ(j[1].before, j[0].after);
  const std::string fp = first->readiness_fingerprint;
  // The expected JSON fixes the key order as well as the values. The fingerprint is spliced in
  // from the result, since this test is about the journal and not the hash.
  EXPECT_EQ(j[1].after, R"({"page_id":"p1","ready":true,"candidate_count":1,"citeable_count":1,"primary_count":1,)"
                        R"("shared_primary_count":0,"background_count":0,"boundary_count":0,"weak_count":0,)"
                        R"("ambiguous_count":0,"dominant_reason":"ready","readiness_fingerprint":")" +
                            fp + R"(","verifier_version":1,"updated_at":20})");
}

TEST_F(SupportStore, LoadOrCreateReadinessCreatesOnlyWhenMissing) {
  seed.note("n1");
  seed.window("w1", "n1");
  seed.page("p1", "Query Planner");
  seed.item("e1", "w1", 0, "the query planner picks plans for statements.", "f1");
  seed.support("p1", "e1", "weak", "weak_label_only", 0.9, false);

  auto created = load_or_create_readiness(conn, "p1", 10);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->dominant_reason, "weak_support");
  // Changes the support behind the stored readiness, so a recomputation would now say "ready". The
  // second load must still return "weak_support".
  seed.sql("UPDATE page_evidence_support SET support_role = 'primary', support_reason = 'direct_owned_label', "
           "citeable = 1");
  auto loaded = load_or_create_readiness(conn, "p1", 20);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *created) << "a stored row is returned as stored";
  // The one entry is from the creation; loading an existing row writes nothing.
  EXPECT_EQ(journal().size(), 1u);
}

// Replace is all or nothing: if one new row fails, the removal of the old rows is undone too.
TEST_F(SupportStore, ReplaceSupportWithAMissingItemRollsBack) {
  seed.note("n1");
  seed.window("w1", "n1");
  seed.page("p1", "Query Planner");
  seed.item("e1", "w1", 0, "the query planner picks plans.", "f1");
  seed.support("p1", "e1", "primary", "direct_owned_label", 0.9, true);
  // No evidence item has the id "nope", so the row breaks the foreign key. The error text names
  // the table and the page and evidence ids joined by a colon.
  auto bad = row("nope", SupportRole::Primary);
  auto r = tables::page_evidence_support::replace(conn, "p1", std::vector{bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, store::WriteError::Kind::ForeignKey);
  EXPECT_EQ(r.error().text(), "foreign key violation: page_evidence_support p1:nope");
  EXPECT_EQ(roles("p1").size(), 1u) << "the old rows stay";
  // Journal entries must vanish with the rows they describe, or the journal would report a delete
  // that did not last.
  EXPECT_TRUE(journal().empty());
}

// Kept keys are rewritten in place rather than deleted and inserted again;
// the stored rows, the indexes and the journal must be those of a plain
// delete and insert.
TEST_F(SupportStore, ReplaceSupportKeepsRowsAndIndexesExactAndJournalsEveryRow) {
  seed.note("n1");
  seed.window("w1", "n1");
  seed.page("p1", "Query Planner");
  // The digit in the id serves as the ordinal, so "e3" gets 3, and the id doubles as the
  // fingerprint.
  for (const auto* id : {"e1", "e2", "e3", "e4"}) seed.item(id, "w1", id[1] - '0', std::string(id) + " text.", id);
  seed.support("p1", "e1", "primary", "direct_owned_label", 0.9, true);
  seed.support("p1", "e2", "weak", "weak_label_only", 0.2, false);
  seed.support("p1", "e3", "background", "background_context", 0.5, false);

  // Given out of id order on purpose: reading back sorts by id, while the journalled inserts keep
  // the order given here.
  std::vector<PageEvidenceSupportRow> rows = {
      row("e4", SupportRole::Primary, 0.7),     // new
      row("e1", SupportRole::Primary, 0.6),     // same role: score and time change
      row("e2", SupportRole::Ambiguous, 0.8),  // role changes; e3 goes
  };
  // The seeded rows have added_at 0, so a kept row whose time was not rewritten would fail the
  // comparison below.
  for (auto& r : rows) r.added_at = 50;
  ASSERT_TRUE(tables::page_evidence_support::replace(conn, "p1", rows));

  auto stored = current_support_rows(conn, "p1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector{rows[1], rows[2], rows[0]})) << "read back by evidence id";
  // SQLite's integrity check reports an index that disagrees with its table, which an in-place
  // rewrite could cause if it missed an indexed column.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  // INDEXED BY makes SQLite use the named index or reject the query, so the count comes through
  // the index. The two citeable rows are e1 and e4; e2 is ambiguous.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_support "
                      "INDEXED BY idx_page_evidence_support_page_citeable WHERE page_id = 'p1' AND citeable = 1"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_support "
                      "INDEXED BY idx_page_evidence_support_evidence WHERE evidence_id = 'e3'"),
            0);
  // Three old rows are deleted in id order, then three new ones inserted in the order given. The
  // kept e1 and e2 appear in both halves, though they are rewritten in place.
  EXPECT_EQ(journal_ops(), (std::vector<std::tuple<std::string, std::string, std::string>>{
                               {"page_evidence_support", "p1:e1", "delete"},
                               {"page_evidence_support", "p1:e2", "delete"},
                               {"page_evidence_support", "p1:e3", "delete"},
                               {"page_evidence_support", "p1:e4", "insert"},
                               {"page_evidence_support", "p1:e1", "insert"},
                               {"page_evidence_support", "p1:e2", "insert"},
                           }));

  // A key given twice fails on the primary key, as a second insert would,
  // and leaves the stored rows untouched.
  const auto before = *stored;
  // Both entries are e1, which is already stored. An in-place rewrite could accept the second one
  // silently, so the repeat has to be caught within the new rows.
  auto twice = tables::page_evidence_support::replace(conn, "p1", std::vector{rows[1], rows[1]});
  ASSERT_FALSE(twice);
  EXPECT_EQ(current_support_rows(conn, "p1").value(), before);
}

}  // namespace
}  // namespace vellicord::evidence
