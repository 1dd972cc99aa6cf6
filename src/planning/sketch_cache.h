#pragma once
// The sketch cache: which windows still lack a model-written sketch, and
// storing the sketches the host sends back.
//
// window_sketch, keyed by (fingerprint, model_id, prompt_version,
// schema_version): a sketch belongs to a window's text, so windows with
// equal fingerprints share one row, whose window_id is the window that
// recorded it last. Other columns: summary (text), possible_page_labels,
// important_terms, support_snippets (JSON text of string arrays),
// confidence (double, as sent), created_at (Unix seconds of the last write).
//
// A window needs a sketch under an identity until a row with its current
// fingerprint exists under that identity. Rows under other identities are
// kept and never count.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sketch_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/window_manifest.h"

namespace vellicord::planning::sketch_cache {

// The largest page windows_needing_sketch returns.
inline constexpr std::uint64_t kMaxPageSize = 1000;

// One page of the windows without a sketch under the identity, in
// ascending window_id order, strictly after `after_window_id` when given.
// The page holds at most `limit` windows, 0 counting as 1 and anything
// above kMaxPageSize as kMaxPageSize; has_more says whether further
// windows followed. total_windows counts every window, total_cached those
// with a sketch of their fingerprint under the identity. Reads only.
store::WriteResult<protocol::WindowsNeedingSketchResponse> windows_needing_sketch(
    store::Connection& conn, std::string_view model_id, std::string_view prompt_version,
    std::string_view schema_version, const std::optional<std::string>& after_window_id, std::uint64_t limit);

// One deferred transaction. The window must exist (ForeignKey
// "record_sketch_write: window_id '{}' not in window_manifest" otherwise);
// the request's fingerprint is stored as given. The row keyed by
// (fingerprint, model_id, prompt_version, schema_version) is inserted or
// overwritten whole, created_at included, and journalled as
// ("window_sketch", fingerprint, "insert"/"update", before, after): before
// is the previous summary as a JSON string (null for an insert), after the
// SketchPayload's JSON. Nothing is stored on any error.
store::WriteResult<void> insert_sketch(store::Connection& conn, const protocol::RecordSketchRequest& request);


// One stored sketch as planning reads it. A list column that does not hold
// a JSON array of strings reads as an empty list.
struct Sketch {
  std::string window_id;
  std::string note_id;  // from window_manifest
  std::vector<std::string> possible_page_labels;
  std::vector<std::string> important_terms;
  double confidence = 0.0;

  bool operator==(const Sketch&) const = default;
};

// The sketches stored under the identity for the given windows, matched by
// the sketch row's window_id and joined with window_manifest for the
// window's note, in no defined order; read in slices of store::kInListSlice
// windows. Rows whose columns can't be read (a value not of the column's
// kind, such as a blob where list text belongs) are skipped; list text that
// is not an array of strings reads as an empty list. No query for an empty
// list.
store::DbResult<std::vector<Sketch>> sketches_of_windows(store::Connection& conn,
                                                         std::span<const std::string> window_ids,
                                                         std::string_view model_id, std::string_view prompt_version,
                                                         std::string_view schema_version);

}  // namespace vellicord::planning::sketch_cache
