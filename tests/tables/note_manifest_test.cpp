/*
 * Runs the note writers and readers against a test database and compares the outcome they return,
 * the rows they leave and the journal they write. An upsert finds a live note by its path, a
 * tombstone marks the row deleted and removes its windows and annotation, and reactivation opens
 * the path to upserts again. The journal is not a plain copy of the row: a touch leaves no entry,
 * and an update's after image can carry a created_at that the row did not take.
 */
#include "tables/note_manifest.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

using store::WriteError;

using testing::JournalRow;

class NoteManifestTest : public testing::StoreTest {
 protected:
  // The path is fixed, so two notes built here meet on raw/a.md whatever their ids. The upsert
  // tests depend on that: they pass a different id and expect the stored one to win.
  static Note note(std::string id, std::string hash, std::int64_t seen = 20) {
    Note n;
    n.note_id = std::move(id);
    n.path = "raw/a.md";
    n.content_hash = std::move(hash);
    n.mtime = 10;
    n.last_seen_at = seen;
    n.created_at = 5;
    return n;
  }

  // A failed or empty fetch is recorded as a test failure and gives a default Note, so the
  // caller's later checks can run without dereferencing an empty value.
  Note stored(const std::string& id) {
    auto n = note_manifest::fetch_note(conn, id);
    EXPECT_TRUE(n && *n);
    return n && *n ? **n : Note{};
  }
};

// The journal image of note("n1", "h1") with the default last_seen_at of 20. It is compared as
// text, so key order and the explicit nulls matter.
constexpr const char* kN1Json =
    R"({"note_id":"n1","path":"raw/a.md","content_hash":"h1","mtime":10,"last_seen_at":20,"created_at":5,)"
    R"("title_hint":null,"metadata_hint":null})";

TEST_F(NoteManifestTest, UpsertInsertsUpdatesAndTouches) {
  auto inserted = note_manifest::upsert_note(conn, note("n1", "h1"));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, NoteUpsertOutcome::Inserted);

  // Same hash: only last_seen_at moves, whatever else the record says.
  Note same = note("other-id", "h1", 30);
  // A value that differs from the stored 10, to show that the touch leaves mtime alone.
  same.mtime = 99;
  auto unchanged = note_manifest::upsert_note(conn, same);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, NoteUpsertOutcome::Unchanged);
  Note touched = stored("n1");
  EXPECT_EQ(touched.last_seen_at, 30);
  EXPECT_EQ(touched.mtime, 10);
  // The touch came in under "other-id"; a second row would mean that the id, not the path, had
  // been used for the match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest"), 1);

  // New hash: the existing row is updated under its own id and created_at.
  Note changed = note("n2", "h2", 40);
  // 77 tells the row and the journal apart: the row must keep 5, while the after image shows the
  // value the caller passed.
  changed.created_at = 77;
  changed.title_hint = "T";
  auto updated = note_manifest::upsert_note(conn, changed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, NoteUpsertOutcome::Updated);
  // The record came in as n2, yet the row is still found under n1.
  Note row = stored("n1");
  EXPECT_EQ(row.content_hash, "h2");
  EXPECT_EQ(row.created_at, 5);
  EXPECT_EQ(row.title_hint, "T");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest"), 1);

  // The before image is read from the row, so its last_seen_at is 30, the value left by the touch,
  // and not the 20 of the insert.
  const std::string touched_json =
      R"({"note_id":"n1","path":"raw/a.md","content_hash":"h1","mtime":10,"last_seen_at":30,"created_at":5,)"
      R"("title_hint":null,"metadata_hint":null})";
  // The after image is the caller's record under the stored id: n1 replaces n2, but created_at is
  // 77 although the row holds 5.
  const std::string changed_json =
      R"({"note_id":"n1","path":"raw/a.md","content_hash":"h2","mtime":10,"last_seen_at":40,"created_at":77,)"
      R"("title_hint":"T","metadata_hint":null})";
  // Three upserts give two entries, because a touch is not journaled.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"note", "n1", "insert", std::nullopt, kN1Json, std::nullopt},
                           {"note", "n1", "update", touched_json, changed_json, std::nullopt},
                       }));
}

TEST_F(NoteManifestTest, UpsertOntoATombstonedPathFailsOnTheUniquePath) {
  ASSERT_TRUE(note_manifest::upsert_note(conn, note("n1", "h1")));
  ASSERT_TRUE(note_manifest::tombstone_note(conn, "n1"));
  // The tombstoned row still holds raw/a.md, but the upsert does not take it for the note to
  // update, even with the same hash. It tries an insert and runs into the unique path. A caller
  // has to reactivate the note first.
  auto again = note_manifest::upsert_note(conn, note("n2", "h1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WriteError::Kind::Sqlite);
  // SQLite's extended code for a unique violation is 2067, which is 8 * 256 + 19; the primary code
  // is its low byte, 19.
  EXPECT_EQ(again.error().db.primary_code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_NE(again.error().text().find("UNIQUE"), std::string::npos) << again.error().text();
}

TEST_F(NoteManifestTest, TombstoneWithoutWindowsOrAnnotationJournalsOnlyTheNote) {
  ASSERT_TRUE(note_manifest::upsert_note(conn, note("n1", "h1")));
  auto report = note_manifest::tombstone_note(conn, "n1");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->affected_page_ids.empty());
  EXPECT_EQ(report->windows_deleted, 0);
  // The row is marked, not removed, and fetch_note still returns it.
  EXPECT_TRUE(stored("n1").deleted_at.has_value());
  // deleted_at is not part of the JSON form, so both images read the same.
  const auto rows = journal();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (JournalRow{"note", "n1", "update", kN1Json, kN1Json, std::nullopt}));
}

TEST_F(NoteManifestTest, TombstoneDeletesWindowsAndAnnotationWithTheirDependents) {
  ASSERT_TRUE(note_manifest::upsert_note(conn, note("n1", "h1")));
  seed_note("n-other", "raw/b.md");
  // w2 is seeded before w1, and the results below are sorted before they are compared, so the test
  // fixes no order of deletion.
  seed_window("w2", "n1");
  seed_window("w1", "n1");
  seed_window("w-other", "n-other");
  seed_page("p1", "wiki/p1.md", "P1");
  seed_page("p2", "wiki/p2.md", "P2");
  seed_page("p3", "wiki/p3.md", "P3");
  // p2 rests on both windows of n1 and must be reported once. p3 rests on the other note's window
  // and must not be reported at all.
  sql("INSERT INTO page_evidence(page_id, window_id, support_kind, support_score, added_at) VALUES "
      "('p1','w1','direct',1.0,1), ('p2','w1','direct',1.0,1), ('p2','w2','direct',1.0,1), "
      "('p3','w-other','direct',1.0,1)");
  sql("INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, normalized_text, fingerprint, "
      "evidence_item_version, created_at) VALUES ('e1','w1','n1',0,'t','t','f',1,1), "
      "('e-other','w-other','n-other',0,'t','t','f',1,1)");
  sql("INSERT INTO note_annotation(note_id, annotation_version) VALUES ('n1', 1)");

  auto report = note_manifest::tombstone_note(conn, "n1");
  ASSERT_TRUE(report);
  auto pages = report->affected_page_ids;
  // Sorting removes the order but keeps duplicates, so p2 listed twice would still fail the
  // comparison.
  std::ranges::sort(pages);
  EXPECT_EQ(pages, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(report->windows_deleted, 2);

  const auto rows = journal();
  // The seeded rows add no entries, so the count starts with the upsert's insert.
  ASSERT_EQ(rows.size(), 5u);  // insert, note update, two windows, annotation
  EXPECT_EQ(rows[1].op, "update");
  std::vector<std::string> windows = {rows[2].target_id, rows[3].target_id};
  std::ranges::sort(windows);
  EXPECT_EQ(windows, (std::vector<std::string>{"w1", "w2"}));
  for (const auto* row : {&rows[2], &rows[3]}) {
    // A window's delete entry carries its id but no before image, so the journal alone can't
    // restore the window.
    EXPECT_EQ(*row, (JournalRow{"window", row->target_id, "delete", std::nullopt, std::nullopt, std::nullopt}));
  }
  EXPECT_EQ(rows[4], (JournalRow{"annotation", "n1", "delete", std::nullopt, std::nullopt, std::nullopt}));

  // The other note's rows stay; the tombstoned note's go by cascade.
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_manifest"), 1);
  // e1 went with w1 and e-other stays. Neither this removal nor that of the page evidence has a
  // journal entry, as the five rows above show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item"), 1);
  // The three rows of p1 and p2 are gone; the one of p3 is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_annotation"), 0);
  // The note's own row has to stay: it keeps the path taken and is what reactivation works on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest WHERE note_id = 'n1'"), 1);
}

TEST_F(NoteManifestTest, ReactivateMakesThePathLiveAgain) {
  ASSERT_TRUE(note_manifest::upsert_note(conn, note("n1", "h1")));
  ASSERT_TRUE(note_manifest::tombstone_note(conn, "n1"));
  ASSERT_TRUE(note_manifest::reactivate_note(conn, "n1"));
  EXPECT_FALSE(stored("n1").deleted_at.has_value());
  const auto rows = journal();
  ASSERT_EQ(rows.size(), 3u);
  // The third entry, after insert and tombstone. Clearing deleted_at does not show in the images,
  // so a reactivation reads just like a tombstone here.
  EXPECT_EQ(rows[2], (JournalRow{"note", "n1", "update", kN1Json, kN1Json, std::nullopt}));

  // The same path and hash would be a unique violation while the note is tombstoned. Now the
  // upsert finds the row again and merely touches it.
  auto same = note_manifest::upsert_note(conn, note("n1", "h1", 50));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, NoteUpsertOutcome::Unchanged);
}

TEST_F(NoteManifestTest, UnknownNoteIdsChangeNothing) {
  // An unknown id is a success with an empty report, not an error, and the missing note gets no
  // update entry in the journal.
  auto report = note_manifest::tombstone_note(conn, "ghost");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->windows_deleted, 0);
  EXPECT_TRUE(note_manifest::reactivate_note(conn, "ghost"));
  EXPECT_TRUE(journal().empty());
}

TEST_F(NoteManifestTest, TheScansReadsTellLiveRowsFromTombstonedOnes) {
  seed_note("n-live", "raw/live.md");
  // created_at is 7 and deleted_at is 9, so the two can be told apart in the lookup result below.
  sql("INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, created_at, deleted_at) "
      "VALUES ('n-gone', 'raw/gone.md', 'h-gone', 0, 0, 7, 9)");

  auto all = note_manifest::list_all(conn);
  ASSERT_TRUE(all);
  std::ranges::sort(*all, {}, &note_manifest::ListedNote::path);
  // The last field is true for a live row, the opposite sense to the flag in PathMatch below,
  // which is true for the tombstoned one.
  EXPECT_EQ(*all, (std::vector<note_manifest::ListedNote>{{"raw/gone.md", "h-gone", "n-gone", false},
                                                           {"raw/live.md", "h", "n-live", true}}));
  auto live = note_manifest::list_live(conn);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::vector<note_manifest::LiveNote>{{"n-live", "raw/live.md"}}));

  // One prepared lookup serves path after path, whether the last one found a
  // row or not.
  auto lookup = note_manifest::PathLookup::prepare(conn);
  ASSERT_TRUE(lookup);
  // The 7 is created_at of n-gone. The live path is asked first and again after the miss, so a
  // binding or row left over from an earlier lookup would show.
  const std::vector<std::pair<std::string, std::optional<note_manifest::PathMatch>>> cases = {
      {"raw/live.md", note_manifest::PathMatch{"n-live", "h", false, 0}},
      {"raw/gone.md", note_manifest::PathMatch{"n-gone", "h-gone", true, 7}},
      {"raw/none.md", std::nullopt},
      {"raw/live.md", note_manifest::PathMatch{"n-live", "h", false, 0}},
  };
  for (const auto& [path, expected] : cases) {
    auto found = lookup->find(path);
    ASSERT_TRUE(found) << path;
    // A path without a row is a successful lookup that holds an empty optional, so success and
    // presence are checked apart.
    EXPECT_EQ(*found, expected) << path;
  }
  EXPECT_TRUE(journal().empty());
}

}  // namespace
}  // namespace vellicord::tables
