#pragma once
// Evidence items: the sentence-sized pieces of a window that a page cites
// and that claim coverage assigns to claims. This module cuts them from a
// window's text; tables/evidence_item.h stores them and lists the table's
// columns. Cut from a window, an item holds:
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
//
// Segmentation works on characters and keeps byte offsets. A segment ends
// right after a sentence terminator
//   ! . ?  U+061F U+06D4 U+0964 U+0965 U+2026 U+3002 U+FF01 U+FF1F
// and the white space after it (Unicode White_Space) belongs to no segment:
// the next segment starts at the next other character. Text left after the
// last terminator is the last segment. A segment whose normalized text is
// empty (only white space) gives no item but keeps its ordinal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/evidence_item.h"
#include "tables/window_manifest.h"

namespace vellicord::ingest {

using tables::EvidenceItem;
using tables::SourceWindow;
using tables::WindowEvidence;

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

// Stores the items build_evidence_items makes of each window, stamped with
// `now` (tables::evidence_item::diff_and_persist). Returns the number
// inserted. Runs inside the caller's transaction.
store::WriteResult<std::int64_t> ensure_evidence_items_for_windows(store::Connection& conn,
                                                                   const std::vector<SourceWindow>& windows,
                                                                   std::int64_t now);

// ensure_evidence_items_for_windows over the note's windows in window_id
// order. Runs inside the caller's transaction.
store::WriteResult<std::int64_t> ensure_evidence_items_for_note(store::Connection& conn, std::string_view note_id,
                                                                std::int64_t now);

}  // namespace vellicord::ingest
