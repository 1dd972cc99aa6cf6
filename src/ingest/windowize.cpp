// Windowing. The cutting rules, the direction a mid-character next start
// moves and the guarantees are stated at the top of windowize.h; this file
// follows them step by step.

#include "ingest/windowize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "store/fingerprint.h"

namespace vellicord::ingest {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A character is at most four bytes, so a boundary is never more than three
// bytes away in UTF-8. Searches stop there: in text that is not UTF-8 a
// longer run of continuation bytes is cut where it lies, which keeps windows
// full-sized instead of shrinking them to single bytes.
constexpr std::size_t kMaxBoundarySearch = 3;

// The nearest character boundary at or before `pos`, not before `floor`;
// `pos` itself when none lies within reach. The text's end is a boundary.
std::size_t boundary_at_or_before(std::string_view text, std::size_t pos, std::size_t floor) {
  if (pos >= text.size()) return pos;
  const std::size_t lowest = pos - std::min(pos - floor, kMaxBoundarySearch);
  for (std::size_t at = pos;; --at) {
    if (!is_continuation(text[at])) return at;
    if (at == lowest) return pos;
  }
}

// The nearest character boundary at or after `pos`, not after `ceiling`
// (which counts as one); `pos` itself when none lies within reach.
std::size_t boundary_at_or_after(std::string_view text, std::size_t pos, std::size_t ceiling) {
  const std::size_t highest = std::min(ceiling, pos + kMaxBoundarySearch);
  for (std::size_t at = pos; at <= highest; ++at) {
    if (at == ceiling || !is_continuation(text[at])) return at;
  }
  return pos;
}

struct Bounds {
  std::size_t start;
  std::size_t end;
};

// Paragraph cut: just after the last "\n\n" wholly inside the probe.
std::size_t paragraph_cut(std::string_view probe) {
  const auto p = probe.rfind("\n\n");
  return p == std::string_view::npos ? 0 : p + 2;
}

// Sentence cut: just after the last ". " that ends the probe or is followed
// by an ASCII capital letter. ". " before anything else (an abbreviation
// followed by a lower-case word) is not a sentence end.
std::size_t sentence_cut(std::string_view probe) {
  auto pos = probe.size();
  while (pos >= 2) {
    const auto p = probe.rfind(". ", pos - 2);
    if (p == std::string_view::npos) return 0;
    const std::size_t j = p + 2;
    if (j == probe.size() || (probe[j] >= 'A' && probe[j] <= 'Z')) return j;
    if (p == 0) return 0;
    pos = p + 1;  // next search ends before this ". "
  }
  return 0;
}

// A cut on a continuation byte moves back to the start of its character;
// a cut of 0 becomes 1 so that every window is non-empty.
std::size_t settle_cut(std::string_view probe, std::size_t c) {
  return std::max<std::size_t>(boundary_at_or_before(probe, c, 0), 1);
}

std::size_t overlap(std::size_t g, double overlap_ratio) {
  if (!(overlap_ratio > 0.0) || g < 2) return 0;
  const double r = std::min(overlap_ratio, 0.5);
  const auto h = static_cast<std::size_t>(std::floor(static_cast<double>(g) * r));
  return std::min(h, g - 1);
}

std::vector<Bounds> cut_bounds(std::string_view text, const WindowConfig& config) {
  std::vector<Bounds> out;
  const std::size_t length = text.size();
  const std::size_t w = config.max_bytes;
  std::size_t start = 0;
  std::size_t previous_end = 0;  // no window before the first: any cut advances
  while (start < length) {
    if (length - start <= w) {
      out.push_back({start, length});
      break;
    }
    // Back to a character boundary, so that no window ends inside a character.
    const std::size_t probe_end = boundary_at_or_before(text, start + w, start);
    const std::string_view probe = text.substr(start, probe_end - start);

    // The first rule whose cut ends the window after the previous window's
    // end wins; the hard cut at the probe's end is the last resort.
    const auto counts = [&](std::size_t cut) { return cut != 0 && start + settle_cut(probe, cut) > previous_end; };
    std::size_t c = probe.size();
    if (const auto p = paragraph_cut(probe); counts(p)) {
      c = p;
    } else if (const auto s = sentence_cut(probe); counts(s)) {
      c = s;
    }
    c = settle_cut(probe, c);

    const std::size_t end = std::min(start + c, length);
    const std::size_t g = end - start;
    out.push_back({start, end});

    // start + g - h > start because h <= g - 1; moving forward to a character
    // boundary keeps it there and stops at the window's end at the latest.
    const std::size_t next = boundary_at_or_after(text, end - overlap(g, config.overlap_ratio), end);
    previous_end = end;
    start = next;
  }
  return out;
}

}  // namespace

std::vector<tables::WindowEntry> windowize(std::string_view note_id, std::string_view text,
                                          const WindowConfig& config) {
  const std::vector<Bounds> bounds = cut_bounds(text, config);
  std::vector<tables::WindowEntry> windows;
  windows.reserve(bounds.size());
  std::unordered_map<std::string_view, std::uint32_t> seen;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [start, end] = bounds[i];
    const std::string_view body = text.substr(start, end - start);
    const std::uint32_t occurrence = seen[body]++;

    tables::WindowEntry w;
    w.window_id = store::fingerprint::window_id_hash(note_id, body, occurrence);
    w.note_id = std::string(note_id);
    w.fingerprint = store::fingerprint::window_fingerprint(note_id, body, start, end);
    w.start_hint = static_cast<std::int64_t>(start);
    w.end_hint = static_cast<std::int64_t>(end);
    w.text = std::string(body);
    // The shared text lies inside both windows; the clamp only matters for
    // a max_bytes below 7, where a window may end before its predecessor.
    if (i > 0) {
      const std::size_t shared_end = std::clamp(bounds[i - 1].end, start, end);
      w.context_before = std::string(text.substr(start, shared_end - start));
    }
    if (i + 1 < bounds.size()) {
      const std::size_t shared_start = std::clamp(bounds[i + 1].start, start, end);
      w.context_after = std::string(text.substr(shared_start, end - shared_start));
    }
    w.window_version = 1;
    windows.push_back(std::move(w));
  }
  return windows;
}

}  // namespace vellicord::ingest
