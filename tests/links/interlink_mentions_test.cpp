/*
 * Checks which plain-text occurrences of page titles are offered as links. find_both runs
 * MentionFinder and a literal search over the same text, targets and protected spans and demands
 * equal results, so the table rows and the random inputs both hold one search against the other.
 * Order matters: targets claim text in the order given, a claimed stretch is closed to later
 * targets, and candidates come back in claim order, not by position.
 */
#include "links/interlink_mentions.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "links/mention_reference.h"

namespace vellicord::interlink {
namespace {

using protocol::InterlinkMentionCandidate;

// A candidate cut down to what the table rows state. The end, region id and title are left out
// here, but find_both compares whole candidates.
struct Found {
  std::string target;
  std::size_t start;
  std::string surface;

  bool operator==(const Found&) const = default;
};

// gtest picks this up to print readable candidates when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{" << f.target << " @" << f.start << " '" << f.surface << "'}";
}

std::vector<Found> summarize(const std::vector<InterlinkMentionCandidate>& candidates) {
  std::vector<Found> out;
  for (const auto& c : candidates) out.push_back({c.target_page_id, c.start, c.surface_text});
  return out;
}

// The spans are computed once and handed to both searches, so a difference can only come from the
// searching itself. EXPECT is needed because ASSERT cannot be used in a function that returns a
// value.
std::vector<InterlinkMentionCandidate> find_both(std::string_view text, std::string_view page_id,
                                                 const std::vector<LabelTarget>& targets) {
  const std::vector<Span> spans = protected_spans(text, parse_wikilinks(text));
  auto fast = MentionFinder(targets).find(text, page_id, spans);
  EXPECT_EQ(fast, reference::literal_mention_candidates(text, page_id, targets, spans));
  return fast;
}

struct MentionCase {
  const char* name;
  std::vector<LabelTarget> targets;  // in claim order
  std::string text;
  std::vector<Found> found;
};

TEST(MentionCandidates, FollowTheRules) {
  // In the first row "Query Planner" also matches at 4, but the longer title has claimed 4 to 23,
  // so the shorter one moves on to 34. A target gives at most one candidate. Letters and digits
  // next to a match refuse it, "é" and "本" included, but "_" and a dash do not, which is why
  // "plan" at 25 stands. Lengths count in bytes, so "日" with 3 is as much too short as "SQL".
  const std::vector<MentionCase> cases = {
      {"longer title claims its text first",
       {{"qpc", "Query Planner Cache"}, {"qp", "Query Planner"}},
       "The query planner cache feeds the Query Planner.",
       {{"qpc", 4, "query planner cache"}, {"qp", 34, "Query Planner"}}},
      {"first qualifying occurrence only",
       {{"p", "planner"}},
       "Planners and a planner, then another planner.",
       {{"p", 15, "planner"}}},
      {"a title that is a prefix of another",
       {{"db", "Database"}, {"d", "Data"}},
       "Database work needs data.",
       {{"db", 0, "Database"}, {"d", 20, "data"}}},
      {"links, code and footnotes are used spans",
       {{"p", "planner"}},
       "[[planner]] `planner` [^planner] planner",
       {{"p", 33, "planner"}}},
      {"search resumes at the end of a refused occurrence",
       {{"a", "aaaa"}},
       "aaaaa aaaa",
       {{"a", 6, "aaaa"}}},
      {"letters and digits around a mention refuse it",
       {{"p", "plan"}},
       "éplan plan9 日本plan _plan—",
       {{"p", 25, "plan"}}},
      {"multi-byte titles and neighbours",
       {{"jp", "日本語"}, {"c", "Café"}},
       "« Café » et 日本語!",
       {{"jp", 15, "日本語"}, {"c", 3, "Café"}}},
      {"only ASCII letters fold",
       {{"c", "CAFÉ"}},
       "café cafÉ",
       {{"c", 6, "cafÉ"}}},
      {"titles shorter than four bytes are never searched",
       {{"s", "SQL"}, {"j", "日"}},
       "SQL and 日",
       {}},
      {"the page itself is skipped",
       {{"self", "Planner"}, {"other", "Plan"}},
       "Planner and Plan",
       {{"other", 12, "Plan"}}},
      {"one title, two pages: each takes the next free occurrence",
       {{"x1", "Index Scan"}, {"x2", "Index Scan"}},
       "index scan, Index Scan, index scan",
       {{"x1", 0, "index scan"}, {"x2", 12, "Index Scan"}}},
      {"a title longer than the text",
       {{"l", "A very long title"}},
       "short",
       {}},
      // Markdown's own links: their text and destination are never wrapped,
      // and no wrap may put "[[" or "]]" against a bracket of the text.
      {"inline link text and destination",
       {{"y", "YAML"}},
       "Egenskaber gemmes i [YAML](https://yaml.org/yaml), see yaml files.",
       {{"y", 55, "yaml"}}},
      {"a link cut short keeps its URL",
       {{"y", "YAML"}},
       "Egenskaber gemmes i [YAML](https://yaml.",
       {}},
      {"image alt text",
       {{"k", "Kelp"}},
       "![Kelp](kelp.png) kelp",
       {{"k", 18, "kelp"}}},
      {"reference link and its definition",
       {{"s", "Settings"}},
       "See [Settings][1] and settings.\n[1]: https://settings.example\n",
       {{"s", 22, "settings"}}},
      {"a title in single brackets",
       {{"s", "Settings"}},
       "the [Settings] pane, the [Settings pane and Settings] too",
       {}},
      {"nested brackets",
       {{"s", "Settings"}},
       "[see [Settings] here](u) Settings",
       {{"s", 25, "Settings"}}},
      {"autolink and bare URL",
       {{"e", "example"}},
       "<https://example.org> https://example.org www.example.org (example)",
       {{"e", 59, "example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows run as page "self", which matters only in the row that has a target of that id.
    EXPECT_EQ(summarize(find_both(c.text, "self", c.targets)), c.found);
  }
}

TEST(MentionCandidates, CandidateCarriesRegionAndTitle) {
  const auto found = find_both("see query planner", "self", {{"p1", "Query Planner"}});
  ASSERT_EQ(found.size(), 1u);
  // The region id is built from start, end and page id. The surface text keeps the case found on
  // the page, the title the case of the target.
  EXPECT_EQ(found[0], (InterlinkMentionCandidate{"m:4:17:p1", 4, 17, "query planner", "p1", "Query Planner"}));
}

TEST(MentionCandidates, TargetsSkipHubsAndFrozenPagesLongestFirst) {
  PageIndex index;
  // The defaults describe a page that qualifies, so each call names only what sets it apart. The
  // status "candidate" does not shut a page out here.
  auto page = [&](std::string id, std::string title, std::string page_class = "anchored", bool frozen = false) {
    index.add({.page_id = std::move(id), .title = std::move(title), .page_class = std::move(page_class),
               .path = "wiki/x.md", .status = "candidate", .frozen = frozen});
  };
  page("b", "Bbbb");
  page("hub", "Index of Everything", "hub");
  page("a", "Aaaa");
  page("long", "Longer Title");
  page("frozen", "Frozen Longest Title", "anchored", true);
  page("syn", "Synthetic", "synthetic_topic");
  // Title lengths in bytes are 12, 9, 4 and 4. "Bbbb" and "Aaaa" tie and keep the order in which
  // they were added, so b comes before a.
  EXPECT_EQ(mention_targets(index), (std::vector<LabelTarget>{
                                        {"long", "Longer Title"}, {"syn", "Synthetic"}, {"b", "Bbbb"}, {"a", "Aaaa"}}));
}

// Random pages and titles over a small alphabet, so titles occur often,
// overlap each other, are prefixes of each other, differ only in ASCII case
// or in multi-byte letters, and sit next to links, code and footnotes.
TEST(MentionCandidates, AutomatonAgreesWithTheLiteralSearch) {
  // Openers, closers and backticks are separate pieces, so texts get unclosed and crossed markup
  // as well as whole links. The space is listed twice to come up twice as often, which makes more
  // word boundaries.
  const std::vector<std::string> pieces = {"a", "b", "A", "B", "ab", " ", " ", "é", "É", "日", "-", "\n",
                                           "0", "ß", "`", "[[", "]]", "[^", "]", "|", "```\n", "\u00a0"};
  const std::vector<std::string> title_pieces = {"a", "b", "A", "ab", " ", "é", "日", "-", "0", "ß"};
  // The seed is fixed, so a failing round comes up again on the next run with the same standard
  // library.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto coin = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };

  std::size_t total_candidates = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<LabelTarget> targets;
    const int title_count = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int t = 0; t < title_count; ++t) {
      std::string title;
      if (!targets.empty() && coin(30)) {
        title = targets[std::uniform_int_distribution<std::size_t>(0, targets.size() - 1)(rng)].title;
        if (coin(70)) title += pick(title_pieces);  // the old title is a prefix of the new one
      }
      // Half of the titles get at least three more pieces, since one or two ASCII letters alone
      // stay below the four bytes a title needs to be searched for.
      const int extra = std::uniform_int_distribution<int>(coin(50) ? 1 : 3, 6)(rng);
      for (int k = 0; k < extra; ++k) title += pick(title_pieces);
      targets.push_back({"p" + std::to_string(t), title});
    }
    // Puts the targets in the longest-first order that mention_targets gives; the stable sort
    // keeps titles of equal length in the order they were made.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const LabelTarget& a, const LabelTarget& b) { return a.title.size() > b.title.size(); });

    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int k = 0; k < length; ++k) {
      if (coin(25)) {
        std::string title = targets[std::uniform_int_distribution<std::size_t>(0, targets.size() - 1)(rng)].title;
        // Only ASCII letters change case, since only those fold in the search. The bytes of "é" or
        // "日" lie outside a to z and stay as they are, so the altered title can still match.
        for (char& ch : title) {
          if (ch >= 'a' && ch <= 'z' && coin(30)) ch = static_cast<char>(ch - 'a' + 'A');
        }
        text += title;
      } else {
        text += pick(pieces);
      }
    }
    // After the sort targets[0] has the longest title, so in about three rounds of ten the first
    // claimant is the page itself and has to be skipped.
    const std::string page_id = coin(30) ? targets[0].page_id : "self";
    SCOPED_TRACE(::testing::Message() << "round " << round << " text '" << text << "'");
    total_candidates += find_both(text, page_id, targets).size();
    // Stops at the first failing round, so one fault does not repeat its output over thousands of
    // rounds.
    if (HasFailure()) break;
  }
  // The generator must actually produce candidates for the comparison to mean much.
  EXPECT_GT(total_candidates, 1500u);
}

}  // namespace
}  // namespace vellicord::interlink
