// standin_sketcher: stands in for the host's model so a vault can be planned
// without one. For every window that needs a sketch under the identity it
// records a deterministic sketch made from the window text alone:
//
//   possible_page_labels  the Markdown headings of the window (a line of one
//                         to six "#" and a space; the heading text trimmed;
//                         lines inside fenced code are not headings), each
//                         once, in order; without headings, the first four
//                         words of the window's first non-blank line
//   important_terms       the five longest distinct words (letters, digits,
//                         "-" and non-ASCII bytes), longest first, then in
//                         order of appearance
//   summary               the first sentence: up to the first ".", "!" or "?"
//                         followed by white space or the end, else the first
//                         non-blank line; at most 300 bytes
//   support_snippets      [summary]
//   confidence            0.8
//
//   standin_sketcher VAULT_ROOT --model M --prompt P --schema S
//
// Windows are paged with windows_needing_sketch (1000 at a time, by
// ascending window id) and each page is recorded in one transaction.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planning/sketch_cache.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "text/utf8.h"

namespace {

using vellicord::protocol::RecordSketchRequest;
using vellicord::protocol::SketchPayload;

constexpr std::size_t kMaxLabelWords = 4;
constexpr std::size_t kTermCount = 5;
constexpr std::size_t kMaxSummaryBytes = 300;
constexpr double kConfidence = 0.8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string_view clip(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && !vellicord::text::is_char_boundary(s, end)) --end;
  return s.substr(0, end);
}

std::vector<std::string> labels_of(std::string_view text) {
  std::vector<std::string> labels;
  bool in_fence = false;
  const auto lines = lines_of(text);
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') continue;
    const std::string heading(trim(line.substr(hashes + 1)));
    if (heading.empty() || std::ranges::find(labels, heading) != labels.end()) continue;
    labels.push_back(heading);
  }
  if (!labels.empty()) return labels;
  for (std::string_view line : lines) {
    auto words = words_of(line);
    if (words.empty()) continue;
    if (words.size() > kMaxLabelWords) words.resize(kMaxLabelWords);
    std::string label;
    for (const auto w : words) {
      if (!label.empty()) label.push_back(' ');
      label += w;
    }
    labels.push_back(std::move(label));
    break;
  }
  return labels;
}

std::vector<std::string> terms_of(std::string_view text) {
  const auto word_byte = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || u >= 0x80;
  };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !word_byte(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && word_byte(text[i])) ++i;
    if (i > start) {
      const std::string_view w = text.substr(start, i - start);
      if (std::ranges::find(words, w) == words.end()) words.push_back(w);
    }
  }
  std::ranges::stable_sort(words, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  if (words.size() > kTermCount) words.resize(kTermCount);
  std::vector<std::string> terms;
  for (const auto w : words) {
    // A window may be cut inside a character only at its ends, and the
    // window text itself is valid UTF-8; keep every term valid anyway.
    if (vellicord::text::is_valid_utf8(w)) terms.emplace_back(w);
  }
  return terms;
}

std::string summary_of(std::string_view text) {
  const std::string_view t = trim(text);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((t[i] == '.' || t[i] == '!' || t[i] == '?') && (i + 1 == t.size() || is_space(t[i + 1]))) {
      return std::string(clip(trim(t.substr(0, i + 1)), kMaxSummaryBytes));
    }
  }
  for (std::string_view line : lines_of(t)) {
    if (!trim(line).empty()) return std::string(clip(trim(line), kMaxSummaryBytes));
  }
  return std::string();
}

SketchPayload sketch_of(std::string_view text) {
  SketchPayload p;
  p.summary = summary_of(text);
  p.important_terms = terms_of(text);
  p.possible_page_labels = labels_of(text);
  p.support_snippets = {p.summary};
  p.confidence = kConfidence;
  return p;
}

int usage() {
  std::cerr << "usage: standin_sketcher VAULT_ROOT --model M --prompt P --schema S\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return usage();
  const std::filesystem::path root = argv[1];
  std::optional<std::string> model, prompt, schema;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--model") {
      model = argv[i + 1];
    } else if (flag == "--prompt") {
      prompt = argv[i + 1];
    } else if (flag == "--schema") {
      schema = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (!model || !prompt || !schema) return usage();

  auto conn = vellicord::store::open((root / ".vellicord" / "vellicord.db").string());
  if (!conn) {
    std::cerr << "standin_sketcher: " << conn.error().message << "\n";
    return 1;
  }
  std::uint64_t recorded = 0;
  std::optional<std::string> after;
  while (true) {
    auto page = vellicord::planning::sketch_cache::windows_needing_sketch(
        *conn, *model, *prompt, *schema, after, vellicord::planning::sketch_cache::kMaxPageSize);
    if (!page) {
      std::cerr << "standin_sketcher: " << page.error().text() << "\n";
      return 1;
    }
    if (page->windows.empty()) break;
    auto tx = vellicord::store::Transaction::begin(*conn);
    if (!tx) {
      std::cerr << "standin_sketcher: " << tx.error().message << "\n";
      return 1;
    }
    for (const auto& w : page->windows) {
      RecordSketchRequest request{w.window_id, w.fingerprint, *model, *prompt, *schema, sketch_of(w.text)};
      if (auto r = vellicord::planning::sketch_cache::insert_sketch(*conn, request); !r) {
        std::cerr << "standin_sketcher: " << r.error().text() << "\n";
        return 1;
      }
      ++recorded;
    }
    if (auto c = tx->commit(); !c) {
      std::cerr << "standin_sketcher: " << c.error().message << "\n";
      return 1;
    }
    if (!page->has_more) break;
    after = page->windows.back().window_id;
  }
  std::cout << "recorded " << recorded << " sketches\n";
  return 0;
}
