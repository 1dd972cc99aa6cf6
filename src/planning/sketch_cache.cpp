/*
 * Stores and reads window sketches under an identity made of text fingerprint, model id, prompt
 * version and schema version. windows_needing_sketch pages through the windows whose text has no
 * sketch under the given model and versions, insert_sketch writes or replaces one together with
 * its journal entry, and sketches_of_windows loads the stored ones for planning. Writing is
 * strict, and any failure ends the call before the commit; reading for planning is lenient, and
 * skips or empties values it cannot use.
 */
#include "planning/sketch_cache.h"

#include <sqlite3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/list_column.h"
#include "store/vc.h"

namespace vellicord::planning::sketch_cache {

namespace {

using store::Connection;
using store::DbResult;
using store::Statement;
using tables::WindowEntry;
using store::WriteError;
using store::WriteResult;

}  // namespace

// Pages by key and not by offset: the caller passes the last window id it received, and no id
// starts from the beginning. Windows that gain a sketch between calls therefore do not shift the
// following pages. Both totals cover the whole manifest, whatever the starting id.
WriteResult<protocol::WindowsNeedingSketchResponse> windows_needing_sketch(
    Connection& conn, std::string_view model_id, std::string_view prompt_version, std::string_view schema_version,
    const std::optional<std::string>& after_window_id, std::uint64_t limit) {
  protocol::WindowsNeedingSketchResponse response;

  auto total = tables::window_manifest::count(conn);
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

  // A limit of 0 still asks for one window, so a page is empty only when nothing is left.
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
  // An absent after_window_id has to arrive as NULL, which switches the id filter off. With a page
  // size of 50 the query asks for 51 rows.
  stmt->bind_all(model_id, prompt_version, schema_version, after_window_id, static_cast<std::int64_t>(page_size + 1));
  std::vector<WindowEntry> windows;
  auto read = stmt->for_each([&](const Statement& row) -> DbResult<void> {
    auto window = tables::window_manifest::from_row(row);
    if (!window) return std::unexpected(std::move(window.error()));
    windows.push_back(std::move(*window));
    return {};
  });
  if (!read) return std::unexpected(WriteError::sqlite(read.error()));

  if (windows.size() > page_size) {
    // Drops the extra row, which served only as a probe; as the first window after this page it
    // comes back on the next call.
    windows.resize(page_size);
    response.has_more = true;
  }
  response.windows = std::move(windows);
  return response;
}

// The sketch row and its journal entry share one transaction, so neither is stored without the
// other.
WriteResult<void> insert_sketch(Connection& conn, const protocol::RecordSketchRequest& request) {
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(WriteError::sqlite(tx.error()));

  auto window = tables::window_manifest::exists(conn, request.window_id);
  if (!window) return std::unexpected(WriteError::sqlite(window.error()));
  // Checked before anything is written, so an unknown window gives an error that names it.
  if (!*window) {
    return std::unexpected(
        WriteError::foreign_key("record_sketch_write: window_id '" + request.window_id + "' not in window_manifest"));
  }

  const protocol::SketchPayload& sketch = request.sketch;
  // The three lists are encoded up front, so a list that cannot be encoded ends the call before
  // the row is touched.
  auto important_terms = store::list_json_text(sketch.important_terms);
  if (!important_terms) return std::unexpected(important_terms.error());
  auto possible_page_labels = store::list_json_text(sketch.possible_page_labels);
  if (!possible_page_labels) return std::unexpected(possible_page_labels.error());
  auto support_snippets = store::list_json_text(sketch.support_snippets);
  if (!support_snippets) return std::unexpected(support_snippets.error());

  // Read before the upsert, which overwrites it. The optional keeps an existing sketch with an
  // empty summary apart from no sketch at all.
  std::optional<std::string> previous_summary;  // none: this identity has no sketch yet
  {
    auto previous = conn.prepare(
        "SELECT summary FROM window_sketch WHERE fingerprint = ?1 AND model_id = ?2 AND prompt_version = ?3 "
        "AND schema_version = ?4");
    if (!previous) return std::unexpected(WriteError::sqlite(previous.error()));
    previous->bind_all(request.fingerprint, request.model_id, request.prompt_version, request.schema_version);
    auto found = previous->step();
    if (!found) return std::unexpected(WriteError::sqlite(found.error()));
    if (*found) {
      auto summary = previous->checked_text(0);
      if (!summary) return std::unexpected(WriteError::sqlite(summary.error()));
      previous_summary = std::move(*summary);
    }
  }

  const nlohmann::ordered_json after = protocol::to_json(sketch);

  // The conflict key is the full identity, so another model or version adds a row while the same
  // identity replaces its row. A replacement also takes over the new window id and creation time,
  // in whole seconds since the Unix epoch.
  auto written = store::execute(
      conn,
      "INSERT INTO window_sketch(fingerprint, model_id, prompt_version, schema_version, window_id, summary, "
      "possible_page_labels, important_terms, support_snippets, confidence, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, CAST(strftime('%s','now') AS INTEGER)) "
      "ON CONFLICT (fingerprint, model_id, prompt_version, schema_version) DO UPDATE SET "
      "window_id = excluded.window_id, summary = excluded.summary, "
      "possible_page_labels = excluded.possible_page_labels, important_terms = excluded.important_terms, "
      "support_snippets = excluded.support_snippets, confidence = excluded.confidence, "
      "created_at = excluded.created_at",
      request.fingerprint, request.model_id, request.prompt_version, request.schema_version, request.window_id,
      sketch.summary, *possible_page_labels, *important_terms, *support_snippets, sketch.confidence);
  if (!written) return std::unexpected(WriteError::sqlite(written.error()));

  // The journal column holds JSON text, so the previous summary goes in as
  // a JSON string value.
  std::optional<nlohmann::ordered_json> before;
  if (previous_summary) before = nlohmann::ordered_json(*previous_summary);
  // The operation and the previous value both follow from previous_summary, so an update carries
  // an old value and an insert carries none. The old value is the summary alone, the new one the
  // whole sketch.
  auto journalled = store::vc::append_json(conn, "window_sketch", request.fingerprint,
                                    previous_summary ? store::vc::kUpdate : store::vc::kInsert, before, after);
  if (!journalled) return journalled;

  // Reached only when both writes have succeeded; the earlier returns leave the transaction
  // uncommitted.
  auto committed = tx->commit();
  if (!committed) return std::unexpected(WriteError::sqlite(committed.error()));
  return {};
}


namespace {

// A JSON array of strings, or an empty list for any other text. The
// column must hold text (the caller skips rows where it does not).
std::vector<std::string> lenient_string_list(const Statement& row, int col) {
  std::vector<std::string> out;
  // With exceptions switched off, malformed text yields a discarded value, which is not an array
  // and so ends as an empty list.
  const auto value = nlohmann::json::parse(row.text(col), nullptr, false);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    // One item of another type empties the whole list: ["WAL", 3] gives nothing, not just "WAL".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// A window without a sketch under this model and these versions gives no entry, so the result can
// be shorter than window_ids and callers must check for gaps. The query sets no order, so results
// must be matched by window id and not by position.
DbResult<std::vector<Sketch>> sketches_of_windows(Connection& conn, std::span<const std::string> window_ids,
                                                  std::string_view model_id, std::string_view prompt_version,
                                                  std::string_view schema_version) {
  std::vector<Sketch> out;
  // The ids go in slices because SQLite limits the number of parameters one statement can bind.
  auto read = store::for_each_slice(window_ids, [&](std::span<const std::string> slice) -> DbResult<void> {
    const std::size_t n = slice.size();
    // The ids take the first n parameters and the identity the next three: with two ids, the model
    // is ?3, the prompt version ?4 and the schema version ?5. The binds below must keep that
    // order.
    auto stmt = conn.prepare(
        "SELECT ws.window_id, wm.note_id, ws.possible_page_labels, ws.important_terms, ws.confidence "
        "FROM window_sketch ws JOIN window_manifest wm ON wm.window_id = ws.window_id WHERE ws.window_id IN " +
        store::in_list(n, 1) + " AND ws.model_id = ?" + std::to_string(n + 1) + " AND ws.prompt_version = ?" +
        std::to_string(n + 2) + " AND ws.schema_version = ?" + std::to_string(n + 3));
    if (!stmt) return std::unexpected(stmt.error());
    int i = 0;
    for (const auto& id : slice) stmt->bind(++i, id);
    stmt->bind(++i, model_id);
    stmt->bind(++i, prompt_version);
    stmt->bind(++i, schema_version);
    return stmt->for_each([&](const Statement& row) {
      const int confidence_type = row.column_type(4);
      // Types are checked first because SQLite converts silently on reading: a NULL confidence
      // would come back as 0.0. An integer is accepted too, since a whole number such as 1 may be
      // stored as one.
      if (row.column_type(0) != SQLITE_TEXT || row.column_type(1) != SQLITE_TEXT ||
          row.column_type(2) != SQLITE_TEXT || row.column_type(3) != SQLITE_TEXT ||
          (confidence_type != SQLITE_FLOAT && confidence_type != SQLITE_INTEGER)) {
        return;  // a row whose columns can't be read is skipped
      }
      out.push_back(Sketch{row.text(0), row.text(1), lenient_string_list(row, 2), lenient_string_list(row, 3),
                           row.real(4)});
    });
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace vellicord::planning::sketch_cache
