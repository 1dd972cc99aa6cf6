/*
 * Splits labels into ASCII tokens, classifies and scores them from the sketches that voted for
 * them, and converts the result into the records used by identity resolution and diagnostic
 * storage. Supports move from the per-label map through build_tentative_labels into
 * score_tentative_label, which keeps them in the scored label; to_identity_candidate then copies
 * from it. Tokens, acronyms and the code-like test share one run scanner, so they agree on where a
 * token begins and ends. The database is read only for the note title hints, which decide whether
 * a label is anchored.
 */
#include "planning/plan_labels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "tables/note_manifest.h"

namespace vellicord::planning {

namespace {

// Plain range tests also work for the bytes of non-ASCII UTF-8 characters, which are negative
// where char is signed; std::isalnum is undefined for those and depends on the locale.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls f(run) for every maximal run of ASCII letters and digits, as written.
template <class F>
void for_each_run(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_ascii_alnum(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    // Trailing separators leave an empty run here, as after "WAL" in "WAL)". Passing it on would
    // break label_acronym, which takes the front of every run.
    if (i > start) f(text.substr(start, i - start));
  }
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// confidence × 10, rounded half away from zero, clamped to the signed
// 32-bit range.
std::int64_t confidence_points(double confidence) {
  // For example 0.25 gives 2.5, which rounds to 3 points.
  const double r = std::round(confidence * 10.0);
  // NaN has to go before the clamp: it compares false with both bounds, would pass through
  // unchanged, and its conversion to an integer is undefined. An infinity is handled by the clamp.
  if (std::isnan(r)) return 0;
  return static_cast<std::int64_t>(
      std::clamp<double>(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Title of a single token of at least four characters that is not generic.
bool is_single_specific_token(const std::vector<std::string>& tokens) {
  return tokens.size() == 1 && tokens[0].size() >= 4 && !is_generic_token(tokens[0]);
}

// Case matters to the code-like test, so that test gets the title and not the lower-cased tokens.
// "SQL Guide 2" has two tokens that are not generic (10), is code-like (+40), holds a digit (+5)
// and is broad because of "guide" (-10), which gives 45.
std::int32_t title_specificity(std::string_view title) {
  const std::vector<std::string> tokens = label_tokens(title);
  const auto specific = static_cast<std::int64_t>(
      std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return !is_generic_token(t); }));
  std::int64_t value = 5 * specific;
  if (is_code_like_title(title)) {
    value += 40;
  } else if (is_single_specific_token(tokens)) {
    value += 15;
  }
  if (std::any_of(title.begin(), title.end(), is_ascii_digit)) value += 5;
  if (is_broad_label(title)) value -= 10;
  return saturate_i32(value);
}

// The normalised title hints of all notes: a label is anchored exactly when
// it is in this set.
store::DbResult<std::unordered_set<std::string>> normalized_title_hints(store::Connection& conn) {
  auto stored = tables::note_manifest::title_hints(conn);
  if (!stored) return std::unexpected(stored.error());
  std::unordered_set<std::string> hints;
  // Hints go through the same normaliser as labels, so a label can be looked up by plain string
  // equality.
  for (const auto& hint : *stored) hints.insert(normalize_label(hint));
  return hints;
}

}  // namespace

void sort_unique(std::vector<std::string>& v) {
  // std::unique removes only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b.
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Repeated words stay repeated, so each occurrence of a specific word counts towards specificity.
std::vector<std::string> label_tokens(std::string_view label) {
  std::vector<std::string> tokens;
  for_each_run(label, [&](std::string_view run) {
    std::string token(run);
    std::transform(token.begin(), token.end(), token.begin(), ascii_lower);
    tokens.push_back(std::move(token));
  });
  return tokens;
}

bool is_generic_token(std::string_view token) {
  // The length must follow the list: too many words fail to compile, while too few leave empty
  // entries that would match an empty token.
  static constexpr std::array<std::string_view, 19> kGeneric = {
      "topic",    "guide",      "system",     "topics",     "guides",      "systems",     "concept",
      "general",  "embedded",   "concepts",   "overview",   "databases",   "extension",   "management",
      "extensions", "relational", "maintenance", "concurrency", "introduction"};
  return std::find(kGeneric.begin(), kGeneric.end(), token) != kGeneric.end();
}

bool is_broad_label(std::string_view label) {
  const std::vector<std::string> tokens = label_tokens(label);
  // A generic word alone is not broad: "overview" is not, "WAL overview" is.
  return tokens.size() >= 2 &&
         std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return is_generic_token(t); });
}

bool is_code_like_title(std::string_view title) {
  bool found = false;
  for_each_run(title, [&](std::string_view run) {
    // One qualifying run is enough: "SQLite WAL" passes through its second word, while "SQLite"
    // alone fails on its lower-case letters.
    if (run.size() >= 2 && std::any_of(run.begin(), run.end(), is_ascii_upper) &&
        std::none_of(run.begin(), run.end(), is_ascii_lower)) {
      found = true;
    }
  });
  return found;
}

std::string label_acronym(std::string_view label) {
  std::string acronym;
  for_each_run(label, [&](std::string_view run) { acronym.push_back(ascii_lower(run.front())); });
  return acronym;
}

// Spellings that differ only in case, spacing or punctuation collapse together: "Write-Ahead Log"
// and "write ahead log" both give "writeaheadlog". A label without ASCII letters or digits gives
// an empty string.
std::string compact_form(std::string_view label) {
  std::string compact;
  for (char c : label) {
    if (is_ascii_alnum(c)) compact.push_back(ascii_lower(c));
  }
  return compact;
}

store::DbResult<std::string> page_class_for_label(store::Connection& conn, std::string_view normalized_label) {
  // Reads the hints of all notes for a single label; build_tentative_labels reads them once for a
  // whole list.
  auto hints = normalized_title_hints(conn);
  if (!hints) return std::unexpected(hints.error());
  return std::string(hints->contains(std::string(normalized_label)) ? kPageClassAnchored : kPageClassSyntheticTopic);
}

std::string display_label_for_supports(std::string_view normalized_label,
                                       std::span<const TentativeLabelSupport> supports) {
  const TentativeLabelSupport* best = nullptr;
  for (const TentativeLabelSupport& s : supports) {
    // Ids compare as bytes, so "w10" comes before "w2". With distinct window ids the title does
    // not depend on the order of the supports.
    if (best == nullptr || s.window_id < best->window_id) best = &s;
  }
  return best != nullptr ? best->label : std::string(normalized_label);
}

TentativeLabel score_tentative_label(std::string normalized_label, std::vector<TentativeLabelSupport> supports,
                                     std::string page_class) {
  TentativeLabel label;
  // Must run before normalized_label is moved from below, since it is the title when there are no
  // supports.
  label.title = display_label_for_supports(normalized_label, supports);
  label.normalized_label = std::move(normalized_label);
  label.page_class = std::move(page_class);

  // Both sets hold views into the strings of supports, so that vector must not change while they
  // are being filled. Several supports from one window count once.
  std::unordered_set<std::string_view> windows;
  std::unordered_set<std::string_view> notes;
  for (const TentativeLabelSupport& s : supports) {
    windows.insert(s.window_id);
    notes.insert(s.note_id);
    // Starting from 0, a negative or NaN confidence never replaces the current value.
    if (s.confidence > label.confidence) label.confidence = s.confidence;
  }
  label.support_window_count = windows.size();
  label.support_note_count = notes.size();
  label.supports = std::move(supports);

  label.specificity = title_specificity(label.title);
  const bool broad = is_broad_label(label.title);
  // Two notes, four windows and confidence 0.75 for "WAL mode" give 40 + 60 + 8 + 50 = 158, or 198
  // when anchored. Notes and windows beyond the third add nothing.
  std::int64_t score = 20 * static_cast<std::int64_t>(std::min<std::uint64_t>(label.support_note_count, 3)) +
                       20 * static_cast<std::int64_t>(std::min<std::uint64_t>(label.support_window_count, 3)) +
                       confidence_points(label.confidence) + label.specificity;
  if (label.page_class == kPageClassAnchored) score += 40;
  // A broad title pays twice: ten points within specificity and ten more here.
  if (broad) score -= 10;
  label.score = saturate_i32(score);
  return label;
}

store::DbResult<std::vector<TentativeLabel>> build_tentative_labels(store::Connection& conn,
                                                                    LabelSupports supports_by_label,
                                                                    std::span<const std::string> labels) {
  std::vector<TentativeLabel> out;
  if (labels.empty()) return out;
  auto hints = normalized_title_hints(conn);
  if (!hints) return std::unexpected(hints.error());
  out.reserve(labels.size());
  for (const std::string& label : labels) {
    auto found = supports_by_label.find(label);
    // The supports are moved out of the map, so a label listed twice would be scored without
    // supports the second time.
    std::vector<TentativeLabelSupport> supports =
        found != supports_by_label.end() ? std::move(found->second) : std::vector<TentativeLabelSupport>{};
    std::string page_class(hints->contains(label) ? kPageClassAnchored : kPageClassSyntheticTopic);
    out.push_back(score_tentative_label(label, std::move(supports), std::move(page_class)));
  }
  return out;
}

IdentityCandidate to_identity_candidate(const TentativeLabel& label, const std::optional<tables::Page>& owner) {
  IdentityCandidate c;
  c.normalized_label = label.normalized_label;
  c.title = label.title;
  c.page_class = label.page_class;
  c.supports.reserve(label.supports.size());
  for (const TentativeLabelSupport& s : label.supports) {
    // Filled by position, so this must follow the member order of IdentitySupport. The raw label
    // of each support is not carried over.
    c.supports.push_back({s.window_id, s.note_id, s.important_terms, s.confidence});
  }
  c.support_window_count = label.support_window_count;
  c.support_note_count = label.support_note_count;
  c.confidence = label.confidence;
  c.specificity = label.specificity;
  c.score = label.score;
  // Page id and title are set together or not at all, which is how an owned label is told from a
  // new one.
  if (owner) {
    c.page_id = owner->page_id;
    c.page_title = owner->title;
  }
  return c;
}

IdentityDiagnosticRow diagnostic_row(const IdentityDiagnosticDecision& decision, std::int64_t now) {
  IdentityDiagnosticRow row;
  row.cluster_id = decision.cluster_id;
  row.decision_kind = wire_string(decision.decision_kind);
  row.reason = wire_string(to_diagnostic_reason(decision.reason));
  if (decision.proof_level) row.proof_level = std::string(wire_string(*decision.proof_level));
  if (decision.outcome) row.outcome = std::string(wire_string(*decision.outcome));
  row.candidate_labels = decision.candidate_labels;
  row.normalized_labels = decision.normalized_labels;
  row.related_page_ids = decision.related_page_ids;
  row.support_window_ids = decision.support_window_ids;
  row.evidence_fingerprint = decision.evidence_fingerprint;
  row.status = kDiagnosticStatusActive;
  row.created_at = now;
  row.updated_at = now;
  return row;
}

}  // namespace vellicord::planning
