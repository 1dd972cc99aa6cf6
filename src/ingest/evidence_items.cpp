/*
 * Turns window text into evidence rows: segment_evidence finds byte ranges, then
 * build_evidence_items trims, normalizes and hashes each one without touching the database. The
 * two ensure functions add storage, building the items of every window before a single
 * diff_and_persist call. The note variant first loads the note's windows and then follows the same
 * path.
 */
#include "ingest/evidence_items.h"

#include <optional>

#include "store/fingerprint.h"
#include "text/unicode.h"

namespace vellicord::ingest {

namespace {

bool is_sentence_terminator(UChar32 c) {
  switch (c) {
    case 0x0021:  // !
    case 0x002E:  // .
    case 0x003F:  // ?
    case 0x061F:  // Arabic question mark
    case 0x06D4:  // Arabic full stop
    case 0x0964:  // Devanagari danda
    case 0x0965:  // Devanagari double danda
    case 0x2026:  // horizontal ellipsis
    case 0x3002:  // ideographic full stop
    case 0xFF01:  // fullwidth exclamation mark
    case 0xFF1F:  // fullwidth question mark
      return true;
    default:
      return false;
  }
}

// The cast wraps a negative value modulo 2^64, so -1 becomes 18446744073709551615; an absent
// position stays absent instead of turning into 0.
std::optional<std::uint64_t> as_position(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> segment_evidence(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // next_char moves i past the character it returns, so at a terminator i is already the
    // exclusive end. "Hi. Yo" gives [0,3) and [4,6); "3.14" is cut after the dot, and each dot of
    // "..." ends a segment.
    if (!is_sentence_terminator(text::next_char(text, i))) continue;
    segments.emplace_back(start, i);
    while (i < text.size()) {
      // Peeks with a copy so that i stays on the first character that is not white space, which
      // the outer loop must still test as a terminator.
      std::size_t next = i;
      if (!text::is_white_space(text::next_char(text, next))) break;
      i = next;
    }
    start = i;
  }
  if (start < text.size()) segments.emplace_back(start, text.size());
  return segments;
}

std::string normalize_evidence_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view word : text::split_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return text::to_nfc(text::to_lower(joined));
}

std::vector<EvidenceItem> build_evidence_items(const SourceWindow& window, std::int64_t now) {
  const std::string_view text = window.text;
  const auto segments = segment_evidence(text);
  std::vector<EvidenceItem> items;
  items.reserve(segments.size());
  for (std::size_t ordinal = 0; ordinal < segments.size(); ++ordinal) {
    const auto [begin, end] = segments[ordinal];
    const std::string_view trimmed = text::trim_white_space(text.substr(begin, end - begin));
    std::string normalized = normalize_evidence_text(trimmed);
    // Later segments start at a character that is not white space, so this happens only for a
    // window that is entirely white space.
    if (normalized.empty()) continue;

    EvidenceItem item;
    item.window_id = window.window_id;
    item.note_id = window.note_id;
    item.ordinal = static_cast<std::int64_t>(ordinal);
    item.text = std::string(trimmed);
    // Positions are the untrimmed segment's, so consecutive items of a
    // window tile its text apart from the white space after terminators.
    if (window.start_hint) {
      item.start_hint = *window.start_hint + static_cast<std::int64_t>(begin);
      item.end_hint = *window.start_hint + static_cast<std::int64_t>(end);
    }
    // Position and ordinal are hashed too, so a sentence repeated within a window gets separate
    // ids but the same fingerprint. The hints must be set before this call.
    item.evidence_id = store::fingerprint::evidence_id_hash(window.window_id, normalized, as_position(item.start_hint),
                                                            as_position(item.end_hint), ordinal);
    item.fingerprint = store::fingerprint::content_hash(normalized);
    item.normalized_text = std::move(normalized);
    item.created_at = now;
    items.push_back(std::move(item));
  }
  return items;
}

store::WriteResult<std::int64_t> ensure_evidence_items_for_windows(store::Connection& conn,
                                                                   const std::vector<SourceWindow>& windows,
                                                                   std::int64_t now) {
  std::vector<WindowEvidence> built;
  built.reserve(windows.size());
  // A window without items still gets an entry, with an empty list.
  for (const SourceWindow& window : windows) built.push_back({window.window_id, build_evidence_items(window, now)});
  return tables::evidence_item::diff_and_persist(conn, built);
}

store::WriteResult<std::int64_t> ensure_evidence_items_for_note(store::Connection& conn, std::string_view note_id,
                                                                std::int64_t now) {
  auto windows = tables::window_manifest::sources_of_note(conn, note_id);
  // Nothing has been written yet; the read error is wrapped to fit the return type.
  if (!windows) return std::unexpected(store::WriteError::sqlite(windows.error()));
  return ensure_evidence_items_for_windows(conn, *windows, now);
}

}  // namespace vellicord::ingest
