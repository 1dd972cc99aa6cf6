#pragma once
// Windowing: cuts a note's text into overlapping windows of at most
// `max_bytes` bytes, each with a content-derived id and a position-bound
// fingerprint. Pure: no database, no clock.
//
// All offsets are byte offsets into the UTF-8 text; a window is
// [start, end), start included, end excluded. W = max_bytes,
// r = min(overlap_ratio, 0.5). Starting at 0, while start < length:
//
//   1. If length - start <= W, the last window is [start, length).
//   2. The probe is [start, start + W), its end moved back to the nearest
//      character boundary (a byte that is not a UTF-8 continuation byte),
//      never before start. A character is at most four bytes, so the search
//      reaches back three bytes at most; in text that is not UTF-8 a longer
//      run of continuation bytes is cut where it lies.
//   3. The cut c (an offset into the probe) is the first of these that ends
//      the window after the previous window's end:
//        paragraph  just after the last "\n\n" lying wholly in the probe;
//        sentence   just after the last ". " whose next byte is an ASCII
//                   capital A-Z, or which ends the probe;
//      and otherwise the hard cut at the probe's end. Only the last
//      paragraph (sentence) candidate needs trying: an earlier one ends
//      the window earlier still.
//   4. A cut that lands on a continuation byte moves back to the start of
//      its character (within the same reach); a cut of 0 becomes 1.
//   5. The window is [start, start + c), its length g. The overlap h is 0
//      when overlap_ratio <= 0 (or is NaN) or g < 2, else floor(g * r) but
//      at most g - 1.
//   6. The next start is start + g - h; when that falls inside a multi-byte
//      character it moves FORWARD to the next character boundary, so the
//      overlap shrinks, never grows, and the next start never passes the
//      window's end.
//
// Guarantees, for any bytes:
//   - windows come in text order and cover the text without gaps; every
//     window is non-empty; each start is greater than the previous start
//     and not after the previous end, so the loop ends after at most
//     `length` windows;
//   - with W >= 1 no window is longer than W, and the overlap never exceeds
//     half of the previous window;
//   - with W >= 7 no window ends at or before its predecessor's end: a
//     paragraph or sentence break lying inside the overlap is passed over
//     instead of producing a window nested in the previous one's tail
//     (the overlap is at most W/2 while the hard cut reaches W - 3). Where
//     the cuts advance anyway, the windows are exactly those of the plain
//     paragraph / sentence / hard-cut order.
// And for valid UTF-8 with W >= 4, no window starts or ends inside a
// character.
//
// Identity of window i with text T:
//   occurrence     number of earlier windows of the note whose text equals T
//   window_id      window_id_hash(note_id, T, occurrence)
//   fingerprint    window_fingerprint(note_id, T, start, end)
// so a window keeps its id when text elsewhere changes (same text, same
// occurrence), and its fingerprint changes whenever it moves.
// context_before is the text [start_i, end_{i-1}) shared with the previous
// window (null for the first); context_after is [start_{i+1}, end_i) shared
// with the next (null for the last). Either may be empty.

#include <cstddef>
#include <string_view>
#include <vector>

#include "tables/window_manifest.h"

namespace vellicord::ingest {

struct WindowConfig {
  std::size_t max_bytes = 4000;
  double overlap_ratio = 0.2;  // above 0.5 acts as 0.5; <= 0 means no overlap
};

// The note's windows in text order, each with window_version 1 (the caller
// may override it). Empty text gives no windows.
std::vector<tables::WindowEntry> windowize(std::string_view note_id, std::string_view text,
                                          const WindowConfig& config);

}  // namespace vellicord::ingest
