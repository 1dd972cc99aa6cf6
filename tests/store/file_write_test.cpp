/*
 * Tests replacing one file through hidden siblings: a temporary for the new text and a backup for
 * the old. The early tests cover sibling names and undisturbed writes. The middle ones lay out
 * leftovers by hand, then run recover for one writer's siblings or recover_page for those of
 * several writers. The last ones undo a replacement, make one fail and kill a process in the
 * middle of one. Most end by listing the directory, since a stray sibling counts as a failure even
 * when the target's text is right.
 */
#include "store/file_write.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace vellicord::store::file_write {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Hidden files and subdirectories are listed too, so comparing with {"p.md"} also proves that no
// sibling is left.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(FileWriteTest, SiblingsAreHiddenNextToTheTarget) {
  const Siblings files = siblings("/v/wiki/Topic.md", "publish");
  EXPECT_EQ(files.temporary, fs::path("/v/wiki/.Topic.md.publish.tmp"));
  EXPECT_EQ(files.backup, fs::path("/v/wiki/.Topic.md.publish.bak"));
  // The byte 0xff cannot occur in UTF-8; for such a name the siblings are built on "page.md"
  // instead of the file's own name.
  EXPECT_EQ(siblings("/v/wiki/\xff.md", "interlink").temporary, fs::path("/v/wiki/.page.md.interlink.tmp"));
}

TEST(FileWriteTest, ReplacesOrCreatesAndLeavesNoSiblings) {
  TempDir dir;
  const fs::path target = dir.path() / "wiki" / "sub" / "a.md";
  // Neither wiki nor wiki/sub exists yet, so this first write has to create the parent directories
  // as well.
  ASSERT_TRUE(write_file_atomic(target, "first", "publish"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomic(target, "second", "publish"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"a.md"});
}

TEST(FileWriteTest, ReadingWhatIsNotAReadableFileGivesNothing) {
  TempDir dir;
  dir.write("a.md", "text");
  EXPECT_EQ(read_file(dir.path() / "a.md"), "text");
  EXPECT_EQ(read_file(dir.path() / "missing.md"), std::nullopt);
  // A directory exists and on Linux can even be opened read-only, so checking for existence would
  // not be enough.
  EXPECT_EQ(read_file(dir.path()), std::nullopt) << "a directory";
}

// The states an interrupted replacement can leave, and what recovery and the
// next write make of them.
TEST(FileWriteTest, RecoversLeftoversOfAnInterruptedReplacement) {
  struct Case {
    const char* name;
    std::optional<std::string> target, temporary, backup;
    std::string after_recover;  // target text after recover()
  };
  // A target that is present always stays; the backup is used only when the target is missing. A
  // temporary is dropped and never promoted, because its text may be only half written.
  const Case cases[] = {
      {"backup only: put back", std::nullopt, std::nullopt, "old", "old"},
      {"backup and new target: backup dropped", "new", std::nullopt, "old", "new"},
      {"temporary only: dropped", "old", "half", std::nullopt, "old"},
      {"all three", "new", "half", "old", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Siblings files = siblings(dir.path() / "p.md", "publish");
    if (c.target) testing::write_file(files.target, *c.target);
    if (c.temporary) testing::write_file(files.temporary, *c.temporary);
    if (c.backup) testing::write_file(files.backup, *c.backup);
    ASSERT_TRUE(recover(files));
    EXPECT_EQ(read_file(files.target), c.after_recover);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"p.md"});
  }
}

// Whatever any page writer left: recover_page leaves the target and nothing
// else, and read_page_file reads beforehand what recovery will leave.
TEST(FileWriteTest, RecoveringAPageHandlesEveryWritersLeftovers) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::map<std::string, std::string> siblings;  // file name -> text
    std::optional<std::string> after;             // the target after recovery
  };
  // With no target and two backups, the publish text "old" is expected over the interlink text
  // "older", and the publish temporary "new" is still dropped. An entry with neither target nor
  // backup must end with no page.
  const Case cases[] = {
      {"an interlink write stopped between its renames", std::nullopt, {{".p.md.interlink.bak", "old"}}, "old"},
      {"a merge set the file aside", std::nullopt, {{".p.md.structural.bak", "old"}}, "old"},
      {"a publication and a link edit both left backups", std::nullopt,
       {{".p.md.interlink.bak", "older"}, {".p.md.publish.bak", "old"}, {".p.md.publish.tmp", "new"}}, "old"},
      {"a link edit done but its backup left", "new", {{".p.md.interlink.bak", "old"}}, "new"},
      {"temporaries of every writer", "text",
       {{".p.md.publish.tmp", "a"}, {".p.md.interlink.tmp", "b"}, {".p.md.structural.tmp", "c"}}, "text"},
      {"nothing to do", "text", {}, "text"},
      {"no page at all", std::nullopt, {{".p.md.interlink.tmp", "half"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "p.md";
    if (c.target) testing::write_file(target, *c.target);
    for (const auto& [name, text] : c.siblings) testing::write_file(dir.path() / name, text);
    // Has to run before recover_page: in the first case p.md is still missing here, and "old" can
    // come only from the interlink backup. Afterwards a plain read would give the same answer.
    EXPECT_EQ(read_page_file(target), c.after) << "read before recovery";
    ASSERT_TRUE(recover_page(target));
    EXPECT_EQ(read_file(target), c.after);
    // Where there was no page, the directory must end up empty, not holding an empty p.md.
    EXPECT_EQ(names_in(dir.path()), c.after ? std::set<std::string>{"p.md"} : std::set<std::string>{});
  }
}

TEST(FileWriteTest, UndoPutsThePreviousTextBack) {
  TempDir dir;
  const Siblings files = siblings(dir.path() / "p.md", "publish");
  {
    // begin already puts the new text in place; what remains open is whether the replacement is
    // kept with finish() or taken back.
    auto fresh = Replacement::begin(files, "new", "publish");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->had_target());
    fresh->undo();
  }
  // There was no earlier text to restore, so undoing means removing the file.
  EXPECT_FALSE(file_exists(files.target));

  testing::write_file(files.target, "old");
  {
    // The inner block matters: the object has to be destroyed before the checks below, as its
    // destructor does the undoing.
    auto replacing = Replacement::begin(files, "new", "publish");
    ASSERT_TRUE(replacing);
    EXPECT_EQ(read_file(files.target), "new");
    // Dropped without finish(): undone.
  }
  EXPECT_EQ(read_file(files.target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"p.md"});
}

TEST(FileWriteTest, AFailedWriteLeavesTheTargetAsItWas) {
  TempDir dir;
  const fs::path target = dir.path() / "p.md";
  testing::write_file(target, "old");
  // The temporary's name is taken by a directory, so it cannot be created.
  fs::create_directory(siblings(target, "publish").temporary);
  // The entry inside keeps the directory from being removed as an empty one, so clearing leftovers
  // cannot free the name.
  fs::create_directory(siblings(target, "publish").temporary / "x");
  auto written = write_file_atomic(target, "new", "publish");
  ASSERT_FALSE(written);
  // The error must name the file that could not be written, here the temporary and not the target.
  EXPECT_NE(written.error().text().find(".p.md.publish.tmp"), std::string::npos);
  EXPECT_EQ(read_file(target), "old");
}

// A process killed at each crash point leaves the old or the new text (or
// the old text in the backup), and the next write brings the file to the
// new text with no sibling left.
TEST(FileWriteTest, AKillAtEveryStepIsRecoverable) {
  for (const char* step : {"publish:temp_written", "publish:backup_renamed", "publish:target_renamed"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const fs::path target = dir.path() / "p.md";
    testing::write_file(target, "old");
    // The crash variable is set only in the child, whose environment is its own, so the parent's
    // later write runs undisturbed. If the child passes the crash point alive, _exit ends it
    // without running the rest of the test or its destructors, and the signal check below fails.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(std::string(kCrashVariable).c_str(), step, 1);
      (void)write_file_atomic(target, "new", "publish");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // SIGKILL cannot be caught, so no destructor in the child had a chance to undo the
    // replacement.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    const auto text = read_file(target);
    const auto backup = read_file(siblings(target, "publish").backup);
    // Any of the three outcomes passes at any step. A missing target is accepted only if the
    // backup still holds the full old text.
    EXPECT_TRUE(text == "old" || text == "new" || (!text && backup == "old"));

    // "newer" differs from the killed write's "new", so a leftover of that write cannot pass for
    // this one's result.
    ASSERT_TRUE(write_file_atomic(target, "newer", "publish"));
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"p.md"});
  }
}

}  // namespace
}  // namespace vellicord::store::file_write
