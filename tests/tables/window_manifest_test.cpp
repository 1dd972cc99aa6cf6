/*
 * Cuts note text into windows, stores them with diff_and_persist inside a transaction, and
 * compares the returned counts, the stored rows and the journal with what the change should cause.
 * The diff tests store a first set and then a second one, so that the second call works against
 * existing rows. Counts read as inserted, deleted, unchanged: a first store of three windows gives
 * {3, 0, 0}, and repeating it gives {0, 0, 3}. A last test looks up window ids for a list of notes
 * longer than one query slice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/windowize.h"
#include "support/store_fixture.h"
#include "tables/window_manifest.h"

namespace vellicord::tables {
namespace {

using store::Statement;
using store::Transaction;
using store::WriteError;

using testing::JournalRow;

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Three paragraphs of 3002 bytes: windows [0,3002), [2402,6004), [5284,9004).
const std::string kNote = rep("a", 3000) + "\n\n" + rep("b", 3000) + "\n\n" + rep("c", 3000);

// Seeds n1 before a window is stored, since a window of a note that does not exist is refused with
// a foreign key error.
class WindowPersistTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    seed_note("n1", "raw/n1.md");
  }

  std::vector<WindowEntry> windows_of(const std::string& text) { return ingest::windowize("n1", text, {}); }

  // Stores the windows as the full new set for n1 and commits, so a window stored earlier but not
  // in the list is deleted. A failed diff is reported and returned as {-1, -1, -1}, which no real
  // count can equal.
  tables::WindowDiffCounts persist(const std::vector<WindowEntry>& windows, std::int64_t version = 1) {
    auto tx = Transaction::begin(conn);
    EXPECT_TRUE(tx);
    auto counts = tables::window_manifest::diff_and_persist(conn, "n1", windows, version);
    EXPECT_TRUE(counts) << counts.error().text();
    EXPECT_TRUE(tx->commit());
    return counts.value_or(tables::WindowDiffCounts{-1, -1, -1});
  }

  // The note's stored windows in text order.
  std::vector<WindowEntry> stored() {
    std::vector<WindowEntry> out;
    auto stmt = conn.prepare(
        "SELECT window_id, note_id, fingerprint, start_hint, end_hint, text, context_before, context_after, "
        "window_version FROM window_manifest WHERE note_id = 'n1' ORDER BY start_hint");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->for_each([&](Statement& s) {
      // The columns are read by position, so the SELECT list and the member order of WindowEntry
      // have to change together. Hints and contexts may be NULL and are read as optionals.
      out.push_back({s.text(0), s.text(1), s.text(2), s.optional_int64(3), s.optional_int64(4), s.text(5),
                     s.optional_text(6), s.optional_text(7), s.int64(8)});
    }));
    return out;
  }

  // An insertion is journalled with no earlier state and with the window's JSON as its later
  // state.
  static JournalRow inserted(const WindowEntry& w) {
    return {"window", w.window_id, "insert", std::nullopt, to_json(w).dump(), std::nullopt};
  }
  // A deletion carries neither state, so the journal keeps only the id of the window that went.
  static JournalRow deleted(const WindowEntry& w) {
    return {"window", w.window_id, "delete", std::nullopt, std::nullopt, std::nullopt};
  }
};

TEST_F(WindowPersistTest, FirstPersistInsertsAndJournalsEveryWindow) {
  const auto windows = windows_of(kNote);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(persist(windows), (tables::WindowDiffCounts{3, 0, 0}));
  EXPECT_EQ(stored(), windows);
  EXPECT_EQ(journal(), (std::vector<JournalRow>{inserted(windows[0]), inserted(windows[1]), inserted(windows[2])}));
}

TEST_F(WindowPersistTest, UnchangedTextChangesNothing) {
  persist(windows_of(kNote));
  // The journal already holds the rows of the first store, so the test compares its size before
  // and after the second.
  const auto journalled = journal().size();
  EXPECT_EQ(persist(windows_of(kNote)), (tables::WindowDiffCounts{0, 0, 3}));
  EXPECT_EQ(journal().size(), journalled);
  EXPECT_EQ(stored(), windows_of(kNote));
}

TEST_F(WindowPersistTest, TextInsertedAtTheStartMovesEveryWindow) {
  const auto old_windows = windows_of(kNote);
  persist(old_windows);
  const auto journalled = journal().size();
  const auto new_windows = windows_of("Z" + kNote);
  ASSERT_EQ(new_windows.size(), 3u);
  // The last two windows keep their text, and so their ids, one byte later.
  ASSERT_EQ(new_windows[1].window_id, old_windows[1].window_id);
  ASSERT_EQ(new_windows[2].window_id, old_windows[2].window_id);
  ASSERT_NE(new_windows[0].window_id, old_windows[0].window_id);

  // A window whose id is unchanged but whose offsets moved is replaced, not kept: the last two
  // windows each count once as deleted and once as inserted, which with the first makes 3 and 3.
  EXPECT_EQ(persist(new_windows), (tables::WindowDiffCounts{3, 3, 0}));
  EXPECT_EQ(stored(), new_windows);
  const auto rows = journal();
  // Only the rows added by the second store are compared. Each deletion comes before its
  // insertion; for the last two windows both share one id, so the old row must be gone before the
  // new one can take its primary key.
  EXPECT_EQ(std::vector<JournalRow>(rows.begin() + static_cast<std::ptrdiff_t>(journalled), rows.end()),
            (std::vector<JournalRow>{deleted(old_windows[0]), inserted(new_windows[0]), deleted(old_windows[1]),
                                     inserted(new_windows[1]), deleted(old_windows[2]), inserted(new_windows[2])}));
}

TEST_F(WindowPersistTest, RemovedWindowsTakeTheirDependentsAlong) {
  const auto old_windows = windows_of(kNote);
  persist(old_windows);
  const auto sketch = [&](const WindowEntry& w) {
    sql("INSERT INTO window_sketch(fingerprint, model_id, prompt_version, schema_version, window_id, summary, "
        "possible_page_labels, important_terms, support_snippets, confidence, created_at) "
        "VALUES (?1, 'm', 'p', 's', ?2, 'sum', '[]', '[]', '[]', 0.5, 1)",
        w.fingerprint, w.window_id);
  };
  sketch(old_windows[0]);
  sketch(old_windows[2]);
  sql("INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, normalized_text, fingerprint, "
      "evidence_item_version, created_at) VALUES ('e1', ?1, 'n1', 0, 't', 't', 'f', 1, 1)",
      old_windows[2].window_id);

  // The first paragraph stays, the rest shrinks to one short paragraph.
  const auto new_windows = windows_of(rep("a", 3000) + "\n\n" + rep("b", 1000));
  ASSERT_EQ(new_windows.size(), 2u);
  ASSERT_EQ(new_windows[0], old_windows[0]);
  // Old windows 1 and 2 go, one new window arrives and window 0 stays, hence {1, 2, 1}.
  EXPECT_EQ(persist(new_windows, 2), (tables::WindowDiffCounts{1, 2, 1}));

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  // The kept window still has its first version, although this store was given 2.
  EXPECT_EQ(rows[0], old_windows[0]);
  EXPECT_EQ(rows[1].window_id, new_windows[1].window_id);
  EXPECT_EQ(rows[1].window_version, 2);
  // Of the two sketches only the one on the kept window is left; the other went with old window 2,
  // as did evidence item e1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_sketch"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_sketch WHERE window_id = '" + old_windows[0].window_id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item"), 0);
  // The journal shows the row as stored, with the version it was given.
  auto after = nlohmann::ordered_json::parse(*journal().back().after);
  EXPECT_EQ(after["window_version"], 2);
  EXPECT_EQ(after["window_id"], new_windows[1].window_id);
}

// Contexts take no part in the diff. Windows that differ only there count as unchanged, and
// neither the new contexts nor version 7 reach the stored rows.
TEST_F(WindowPersistTest, UntouchedWindowKeepsItsStoredContextsAndVersion) {
  const auto windows = windows_of(kNote);
  persist(windows);
  auto again = windows;
  again[0].context_after = "neighbour changed";
  again[1].context_before = "neighbour changed";
  again[1].context_after = std::nullopt;
  EXPECT_EQ(persist(again, 7), (tables::WindowDiffCounts{0, 0, 3}));
  EXPECT_EQ(stored(), windows);
}

// Calls diff_and_persist directly because persist() is tied to n1 and expects success.
TEST_F(WindowPersistTest, WindowsOfAnUnknownNoteAreAForeignKeyError) {
  auto tx = Transaction::begin(conn);
  ASSERT_TRUE(tx);
  const auto result =
      tables::window_manifest::diff_and_persist(conn, "ghost", ingest::windowize("ghost", "text", {}), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, WriteError::Kind::ForeignKey);
}

using WindowIdsTest = testing::StoreTest;

// Note ids past the first slice are read too; an empty list reads nothing.
TEST_F(WindowIdsTest, WindowIdsOfNotesReadEverySlice) {
  for (const char* note : {"n1", "n2", "n3"}) seed_note(note, std::string("raw/") + note + ".md");
  seed_window("w1", "n1");
  seed_window("w2", "n2");
  seed_window("w3", "n2");
  seed_window("w9", "n3");
  // n1 and kInListSlice - 1 absent ids fill the first slice exactly. With a slice of 3 the list
  // would be n1, absent-1, absent-2 and then n2. Window w9 belongs to n3, which is not asked for
  // and must not turn up.
  std::vector<std::string> notes = {"n1"};
  for (std::size_t i = 1; i < store::kInListSlice; ++i) notes.push_back("absent-" + std::to_string(i));
  notes.push_back("n2");  // the first of the second slice

  auto ids = window_manifest::window_ids_of_notes(conn, notes);
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_FALSE(ids->empty());
  EXPECT_EQ(ids->front(), "w1");  // slice after slice
  // The order between slices is checked first, because sorting destroys it; the order of n2's two
  // windows is left open.
  std::ranges::sort(*ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"w1", "w2", "w3"}));

  auto none = window_manifest::window_ids_of_notes(conn, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vellicord::tables
