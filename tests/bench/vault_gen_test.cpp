// The benchmark vault generator: its vaults are a pure function of (notes, seed), hold
// the note count asked for as well-formed UTF-8 Markdown of bounded size with the
// structures the ingestion code must handle, and --edit-one changes exactly one note.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "text/utf8.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exit status of vault_gen run with `args`; its output is discarded.
int run_gen(const std::vector<std::string>& args) {
  std::string command = "'" + std::string(VELLICORD_VAULT_GEN) + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every regular file under `root`, by path relative to it, with its bytes.
std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    tree[fs::relative(entry.path(), root).generic_string()] = bytes.str();
  }
  return tree;
}

constexpr int kNotes = 250;

std::map<std::string, std::string> generate(const TempDir& dir, const std::string& seed) {
  EXPECT_EQ(run_gen({"--notes", std::to_string(kNotes), "--seed", seed, "--out", dir.path().string()}), 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "wiki"));
  return read_tree(dir.path());
}

TEST(VaultGen, SameSeedGivesSameBytesAndAnotherSeedDiffers) {
  TempDir a, b, c;
  const auto first = generate(a, "42");
  EXPECT_EQ(first, generate(b, "42"));
  EXPECT_NE(first, generate(c, "43"));
}

TEST(VaultGen, NotesAreBoundedUtf8MarkdownInNestedFolders) {
  TempDir dir;
  const auto tree = generate(dir, "7");
  ASSERT_EQ(tree.size(), static_cast<std::size_t>(kNotes));

  std::map<std::string, int> with;  // feature -> number of notes showing it
  std::set<std::string> folders;
  const std::vector<std::pair<std::string, std::string>> features = {
      {"wikilink", "[["}, {"alias", "|"}, {"tag", " #"}, {"fence", "```\n"}, {"language fence", "```python\n"},
      {"level-2 heading", "\n## "}, {"numbered list", "\n1. "}, {"nested item", "\n  - "}, {"CJK", "。"}};
  for (const auto& [path, bytes] : tree) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(path.starts_with("raw/") && path.ends_with(".md"));
    EXPECT_TRUE(text::is_valid_utf8(bytes));
    EXPECT_GE(bytes.size(), 1000u);
    EXPECT_LE(bytes.size(), 25000u);
    folders.insert(fs::path(path).parent_path().string());
    if (bytes.starts_with("---\n")) ++with["front matter"];
    if (bytes.size() > 4000) ++with["several windows"];
    for (const auto& [name, needle] : features)
      if (bytes.find(needle) != std::string::npos) ++with[name];
  }
  EXPECT_GE(folders.size(), 2u);
  for (const auto& name : {"front matter", "several windows", "wikilink", "alias", "tag", "fence", "language fence",
                           "level-2 heading", "numbered list", "nested item", "CJK"})
    EXPECT_GE(with[name], 5) << name;
}

TEST(VaultGen, EditOneAppendsToExactlyOneNoteDeterministically) {
  TempDir a, b;
  const auto before = generate(a, "5");
  generate(b, "5");
  ASSERT_EQ(run_gen({"--edit-one", "17", "--seed", "5", "--out", a.path().string()}), 0);
  ASSERT_EQ(run_gen({"--edit-one", "17", "--seed", "5", "--out", b.path().string()}), 0);
  const auto after = read_tree(a.path());
  EXPECT_EQ(after, read_tree(b.path()));

  ASSERT_EQ(after.size(), before.size());
  int changed = 0;
  for (const auto& [path, bytes] : after) {
    const std::string& old = before.at(path);
    if (bytes == old) continue;
    ++changed;
    EXPECT_TRUE(bytes.starts_with(old) && bytes.size() > old.size()) << path;
    EXPECT_TRUE(text::is_valid_utf8(bytes));
  }
  EXPECT_EQ(changed, 1);
}

TEST(VaultGen, RefusesBadArgumentsAndAnExistingVault) {
  TempDir dir;
  const std::string out = dir.path().string();
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--notes", "3", "--out", out},                                  // no seed
      {"--notes", "3", "--seed", "1"},                                 // no output directory
      {"--notes", "three", "--seed", "1", "--out", out},               // not a number
      {"--notes", "3", "--edit-one", "1", "--seed", "1", "--out", out},  // two modes
      {"--notes", "3", "--seed", "1", "--out", out, "--verbose"},      // unknown flag
  };
  for (const auto& args : usage_errors) EXPECT_EQ(run_gen(args), 2) << args[0] << " " << args[2];
  EXPECT_FALSE(fs::exists(dir.path() / "raw"));

  ASSERT_EQ(run_gen({"--notes", "3", "--seed", "1", "--out", out}), 0);
  EXPECT_EQ(run_gen({"--notes", "3", "--seed", "1", "--out", out}), 1);
}

}  // namespace
}  // namespace vellicord
