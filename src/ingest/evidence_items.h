#pragma once
// Evidence items: the sentence-sized pieces of a window that a page cites
// and that claim coverage assigns to claims. Table `evidence_item`, one row
// per item:
//
//   evidence_id            evidence_id_hash(window_id, normalized_text,
//                          start_hint, end_hint, ordinal)
//   window_id, note_id     of the source window
//   ordinal                the segment's index among the window's segments,
//                          from 0, skipped segments counted
//   text                   the segment without leading and trailing white space
//   normalized_text        normalize_evidence_text(text)
//   start_hint, end_hint   the window's start_hint plus the segment's byte
//                          offsets in the window text, taken before trimming;
//                          both NULL when the window's start_hint is NULL
//   fingerprint            content_hash of normalized_text's bytes
//   evidence_item_version  1
//   created_at             Unix seconds of the item's first insertion
//
// Segmentation works on characters and keeps byte offsets. A segment ends
// right after a sentence terminator
//   ! . ?  U+061F U+06D4 U+0964 U+0965 U+2026 U+3002 U+FF01 U+FF1F
// and the white space after it (Unicode White_Space) belongs to no segment:
// the next segment starts at the next other character. Text left after the
// last terminator is the last segment. A segment whose normalized text is
// empty (only white space) gives no item but keeps its ordinal.
//
// Items are keyed by content and position, so a window whose text is
// unchanged keeps its rows, their created_at, and every support and
// coverage row that refers to them. Nothing here is journalled.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::ingest {

inline constexpr std::int64_t kEvidenceItemVersion = 1;

// The part of a window_manifest row that items are cut from.
struct SourceWindow {
  std::string window_id;
  std::string note_id;
  std::optional<std::int64_t> start_hint;
  std::string text;

  bool operator==(const SourceWindow&) const = default;
};

// Reads the current row of a statement whose columns are
// (window_id, note_id, start_hint, text).
SourceWindow source_window_from_row(const store::Statement& row);

// One row of evidence_item, columns in table order.
struct EvidenceItem {
  std::string evidence_id;
  std::string window_id;
  std::string note_id;
  std::int64_t ordinal = 0;
  std::string text;
  std::string normalized_text;
  std::optional<std::int64_t> start_hint;
  std::optional<std::int64_t> end_hint;
  std::string fingerprint;
  std::int64_t evidence_item_version = kEvidenceItemVersion;
  std::int64_t created_at = 0;

  bool operator==(const EvidenceItem&) const = default;
};

// The segments of `text` as byte ranges [start, end), in text order. Every
// range starts and ends on a character boundary; bytes that are not valid
// UTF-8 count as characters of their own that are neither terminators nor
// white space.
std::vector<std::pair<std::size_t, std::size_t>> segment_evidence(std::string_view text);

// Splits at white space dropping empty pieces, joins with one U+0020, applies
// full lower-casing (final sigma included), then NFC. The result has no
// leading, trailing or repeated white space.
std::string normalize_evidence_text(std::string_view text);

// The window's items in ordinal order, each stamped with `now`.
std::vector<EvidenceItem> build_evidence_items(const SourceWindow& window, std::int64_t now);

// One window's current items, as build_evidence_items gives them.
struct WindowEvidence {
  std::string window_id;
  std::vector<EvidenceItem> items;
};

// For each window in the order given: deletes the window's stored items that
// are not among its current ones (referring rows go by cascade), then inserts
// the current items not yet stored, in ordinal order, leaving stored ones
// untouched. Returns the number inserted. Runs inside the caller's
// transaction.
store::WriteResult<std::int64_t> store_evidence_items(store::Connection& conn,
                                                      std::span<const WindowEvidence> windows);

// store_evidence_items over the items build_evidence_items makes of each
// window, stamped with `now`.
store::WriteResult<std::int64_t> ensure_evidence_items_for_windows(store::Connection& conn,
                                                                   const std::vector<SourceWindow>& windows,
                                                                   std::int64_t now);

// ensure_evidence_items_for_windows over the note's windows in window_id
// order. Runs inside the caller's transaction.
store::WriteResult<std::int64_t> ensure_evidence_items_for_note(store::Connection& conn, std::string_view note_id,
                                                                std::int64_t now);

}  // namespace vellicord::ingest
