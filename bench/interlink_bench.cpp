// interlink_bench: the wiki and the baseline of the interlink benchmark.
//
//   interlink_bench generate --pages N --seed S --out DIR [--duplicates D]
//       writes a vault with N published pages under DIR/wiki, their
//       page_manifest rows in DIR/.vellicord/vellicord.db (plus a hub page,
//       re-titles in the journal and merge tombstones); with D > 0 the last
//       D pages repeat the titles of D earlier pages in lower case, the
//       duplicates structural repair merges (linked like any other page)
//   interlink_bench literal DIR
//       the baseline: the mention search done the literal way (every title
//       searched in every eligible page), and the same search through the
//       automaton, both in this process over the same pages; prints one
//       JSON line with both times and the candidates each found per page
//   interlink_bench automaton DIR
//       the automaton search alone, timed the same way
//
// A generated page is about 2-4 KB of UTF-8 Markdown: a level-1 title,
// paragraphs of sentences from a vocabulary of made-up words and a few
// multi-byte ones, about 15 plain mentions of other pages' titles in mixed
// letter case (title words never occur in the prose otherwise), links in every form the analysis meets (canonical, by
// title, by path without ".md", by an old title, dead, with headings), inline code, some fenced code and footnotes.
// Titles are 1-4 words; about a tenth of them extend another title by a word, so titles are often prefixes of others.
// The bytes depend only on (N, S).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "links/interlink.h"
#include "links/interlink_mentions.h"
#include "links/mention_reference.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace vellicord;

namespace {

// splitmix64: small, deterministic, independent of the standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool percent(std::size_t p) { return below(100) < p; }

 private:
  std::uint64_t state_;
};

// Prose and title words come from disjoint syllables, so prose mentions a
// title only where a mention was put on purpose.
const std::vector<std::string> kProseSyllables = {"ka",  "lo", "mi", "ter", "san", "vel", "dor", "ra",  "nel", "bar",
                                                  "tos", "em", "fi", "gu",  "hal", "jo",  "pen", "sul", "ve",  "di"};
const std::vector<std::string> kTitleSyllables = {"zor", "qua",  "xen",  "brin", "thal", "yx",  "cro",
                                                  "zu",  "wex",  "pho",  "gly",  "kry",  "ozz", "vau",
                                                  "jeq", "blix", "tram", "yev",  "quo",  "zan"};
const std::vector<std::string> kProseForeign = {"café", "über", "naïve", "señal", "città", "日本", "東京"};
const std::vector<std::string> kTitleForeign = {"Ærø", "Øre", "φως", "Ñandú", "Zürich", "Ökonomie", "京都", "Łódź"};

std::vector<std::string> vocabulary(Rng& rng, const std::vector<std::string>& syllables,
                                    const std::vector<std::string>& foreign, std::size_t size) {
  std::set<std::string> words;
  while (words.size() < size) {
    std::string w;
    const std::size_t n = 2 + rng.below(3);
    for (std::size_t i = 0; i < n; ++i) w += syllables[rng.below(syllables.size())];
    words.insert(w);
  }
  std::vector<std::string> out(words.begin(), words.end());
  out.insert(out.end(), foreign.begin(), foreign.end());
  return out;
}

std::string capitalised(std::string w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string mixed_case(const std::string& title, Rng& rng) {
  std::string out = title;
  const std::size_t mode = rng.below(3);
  for (char& c : out) {
    if (mode == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (mode == 1 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int generate(std::size_t pages, std::uint64_t seed, const fs::path& out, std::size_t duplicates) {
  Rng rng(seed);
  const std::vector<std::string> words = vocabulary(rng, kProseSyllables, kProseForeign, 3000);
  const std::vector<std::string> topics = vocabulary(rng, kTitleSyllables, kTitleForeign, 2500);
  auto word = [&]() -> const std::string& { return words[rng.below(words.size())]; };
  auto topic = [&]() -> const std::string& { return topics[rng.below(topics.size())]; };

  // Distinct titles (distinct under ASCII folding), a tenth extending another.
  std::vector<std::string> titles;
  std::set<std::string> seen;
  while (titles.size() < pages) {
    std::string title;
    if (!titles.empty() && rng.percent(10)) {
      title = titles[rng.below(titles.size())] + " " + capitalised(topic());
    } else {
      const std::size_t n = 1 + rng.below(4);
      for (std::size_t i = 0; i < n; ++i) title += (i ? " " : "") + capitalised(topic());
    }
    std::string folded = title;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (title.size() >= 4 && seen.insert(folded).second) titles.push_back(title);
  }
  // Page pages-D+k repeats the title of page k*(pages-D)/D, in lower case.
  if (duplicates > 0 && duplicates < pages) {
    const std::size_t originals = pages - duplicates;
    for (std::size_t k = 0; k < duplicates; ++k) {
      std::string lower = titles[k * originals / duplicates];
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      titles[originals + k] = lower;
    }
  }
  auto id_of = [](std::size_t i) { return "pg" + std::to_string(100000 + i); };
  auto path_of = [](std::size_t i) { return "wiki/p" + std::to_string(i) + ".md"; };
  // Every 17th page was re-titled from an old title, which links still use.
  auto old_title = [&](std::size_t i) { return "Former " + titles[i]; };

  fs::create_directories(out / "raw");
  fs::create_directories(out / "wiki");
  fs::create_directories(out / ".vellicord");
  auto conn = store::open((out / ".vellicord" / "vellicord.db").string());
  if (!conn) {
    std::cerr << "cannot open database: " << conn.error().message << "\n";
    return 1;
  }
  auto tx = store::Transaction::begin(*conn);
  if (!tx) return 1;
  auto run = [&](std::string_view sql, const auto&... args) {
    auto r = store::execute(*conn, sql, args...);
    if (!r) {
      std::cerr << r.error().message << "\n";
      std::exit(1);
    }
  };
  run("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
      "VALUES ('hub', 'Index', 'hub', 'wiki/index.md', 'published', 1, 1, 0)");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < pages; ++i) {
    const bool frozen = i % 97 == 13;
    run("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
        "VALUES (?1, ?2, 'anchored', ?3, 'published', 1, 1, ?4)",
        id_of(i), titles[i], path_of(i), frozen);
    if (i % 17 == 0) {
      const auto form = [&](const std::string& title) {
        return nlohmann::ordered_json{{"page_id", id_of(i)}, {"title", title}, {"path", path_of(i)}}.dump();
      };
      run("INSERT INTO vc(target_kind, target_id, op, before, after, at) VALUES ('page', ?1, 'update', ?2, ?3, 1)",
          id_of(i), form(old_title(i)), form(titles[i]));
    }
    if (i % 50 == 7) {
      run("INSERT INTO page_identity_tombstone(old_page_id, old_title, old_path, canonical_page_id, reason, "
          "proof_level, proof_fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, 'duplicate', 'p1', 'proof', 1)",
          "merged" + std::to_string(i), "Merged " + titles[i], "wiki/merged" + std::to_string(i) + ".md", id_of(i));
    }

    std::string text = "# " + titles[i] + "\n\n";
    const std::size_t target_size = 2000 + rng.below(2000);
    std::size_t sentence = 0;
    bool fenced = false;
    while (text.size() < target_size) {
      const std::size_t n = 8 + rng.below(12);
      std::string s = capitalised(word());
      for (std::size_t k = 1; k < n; ++k) {
        s += " ";
        const std::size_t roll = rng.below(1000);
        const std::size_t other = rng.below(pages);
        if (roll < 35) {
          s += mixed_case(titles[other], rng);  // a plain mention
        } else if (roll < 40) {
          s += "[[" + titles[other] + "]]";
        } else if (roll < 43) {
          s += "[[" + path_of(other) + "|" + titles[other] + "]]";
        } else if (roll < 45) {
          s += "[[" + path_of(other).substr(0, path_of(other).size() - 3) + "#Intro]]";
        } else if (roll < 47) {
          const std::size_t renamed = other - other % 17;
          s += "[[" + old_title(renamed) + "]]";
        } else if (roll < 48) {
          s += "[[nowhere " + word() + "|" + word() + "]]";
        } else if (roll < 55) {
          s += "`" + word() + "`";
        } else if (roll < 57) {
          s += "[^" + std::to_string(1 + rng.below(3)) + "]";
        } else {
          s += word();
        }
      }
      text += s + ". ";
      if (++sentence % 5 == 0) text += "\n\n";
      if (!fenced && rng.percent(3)) {
        text += "\n```\ncode " + mixed_case(titles[rng.below(pages)], rng) + "\n```\n\n";
        fenced = true;
      }
    }
    text += "\n\n[^1]: " + titles[rng.below(pages)] + " source.\n    continued note.\n";
    bytes += text.size();
    std::ofstream(out / path_of(i), std::ios::binary) << text;
  }
  std::ofstream(out / "wiki" / "index.md", std::ios::binary) << "# Index\n";
  if (auto committed = tx->commit(); !committed) return 1;
  std::cout << pages << " pages, " << bytes << " bytes of page text\n";
  return 0;
}

// `with_literal` false skips the literal search (for timing the automaton alone).
int literal(const fs::path& root, bool with_literal) {
  auto conn = store::open((root / ".vellicord" / "vellicord.db").string());
  if (!conn) return 1;
  auto index = interlink::load_page_index(*conn);
  if (!index) return 1;
  const std::vector<interlink::LabelTarget> targets = interlink::mention_targets(*index);

  struct Page {
    std::string id;
    std::string text;
    std::vector<interlink::Span> spans;
  };
  std::vector<Page> pages;
  for (const tables::Page& page : index->pages()) {
    if (!interlink::is_interlink_eligible(page)) continue;
    auto text = interlink::read_page_text(root, page);
    if (!text) continue;
    auto spans = interlink::protected_spans(*text, interlink::parse_wikilinks(*text));
    pages.push_back({page.page_id, std::move(*text), std::move(spans)});
  }

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::map<std::string, std::size_t> literal_counts;
  for (const Page& page : pages) {
    if (!with_literal) break;
    literal_counts[page.id] =
        interlink::reference::literal_mention_candidates(page.text, page.id, targets, page.spans).size();
  }
  const auto t1 = Clock::now();
  const interlink::MentionFinder finder(targets);
  std::map<std::string, std::size_t> automaton_counts;
  for (const Page& page : pages) automaton_counts[page.id] = finder.find(page.text, page.id, page.spans).size();
  const auto t2 = Clock::now();

  nlohmann::json out;
  out["pages"] = pages.size();
  out["titles"] = targets.size();
  out["literal_seconds"] = std::chrono::duration<double>(t1 - t0).count();
  out["automaton_seconds"] = std::chrono::duration<double>(t2 - t1).count();
  out["same_candidates"] = literal_counts == automaton_counts;
  out["candidates"] = literal_counts;
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 7 || (args.size() == 9 && args[7] == "--duplicates")) && args[0] == "generate" &&
      args[1] == "--pages" && args[3] == "--seed" && args[5] == "--out") {
    return generate(std::stoul(args[2]), std::stoull(args[4]), args[6], args.size() == 9 ? std::stoul(args[8]) : 0);
  }
  if (args.size() == 2 && args[0] == "literal") return literal(args[1], true);
  if (args.size() == 2 && args[0] == "automaton") return literal(args[1], false);
  std::cerr << "usage: interlink_bench generate --pages N --seed S --out DIR [--duplicates D]"
               " | interlink_bench literal DIR"
               " | interlink_bench automaton DIR\n";
  return 2;
}
