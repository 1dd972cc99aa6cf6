/*
 * Runs the vault scan on real directories and a real SQLite database and checks both the answer
 * and the rows left behind. A scan walks raw/ and reads the notes, then writes the changed ones,
 * and then tombstones notes whose files are gone; that order decides what survives a failure.
 * Failures are provoked by triggers that abort a chosen statement or by an authorizer that denies
 * a read. Tests that need a first or second note ask scan_vault for the walk order and rely on the
 * next scan using the same one.
 */
#include "ingest/scan.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "store/fingerprint.h"
#include "store/store.h"
#include "support/run_core.h"
#include "support/temp_dir.h"
#include "support/test_vault.h"

namespace vellicord::ingest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// This note and the next are short enough to fit in one window each, which the window counts below
// rely on.
const std::string kNoteA = "# Alpha\n\nAlpha is the first note. It links to [[Beta]].\n";
const std::string kNoteB = "# Beta\n\nBeta has a list:\n\n- one\n- two\n\n#tagged\n";

// A vault on disk with its database, scanned through the library.
class ScanFixture : public ::testing::Test {
 protected:
  // Declared before conn, which is opened from it. Members are destroyed in reverse order, so the
  // connection goes before the vault does.
  testing::TestVault vault;
  store::Connection conn = vault.open_db();

  void write(const std::string& rel, const std::string& content) const { vault.write(rel, content); }

  // This member hides the free function of the same name, hence the qualified call. A failed scan
  // is recorded as a test failure and gives an empty response, so the caller's checks carry on.
  protocol::ScanResponse scan() {
    auto r = ingest::scan(conn, ScanConfig{vault.root()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : protocol::ScanResponse{};
  }

  std::int64_t count(const std::string& sql) { return *store::query_int(conn, sql); }

  // Gives an empty string when the path has no row. Tombstoned rows are found as well, since the
  // query does not look at deleted_at.
  std::string note_id(const std::string& path) {
    auto stmt = conn.prepare("SELECT note_id FROM note_manifest WHERE path = ?1");
    stmt->bind(1, path);
    return *stmt->step() ? stmt->text(0) : "";
  }
};

TEST_F(ScanFixture, FirstScanThenUnchangedRescan) {
  write("raw/a.md", kNoteA);
  write("raw/sub/b.md", kNoteB);
  const auto first = scan();
  EXPECT_EQ(first.notes_upserted, 2);
  EXPECT_EQ(first.notes_tombstoned, 0);
  EXPECT_EQ(first.windows_inserted, 2);
  EXPECT_EQ(first.windows_deleted, 0);
  EXPECT_EQ(first.evidence_items_inserted, count("SELECT COUNT(*) FROM evidence_item"));
  EXPECT_GT(first.evidence_items_inserted, 0);
  ASSERT_EQ(first.changed_note_ids.size(), 2u);
  // The changed ids come in ascending order of id, which need not be the order of the paths.
  EXPECT_LT(first.changed_note_ids[0], first.changed_note_ids[1]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_annotation"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest WHERE path IN ('raw/a.md', 'raw/sub/b.md')"), 2);

  const auto journal = count("SELECT COUNT(*) FROM vc");
  const auto second = scan();
  // Comparing the whole serialised answer pins down the zero counts, the empty id list and the
  // order of the keys in one step.
  EXPECT_EQ(protocol::to_json(second).dump(),
            R"({"notes_upserted":0,"notes_tombstoned":0,"windows_inserted":0,"windows_deleted":0,)"
            R"("evidence_items_inserted":0,"evidence_items_deleted":0,"changed_note_ids":[]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), journal);
}

TEST_F(ScanFixture, TouchWithoutChangeMovesOnlyLastSeen) {
  write("raw/a.md", kNoteA);
  scan();
  // The stored mtime no longer matches the file, yet the note must count as unchanged, so mtime
  // does not decide what is rewritten.
  ASSERT_TRUE(conn.exec("UPDATE note_manifest SET last_seen_at = 0, mtime = 7"));
  const auto journal = count("SELECT COUNT(*) FROM vc");
  const auto r = scan();
  EXPECT_EQ(r.notes_upserted, 0);
  EXPECT_GT(count("SELECT last_seen_at FROM note_manifest"), 0);
  EXPECT_EQ(count("SELECT mtime FROM note_manifest"), 7) << "the stored mtime keeps its value";
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), journal);
}

TEST_F(ScanFixture, EditingOneNoteRewritesOnlyItsChangedWindows) {
  // b.md spans several windows; appending a paragraph changes only the last.
  std::string long_note;
  // Ten paragraphs of 314 bytes and twenty of 315 make 9,440 bytes, enough for the more than two
  // windows asserted below.
  for (int i = 0; i < 30; ++i) long_note += "Paragraph " + std::to_string(i) + std::string(300, 'x') + ".\n\n";
  write("raw/a.md", kNoteA);
  write("raw/b.md", long_note);
  scan();
  const auto windows_before = count("SELECT COUNT(*) FROM window_manifest WHERE note_id = '" + note_id("raw/b.md") + "'");
  // With fewer windows, the single replacement expected below would say little about the windows
  // that must stay.
  ASSERT_GT(windows_before, 2);
  write("raw/b.md", long_note + "A new closing paragraph.\n");
  const auto r = scan();
  EXPECT_EQ(r.notes_upserted, 1);
  EXPECT_EQ(r.changed_note_ids, std::vector<std::string>{note_id("raw/b.md")});
  // A changed window is replaced, not updated in place: its old row counts as deleted and its new
  // one as inserted.
  EXPECT_EQ(r.windows_deleted, 1);
  EXPECT_EQ(r.windows_inserted, 1);
  EXPECT_GT(r.evidence_items_inserted, 0);
  EXPECT_GT(r.evidence_items_deleted, 0);
}

TEST_F(ScanFixture, DeleteThenRestoreKeepsTheNoteId) {
  write("raw/a.md", kNoteA);
  write("raw/b.md", kNoteB);
  scan();
  const std::string id = note_id("raw/a.md");
  // Counted before the file goes, because the next scan must report exactly this many items
  // deleted.
  const auto items = count("SELECT COUNT(*) FROM evidence_item WHERE note_id = '" + id + "'");
  fs::remove(vault.root() / "raw/a.md");
  const auto gone = scan();
  EXPECT_EQ(gone.notes_tombstoned, 1);
  EXPECT_EQ(gone.windows_deleted, 1);
  EXPECT_EQ(gone.evidence_items_deleted, items);
  EXPECT_EQ(gone.changed_note_ids, std::vector<std::string>{id});
  // The manifest row stays, marked by deleted_at, while the note's windows, items and annotation
  // go.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_annotation"), 1);

  write("raw/a.md", kNoteA);
  const auto back = scan();
  // The content equals what was stored before, but a tombstoned note is written again even so.
  EXPECT_EQ(back.notes_upserted, 1);
  EXPECT_EQ(back.changed_note_ids, std::vector<std::string>{id});
  EXPECT_EQ(note_id("raw/a.md"), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest WHERE deleted_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_manifest WHERE note_id = '" + id + "'"), 1);
}

TEST_F(ScanFixture, MovedNoteIsANewNoteAndATombstone) {
  write("raw/a.md", kNoteA);
  scan();
  const std::string old_id = note_id("raw/a.md");
  fs::create_directories(vault.root() / "raw/moved");
  fs::rename(vault.root() / "raw/a.md", vault.root() / "raw/moved/a.md");
  // Identity follows the path, not the content: the same bytes at a new path get a new id and the
  // old path becomes a tombstone, so one move reports two changed ids.
  const auto r = scan();
  EXPECT_EQ(r.notes_upserted, 1);
  EXPECT_EQ(r.notes_tombstoned, 1);
  const std::string new_id = note_id("raw/moved/a.md");
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(r.changed_note_ids.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest WHERE deleted_at IS NULL"), 1);
}

TEST_F(ScanFixture, OnlyVisibleRegularMarkdownFilesAreScanned) {
  write("raw/kept.md", kNoteA);
  write("raw/deep/er/kept.md", kNoteB);
  // Covers an extension in capitals, another extension, no extension, a hidden file, hidden
  // directories at two depths, and files outside raw/.
  for (const char* ignored : {"raw/upper.MD", "raw/notes.txt", "raw/md", "raw/.hidden.md", "raw/.obsidian/x.md",
                              "raw/sub/.dot/y.md", "wiki/page.md", "outside.md"}) {
    write(ignored, kNoteA);
  }
  fs::create_symlink(vault.root() / "raw/kept.md", vault.root() / "raw/link.md");
  // Following this link would lead the walk back into raw/ again and again; following the next one
  // would list deep/er/kept.md twice.
  fs::create_directory_symlink(vault.root() / "raw", vault.root() / "raw/loop");
  fs::create_directory_symlink(vault.root() / "raw/deep", vault.root() / "raw/deep-link");
  auto notes = scan_vault(ScanConfig{vault.root()});
  ASSERT_TRUE(notes);
  std::vector<std::string> paths;
  for (const auto& n : *notes) paths.push_back(n.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"raw/deep/er/kept.md", "raw/kept.md"}));
}

TEST(ScanFailures, NothingIsWrittenWhenTheWalkFails) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    // A function, because the expected text can contain the path of the temporary vault.
    std::function<std::string(const fs::path&)> message;
  };
  const std::vector<Case> cases = {
      {"missing raw", [](const fs::path& root) { fs::remove_all(root / "raw"); },
       [](const fs::path& root) { return "raw/ directory not found at " + quoted_path((root / "raw").string()); }},
      {"not utf-8",
       [](const fs::path& root) { testing::write_file(root / "raw/bad.md", std::string("ok\xff\xfe", 4)); },
       [](const fs::path&) { return std::string("stream did not contain valid UTF-8"); }},
  };
  for (const auto& c : cases) {
    TempDir vault;
    // In the second case this valid note lies beside the bad one and must not be stored either, so
    // reading has to finish before the first write.
    vault.write("raw/good.md", kNoteA);
    c.setup(vault.path());
    auto db = store::open((vault.path() / "db").string());
    auto r = ingest::scan(*db, ScanConfig{vault.path()});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ScanError::Kind::FileSystem);
    EXPECT_EQ(r.error().text(), c.message(vault.path()));
    EXPECT_EQ(*store::query_int(*db, "SELECT COUNT(*) FROM note_manifest"), 0) << c.name;
    EXPECT_EQ(*store::query_int(*db, "SELECT COUNT(*) FROM vc"), 0) << c.name;
  }
}

TEST(ScanQuotedPath, EscapesLikeADebugString) {
  EXPECT_EQ(quoted_path("/v/raw"), "\"/v/raw\"");
  // Newline and tab get short escapes, while another control character becomes an unpadded
  // hexadecimal code in braces: byte 1 turns into 1 between the braces.
  EXPECT_EQ(quoted_path("/a \"b\"\\c\nd\te\x01"), "\"/a \\\"b\\\"\\\\c\\nd\\te\\u{1}\"");
}

TEST_F(ScanFixture, EmptyRawTombstonesEveryLiveNote) {
  write("raw/a.md", kNoteA);
  write("raw/b.md", kNoteB);
  scan();
  fs::remove(vault.root() / "raw/a.md");
  fs::remove(vault.root() / "raw/b.md");
  // raw/ still exists but holds no notes, so the scan succeeds and tombstones both. A missing raw/
  // is an error instead.
  const auto r = scan();
  EXPECT_EQ(r.notes_upserted, 0);
  EXPECT_EQ(r.notes_tombstoned, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_manifest"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item"), 0);
}

TEST_F(ScanFixture, AFailingNoteKeepsTheNotesCommittedBeforeIt) {
  write("raw/a.md", kNoteA);
  write("raw/b.md", kNoteB);
  write("raw/c.md", "# Gamma\n\nThird.\n");
  // The walk order picks the note to refuse, so that one note is finished before the failure and
  // one is still to come.
  auto order = scan_vault(ScanConfig{vault.root()});
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 3u);
  // The second note in walk order cannot be written.
  const std::string bad = (*order)[1].path;
  // RAISE(ABORT) fails the insert with this message, which the scan must hand on unchanged as its
  // error text.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON note_manifest WHEN NEW.path = '" + bad +
                        "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  auto r = ingest::scan(conn, ScanConfig{vault.root()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::Write);
  EXPECT_EQ(r.error().text(), "refused by test");
  // The first note stays, the second is undone and the third is not written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest"), 1);
  EXPECT_EQ(note_id((*order)[0].path).empty(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_manifest"), 1) << "the failed note left nothing behind";
  EXPECT_FALSE(conn.in_transaction());

  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse"));
  const auto again = scan();
  // These are the two notes left out of the failed scan; the committed one is unchanged.
  EXPECT_EQ(again.notes_upserted, 2);
}

// A note that fails at its last step (the annotation) after writing its
// row, windows, evidence items and journal rows leaves none of them; the
// note before it in the same group stays.
TEST_F(ScanFixture, AFailureLateInANoteUndoesEverythingItWrote) {
  write("raw/a.md", kNoteA);
  write("raw/b.md", kNoteB);
  auto order = scan_vault(ScanConfig{vault.root()});
  ASSERT_TRUE(order);
  // The subquery looks up the second note by path. While the first note is annotated that row does
  // not exist yet, so the comparison is with NULL and the trigger stays quiet; it fires once the
  // second note's own row is there.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON note_annotation WHEN NEW.note_id = (SELECT note_id "
                        "FROM note_manifest WHERE path = '" + (*order)[1].path +
                        "') BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  auto r = ingest::scan(conn, ScanConfig{vault.root()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused by test");
  EXPECT_FALSE(conn.in_transaction());
  const std::string first = note_id((*order)[0].path);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(note_id((*order)[1].path).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_manifest WHERE note_id <> '" + first + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item WHERE note_id <> '" + first + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_annotation"), 1);
  // The first note's journal rows only: its note, window and annotation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 3);
  // Items exist although the journal holds just three rows, so writing items adds no journal rows.
  EXPECT_GT(count("SELECT COUNT(*) FROM evidence_item"), 0);
}

// Whatever step of the scan fails, the notes finished before it in the same
// group stay committed: here a changed note is written, then a later step
// is refused.
TEST(ScanFailures, NotesFinishedBeforeAFailureStayCommitted) {
  struct Case {
    std::string name;
    // Given the walk order, the trigger that refuses the later step.
    std::function<std::string(const std::string& first, const std::string& second)> trigger;
    // Runs before the first scan, so a file written here is already stored when the trigger is
    // created.
    std::function<void(testing::TestVault&)> prepare;
  };
  const std::vector<Case> cases = {
      {"an unchanged note's last_seen_at",
       [](const std::string&, const std::string& second) {
         // Tied to the second path, so writing the edited first note does not set it off.
         return "CREATE TRIGGER refuse BEFORE UPDATE OF last_seen_at ON note_manifest WHEN NEW.path = '" + second +
                "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
       },
       [](testing::TestVault&) {}},
      {"a vanished note's tombstone",
       [](const std::string&, const std::string&) {
         // This trigger has no path condition, so rewriting the edited live note must not assign
         // deleted_at, or that write would be refused too.
         return std::string("CREATE TRIGGER refuse BEFORE UPDATE OF deleted_at ON note_manifest "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
       },
       [](testing::TestVault& vault) { vault.write("raw/vanishing.md", "# Gone\n\nSoon gone.\n"); }},
  };
  for (const auto& c : cases) {
    testing::TestVault vault;
    auto conn = vault.open_db();
    vault.write("raw/a.md", kNoteA);
    vault.write("raw/b.md", kNoteB);
    c.prepare(vault);
    ASSERT_TRUE(ingest::scan(conn, ScanConfig{vault.root()})) << c.name;
    // In the first case the file does not exist, and remove then returns false instead of
    // throwing. The call comes before the order is taken, so the vanished note is neither first
    // nor second.
    fs::remove(vault.root() / "raw/vanishing.md");
    auto order = scan_vault(ScanConfig{vault.root()});
    ASSERT_TRUE(order);
    const std::string first = (*order)[0].path, second = (*order)[1].path;
    const std::string edited = "# Edited\n\nThe first note changed.\n";
    // Editing the first note in walk order makes sure that its write comes before the refused
    // step.
    vault.write(first, edited);
    ASSERT_TRUE(conn.exec(c.trigger(first, second))) << c.name;

    auto r = ingest::scan(conn, ScanConfig{vault.root()});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "refused by test") << c.name;
    EXPECT_FALSE(conn.in_transaction()) << c.name;
    auto stored = conn.prepare("SELECT content_hash FROM note_manifest WHERE path = ?1");
    stored->bind(1, first);
    ASSERT_TRUE(stored->step().value()) << c.name;
    // A rollback of the first note would have brought back the hash of its original text.
    EXPECT_EQ(stored->text(0), store::fingerprint::content_hash(edited)) << c.name << ": the edit stayed";
  }
}

// A read the scan runs itself can fail too (here: refused at prepare time
// once the first window is written, so the tombstone phase's read fails);
// the note written before it must stay.
bool g_refuse_deleted_at = false;

TEST_F(ScanFixture, AFailingReadAfterANoteWasWrittenKeepsTheNote) {
  write("raw/a.md", kNoteA);
  g_refuse_deleted_at = false;
  sqlite3* db = conn.handle();
  ASSERT_EQ(sqlite3_create_function(
                db, "refuse_deleted_at_from_now_on", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  g_refuse_deleted_at = true;
                  sqlite3_result_null(ctx);
                },
                nullptr, nullptr),
            SQLITE_OK);
  // SQLite consults the authorizer while it compiles a statement, so the denial hits statements
  // prepared after the flag is set.
  sqlite3_set_authorizer(
      db,
      [](void*, int action, const char* table, const char* column, const char*, const char*) {
        // The names can be null for other actions, and a string_view must not be built from a null
        // pointer, so both are checked first.
        const bool refused = g_refuse_deleted_at && action == SQLITE_READ && table != nullptr && column != nullptr &&
                             std::string_view(table) == "note_manifest" && std::string_view(column) == "deleted_at";
        // SQLITE_DENY makes the prepare fail, whereas SQLITE_IGNORE would let it pass and read the
        // column as NULL.
        return refused ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  // A temporary trigger belongs to this connection and is not stored in the database file. It sets
  // the flag on the first window insert, before the scan looks for vanished notes.
  ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER arm AFTER INSERT ON main.window_manifest "
                        "BEGIN SELECT refuse_deleted_at_from_now_on(); END"));

  auto r = ingest::scan(conn, ScanConfig{vault.root()});
  ASSERT_FALSE(r);
  // The refused read is reported as Database, unlike the refused insert in the test above, which
  // is reported as Write.
  EXPECT_EQ(r.error().kind, ScanError::Kind::Database);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest"), 1) << "the note written before the failure stays";
  EXPECT_GT(count("SELECT COUNT(*) FROM window_manifest"), 0);
}

TEST_F(ScanFixture, TheWalkKeepsOnlyTheContentOfNotesThatMustBeWritten) {
  write("raw/a.md", kNoteA);
  write("raw/b.md", kNoteB);
  // The hash of a.md matches its file, so its content is dropped; the one for b.md differs, so its
  // content is kept for writing.
  const KnownHashes stored = {{"raw/a.md", store::fingerprint::content_hash(kNoteA)},
                              {"raw/b.md", "an older hash"}};
  auto notes = scan_vault(ScanConfig{vault.root()}, stored);
  ASSERT_TRUE(notes);
  for (const auto& n : *notes) {
    const bool is_a = n.path == "raw/a.md";
    EXPECT_EQ(n.content_kept, !is_a) << n.path;
    EXPECT_EQ(n.content, is_a ? "" : kNoteB) << n.path;
    // The hash comes from the file in both cases: b.md must not carry the older value passed in.
    EXPECT_EQ(n.content_hash, store::fingerprint::content_hash(is_a ? kNoteA : kNoteB)) << n.path;
  }
}

// The walk drops an unchanged note's content; if the stored row changes
// before the note's turn comes, the note is read again and ingested.
TEST_F(ScanFixture, ANoteWhoseStoredHashMovedAfterTheWalkIsReadAgain) {
  write("raw/a.md", kNoteA);
  write("raw/b.md", kNoteB);
  scan();
  auto order = scan_vault(ScanConfig{vault.root()});
  ASSERT_TRUE(order);
  const std::string first = (*order)[0].path, second = (*order)[1].path;
  // During the rescan the walk finds both hashes matching and drops both contents. Moving the
  // first note's last_seen_at then changes the second note's stored hash, so that note's turn
  // comes with a mismatch and no content in hand.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER stale AFTER UPDATE OF last_seen_at ON note_manifest WHEN NEW.path = '" +
                        first + "' BEGIN UPDATE note_manifest SET content_hash = 'stale' WHERE path = '" + second +
                        "'; END"));
  const auto r = scan();
  EXPECT_EQ(r.notes_upserted, 1);
  EXPECT_EQ(r.windows_inserted, 0) << "same content, same windows";
  EXPECT_EQ(r.windows_deleted, 0) << "the content was read again, not taken as empty";
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_manifest WHERE content_hash = 'stale'"), 0);
}

TEST_F(ScanFixture, HostileInputs) {
  // Several MB in one note, NUL bytes, a very deep tree.
  std::string big;
  while (big.size() < 5 * 1024 * 1024) big += "Sentence number " + std::to_string(big.size()) + " is here. ";
  write("raw/big.md", big);
  // The text holds a NUL, so its length is given: 6 + 1 + 6 + 1 + 5 = 19 bytes. Without it the
  // string would end after "before".
  write("raw/nul.md", std::string("before\0after. Next.", 19));
  std::string deep = "raw";
  // Two hundred nested directories that the walk has to enter to reach one note.
  for (int i = 0; i < 200; ++i) deep += "/d";
  write(deep + "/deep.md", kNoteA);
  const auto r = scan();
  EXPECT_EQ(r.notes_upserted, 3);
  // Cut into ranges of at most 4000, the 5,242,880 bytes or more of the big note need at least
  // 1,311 windows, so a bound of 1000 leaves room.
  EXPECT_GT(count("SELECT COUNT(*) FROM window_manifest"), 1000);
  EXPECT_EQ(count("SELECT MAX(end_hint - start_hint) FROM window_manifest") <= 4000, true);
}

// Goes through the executable instead of the library: an empty JSON object as the request must
// give exit status 0, the answer on standard output and nothing on standard error. parse throws if
// more than white space follows the first document, so extra output would show up.
TEST(ScanCommand, AnswersOneLineThroughTheBinary) {
  testing::TestVault vault;
  vault.write("raw/a.md", kNoteA);
  const auto ok = vault.run("scan", "{}");
  EXPECT_EQ(ok.status, 0) << ok.out;
  const auto doc = nlohmann::json::parse(ok.out);
  EXPECT_EQ(doc["notes_upserted"], 1);
  EXPECT_EQ(doc["changed_note_ids"].size(), 1u);
  EXPECT_EQ(ok.err, "");
}

}  // namespace
}  // namespace vellicord::ingest
