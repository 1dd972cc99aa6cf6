// The benchmark vault generator: its vaults are a pure function of (notes, seed,
// --multilingual), hold the note count asked for as well-formed UTF-8 Markdown of bounded size
// with the structures the ingestion code must handle, and --edit-one changes exactly one note.
// Multilingual vaults write every script they promise and every Markdown form that names
// another note; plain vaults stay what the benchmarks' earlier figures were measured on.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// The two kinds of vault: the flags after --notes/--seed/--out.
const std::vector<std::vector<std::string>> kModes = {{}, {"--multilingual"}};

std::string mode_name(const std::vector<std::string>& mode) { return mode.empty() ? "plain" : mode[0]; }

std::map<std::string, std::string> generate(const TempDir& dir, const std::string& seed,
                                            const std::vector<std::string>& mode = {}, int notes = kNotes) {
  std::vector<std::string> args = {"--notes", std::to_string(notes), "--seed", seed, "--out", dir.path().string()};
  args.insert(args.end(), mode.begin(), mode.end());
  EXPECT_EQ(run_gen(args), 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "wiki"));
  return read_tree(dir.path());
}

// FNV-1a over every file's relative path and bytes, in path order.
std::uint64_t digest(const std::map<std::string, std::string>& tree) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto feed = [&h](const std::string& bytes) {
    for (const char c : bytes + '\0') h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  };
  for (const auto& [path, bytes] : tree) feed(path), feed(bytes);
  return h;
}

TEST(VaultGen, SameSeedGivesSameBytesAndAnotherSeedDiffers) {
  std::map<std::string, std::map<std::string, std::string>> first_of;
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    TempDir a, b, c;
    const auto first = generate(a, "42", mode);
    EXPECT_EQ(first, generate(b, "42", mode));
    EXPECT_NE(first, generate(c, "43", mode));
    first_of[mode_name(mode)] = first;
  }
  EXPECT_NE(first_of["plain"], first_of["--multilingual"]);
}

// The plain vaults are byte for byte those the benchmarks have always run on (the digest of a
// 40-note vault from before the multilingual notes existed).
TEST(VaultGen, PlainVaultsAreUnchanged) {
#if defined(__clang__)
  // Some of the generator's expressions draw from its PRNG more than once,
  // in an order the language leaves to the compiler: the pinned bytes are
  // those of the GCC build, which the benchmarks run.
  GTEST_SKIP() << "the pinned digest is the GCC build's";
#endif
  TempDir dir;
  EXPECT_EQ(digest(generate(dir, "1", {}, 40)), 0x3f03aadbf474e240ULL);
}

// Both kinds of vault, plain and multilingual.
class VaultGenModes : public ::testing::TestWithParam<std::vector<std::string>> {};
INSTANTIATE_TEST_SUITE_P(VaultGen, VaultGenModes, ::testing::ValuesIn(kModes),
                         [](const auto& mode) { return mode.param.empty() ? "plain" : "multilingual"; });

TEST_P(VaultGenModes, NotesAreBoundedUtf8MarkdownInNestedFolders) {
  TempDir dir;
  const auto tree = generate(dir, "7", GetParam());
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

TEST_P(VaultGenModes, EditOneAppendsToExactlyOneNoteDeterministically) {
  const auto& mode = GetParam();
  TempDir a, b;
  const auto before = generate(a, "5", mode);
  generate(b, "5", mode);
  for (const TempDir* dir : {&a, &b}) {
    std::vector<std::string> args = {"--edit-one", "17", "--seed", "5", "--out", dir->path().string()};
    args.insert(args.end(), mode.begin(), mode.end());
    ASSERT_EQ(run_gen(args), 0);
  }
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
      {"--notes", "3", "--seed", "1", "--out", out, "--multilingual", "yes"},  // the switch takes no value
  };
  for (const auto& args : usage_errors) EXPECT_EQ(run_gen(args), 2) << args[0] << " " << args[2];
  EXPECT_FALSE(fs::exists(dir.path() / "raw"));

  ASSERT_EQ(run_gen({"--notes", "3", "--seed", "1", "--out", out}), 0);
  EXPECT_EQ(run_gen({"--notes", "3", "--seed", "1", "--out", out}), 1);
}


// ---- multilingual vaults ----

// The code points of well-formed UTF-8 text.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += cp;
    i += length;
  }
  return out;
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }
bool any_of(std::string_view text, const std::function<bool(char32_t)>& test) {
  return std::ranges::any_of(code_points(text), test);
}
bool has_ascii_letter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
// Decimal digits of the scripts the generator numbers chapters in.
bool is_digit(char32_t cp) {
  return in(cp, '0', '9') || in(cp, 0x0660, 0x0669) || in(cp, 0x0966, 0x096F) || in(cp, 0x09E6, 0x09EF) ||
         in(cp, 0x0E50, 0x0E59) || in(cp, 0xFF10, 0xFF19);
}
// Emoji, arrows, dingbats and the like, and what joins them.
bool is_symbol(char32_t cp) {
  return cp == ' ' || cp == 0x200D || cp == 0xFE0F || in(cp, 0x2010, 0x2BFF) || in(cp, 0x1F000, 0x1FAFF);
}

// One note taken apart: its title, its headings and the lines of its fenced code (both outside
// front matter), and its prose (every other line).
struct Note {
  std::string title;
  std::vector<std::string> headings, code_lines;
  std::string prose;
};

Note parse(const std::string& bytes) {
  Note note;
  std::istringstream lines(bytes);
  std::string line, fence;
  if (bytes.starts_with("---\n"))
    for (std::getline(lines, line); std::getline(lines, line) && line != "---";) continue;
  while (std::getline(lines, line)) {
    if (fence.empty() && (line.starts_with("```") || line.starts_with("~~~"))) fence = line.substr(0, 3);
    else if (!fence.empty() && line.starts_with(fence)) fence.clear();
    else if (!fence.empty()) note.code_lines.push_back(line);
    else if (line.starts_with("# ") && note.title.empty()) note.title = line.substr(2);
    else if (line.starts_with("#")) note.headings.push_back(line.substr(line.find(' ') + 1));
    else note.prose += line + "\n";
  }
  return note;
}

std::vector<Note> parse_all(const std::map<std::string, std::string>& tree) {
  std::vector<Note> notes;
  for (const auto& [path, bytes] : tree) notes.push_back(parse(bytes));
  return notes;
}

TEST(VaultGen, MultilingualTitlesAndHeadingsWriteEveryScript) {
  TempDir dir;
  const auto notes = parse_all(generate(dir, "7", {"--multilingual"}));
  const auto kana = [](char32_t c) { return in(c, 0x3040, 0x30FF); };
  const auto han = [](char32_t c) { return in(c, 0x4E00, 0x9FFF); };
  const auto thai = [](char32_t c) { return in(c, 0x0E00, 0x0E7F); };
  // script -> whether a code point is of it; each script must show in the titles of several notes.
  const std::vector<std::pair<std::string, std::function<bool(char32_t)>>> scripts = {
      {"Arabic", [](char32_t c) { return in(c, 0x0600, 0x06FF); }},
      {"Chinese and Japanese kanji", han},
      {"Japanese kana", kana},
      {"Thai", thai},
      {"Hebrew", [](char32_t c) { return in(c, 0x0590, 0x05FF); }},
      {"Cyrillic", [](char32_t c) { return in(c, 0x0400, 0x04FF); }},
      {"Ukrainian і ї є ґ", [](char32_t c) { return c == 0x0456 || c == 0x0457 || c == 0x0454 || c == 0x0491; }},
      {"Greek", [](char32_t c) { return in(c, 0x0370, 0x03FF); }},
      {"Devanagari", [](char32_t c) { return in(c, 0x0900, 0x097F); }},
      {"Bengali", [](char32_t c) { return in(c, 0x0980, 0x09FF); }},
      {"Hangul", [](char32_t c) { return in(c, 0xAC00, 0xD7AF); }},
      {"Vietnamese", [](char32_t c) { return in(c, 0x1EA0, 0x1EFF); }},
      {"Latin with diacritics", [](char32_t c) { return in(c, 0x00C0, 0x017F); }},
  };
  for (const auto& [script, test] : scripts) {
    const auto titles = std::ranges::count_if(notes, [&](const Note& n) { return any_of(n.title, test); });
    EXPECT_GE(titles, 3) << script;
  }

  std::map<std::string, int> count;
  for (const Note& n : notes) {
    count["title without an ASCII letter"] += !has_ascii_letter(n.title);
    count["title with a digit and no ASCII letter"] += !has_ascii_letter(n.title) && any_of(n.title, is_digit);
    count["title with a digit of another script"] += any_of(n.title, [](char32_t c) { return is_digit(c) && c > 0x7F; });
    count["decomposed title"] += any_of(n.title, [](char32_t c) { return in(c, 0x0300, 0x036F); });
    for (const auto& h : n.headings) {
      count["symbol-only heading"] += std::ranges::all_of(code_points(h), is_symbol);
      count["heading over 255 bytes"] += h.size() > 255;
      count["kana and kanji in one heading"] += any_of(h, kana) && any_of(h, han);
    }
    // Thai runs its words together: 40 Thai characters in a row, no space between them.
    std::size_t run = 0, longest = 0;
    for (const char32_t c : code_points(n.prose)) {
      run = thai(c) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    count["Thai line without spaces"] += longest >= 40;
  }
  EXPECT_GE(count["title without an ASCII letter"], kNotes * 2 / 5);
  EXPECT_GE(count["title with a digit and no ASCII letter"], 3);
  EXPECT_GE(count["title with a digit of another script"], 3);
  EXPECT_GE(count["decomposed title"], 1);
  EXPECT_GE(count["symbol-only heading"], 3);
  EXPECT_GE(count["heading over 255 bytes"], 1);
  EXPECT_GE(count["kana and kanji in one heading"], 3);
  EXPECT_GE(count["Thai line without spaces"], 3);
}

// Every bracketed span of prose: "[inner]" with what stands before and after it.
struct Bracket {
  bool image;  // "![inner]"
  std::string inner;
  std::string_view after;  // the rest of the line
};

std::vector<Bracket> brackets(const std::string& prose) {
  std::vector<Bracket> out;
  for (std::size_t open = prose.find('['); open != std::string::npos; open = prose.find('[', open + 1)) {
    if ((open > 0 && prose[open - 1] == '[') || prose[open + 1] == '[') continue;  // a wikilink
    if (open > 0 && prose[open - 1] == ']') continue;                               // a reference's label
    const std::size_t close = prose.find_first_of("[]\n", open + 1);
    if (close == std::string::npos || prose[close] != ']') continue;
    const std::size_t eol = prose.find('\n', close);
    out.push_back({open > 0 && prose[open - 1] == '!', prose.substr(open + 1, close - open - 1),
                   std::string_view(prose).substr(close + 1, eol - close - 1)});
  }
  return out;
}

TEST(VaultGen, MultilingualProseNamesOtherNotesInEveryMarkdownForm) {
  TempDir dir;
  const auto tree = generate(dir, "7", {"--multilingual"});
  const auto notes = parse_all(tree);
  std::set<std::string> titles;
  for (const Note& n : notes) titles.insert(n.title);

  std::map<std::string, int> count;  // form -> occurrences naming a note's title
  for (const Note& n : notes) {
    const std::string& prose = n.prose;
    const auto defined = [&](const std::string& label) {
      return prose.starts_with("[" + label + "]: ") || prose.find("\n[" + label + "]: ") != std::string::npos;
    };
    for (const Bracket& b : brackets(prose)) {
      if (b.after.starts_with(": ")) continue;  // a definition
      if (!titles.contains(b.inner)) continue;
      if (b.after.starts_with("(")) ++count[b.image ? "image" : "inline link"];
      else if (b.after.starts_with("[]")) count["collapsed reference with its definition"] += defined(b.inner);
      else if (b.after.starts_with("[")) {
        const std::string label(b.after.substr(1, b.after.find(']') - 1));
        count["reference link with its definition"] += defined(label);
      } else if (!b.image && !defined(b.inner)) ++count["title in single brackets"];
    }
    for (const auto& title : titles) count["wikilink"] += prose.find("[[" + title) != std::string::npos;
    for (std::size_t at = prose.find("https://"); at != std::string::npos; at = prose.find("https://", at + 1)) {
      if (at > 0 && prose[at - 1] == '<') ++count["autolink"];
      else if (at > 0 && prose[at - 1] == ' ') ++count["bare URL"];
    }
    for (const auto& line : n.code_lines) {
      count["code line starting with #"] += line.starts_with("#");
      count["code comment naming a note"] += line.starts_with("# ") && titles.contains(line.substr(2));
    }
  }
  for (const auto& form : {"inline link", "image", "reference link with its definition",
                           "collapsed reference with its definition", "title in single brackets", "wikilink",
                           "autolink", "bare URL", "code line starting with #", "code comment naming a note"})
    EXPECT_GE(count[form], 10) << form;
}

}  // namespace
}  // namespace vellicord
