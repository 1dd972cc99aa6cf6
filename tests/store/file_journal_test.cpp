/*
 * Tests the journal that lets a change to a group of files be finished or undone after an
 * interruption. A journal holds the operation, the tag used in sibling file names and, for each
 * file, its text before and after, where no value means that the file does not exist on that side.
 * The tests climb from the byte encoding, through roll_back and roll_forward on one file, to
 * recover, which chooses a direction from the database. Cases that touch files start in a fresh
 * vault, and the journal itself must be gone once a group is settled.
 */
#include "store/file_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/file_write.h"
#include "store/vc.h"
#include "support/temp_dir.h"
#include "support/test_vault.h"

namespace vellicord::store::file_journal {
namespace {

namespace fs = std::filesystem;

// A missing file gives no value, so one comparison with an optional checks either the text or the
// absence.
std::optional<std::string> read(const fs::path& path) { return file_write::read_file(path); }

TEST(FileJournalTest, ReadsBackWhatItWroteAndRefusesADamagedJournal) {
  // The three files are a change, a removal and a creation. The explicit length 8 keeps the text
  // that starts with a NUL, which would otherwise be cut to nothing. The last file ends up empty,
  // which must stay distinct from not existing.
  const Journal journal{{"page", "l", "delete"},
                        "structural",
                        {{"wiki/a.md", "old\n", "new\n"},
                         {"wiki/b.md", std::string("\0\xff bytes", 8), std::nullopt},
                         {"wiki/c.md", std::nullopt, ""}}};
  const std::string bytes = encode(journal);
  ASSERT_EQ(decode(bytes), journal);

  std::string flipped = bytes;
  // Flipping a bit always changes the byte, whatever it was, and keeps the length, so the length
  // alone cannot give the damage away.
  flipped[40] ^= 1;
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"a byte changed", flipped},
      {"cut short", bytes.substr(0, bytes.size() - 1)},
      {"not a journal", "hello"},
      {"empty", ""},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    auto read_back = decode(text);
    ASSERT_FALSE(read_back);
    // Empty input must count as damage too, not as a journal with no files.
    EXPECT_EQ(read_back.error().kind, JournalError::Kind::Damaged);
  }
}

// One file of a group in every state it can be found in, moved back or
// forward: it is moved only from the state the group left it in (or from
// missing), never from a text someone else wrote since.
TEST(FileJournalTest, MovesEachFileOnlyFromTheOtherState) {
  // AsideBefore means that the target is missing and its old text sits in the structural backup;
  // Edited is a text that matches neither side of the change.
  enum class Found { Before, After, Missing, AsideBefore, Edited };
  struct Case {
    const char* name;
    std::optional<std::string> before, after;  // the change
    Found found;
    // No value here means that the file must not exist afterwards.
    std::optional<std::string> rolled_back, rolled_forward;  // the file afterwards
  };
  const std::string edited = "edited by hand";
  const Case cases[] = {
      {"patched page, patched", "old", "new", Found::After, "old", "new"},
      {"patched page, not yet patched", "old", "new", Found::Before, "old", "new"},
      {"patched page, missing", "old", "new", Found::Missing, "old", "new"},
      {"patched page, edited since", "old", "new", Found::Edited, edited, edited},
      {"removed page, set aside", "old", std::nullopt, Found::AsideBefore, "old", std::nullopt},
      {"removed page, still there", "old", std::nullopt, Found::Before, "old", std::nullopt},
      {"removed page, edited since", "old", std::nullopt, Found::Edited, edited, edited},
      {"new page, written", std::nullopt, "new", Found::After, std::nullopt, "new"},
      {"new page, not yet written", std::nullopt, "new", Found::Missing, std::nullopt, "new"},
  };
  for (const auto& c : cases) {
    // Both directions need the state built anew, since the first one moves the files and removes
    // the journal.
    for (const bool forward : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (forward ? ", forward" : ", back"));
      testing::TempDir vault;
      const fs::path target = vault.path() / "wiki" / "p.md";
      fs::create_directories(target.parent_path());
      fs::create_directories(vault.path() / ".vellicord");
      // The texts are dereferenced unchecked: a row with Before or AsideBefore must have a before
      // text, and a row with After an after text.
      switch (c.found) {
        case Found::Before: testing::write_file(target, *c.before); break;
        case Found::After: testing::write_file(target, *c.after); break;
        case Found::Missing: break;
        case Found::AsideBefore:
          testing::write_file(file_write::siblings(target, "structural").backup, *c.before);
          break;
        case Found::Edited: testing::write_file(target, edited); break;
      }
      const Journal journal{{"page", "p", "delete"}, "structural", {{"wiki/p.md", c.before, c.after}}};
      ASSERT_TRUE(write(vault.path(), journal));
      // Success is expected for an edited file as well: leaving "edited by hand" in place is a
      // normal outcome, not an error.
      ASSERT_TRUE(forward ? roll_forward(vault.path(), journal) : roll_back(vault.path(), journal));
      EXPECT_EQ(read(target), forward ? c.rolled_forward : c.rolled_back);
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        if (entry.path() != target) left.push_back(entry.path().filename().string());
      }
      // left.front() is evaluated only when the check fails, that is when the list has an entry,
      // so it never touches an empty vector.
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_FALSE(fs::exists(journal_path(vault.path())));
    }
  }
}

// Recovery asks the database whether the group's transaction committed: the
// witness journal row is there or not.
TEST(FileJournalTest, TheWitnessDecidesBetweenFinishingAndRollingBack) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    testing::TestVault vault;
    auto conn = vault.open_db();
    // The disk looks as it does with the whole group applied but not cleaned up: p.md has its new
    // text and gone.md exists only as its backup.
    vault.write("wiki/p.md", "new");
    vault.write("wiki/.gone.md.structural.bak", "gone");
    const Journal journal{{"page", "gone", "delete"},
                          "structural",
                          {{"wiki/p.md", "old", "new"}, {"wiki/gone.md", "gone", std::nullopt}}};
    ASSERT_TRUE(write(vault.root(), journal));
    if (committed) {
      // The witness carries the same three values as the journal's operation: "page", "gone",
      // "delete".
      ASSERT_TRUE(vc::append(conn, "page", "gone", "delete", std::nullopt, std::nullopt, std::nullopt));
    }

    ASSERT_TRUE(recover(conn, vault.root()));
    EXPECT_EQ(read(vault.root() / "wiki/p.md"), committed ? "new" : "old");
    // The explicit optional is needed because nullopt and a string literal have no common type for
    // the conditional.
    EXPECT_EQ(read(vault.root() / "wiki/gone.md"), committed ? std::nullopt : std::optional<std::string>("gone"));
    // The backup goes either way: after a commit it is dropped, otherwise its text is back in
    // gone.md.
    EXPECT_FALSE(fs::exists(vault.root() / "wiki/.gone.md.structural.bak"));
    EXPECT_FALSE(fs::exists(journal_path(vault.root())));
  }
}

// Without a journal, recovery takes no lock: a command that finds none is
// never held up by another writer here.
TEST(FileJournalTest, NoJournalNoLock) {
  testing::TestVault vault;
  auto conn = vault.open_db();
  auto other = vault.open_db();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a recover that tried to write through
  // the first connection would run into it.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  EXPECT_TRUE(recover(conn, vault.root()));
  ASSERT_TRUE(other.exec("ROLLBACK"));

  // A journal whose temporary is all a kill left: nothing took effect.
  vault.write(".vellicord/.file-journal.journal.tmp", "half a journal");
  // The other connection has rolled back by now, so this step shows only the clean-up and says
  // nothing about locks.
  ASSERT_TRUE(recover(conn, vault.root()));
  EXPECT_FALSE(fs::exists(vault.root() / ".vellicord/.file-journal.journal.tmp"));
}

}  // namespace
}  // namespace vellicord::store::file_journal
