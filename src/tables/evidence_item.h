#pragma once
// The sentence-sized pieces of every window, table `evidence_item`: what a
// page cites and what claim coverage assigns to claims. One row per item:
//
//   evidence_id            key; a hash of the window id, the normalized text,
//                          both positions and the ordinal
//   window_id, note_id     of the source window; the row goes by cascade with
//                          either
//   ordinal                the item's segment among its window's segments,
//                          from 0; unique together with window_id
//   text                   the segment without leading and trailing white space
//   normalized_text        the text as items are compared
//   start_hint, end_hint   byte positions of the segment in the note; both
//                          NULL when the window has no start_hint
//   fingerprint            content_hash of normalized_text's bytes
//   evidence_item_version  1
//   created_at             Unix seconds of the item's first insertion
//
// Ingestion cuts windows into items (ingest/evidence_items.h says how); this
// module stores them. Items are keyed by content and position, so a window
// whose text is unchanged keeps its rows, their created_at, and every support
// and coverage row that refers to them; a deleted item's referring rows go
// with it by cascade. Nothing here is journalled.
//
// All functions here run inside the caller's transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::tables {

inline constexpr std::int64_t kEvidenceItemVersion = 1;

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

// One window's current items, in ordinal order.
struct WindowEvidence {
  std::string window_id;
  std::vector<EvidenceItem> items;
};

namespace evidence_item {

// For each window in the order given: deletes the window's stored items that
// are not among its current ones, then inserts the current items not yet
// stored, in the order given, leaving stored ones untouched (their
// created_at included). Every stale row of a window goes before any new one
// arrives, so a new item never meets an old one at its (window_id, ordinal).
// Returns the number inserted. An item whose window or note is not stored
// is ForeignKey.
store::WriteResult<std::int64_t> diff_and_persist(store::Connection& conn, std::span<const WindowEvidence> windows);

// How many items the note's windows hold.
store::DbResult<std::int64_t> count_for_note(store::Connection& conn, std::string_view note_id);

}  // namespace evidence_item
}  // namespace vellicord::tables
