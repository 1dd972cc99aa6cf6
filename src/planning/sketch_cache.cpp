#include "planning/sketch_cache.h"

#include <algorithm>

namespace vellicord::planning::sketch_cache {

namespace {

using store::Connection;
using store::DbResult;
using store::Statement;
using store::WindowEntry;
using store::WriteError;
using store::WriteResult;

// Reads a row whose columns are the nine WindowEntry fields in order.
WindowEntry window_from_row(const Statement& row) {
  return WindowEntry{
      .window_id = row.text(0),
      .note_id = row.text(1),
      .fingerprint = row.text(2),
      .start_hint = row.optional_int64(3),
      .end_hint = row.optional_int64(4),
      .text = row.text(5),
      .context_before = row.optional_text(6),
      .context_after = row.optional_text(7),
      .window_version = row.int64(8),
  };
}

DbResult<std::vector<WindowEntry>> collect_windows(Statement& stmt) {
  std::vector<WindowEntry> windows;
  auto done = stmt.for_each([&](const Statement& row) { windows.push_back(window_from_row(row)); });
  if (!done) return std::unexpected(done.error());
  return windows;
}

}  // namespace

DbResult<std::vector<WindowEntry>> windows_for_note(Connection& conn, std::string_view note_id) {
  auto stmt = conn.prepare(
      "SELECT window_id, note_id, fingerprint, start_hint, end_hint, text, context_before, context_after, "
      "window_version FROM window_manifest WHERE note_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, note_id);
  return collect_windows(*stmt);
}

WriteResult<protocol::WindowsNeedingSketchResponse> windows_needing_sketch(
    Connection& conn, std::string_view model_id, std::string_view prompt_version, std::string_view schema_version,
    const std::optional<std::string>& after_window_id, std::uint64_t limit) {
  protocol::WindowsNeedingSketchResponse response;

  auto total = store::query_int(conn, "SELECT COUNT(*) FROM window_manifest");
  if (!total) return std::unexpected(WriteError::sqlite(total.error()));
  response.total_windows = static_cast<std::uint64_t>(*total);

  // A window counts as cached when any sketch of its text exists under the
  // identity, whichever window recorded it.
  auto cached = store::query_int(conn,
                                 "SELECT COUNT(*) FROM window_manifest w WHERE EXISTS (SELECT 1 FROM window_sketch s "
                                 "WHERE s.fingerprint = w.fingerprint AND s.model_id = ?1 AND s.prompt_version = ?2 "
                                 "AND s.schema_version = ?3)",
                                 model_id, prompt_version, schema_version);
  if (!cached) return std::unexpected(WriteError::sqlite(cached.error()));
  response.total_cached = static_cast<std::uint64_t>(*cached);

  const std::uint64_t page_size = std::clamp<std::uint64_t>(limit, 1, kMaxPageSize);

  // One row past the page tells whether more follow. The filter runs on
  // every call, so windows sketched since the previous page drop out.
  auto stmt = conn.prepare(
      "SELECT w.window_id, w.note_id, w.fingerprint, w.start_hint, w.end_hint, w.text, w.context_before, "
      "w.context_after, w.window_version FROM window_manifest w "
      "WHERE NOT EXISTS (SELECT 1 FROM window_sketch s WHERE s.fingerprint = w.fingerprint AND s.model_id = ?1 "
      "AND s.prompt_version = ?2 AND s.schema_version = ?3) "
      "AND (?4 IS NULL OR w.window_id > ?4) "
      "ORDER BY w.window_id ASC LIMIT ?5");
  if (!stmt) return std::unexpected(WriteError::sqlite(stmt.error()));
  stmt->bind_all(model_id, prompt_version, schema_version, after_window_id, static_cast<std::int64_t>(page_size + 1));
  auto windows = collect_windows(*stmt);
  if (!windows) return std::unexpected(WriteError::sqlite(windows.error()));

  if (windows->size() > page_size) {
    windows->resize(page_size);
    response.has_more = true;
  }
  response.windows = std::move(*windows);
  return response;
}

WriteResult<void> insert_sketch(Connection& conn, const protocol::RecordSketchRequest& request) {
  return store::write_path::record_sketch_write(conn, request);
}

}  // namespace vellicord::planning::sketch_cache
