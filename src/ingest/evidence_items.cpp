/*
 * Cuts the text of windows into sentence-sized items and brings the evidence_item rows of those
 * windows into line with them. Cutting touches no database: build_evidence_items takes ranges from
 * segment_evidence, normalizes each piece and derives its id from the result. store_evidence_items
 * then compares ids window by window and writes only the differences. The ensure functions chain
 * the two halves, the note variant loading its windows first. No transaction is opened here, so
 * after a failure the caller decides what becomes of the rows already changed.
 */
#include "ingest/evidence_items.h"

#include <algorithm>

#include "store/fingerprint.h"
#include "text/unicode.h"

namespace vellicord::ingest {

namespace {

// source_window_from_row reads these columns by index, so the order here and there must change
// together.
constexpr std::string_view kSelectNoteWindows =
    "SELECT window_id, note_id, start_hint, text FROM window_manifest WHERE note_id = ?1 ORDER BY window_id ASC";
constexpr std::string_view kSelectStoredIds =
    "SELECT evidence_id FROM evidence_item WHERE window_id = ?1 ORDER BY evidence_id";
constexpr std::string_view kDeleteItem = "DELETE FROM evidence_item WHERE evidence_id = ?1";
constexpr std::string_view kInsertItem =
    "INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, normalized_text, start_hint, "
    "end_hint, fingerprint, evidence_item_version, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Each terminator closes a segment, with no look at its neighbours: "3.14" gives "3." and "14",
// and "..." gives three segments of one dot.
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

// A negative position wraps modulo 2^64, so -1 becomes 2^64 - 1; the same input still gives the
// same value, which is what an id needs.
std::optional<std::uint64_t> as_position(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

template <class T>
std::unexpected<store::WriteError> db_failure(const store::DbResult<T>& r) {
  return std::unexpected(store::WriteError::sqlite(r.error()));
}

}  // namespace

SourceWindow source_window_from_row(const store::Statement& row) {
  return SourceWindow{row.text(0), row.text(1), row.optional_int64(2), row.text(3)};
}

// For "Hi. Yes" the dot ends [0, 3), the space at 3 is skipped, and the rest becomes [4, 7). White
// space at the very start of the text stays in the first segment.
std::vector<std::pair<std::size_t, std::size_t>> segment_evidence(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // next_char moves i past the character it returns, so on a terminator i is already the
    // segment's exclusive end.
    if (!is_sentence_terminator(text::next_char(text, i))) continue;
    segments.emplace_back(start, i);
    while (i < text.size()) {
      // Looks ahead through a copy, because a character that is not white space opens the next
      // segment and may itself be a terminator.
      std::size_t next = i;
      if (!text::is_white_space(text::next_char(text, next))) break;
      i = next;
    }
    start = i;
  }
  // When the text ends in a terminator, with or without white space after it, start equals the
  // size and no empty segment is added.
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
  // NFC comes last so that the result is normalized whatever sequences lower-casing leaves.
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
    if (normalized.empty()) continue;

    EvidenceItem item;
    item.window_id = window.window_id;
    item.note_id = window.note_id;
    item.ordinal = static_cast<std::int64_t>(ordinal);
    item.text = std::string(trimmed);
    // Positions are the untrimmed segment's, so consecutive items of a
    // window tile its text apart from the white space after terminators.
    if (window.start_hint) {
      // With a start_hint of 100, the segments [0, 3) and [4, 7) become 100 to 103 and 104 to 107.
      item.start_hint = *window.start_hint + static_cast<std::int64_t>(begin);
      item.end_hint = *window.start_hint + static_cast<std::int64_t>(end);
    }
    // Position and ordinal enter the id, so a sentence repeated within a window gives distinct
    // items. For the same reason, text inserted early in a window gives the items after it new
    // ids.
    item.evidence_id = store::fingerprint::evidence_id_hash(window.window_id, normalized, as_position(item.start_hint),
                                                            as_position(item.end_hint), ordinal);
    item.fingerprint = store::fingerprint::content_hash(normalized);
    // Moved only now, since both hashes above read it.
    item.normalized_text = std::move(normalized);
    // Not part of the id, so a caller may build items with a placeholder time and stamp them just
    // before storing.
    item.created_at = now;
    items.push_back(std::move(item));
  }
  return items;
}

store::WriteResult<std::int64_t> store_evidence_items(store::Connection& conn,
                                                      std::span<const WindowEvidence> windows) {
  // Prepared once and re-bound per window: a cold scan runs this for every
  // window of the vault.
  auto select_ids = conn.prepare(kSelectStoredIds);
  if (!select_ids) return db_failure(select_ids);
  auto delete_item = conn.prepare(kDeleteItem);
  if (!delete_item) return db_failure(delete_item);
  auto insert_item = conn.prepare(kInsertItem);
  if (!insert_item) return db_failure(insert_item);

  std::int64_t inserted = 0;
  std::vector<std::string> stored;
  std::vector<std::string_view> current;
  for (const WindowEvidence& window : windows) {
    current.clear();
    // These are views into window.items, which must stay unchanged while current is in use.
    for (const EvidenceItem& item : window.items) current.push_back(item.evidence_id);
    std::ranges::sort(current);

    stored.clear();
    select_ids->reset();
    select_ids->bind(1, window.window_id);
    auto read = select_ids->for_each([&](store::Statement& row) { stored.push_back(row.text(0)); });
    if (!read) return db_failure(read);
    // The binary search below needs the order of std::string comparison; sorting here makes that
    // independent of how the database collates the column.
    std::ranges::sort(stored);

    // Every stale row goes before any new one arrives, so a new item never
    // meets an old one at its (window_id, ordinal).
    for (const std::string& id : stored) {
      // A window without items has an empty current list, so all its stored rows are deleted.
      if (std::ranges::binary_search(current, std::string_view(id))) continue;
      delete_item->reset();
      delete_item->bind(1, id);
      auto done = delete_item->run();
      if (!done) return db_failure(done);
    }
    for (const EvidenceItem& item : window.items) {
      // stored still lists the ids deleted above, but none of those is in window.items, so no item
      // is skipped because of them.
      if (!stored.empty() && std::ranges::binary_search(stored, item.evidence_id)) continue;
      insert_item->reset();
      insert_item->bind_all_borrowed(item.evidence_id, item.window_id, item.note_id, item.ordinal, item.text,
                                     item.normalized_text, item.start_hint, item.end_hint, item.fingerprint,
                                     item.evidence_item_version, item.created_at);
      auto done = insert_item->run();
      if (!done) return db_failure(done);
      ++inserted;
    }
  }
  return inserted;
}

store::WriteResult<std::int64_t> ensure_evidence_items_for_windows(store::Connection& conn,
                                                                   const std::vector<SourceWindow>& windows,
                                                                   std::int64_t now) {
  std::vector<WindowEvidence> built;
  built.reserve(windows.size());
  for (const SourceWindow& window : windows) built.push_back({window.window_id, build_evidence_items(window, now)});
  return store_evidence_items(conn, built);
}

// Only windows still in window_manifest are visited; items of any other window are left alone
// here. The windows are read in full before the first write.
store::WriteResult<std::int64_t> ensure_evidence_items_for_note(store::Connection& conn, std::string_view note_id,
                                                                std::int64_t now) {
  auto select_windows = conn.prepare(kSelectNoteWindows);
  if (!select_windows) return db_failure(select_windows);
  select_windows->bind(1, note_id);
  std::vector<SourceWindow> windows;
  auto read = select_windows->for_each([&](store::Statement& row) { windows.push_back(source_window_from_row(row)); });
  if (!read) return db_failure(read);
  return ensure_evidence_items_for_windows(conn, windows, now);
}

}  // namespace vellicord::ingest
