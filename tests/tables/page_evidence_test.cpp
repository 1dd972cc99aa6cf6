/*
 * Checks the reads over page evidence: the pages that rest on given windows, fingerprinted pages
 * left without evidence, and a page's rows outside given notes. SetUp stores one small graph of
 * notes, windows and pages that the tests share and do not change. Rows come back through
 * callbacks or as a list, and they are compared as sets wherever the order is not part of what is
 * tested.
 */
#include "tables/page_evidence.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

// Pages p1 (windows w1 of n1, w3 of n2), p2 (w2 of n1) and p3 (none);
// p1 and p3 have a pack fingerprint.
class PageEvidenceReadTest : public testing::StoreTest {
 protected:
  // The base SetUp runs first because the seeding needs its connection. Notes come before windows,
  // and both come before the evidence that refers to them.
  void SetUp() override {
    StoreTest::SetUp();
    seed_note("n1", "raw/n1.md");
    seed_note("n2", "raw/n2.md");
    seed_window("w1", "n1");
    seed_window("w2", "n1");
    seed_window("w3", "n2");
    for (const char* page : {"p1", "p2", "p3"}) seed_page(page, std::string("wiki/") + page + ".md", page);
    evidence("p1", "w1", 0.5, 10);
    evidence("p1", "w3", 0.75, 11);
    evidence("p2", "w2", 0.25, 12);
    // p2 gets no fingerprint, so p1 has both a fingerprint and evidence, p2 just evidence and p3
    // just a fingerprint.
    for (const char* page : {"p1", "p3"}) {
      sql("INSERT INTO evidence_pack_fingerprint(page_id, evidence_fingerprint, template_version, pack_version) "
          "VALUES (?1, 'fp', 't1', 1)",
          page);
    }
  }

  void evidence(const std::string& page_id, const std::string& window_id, double score, std::int64_t added_at) {
    sql("INSERT INTO page_evidence(page_id, window_id, support_kind, support_score, added_at) "
        "VALUES (?1, ?2, 'sketch_label', ?3, ?4)",
        page_id, window_id, score, added_at);
  }
};

// Window ids past the first slice are read too; an empty list reads nothing.
TEST_F(PageEvidenceReadTest, PagesOfWindowsReadEverySlice) {
  std::vector<std::string> windows = {"w1"};
  // Fills the first slice exactly: w1 plus kInListSlice - 1 absent ids. Were the slice 4, the list
  // would be w1, absent-1, absent-2, absent-3, and w3 would open the second slice.
  for (std::size_t i = 1; i < store::kInListSlice; ++i) windows.push_back("absent-" + std::to_string(i));
  windows.push_back("w3");  // the first of the second slice
  windows.push_back("w2");

  std::vector<std::pair<std::string, std::string>> rows;
  // The rows outlive the callback, so the views are copied into strings here.
  const auto collect = [&](std::string_view page_id, std::string_view window_id) {
    rows.emplace_back(page_id, window_id);
  };
  ASSERT_TRUE(page_evidence::pages_of_windows(conn, windows, collect));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), (std::pair<std::string, std::string>{"p1", "w1"}));  // slice after slice
  // w3 and w2 share the second slice and their order within it is left open, hence the set.
  EXPECT_EQ(std::set(rows.begin(), rows.end()),
            (std::set<std::pair<std::string, std::string>>{{"p1", "w1"}, {"p1", "w3"}, {"p2", "w2"}}));

  rows.clear();
  ASSERT_TRUE(page_evidence::pages_of_windows(conn, {}, collect));
  EXPECT_TRUE(rows.empty());
}

TEST_F(PageEvidenceReadTest, FingerprintedPagesWithoutEvidence) {
  auto pages = page_evidence::fingerprinted_pages_without_evidence(conn);
  ASSERT_TRUE(pages) << pages.error().text();
  // p1 has evidence and p2 has no fingerprint, so p3 is the one page that meets both conditions.
  EXPECT_EQ(*pages, std::vector<std::string>{"p3"});
}

// One prepared reader serves page after page; the rows of the excepted
// notes' windows are left out.
TEST_F(PageEvidenceReadTest, RowsOfAPageOutsideNotes) {
  auto reader = page_evidence::RowsByPage::prepare(conn);
  ASSERT_TRUE(reader);
  struct Case {
    std::string page_id;
    std::unordered_set<std::string> except_notes;
    std::set<std::string> windows;
  };
  // p1 comes up three times with different exceptions, so an exception or page id kept from an
  // earlier call would show. Excepting n1 and n2 leaves p1 without rows, which is a success with
  // no callback, as for p3.
  const std::vector<Case> cases = {
      {"p1", {"n1"}, {"w3"}},
      {"p2", {}, {"w2"}},
      {"p1", {}, {"w1", "w3"}},
      {"p1", {"n1", "n2"}, {}},
      {"p3", {}, {}},
  };
  // Each window supports one page here, so the window id alone identifies the expected row.
  const std::map<std::string, PageEvidenceRow> stored = {
      {"w1", {"p1", "w1", "sketch_label", 0.5, 10}},
      {"w2", {"p2", "w2", "sketch_label", 0.25, 12}},
      {"w3", {"p1", "w3", "sketch_label", 0.75, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_id + " without " + std::to_string(c.except_notes.size()) + " notes");
    std::set<std::string> windows;
    ASSERT_TRUE(reader->outside_notes(c.page_id, c.except_notes, [&](PageEvidenceRow row) {
      EXPECT_EQ(row, stored.at(row.window_id));
      windows.insert(row.window_id);
    }));
    EXPECT_EQ(windows, c.windows);
  }
}

}  // namespace
}  // namespace vellicord::tables
