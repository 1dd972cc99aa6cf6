/*
 * Runs evidence pack assembly on a seeded store and checks what it returns, stores and journals.
 * The fixture seeds one note, one window and one page; a test adds items and support rows, calls
 * assemble, and compares the response with the tables and the journal. Expected fingerprints are
 * rebuilt here from raw bytes and hashed by b3sum, so they do not depend on the hashing code under
 * test. The last two tests leave assemble aside and cover the neighborhood reads and the
 * replacement of a page's evidence rows.
 */
#include "evidence/evidence.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "evidence/evidence_seed.h"
#include "support/b3sum.h"
#include "support/store_fixture.h"
#include "tables/page_evidence.h"

namespace vellicord::evidence {
namespace {

// The framing of a fingerprint input, written out byte by byte.
void put_u64(std::string& out, std::uint64_t v) {
  // Lowest byte first and eight bytes whatever the value, so 1 becomes 01 followed by seven zero
  // bytes on any host.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The length goes in front of the bytes, so "ab" then "c" cannot give the same input as "a" then
// "bc".
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

// The pack fingerprint of `page_id` over `inputs`, computed by b3sum.
std::string expected_pack_fingerprint(const std::string& page_id, const std::vector<std::string>& inputs) {
  // The order of the parts is part of the fingerprint: page id, template version, pack version,
  // then the inputs as given. Callers pass the readiness fingerprint first and then one hash per
  // packed item, in pack order.
  std::string bytes;
  put_text(bytes, page_id);
  put_text(bytes, "v1");
  put_u64(bytes, 1);
  for (const auto& s : inputs) put_text(bytes, s);
  return testing::b3sum_hex(bytes);
}

// Padding to two digits makes text order equal number order for 0 to 99 (e09 before e10), which
// the tie-break tests rely on.
std::string id(const char* prefix, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02d", prefix, n);
  return buf;
}

class EvidenceStore : public testing::StoreTest {
 protected:
  // Built while the fixture is constructed, before SetUp runs, so conn must already exist in the
  // base class.
  testing::EvidenceSeed seed{conn};

  void SetUp() override {
    // The base set-up comes first; the seeded rows go in after it. The window names n1, so its
    // note is seeded before it.
    StoreTest::SetUp();
    seed.note("n1");
    seed.window("w1", "n1", "the whole window");
    seed.page("p1", "Query Planner");
  }

  // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
  // On an error the test is marked failed and goes on with an empty response.
  protocol::EvidenceForResponse assemble_ok(const std::string& page_id, EvidenceConfig config = {}) {
    auto r = assemble(conn, config, page_id);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r.value_or(protocol::EvidenceForResponse{});
  }
  static std::vector<std::string> ids(const protocol::EvidenceForResponse& r) {
    std::vector<std::string> out;
    for (const auto& item : r.evidence_items) out.push_back(item.evidence_id);
    return out;
  }
  // A citeable item of w1 with its own text fingerprint "f-{id}".
  void cited(const std::string& evidence_id, int ordinal, double score) {
    // The text fingerprint differs per id, so items made here are not dropped as duplicates of one
    // another.
    seed.item(evidence_id, "w1", ordinal, "text of " + evidence_id, "f-" + evidence_id);
    seed.support("p1", evidence_id, "primary", "direct_owned_label", score, true);
  }
};

TEST_F(EvidenceStore, PackHoldsTheTopItemsByScoreWithTiesBySmallerId) {
  // e20..e29 score 0.9, e00..e19 score 0.5; inserted in a shuffled order.
  for (int i = 29; i >= 0; i -= 2) cited(id("e", i), i, i >= 20 ? 0.9 : 0.5);
  for (int i = 0; i < 30; i += 2) cited(id("e", i), i, i >= 20 ? 0.9 : 0.5);
  std::vector<std::string> want;
  // The default pack holds 24: the ten items at 0.9 come first, then the fourteen smallest ids at
  // 0.5, e00 to e13. The items e14 to e19 tie on score and fall outside.
  for (int i = 20; i < 30; ++i) want.push_back(id("e", i));
  for (int i = 0; i < 14; ++i) want.push_back(id("e", i));

  const auto r = assemble_ok("p1");
  EXPECT_EQ(ids(r), want);
  const auto& first = r.evidence_items.front();
  // The note id and the whole window text come from the rows behind the item's window, not from
  // the item itself.
  EXPECT_EQ(first, (protocol::EvidenceItem{"e20", "w1", "n1", "text of e20", "the whole window", "primary", 0.9,
                                           true}));
  EXPECT_EQ(ids(assemble_ok("p1", EvidenceConfig{.pack_limit = 3})), (std::vector<std::string>{"e20", "e21", "e22"}));
}

TEST_F(EvidenceStore, DuplicateTextTakesNoPlace) {
  // e06, in another note's window, ranks first; e05 has the same text
  // fingerprint and is skipped, so e24 still makes the 24.
  seed.note("n2");
  seed.window("w2", "n2");
  // Gives 24 items at 0.5, e00 to e24 without e06. With e06 added below there are 25 candidates,
  // one more than the pack holds.
  for (int i = 0; i < 25; ++i) {
    if (i == 6) continue;
    // All these items carry the same text and differ in fingerprint, so the test also shows that
    // the fingerprint, not the text, decides what a duplicate is.
    seed.item(id("e", i), "w1", i, "text", i == 5 ? "dup" : "f-" + id("e", i));
    seed.support("p1", id("e", i), "primary", "direct_owned_label", 0.5, true);
  }
  // The score of 0.7 puts e06 ahead of e05, so e06 is the copy that is kept. It lies in another
  // note's window, so duplicates are found across notes.
  seed.item("e06", "w2", 0, "text", "dup");
  seed.support("p1", "e06", "shared_primary", "shared_direct_support", 0.7, true);

  const auto r = assemble_ok("p1");
  // If e05 used up a place before being dropped, the pack would hold 23 items and e24 would be
  // missing.
  ASSERT_EQ(r.evidence_items.size(), 24u);
  EXPECT_EQ(r.evidence_items[0].evidence_id, "e06");
  EXPECT_EQ(r.evidence_items[0].note_id, "n2");
  EXPECT_EQ(r.evidence_items.back().evidence_id, "e24");
  for (const auto& item : r.evidence_items) EXPECT_NE(item.evidence_id, "e05");
}

TEST_F(EvidenceStore, FingerprintsMatchAnIndependentComputation) {
  seed.window("w2", "n1");
  seed.item("e1", "w1", 0, "first", "f1");
  seed.item("e2", "w2", 0, "second", "f2");
  seed.item("e3", "w1", 1, "third", "f3");
  seed.support("p1", "e1", "primary", "direct_owned_label", 0.5, true);
  seed.support("p1", "e2", "shared_primary", "shared_direct_support", 0.75, true);
  // Not citeable: this item still has a line in the readiness input and counts in the role counts,
  // but it stays out of the pack and its hashes.
  seed.support("p1", "e3", "weak", "weak_label_only", 0.25, false);

  const auto r = assemble_ok("p1");
  // The readiness input lists items by id, not by score: e1 at 0.5 stands before e2 at 0.75.
  // Scores are written with six decimals and the lines are joined by a bar with none at the end.
  const std::string readiness = testing::b3sum_hex(
      "p1:1:ready:"
      "e1:w1:primary:direct_owned_label:true:0.500000:1|"
      "e2:w2:shared_primary:shared_direct_support:true:0.750000:1|"
      "e3:w1:weak:weak_label_only:false:0.250000:1");
  EXPECT_EQ(r.readiness.readiness_fingerprint, readiness);
  EXPECT_EQ(r.readiness.role_counts, (protocol::EvidenceRoleCounts{1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(r.readiness.citeable_count, 2);

  // Here pack order counts, so e2 (0.75) comes before e1 (0.5). The hash of an item covers its id,
  // text fingerprint, window fingerprint, role and citeable flag, but not its score.
  const std::string want = expected_pack_fingerprint(
      "p1", {readiness, testing::b3sum_hex("e2:f2:wfp-w2:shared_primary:true"),
             testing::b3sum_hex("e1:f1:wfp-w1:primary:true")});
  // A digest of 32 bytes has 64 hex digits; this stops the test if the helper gave back something
  // else.
  ASSERT_EQ(want.size(), 64u);
  EXPECT_EQ(r.evidence_fingerprint, want);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_pack_fingerprint WHERE page_id = 'p1' AND template_version = 'v1' "
                  "AND pack_version = 1 AND evidence_fingerprint = '" + want + "'"),
            1);
}

TEST_F(EvidenceStore, PageWithoutCiteableSupportStillGetsAFingerprint) {
  seed.item("e1", "w1", 0, "query planner", "f1");
  seed.support("p1", "e1", "weak", "weak_label_only", 0.9, false);

  const auto r = assemble_ok("p1");
  EXPECT_TRUE(r.evidence_items.empty());
  EXPECT_FALSE(r.readiness.ready);
  EXPECT_EQ(r.readiness.dominant_reason, "weak_support");
  // With no packed items the readiness fingerprint is the sole input after the header.
  EXPECT_EQ(r.evidence_fingerprint, expected_pack_fingerprint("p1", {r.readiness.readiness_fingerprint}));
  const auto j = journal();
  // One call writes two journal rows, readiness first and the pack fingerprint after it, since the
  // second is computed from the first.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].target_kind, "page_evidence_readiness");
  EXPECT_EQ(j[1], (testing::JournalRow{"evidence_pack_fingerprint", "p1", "insert", std::nullopt,
                                       R"({"evidence_fingerprint":")" + r.evidence_fingerprint +
                                           R"(","pack_version":1,"page_id":"p1","template_version":"v1"})",
                                       std::nullopt}));
}

TEST_F(EvidenceStore, SecondCallKeepsTheFingerprintAndJournalsAnUpdate) {
  cited("e1", 0, 0.9);
  const auto first = assemble_ok("p1");
  const auto second = assemble_ok("p1");
  EXPECT_EQ(first.evidence_fingerprint, second.evidence_fingerprint);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_pack_fingerprint"), 1);

  const auto j = journal();
  // Two rows per call. The second call journals updates although nothing changed, while the table
  // still holds one row for the page.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[2].target_kind, "page_evidence_readiness");
  EXPECT_EQ(j[2].op, "update");
  const std::string fp = first.evidence_fingerprint;
  // The before value of an update holds just the fingerprint; the after value holds the whole row.
  EXPECT_EQ(j[3], (testing::JournalRow{"evidence_pack_fingerprint", "p1", "update",
                                       R"({"evidence_fingerprint":")" + fp + R"("})",
                                       R"({"evidence_fingerprint":")" + fp +
                                           R"(","pack_version":1,"page_id":"p1","template_version":"v1"})",
                                       std::nullopt}));
}

// Each case changes one stored value, compares with the base fingerprint, then undoes the change,
// so the cases do not build on each other.
TEST_F(EvidenceStore, WhatMovesTheFingerprint) {
  cited("e1", 0, 0.9);
  cited("e2", 1, 0.5);
  const std::string base = assemble_ok("p1").evidence_fingerprint;
  struct Case {
    std::string name;
    std::string change;
    std::string undo;
    bool moves;
  };
  // The number is pasted into the SQL as text, so it reaches the database exactly as written in
  // the case.
  const auto score = [](const char* v) {
    return "UPDATE page_evidence_support SET support_score = " + std::string(v) + " WHERE evidence_id = 'e2'";
  };
  // With e1 at 0.9, moving e2 to 0.6 changes its readiness line but not the order, and 0.95 also
  // puts it ahead of e1. The value 0.5000001 still prints as 0.500000, so nothing moves.
  const std::vector<Case> cases = {
      // Scores enter the readiness lines, to six decimals, and the order.
      {"score change below the sixth decimal", score("0.5000001"), score("0.5"), false},
      {"score change that keeps the order", score("0.6"), score("0.5"), true},
      {"score change that swaps the order", score("0.95"), score("0.5"), true},
      {"item text fingerprint", "UPDATE evidence_item SET fingerprint = 'other' WHERE evidence_id = 'e1'",
       "UPDATE evidence_item SET fingerprint = 'f-e1' WHERE evidence_id = 'e1'", true},
      {"window fingerprint", "UPDATE window_manifest SET fingerprint = 'other' WHERE window_id = 'w1'",
       "UPDATE window_manifest SET fingerprint = 'wfp-w1' WHERE window_id = 'w1'", true},
      {"item text alone", "UPDATE evidence_item SET text = 'reworded' WHERE evidence_id = 'e1'",
       "UPDATE evidence_item SET text = 'text of e1' WHERE evidence_id = 'e1'", false},
  };
  for (const auto& c : cases) {
    seed.sql(c.change);
    EXPECT_EQ(assemble_ok("p1").evidence_fingerprint != base, c.moves) << c.name;
    seed.sql(c.undo);
    // Fatal on purpose: if the undo does not bring back the base value, the comparisons of later
    // cases mean nothing.
    ASSERT_EQ(assemble_ok("p1").evidence_fingerprint, base) << c.name;
  }
}

TEST_F(EvidenceStore, UnknownPageIsNotFoundAndWritesNothing) {
  // Calls assemble directly, because assemble_ok would count the expected error as a failure.
  auto r = assemble(conn, {}, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EvidenceError::Kind::PageNotFound);
  EXPECT_EQ(r.error().detail, "nope");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_pack_fingerprint"), 0);
}

TEST_F(EvidenceStore, NeighborhoodListsEachSharingPageOnce) {
  seed.window("w2", "n1");
  seed.window("w3", "n1");
  seed.page("pD", "Dee");
  seed.page("pB", "Bee");
  seed.page("pC", "Cee");
  seed.page("pE", "Eee");
  for (const char* w : {"w1", "w2"}) {
    seed.page_evidence("p1", w, 0.5);
    seed.page_evidence("pD", w, 0.5);  // shares two windows
  }
  seed.page_evidence("pB", "w2", 0.5);
  seed.page_evidence("pC", "w1", 0.5);
  seed.page_evidence("pE", "w3", 0.5);  // shares nothing

  auto n = evidence_neighborhood(conn, "p1");
  ASSERT_TRUE(n);
  // The page pD is seeded first but expected last. Ids and titles sort alike here, so the list
  // fits either order.
  EXPECT_EQ(*n, (std::vector<protocol::NeighborPageEntry>{{"pB", "Bee"}, {"pC", "Cee"}, {"pD", "Dee"}}));
  EXPECT_EQ(evidence_neighbor_count(conn, "p1").value(), 3u);  // pD once, though it shares two windows
  // An unknown page gives an empty list and a count of zero here, not an error as in assemble.
  auto none = evidence_neighborhood(conn, "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(evidence_neighbor_count(conn, "nope").value(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

TEST_F(EvidenceStore, ReplacePageEvidenceRewritesEveryRowAndRollsBackOnAMissingWindow) {
  seed.window("w2", "n1");
  seed.page_evidence("p1", "w1", 0.5);
  const std::vector<tables::PageEvidenceRow> rows = {{"p1", "w1", "sketch_label", 0.75, 9},
                                                    {"p1", "w2", "sketch_label", 0.5, 9}};
  ASSERT_TRUE(tables::page_evidence::replace(conn, "p1", rows));
  const auto j = journal();
  // One delete for the old w1 row, then two inserts. The w1 row is deleted and inserted again
  // rather than updated, although its key stays the same.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0], (testing::JournalRow{"page_evidence", "p1:w1", "delete", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(j[1], (testing::JournalRow{"page_evidence", "p1:w1", "insert", std::nullopt,
                                       R"({"page_id":"p1","window_id":"w1","support_kind":"sketch_label",)"
                                       R"("support_score":0.75,"added_at":9})",
                                       std::nullopt}));
  EXPECT_EQ(j[2].target_id, "p1:w2");

  // The first row is valid and the second names a window that does not exist, so the call fails
  // after work has been done that must be taken back.
  const std::vector<tables::PageEvidenceRow> bad = {{"p1", "w1", "sketch_label", 0.5, 10},
                                                   {"p1", "wX", "sketch_label", 0.5, 10}};
  auto r = tables::page_evidence::replace(conn, "p1", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "foreign key violation: page_evidence p1:wX");
  // Both rows of the earlier replacement, marked by added_at 9, are back, and the journal has not
  // grown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence WHERE page_id = 'p1' AND added_at = 9"), 2);
  EXPECT_EQ(journal().size(), 3u);
}

}  // namespace
}  // namespace vellicord::evidence
