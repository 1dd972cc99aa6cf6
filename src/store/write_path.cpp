/*
 * Changes the store's records and journals the changes through vc, so that record and journal row
 * commit or fail together. A typical write checks its rule, reads the old row while it still
 * exists, changes the table, then appends the JSON form. Functions ending in _in_tx, the window
 * diff and the annotation upsert open no transaction and rely on the caller's; the others that
 * write begin their own, which becomes a savepoint inside an open one. An early return destroys
 * the uncommitted transaction, which undoes the partial work.
 */
#include "store/write_path.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/list_column.h"
#include "store/store.h"
#include "store/vc.h"

namespace vellicord::store {

// Builds the window's JSON form as a tree. ordered_json keeps insertion order, so the order of
// these assignments is the key order of the text; write_json below emits the same members in the
// same order, and a new field has to go into both.
nlohmann::ordered_json to_json(const WindowEntry& window) {
  // An absent optional becomes an explicit null, so the key is present either way: a window
  // without a start hint gives "start_hint":null. Both branches name ordered_json because the
  // conditional operator needs one common type.
  const auto or_null = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["window_id"] = window.window_id;
  j["note_id"] = window.note_id;
  j["fingerprint"] = window.fingerprint;
  j["start_hint"] = or_null(window.start_hint);
  j["end_hint"] = or_null(window.end_hint);
  j["text"] = window.text;
  j["context_before"] = or_null(window.context_before);
  j["context_after"] = or_null(window.context_after);
  j["window_version"] = window.window_version;
  return j;
}

// Gives the form of to_json without building a tree, which suits the window diff with its one
// journal text per written row. The writer holds on to a failure instead of returning it, so the
// caller has to look at out.error() after the object is complete.
void write_json(text::JsonWriter& out, const WindowEntry& window) {
  out.begin_object();
  out.key("window_id").value(window.window_id);
  out.key("note_id").value(window.note_id);
  out.key("fingerprint").value(window.fingerprint);
  out.key("start_hint").optional(window.start_hint);
  out.key("end_hint").optional(window.end_hint);
  out.key("text").value(window.text);
  out.key("context_before").optional(window.context_before);
  out.key("context_after").optional(window.context_after);
  out.key("window_version").value(window.window_version);
  out.end_object();
}

// The four lists become JSON arrays, an empty one []. upsert_page_ownership journals this form for
// both before and after, so the two texts can be compared member by member.
nlohmann::ordered_json to_json(const PageOwnershipRow& row) {
  nlohmann::ordered_json j;
  j["page_id"] = row.page_id;
  j["owned_labels"] = row.owned_labels;
  j["excluded_labels"] = row.excluded_labels;
  j["allowed_overlap_notes"] = row.allowed_overlap_notes;
  j["boundary_notes"] = row.boundary_notes;
  j["updated_at"] = row.updated_at;
  return j;
}

namespace write_path {

// Commit is reached only once the page row and its journal row are both written. Callers that
// already combine several writes in one transaction use upsert_page_in_tx directly, as
// record_publication_in_tx does.
WriteResult<void> upsert_page(Connection& conn, const Page& page,
                              const std::optional<std::string>& authorizing_freeze_event_id) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(WriteError::sqlite(tx.error()));
  auto written = upsert_page_in_tx(conn, page, authorizing_freeze_event_id);
  if (!written) return written;  // the transaction rolls back on destruction
  auto committed = tx->commit();
  if (!committed) return std::unexpected(WriteError::sqlite(committed.error()));
  return {};
}

// The page row and the journal row are separate statements here, so the caller must hold a
// transaction and abandon it on error; otherwise a failed append would leave a page change with no
// journal row.
WriteResult<void> upsert_page_in_tx(Connection& conn, const Page& page,
                                    const std::optional<std::string>& authorizing_freeze_event_id) {
  if (authorizing_freeze_event_id) {
    // Checked before anything is read or written, and for new pages too: an id that names no
    // freeze event refuses the write even where no authorisation would have been needed.
    auto known = verify_freeze_event(conn, *authorizing_freeze_event_id);
    if (!known) return known;
  }
  auto before = page_manifest::fetch_by_id(conn, page.page_id);
  if (!before) return std::unexpected(WriteError::sqlite(before.error()));
  // Without an event, an existing page can be changed only if it is unfrozen and stays so: stored
  // frozen=1 is refused whatever the new values are, and stored 0 with a new 1 is refused as a
  // flip. A page that does not exist yet may be inserted frozen. With a known event both checks
  // are skipped, so the same call can also unfreeze a page.
  if (*before && !authorizing_freeze_event_id) {
    if ((*before)->frozen) return std::unexpected(WriteError::frozen("page " + page.page_id));
    if (page.frozen) {
      return std::unexpected(
          WriteError::frozen("page " + page.page_id + " frozen flag (flip requires freeze_event)"));
    }
  }
  // created_at is missing from the update list, so an existing page keeps its stored creation time
  // and the bound value counts for an insert only. The upsert changes the row in place; INSERT OR
  // REPLACE would delete it first, which can trip or cascade through foreign keys that refer to
  // the page.
  auto written = execute(conn,
                         "INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, "
                         "updated_at, frozen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                         "ON CONFLICT(page_id) DO UPDATE SET title = excluded.title, "
                         "page_class = excluded.page_class, path = excluded.path, status = excluded.status, "
                         "updated_at = excluded.updated_at, frozen = excluded.frozen",
                         page.page_id, page.title, page.page_class, page.path, page.status, page.created_at,
                         page.updated_at, page.frozen);
  if (!written) return std::unexpected(WriteError::sqlite(written.error()));
  std::optional<nlohmann::ordered_json> before_json;
  // `before` was read ahead of the upsert, since afterwards the old values are gone and a row
  // exists in either case. Its presence therefore decides two things: update or insert as the op,
  // and a JSON text or NULL as the journal's before.
  if (*before) before_json = to_json(**before);
  return vc::append_json(conn, "page", page.page_id, *before ? vc::kUpdate : vc::kInsert, before_json,
                         to_json(page), authorizing_freeze_event_id);
}

// Reports a missing page as a ForeignKey error that names caller and page, before any insert could
// fail on it. With context "write_synthesis_result" and page p1 the detail reads:
// write_synthesis_result: page_id 'p1' not in page_manifest.
WriteResult<void> check_page_exists(Connection& conn, std::string_view page_id, std::string_view context) {
  auto count = query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(WriteError::sqlite(count.error()));
  if (*count == 0) {
    return std::unexpected(WriteError::foreign_key(std::string(context) + ": page_id '" + std::string(page_id) +
                                                   "' not in page_manifest"));
  }
  return {};
}

// Success means the event exists and no more: the event's page or content is not compared with the
// page being written. A failed query stays a database error and is not mistaken for an unknown
// event.
WriteResult<void> verify_freeze_event(Connection& conn, std::string_view event_id) {
  auto count = query_int(conn, "SELECT COUNT(*) FROM freeze_event WHERE event_id = ?1", event_id);
  if (!count) return std::unexpected(WriteError::sqlite(count.error()));
  if (*count == 0) return std::unexpected(WriteError::unknown_freeze_event(std::string(event_id)));
  return {};
}

// Reads by column position, so a SELECT handed to it must list page_id, the four lists in the
// order below, then updated_at. page_ownership_by_page_id and upsert_page_ownership each have
// their own copy of that SELECT, and both must change along with this function.
DbResult<PageOwnershipRow> page_ownership_from_row(const Statement& row) {
  PageOwnershipRow out;
  auto page_id = row.checked_text(0);
  if (!page_id) return std::unexpected(page_id.error());
  out.page_id = std::move(*page_id);
  std::vector<std::string>* lists[] = {&out.owned_labels, &out.excluded_labels, &out.allowed_overlap_notes,
                                       &out.boundary_notes};
  // lists[i] takes column i + 1, as column 0 is the page id: owned_labels comes from column 1 and
  // boundary_notes from column 4. One list that cannot be read fails the whole row.
  for (int i = 0; i < 4; ++i) {
    auto list = string_list_from_row(row, i + 1);
    if (!list) return std::unexpected(list.error());
    *lists[i] = std::move(*list);
  }
  out.updated_at = row.int64(5);
  return out;
}

DbResult<std::optional<PageOwnershipRow>> page_ownership_by_page_id(Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, updated_at "
      "FROM page_ownership WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  // No row is a success with an empty optional; the error side is kept for failures of the query
  // or of decoding the row.
  if (!*found) return std::optional<PageOwnershipRow>();
  auto row = page_ownership_from_row(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<PageOwnershipRow>(std::move(*row));
}

// --- Window persistence ---------------------------------------------------

WriteResult<WindowDiffCounts> diff_and_persist_windows(Connection& conn, std::string_view note_id,
                                                        const std::vector<WindowEntry>& windows,
                                                        std::int64_t window_version) {
  // Compares the note's stored windows with the new ones by id and fingerprint and writes only the
  // differences. Stored A, B, C against new A (same fingerprint), B (changed) and D gives: C
  // deleted, B deleted and inserted, D inserted, A left alone, so deleted 2, inserted 2, unchanged
  // 1. With no transaction opened here, a failure midway leaves the earlier steps for the caller
  // to roll back.
  const auto db_failure = [](const DbError& e) { return std::unexpected(WriteError::sqlite(e)); };

  // Each statement is prepared once and re-bound per window: a scan runs
  // this for every changed note of the vault.
  auto select = conn.prepare("SELECT window_id, fingerprint FROM window_manifest WHERE note_id = ?1");
  if (!select) return db_failure(select.error());
  auto remove = conn.prepare("DELETE FROM window_manifest WHERE window_id = ?1");
  if (!remove) return db_failure(remove.error());
  auto insert = conn.prepare(
      "INSERT INTO window_manifest(window_id, note_id, fingerprint, start_hint, end_hint, text, context_before, "
      "context_after, window_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return db_failure(insert.error());

  // Stored windows in the order the SELECT gives them: window_id -> fingerprint.
  std::vector<std::pair<std::string, std::string>> stored;
  // The rows are copied into `stored` first, so that the deletes and inserts below do not change
  // the table while this SELECT is still walking it.
  select->bind(1, note_id);
  auto read = select->for_each([&](Statement& row) -> DbResult<void> {
    auto id = row.checked_text(0);
    if (!id) return std::unexpected(id.error());
    auto fingerprint = row.checked_text(1);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    stored.emplace_back(std::move(*id), std::move(*fingerprint));
    return {};
  });
  if (!read) return db_failure(read.error());
  std::unordered_map<std::string_view, std::string_view> stored_fingerprint;
  // The map holds views into the strings of `stored`, and new_ids holds views into `windows`.
  // Neither vector may grow or change from here on, or the views would dangle.
  for (const auto& [id, fingerprint] : stored) stored_fingerprint.emplace(id, fingerprint);
  std::unordered_set<std::string_view> new_ids;
  for (const auto& w : windows) new_ids.insert(w.window_id);

  auto journal = vc::Appender::prepare(conn);
  if (!journal) return db_failure(journal.error());
  std::string json;

  WindowDiffCounts counts;
  // Deletes one window and journals it with neither before nor after. Both loops below use it, so
  // `deleted` counts windows that vanished as well as windows about to be written anew with
  // another fingerprint.
  const auto delete_window = [&](std::string_view window_id) -> WriteResult<void> {
    // SQLite refuses to bind values to a statement that has been stepped and not reset, so the
    // reset comes first in each round.
    remove->reset();
    remove->bind(1, window_id);
    if (auto r = remove->run(); !r) return db_failure(r.error());
    ++counts.deleted;
    return journal->append_text("window", window_id, vc::kDelete, std::nullopt, std::nullopt);
  };

  // Windows whose id no longer occurs in the note. An empty `windows` makes this loop delete
  // everything stored for the note.
  for (const auto& [id, fingerprint] : stored) {
    if (new_ids.contains(id)) continue;
    if (auto r = delete_window(id); !r) return std::unexpected(r.error());
  }

  for (const auto& w : windows) {
    // Three cases: a known id with the same fingerprint is skipped without a write or a journal
    // row; a known id with another fingerprint loses its old row and falls through to the insert;
    // an unknown id goes straight to the insert. Without the delete, the second case would collide
    // with the row still stored under that id.
    if (const auto it = stored_fingerprint.find(w.window_id); it != stored_fingerprint.end()) {
      if (it->second == w.fingerprint) continue;  // untouched: keeps its stored contexts and version
      if (auto r = delete_window(w.window_id); !r) return std::unexpected(r.error());
    }
    insert->reset();
    // note_id and window_version come from the arguments, not from the entry, so what is stored
    // may differ from `w` in these two fields.
    insert->bind_all_borrowed(w.window_id, note_id, w.fingerprint, w.start_hint, w.end_hint, w.text,
                              w.context_before, w.context_after, window_version);
    if (auto r = insert->run(); !r) return db_failure(r.error());
    ++counts.inserted;
    // The journal shows the row as stored.
    json.clear();
    text::JsonWriter out(json);
    // The entry is copied only if its note id or version differs from what was just bound. For an
    // entry with version 3 written under window_version 4, the copy makes the journal say 4, as
    // the table does.
    if (w.note_id == note_id && w.window_version == window_version) {
      write_json(out, w);
    } else {
      WindowEntry as_stored = w;
      as_stored.note_id = std::string(note_id);
      as_stored.window_version = window_version;
      write_json(out, as_stored);
    }
    // The row is already in the table at this point, so this error too depends on the caller
    // rolling back.
    if (out.error()) return std::unexpected(WriteError::json(*out.error()));
    if (auto r = journal->append_text("window", w.window_id, vc::kInsert, std::nullopt, json); !r) {
      return std::unexpected(r.error());
    }
  }

  // A changed id listed twice in `windows` is deleted twice, so `deleted` can exceed the stored
  // count: one stored window and two deletions would give -1, which max turns into 0. Otherwise
  // the difference is the number of windows skipped above.
  counts.unchanged = std::max<std::int64_t>(static_cast<std::int64_t>(stored.size()) - counts.deleted, 0);
  return counts;
}

WriteResult<void> upsert_annotation(Connection& conn, std::string_view note_id, const Annotation& annotation,
                                    std::int64_t annotation_version) {
  // Encoding comes before any database work, so an annotation that cannot be written as JSON fails
  // with nothing changed. The replace and the journal append that follow are separate statements
  // and need the caller's transaction to hold together.
  const AnnotationColumns columns = annotation_columns(annotation);
  if (columns.error) return std::unexpected(WriteError::json(*columns.error));
  // Counted before the replace: afterwards the row exists in any case, and a first annotation
  // could no longer be told from a later one.
  auto existing = query_int(conn, "SELECT COUNT(*) FROM note_annotation WHERE note_id = ?1", note_id);
  if (!existing) return std::unexpected(WriteError::sqlite(existing.error()));
  const auto& texts = columns.texts;
  // REPLACE drops the note's whole old row, so a column left out of this list would fall back to
  // its default instead of keeping its value. texts[0] to texts[4] are headings, links, tags,
  // lists and code_fences, the order `keys` repeats below.
  auto written = execute(conn,
                         "INSERT OR REPLACE INTO note_annotation(note_id, headings, links, tags, lists, "
                         "code_fences, frontmatter, annotation_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         note_id, texts[0], texts[1], texts[2], texts[3], texts[4], annotation.frontmatter,
                         annotation_version);
  if (!written) return std::unexpected(WriteError::sqlite(written.error()));
  // The journal's after holds the stored columns as they are.
  std::string after;
  text::JsonWriter out(after);
  out.begin_object();
  out.key("note_id").value(note_id);
  const char* keys[5] = {"headings", "links", "tags", "lists", "code_fences"};
  // The column texts are JSON already, so they go in raw; passed through value() they would be
  // encoded a second time, as strings. keys[i] has to name the column that texts[i] was bound to
  // above.
  for (int i = 0; i < 5; ++i) out.key(keys[i]).raw(texts[i]);
  out.key("frontmatter").optional(annotation.frontmatter);
  out.key("annotation_version").value(annotation_version);
  out.end_object();
  if (out.error()) return std::unexpected(WriteError::json(*out.error()));
  // append() takes the finished text, where append_json would want a tree to serialise. The before
  // stays NULL for updates as well, so the op alone shows that an earlier annotation was there.
  auto journalled =
      vc::append(conn, "annotation", note_id, *existing > 0 ? vc::kUpdate : vc::kInsert, std::nullopt, after,
                 std::nullopt);
  if (!journalled) return std::unexpected(WriteError::sqlite(journalled.error()));
  return {};
}


// ---- Page evidence: windows, pack fingerprint, support and readiness ----

namespace {

// A failed insert: a violated foreign key is reported with `what`, any
// other failure as the database error.
WriteError evidence_insert_error(DbError e, std::string what) {
  // SQLite's own message for a violated foreign key does not say which row failed, so it is
  // swapped for `what`, for example "page_evidence p1:w3". The test has to come first, as the
  // second return moves `e` away.
  if (is_fk_violation(e)) return WriteError::foreign_key(std::move(what));
  return WriteError::sqlite(std::move(e));
}

}  // namespace

namespace {

// One page-keyed evidence table as replace_page_rows writes it. All
// statements share the insert's parameter numbers (?1 the page, ?2 the key),
// so one binding serves each; a statement simply ignores the numbers it does
// not use.
struct PageRowsTable {
  // Serves as the journal's target_kind and also opens the foreign key message.
  std::string_view kind;
  // The key of every row of a page, ascending, then a text made of the
  // row's indexed columns other than the keys (signature_of gives the same
  // text for a new row).
  std::string_view select_old_sql;
  // Bound by itself with just the page and the key, unlike the insert and the updates, which take
  // the row type's full binding.
  std::string_view delete_sql;  // one row by page and key
  // Its highest parameter number must occur in the update statements too: SQLite accepts a bind
  // for a gap below a statement's highest number but rejects one above it. That is why both kinds
  // of update still use ?5 for page_evidence and ?9 for page_evidence_support.
  std::string_view insert_sql;
  // Rewrites a row whose indexed columns keep their values: no index changes.
  std::string_view update_sql;
  // Rewrites every column of a row but its keys; empty when no index holds
  // a column besides the keys (update_sql then serves every row).
  std::string_view update_indexed_sql;
};

// Replaces every row of one page in a page-keyed evidence table, in one
// transaction: journals ("{kind}", "{page}:{key}", "delete") for each old
// key, then journals ("insert", null, the row's JSON) for each new row in the
// order given.
//
// The stored result is that of deleting the page's rows and inserting the new
// ones, but a row whose key survives is rewritten in place: its index entries
// then stay where they are, which on large tables is most of the cost of a
// delete and insert (entries keyed by content hashes land on random pages).
template <class Row, class KeyOf, class SignatureOf, class Bind>
WriteResult<void> replace_page_rows(Connection& conn, std::string_view page_id, const PageRowsTable& table,
                                    std::span<const Row> rows, KeyOf key_of, SignatureOf signature_of,
                                    Bind bind) {
  // With old keys a, b and new rows b, c the table sees: a deleted, b updated, c inserted. The
  // journal sees: delete a, delete b, insert b, insert c. Empty `rows` clears the page and
  // journals deletes only. Each row's page_id must equal `page_id`, because the deletes use the
  // argument while the writes and their journal rows use the row's own value.
  return write_in_transaction(conn, [&]() -> WriteResult<void> {
    struct OldRow {
      std::string key;
      std::string signature;
      bool kept = false;       // a new row has its key
      bool rewritten = false;  // that row has been written in place
    };
    std::vector<OldRow> old;  // in the SELECT's order: ascending key
    {
      // The inner block ends this SELECT before the same table is written below. All old keys have
      // to be known up front, for the journal's deletes and to decide which rows can stay in
      // place.
      auto select = conn.prepare(table.select_old_sql);
      if (!select) return std::unexpected(WriteError::sqlite(select.error()));
      select->bind(1, page_id);
      auto read = select->for_each([&](const Statement& row) { old.push_back({row.text(0), row.text(1)}); });
      if (!read) return std::unexpected(WriteError::sqlite(read.error()));
    }
    // Lookup by key through positions sorted by key, whatever the order the
    // database gave them in.
    std::vector<std::uint32_t> by_key(old.size());
    for (std::uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
    // Positions are sorted rather than the rows, so `old` keeps the SELECT's order for the
    // journal. Should the database return b, a, then by_key goes from {0, 1} to {1, 0}, and a
    // search for a lands on old[1].
    std::ranges::sort(by_key, {}, [&](std::uint32_t i) -> std::string_view { return old[i].key; });
    const auto find_old = [&](std::string_view key) -> OldRow* {
      const auto it = std::ranges::lower_bound(by_key, key, {}, [&](std::uint32_t i) -> std::string_view {
        return old[i].key;
      });
      // lower_bound yields the first key not less than the one sought, which may be a different
      // key or the end, hence both tests. The pointer stays valid because `old` is not resized
      // after this point.
      return it != by_key.end() && old[*it].key == key ? &old[*it] : nullptr;
    };

    auto journal = vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(WriteError::sqlite(journal.error()));
    std::string target;  // "{page}:{key}", rebuilt in place for each row
    // The returned view points into `target` and is overwritten by the next call, so it has to be
    // used up before another name is built. Page p1 and key w3 give "p1:w3".
    const auto target_of = [&](std::string_view page, std::string_view key) -> std::string_view {
      target.assign(page);
      target.push_back(':');
      target.append(key);
      return target;
    };
    // Journals a delete for kept rows as well: a reader of the journal sees a full replacement,
    // whichever rows the code below manages to update in place.
    for (const auto& o : old) {
      auto j = journal->append_text(table.kind, target_of(page_id, o.key), vc::kDelete, std::nullopt, std::nullopt);
      if (!j) return j;
    }

    // Marks the survivors before any delete runs, so that only rows whose key is absent from
    // `rows` are removed. A key that occurs twice in `rows` merely sets the flag twice.
    for (const Row& row : rows) {
      if (OldRow* o = find_old(key_of(row))) o->kept = true;
    }
    // The delete statement is not even prepared when every old key survives, as when a page's
    // evidence is rewritten with the same keys.
    if (std::ranges::any_of(old, [](const OldRow& o) { return !o.kept; })) {
      auto remove = conn.prepare(table.delete_sql);
      if (!remove) return std::unexpected(WriteError::sqlite(remove.error()));
      for (const auto& o : old) {
        if (o.kept) continue;
        remove->reset();
        remove->bind_all(page_id, o.key);
        auto removed = remove->run();
        if (!removed) return std::unexpected(WriteError::sqlite(removed.error()));
      }
    }

    auto insert = conn.prepare(table.insert_sql);
    if (!insert) return std::unexpected(WriteError::sqlite(insert.error()));
    // Prepared on first use, since a call may need neither, one or both of the updates.
    std::optional<Statement> update, update_indexed;
    std::string signature;
    std::string json;
    for (const Row& row : rows) {
      const std::string& key = key_of(row);
      Statement* stmt = &*insert;
      // A key given twice in `rows` is inserted the second time, so the
      // primary key refuses it as a plain delete and insert would.
      if (OldRow* o = find_old(key); o != nullptr && !o->rewritten) {
        o->rewritten = true;
        // With no indexed column besides the keys there is nothing to compare, and update_sql
        // serves. Otherwise the row's signature is rebuilt and compared with the stored one; equal
        // texts mean the indexed columns can be left out of the update, unequal ones call for the
        // statement that sets them too.
        bool same_index = table.update_indexed_sql.empty();
        if (!same_index) {
          signature.clear();
          signature_of(row, signature);
          same_index = signature == o->signature;
        }
        // `slot` is a reference, so a statement prepared here is still there for the later rows
        // that take the same path. `stmt` then points into the optional, which is not assigned
        // again once it is filled.
        auto& slot = same_index ? update : update_indexed;
        if (!slot) {
          auto prepared = conn.prepare(same_index ? table.update_sql : table.update_indexed_sql);
          if (!prepared) return std::unexpected(WriteError::sqlite(prepared.error()));
          slot = std::move(*prepared);
        }
        stmt = &*slot;
      }
      // One sequence serves the insert and both updates, as they share the parameter numbers. The
      // reset is needed from a statement's second row onwards and does nothing before its first.
      stmt->reset();
      bind(*stmt, row);
      auto written = stmt->run();
      if (!written) {
        return std::unexpected(evidence_insert_error(
            written.error(), std::string(table.kind) + " " + std::string(target_of(row.page_id, key))));
      }
      // Cleared and refilled, so the buffer's memory is reused from row to row. An encoding error
      // here comes after the row was written and takes the whole replacement back with it.
      json.clear();
      text::JsonWriter out(json);
      write_json(out, row);
      if (out.error()) return std::unexpected(WriteError::json(*out.error()));
      auto j = journal->append_text(table.kind, target_of(row.page_id, key), vc::kInsert, std::nullopt, json);
      if (!j) return j;
    }
    return {};
  });
}

}  // namespace

WriteResult<void> replace_page_evidence(Connection& conn, std::string_view page_id,
                                        std::span<const PageEvidenceRow> rows) {
  // The keys are the only indexed columns here, so the old signature is a constant and
  // update_indexed_sql is empty; the signature function below is then never called and may do
  // nothing.
  static constexpr PageRowsTable table{
      .kind = "page_evidence",
      .select_old_sql = "SELECT window_id, '' FROM page_evidence WHERE page_id = ?1 ORDER BY window_id",
      .delete_sql = "DELETE FROM page_evidence WHERE page_id = ?1 AND window_id = ?2",
      .insert_sql = "INSERT INTO page_evidence(page_id, window_id, support_kind, support_score, added_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
      .update_sql = "UPDATE page_evidence SET support_kind = ?3, support_score = ?4, added_at = ?5 "
                    "WHERE page_id = ?1 AND window_id = ?2",
      .update_indexed_sql = "",
  };
  // The explicit return type hands out a reference to the row's own key; without it the lambda
  // would return a copy of the string on each call.
  return replace_page_rows(
      conn, page_id, table, rows, [](const PageEvidenceRow& row) -> const std::string& { return row.window_id; },
      [](const PageEvidenceRow&, std::string&) {},
      [](Statement& stmt, const PageEvidenceRow& row) {
        // The order fixes the parameter numbers: page_id is ?1, window_id ?2, support_kind ?3,
        // support_score ?4 and added_at ?5. A reordering here has to be matched in the SQL texts
        // above.
        stmt.bind_all_borrowed(row.page_id, row.window_id, row.support_kind, row.support_score, row.added_at);
      });
}

WriteResult<void> replace_evidence_fingerprint(Connection& conn, std::string_view page_id,
                                               std::string_view evidence_fingerprint,
                                               std::string_view template_version, std::int64_t pack_version) {
  // Replaces the page's fingerprint by delete and insert but journals it as one row: an update if
  // there was an old fingerprint, an insert if not. The old value therefore has to be read before
  // the delete.
  return write_in_transaction(conn, [&]() -> WriteResult<void> {
    auto stmt = conn.prepare("SELECT evidence_fingerprint FROM evidence_pack_fingerprint WHERE page_id = ?1");
    if (!stmt) return std::unexpected(WriteError::sqlite(stmt.error()));
    stmt->bind(1, page_id);
    auto found = stmt->step();
    if (!found) return std::unexpected(WriteError::sqlite(found.error()));
    std::optional<std::string> old;
    if (*found) {
      auto value = stmt->checked_text(0);
      if (!value) return std::unexpected(WriteError::sqlite(value.error()));
      old = std::move(*value);
    }
    // Ends the SELECT, which still stands on the row that the next statement deletes. The value
    // was already moved into `old`.
    stmt->reset();
    auto deleted = execute(conn, "DELETE FROM evidence_pack_fingerprint WHERE page_id = ?1", page_id);
    if (!deleted) return std::unexpected(WriteError::sqlite(deleted.error()));
    auto inserted = execute(conn,
                            "INSERT INTO evidence_pack_fingerprint(page_id, evidence_fingerprint, template_version, "
                            "pack_version) VALUES (?1, ?2, ?3, ?4)",
                            page_id, evidence_fingerprint, template_version, pack_version);
    if (!inserted) return std::unexpected(WriteError::sqlite(inserted.error()));
    std::optional<nlohmann::ordered_json> before;
    // The before carries the fingerprint alone, not the old template or pack version; with no
    // earlier row it stays NULL.
    if (old) {
      before = nlohmann::ordered_json::object();
      (*before)["evidence_fingerprint"] = *old;
    }
    nlohmann::ordered_json after;
    // ordered_json does not sort, so the members are added in ascending key order by hand.
    after["evidence_fingerprint"] = evidence_fingerprint;
    after["pack_version"] = pack_version;
    after["page_id"] = page_id;
    after["template_version"] = template_version;
    return vc::append_json(conn, "evidence_pack_fingerprint", page_id, old ? vc::kUpdate : vc::kInsert, before,
                           after);
  });
}

WriteResult<void> replace_page_evidence_support(Connection& conn, std::string_view page_id,
                                                std::span<const PageEvidenceSupportRow> rows) {
  // window_id, support_role and citeable sit in indexes besides the keys.
  static constexpr PageRowsTable table{
      .kind = "page_evidence_support",
      .select_old_sql = "SELECT evidence_id, window_id || ':' || support_role || ':' || citeable "
                        "FROM page_evidence_support WHERE page_id = ?1 ORDER BY evidence_id",
      .delete_sql = "DELETE FROM page_evidence_support WHERE page_id = ?1 AND evidence_id = ?2",
      .insert_sql = "INSERT INTO page_evidence_support(page_id, evidence_id, window_id, support_role, "
                    "support_reason, support_score, citeable, verifier_version, added_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      .update_sql = "UPDATE page_evidence_support SET support_reason = ?5, support_score = ?6, "
                    "verifier_version = ?8, added_at = ?9 WHERE page_id = ?1 AND evidence_id = ?2",
      .update_indexed_sql = "UPDATE page_evidence_support SET window_id = ?3, support_role = ?4, "
                            "support_reason = ?5, support_score = ?6, citeable = ?7, verifier_version = ?8, "
                            "added_at = ?9 WHERE page_id = ?1 AND evidence_id = ?2",
  };
  // The new rows' signature must match the text that select_old_sql builds. A window w7 with role
  // primary that is citeable gives "w7:primary:1" on both sides, as SQLite's || turns the stored 1
  // into text. If an indexed column were missing from the signature, a change in that column alone
  // would pick update_sql, which does not set it, and the old value would stay in the table.
  return replace_page_rows(
      conn, page_id, table, rows,
      [](const PageEvidenceSupportRow& row) -> const std::string& { return row.evidence_id; },
      [](const PageEvidenceSupportRow& row, std::string& signature) {
        signature.append(row.window_id).append(":").append(row.support_role).append(row.citeable ? ":1" : ":0");
      },
      [](Statement& stmt, const PageEvidenceSupportRow& row) {
        // citeable is the seventh value and window_id and support_role the third and fourth; these
        // are the numbers update_sql leaves out because the signature showed them unchanged.
        stmt.bind_all_borrowed(row.page_id, row.evidence_id, row.window_id, row.support_role, row.support_reason,
                               row.support_score, row.citeable, row.verifier_version, row.added_at);
      });
}

WriteResult<void> replace_page_evidence_readiness(Connection& conn, const PageEvidenceReadinessRow& row) {
  return write_in_transaction(conn, [&]() -> WriteResult<void> {
    // Read before the upsert overwrites it. The row decides between update and insert and provides
    // the journal's before.
    auto old = readiness_by_page_id(conn, row.page_id);
    if (!old) return std::unexpected(WriteError::sqlite(old.error()));
    auto written = execute(
        conn,
        "INSERT INTO page_evidence_readiness(page_id, ready, candidate_count, citeable_count, primary_count, "
        "shared_primary_count, background_count, boundary_count, weak_count, ambiguous_count, dominant_reason, "
        "readiness_fingerprint, verifier_version, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(page_id) DO UPDATE SET ready = excluded.ready, candidate_count = excluded.candidate_count, "
        "citeable_count = excluded.citeable_count, primary_count = excluded.primary_count, "
        "shared_primary_count = excluded.shared_primary_count, background_count = excluded.background_count, "
        "boundary_count = excluded.boundary_count, weak_count = excluded.weak_count, "
        "ambiguous_count = excluded.ambiguous_count, dominant_reason = excluded.dominant_reason, "
        "readiness_fingerprint = excluded.readiness_fingerprint, verifier_version = excluded.verifier_version, "
        "updated_at = excluded.updated_at",
        row.page_id, row.ready, row.candidate_count, row.citeable_count, row.primary_count, row.shared_primary_count,
        row.background_count, row.boundary_count, row.weak_count, row.ambiguous_count, row.dominant_reason,
        row.readiness_fingerprint, row.verifier_version, row.updated_at);
    if (!written) return std::unexpected(WriteError::sqlite(written.error()));
    std::string before, after;
    text::JsonWriter before_out(before), after_out(after);
    // Without an old row nothing is written and `before` stays an empty string, which is not the
    // same as NULL; the append below therefore passes nullopt in that case instead of the empty
    // text.
    if (*old) write_json(before_out, **old);
    write_json(after_out, row);
    // One loop covers both texts, so an old row that cannot be encoded fails the write just as a
    // new one does.
    for (const auto* out : {&before_out, &after_out}) {
      if (out->error()) return std::unexpected(WriteError::json(*out->error()));
    }
    auto journal = vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(WriteError::sqlite(journal.error()));
    return journal->append_text("page_evidence_readiness", row.page_id, *old ? vc::kUpdate : vc::kInsert,
                                *old ? std::optional<std::string_view>(before) : std::nullopt, after);
  });
}

// ---- Page ownership, written by planning ----

WriteResult<void> upsert_page_ownership(Connection& conn, const PageOwnershipRow& row) {
  // Treats the row as a span of length one, which spares a copy and keeps a single implementation.
  return upsert_page_ownership(conn, std::span<const PageOwnershipRow>(&row, 1));
}

WriteResult<void> upsert_page_ownership(Connection& conn, std::span<const PageOwnershipRow> rows) {
  // Returns before a transaction is opened or a statement prepared.
  if (rows.empty()) return {};
  return write_in_transaction(conn, [&]() -> WriteResult<void> {
    // The three statements are prepared once for the whole batch. One transaction spans the batch,
    // so a failure at the last page also undoes the pages before it.
    auto stored = conn.prepare(
        "SELECT page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, updated_at "
        "FROM page_ownership WHERE page_id = ?1");
    if (!stored) return std::unexpected(WriteError::sqlite(stored.error()));
    auto upsert = conn.prepare(
        "INSERT INTO page_ownership(page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(page_id) DO UPDATE SET "
        "owned_labels = excluded.owned_labels, excluded_labels = excluded.excluded_labels, "
        "allowed_overlap_notes = excluded.allowed_overlap_notes, boundary_notes = excluded.boundary_notes, "
        "updated_at = excluded.updated_at");
    if (!upsert) return std::unexpected(WriteError::sqlite(upsert.error()));
    auto journal = vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(WriteError::sqlite(journal.error()));
    for (const auto& row : rows) {
      // The old row is looked up afresh in each round, after the writes of the earlier ones. If a
      // page occurs twice in `rows`, the second round finds the first one's row and journals an
      // update with it as the before.
      stored->reset();
      stored->bind(1, row.page_id);
      auto found = stored->step();
      if (!found) return std::unexpected(WriteError::sqlite(found.error()));
      std::optional<PageOwnershipRow> before;
      if (*found) {
        auto old = page_ownership_from_row(*stored);
        if (!old) return std::unexpected(WriteError::sqlite(old.error()));
        before = std::move(*old);
      }
      // The old row has been copied out, so the read is ended before the upsert changes the same
      // table.
      stored->reset();

      // The order of the pointers is the order of the result: (*lists)[0] is owned_labels and
      // (*lists)[3] boundary_notes, bound below as ?2 to ?5.
      auto lists = list_json_texts(
          {&row.owned_labels, &row.excluded_labels, &row.allowed_overlap_notes, &row.boundary_notes});
      if (!lists) return std::unexpected(lists.error());
      upsert->reset();
      upsert->bind_all(row.page_id, (*lists)[0], (*lists)[1], (*lists)[2], (*lists)[3], row.updated_at);
      if (auto r = upsert->run(); !r) {
        return std::unexpected(evidence_insert_error(r.error(), "page_ownership " + row.page_id));
      }
      std::optional<nlohmann::ordered_json> before_json;
      // Left empty for a page that had no ownership row, which gives a NULL before and the op
      // insert.
      if (before) before_json = to_json(*before);
      auto j = journal->append_json("page_ownership", row.page_id, before ? vc::kUpdate : vc::kInsert, before_json,
                                    to_json(row));
      if (!j) return j;
    }
    return {};
  });
}

// ---- Synthesis results ----

namespace {

// An optional text as its debug form: Some("text") or None.
std::string debug_form(const std::optional<std::string>& value) {
  // Makes a missing value distinguishable from an empty one in the stale contract message:
  // Some("") against None.
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

}  // namespace

// Needs the caller's transaction, since the cache row and its journal row are two statements.
// created_at comes from the database clock rather than from `section`; strftime returns text, and
// the cast makes it an integer.
WriteResult<void> record_section_write_in_tx(Connection& conn, const SectionCacheRow& section) {
  auto stored = execute(conn,
                        "INSERT OR REPLACE INTO section_cache (page_id, section_id, section_evidence_fingerprint, "
                        "section_contract_fingerprint, model_id, provider_id, prompt_version, schema_version, "
                        "template_version, generated_markdown, citations_json, claim_refs_json, created_at) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, CAST(strftime('%s','now') AS INTEGER))",
                        section.page_id, section.section_id, section.section_evidence_fingerprint,
                        section.section_contract_fingerprint, section.identity.model_id, section.identity.provider_id,
                        section.identity.prompt_version, section.identity.schema_version,
                        section.identity.template_version, section.generated_markdown, section.citations_json,
                        section.claim_refs_json);
  if (!stored) return std::unexpected(WriteError::sqlite(stored.error()));
  // The journal's after is just the generated markdown as a JSON string: constructing ordered_json
  // from a string wraps the text and does not parse it. The target is page and section, such as
  // "p1:intro".
  return vc::append_json(conn, "section_cache", section.page_id + ":" + section.section_id, vc::kInsert, std::nullopt,
                         nlohmann::ordered_json(section.generated_markdown));
}

// Works like the section write but for the stitched page, so the journal's target is the page id
// alone. Identity, citations and claim references are stored in the cache row and left out of the
// journal.
WriteResult<void> record_synthesis_write_in_tx(Connection& conn, const SynthesisCacheRow& synthesis) {
  auto stored = execute(conn,
                        "INSERT OR REPLACE INTO synthesis_cache (page_id, evidence_fingerprint, "
                        "coverage_contract_fingerprint, model_id, provider_id, prompt_version, schema_version, "
                        "template_version, generated_markdown, citations_json, claim_refs_json, created_at) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, CAST(strftime('%s','now') AS INTEGER))",
                        synthesis.page_id, synthesis.evidence_fingerprint, synthesis.coverage_contract_fingerprint,
                        synthesis.identity.model_id, synthesis.identity.provider_id, synthesis.identity.prompt_version,
                        synthesis.identity.schema_version, synthesis.identity.template_version,
                        synthesis.generated_markdown, synthesis.citations_json, synthesis.claim_refs_json);
  if (!stored) return std::unexpected(WriteError::sqlite(stored.error()));
  return vc::append_json(conn, "synthesis_cache", synthesis.page_id, vc::kInsert, std::nullopt,
                         nlohmann::ordered_json(synthesis.generated_markdown));
}

// Stores a page's stitched text with its sections, provided they fit the page's current coverage
// contract. The checks run inside the same transaction as the writes, so what is stored belongs to
// the contract state that was read.
WriteResult<void> write_synthesis_result(Connection& conn, const SynthesisCacheRow& stitched,
                                         std::span<const SectionCacheRow> sections) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(WriteError::sqlite(tx.error()));
  const std::string& page_id = stitched.page_id;
  // Comes first so that an unknown page is reported as such and not as a page without a contract.
  if (auto exists = check_page_exists(conn, page_id, "write_synthesis_result"); !exists) return exists;

  auto state = conn.prepare(
      "SELECT gate_state, current_contract_id, coverage_contract_fingerprint, draft_eligible "
      "FROM page_claim_coverage_state WHERE page_id = ?1");
  if (!state) return std::unexpected(WriteError::sqlite(state.error()));
  state->bind(1, page_id);
  auto has_state = state->step();
  if (!has_state) return std::unexpected(WriteError::sqlite(has_state.error()));
  // A page without a state row has no contract to check against, so the write is refused rather
  // than let through.
  if (!*has_state) return std::unexpected(WriteError::coverage_contract("missing current coverage contract for page " + page_id));
  const std::string gate_state = state->text(0);
  const std::optional<std::string> contract_id = state->optional_text(1);
  const std::optional<std::string> contract_fingerprint = state->optional_text(2);
  const bool draft_eligible = state->int64(3) != 0;

  // Both conditions have to hold: a page whose gate_state is "ready" but whose draft_eligible is 0
  // is refused, and so is the reverse. The message shows the gate state only.
  if (!(draft_eligible && gate_state == "ready")) {
    return std::unexpected(WriteError::coverage_contract("coverage contract for page " + page_id +
                                                         " is not draft eligible: " + gate_state));
  }
  // Catches a text generated under an earlier contract: if the page now has fingerprint f2 and the
  // result carries f1, the message says expected Some("f2"), got f1. A NULL fingerprint in the
  // state matches nothing and is refused as well.
  if (!contract_fingerprint || *contract_fingerprint != stitched.coverage_contract_fingerprint) {
    return std::unexpected(WriteError::coverage_contract("stale coverage contract for page " + page_id +
                                                         ": expected " + debug_form(contract_fingerprint) + ", got " +
                                                         stitched.coverage_contract_fingerprint));
  }
  // The section query below needs the id, and `*contract_id` on an empty optional would be
  // undefined behaviour.
  if (!contract_id) {
    return std::unexpected(WriteError::coverage_contract("missing current contract id for page " + page_id));
  }
  // The section's own fingerprint is part of the match, so a section that still exists in the
  // contract but whose terms have changed is refused too. With no sections this loop and the next
  // do nothing, and only the stitched row is stored.
  for (const auto& section : sections) {
    auto count = query_int(conn,
                           "SELECT COUNT(*) FROM coverage_section WHERE contract_id = ?1 AND page_id = ?2 AND "
                           "section_id = ?3 AND section_contract_fingerprint = ?4",
                           *contract_id, page_id, section.section_id, section.section_contract_fingerprint);
    if (!count) return std::unexpected(WriteError::sqlite(count.error()));
    if (*count == 0) {
      return std::unexpected(WriteError::coverage_contract("section " + section.section_id +
                                                           " does not belong to current coverage contract for page " +
                                                           page_id));
    }
  }

  // Sections go in before the stitched page, which fixes their order in the journal.
  for (const auto& section : sections) {
    if (auto recorded = record_section_write_in_tx(conn, section); !recorded) return recorded;
  }
  if (auto recorded = record_synthesis_write_in_tx(conn, stitched); !recorded) return recorded;
  auto committed = tx->commit();
  if (!committed) return std::unexpected(WriteError::sqlite(committed.error()));
  return {};
}

// ---- Publication ----

WriteResult<void> record_publication_in_tx(Connection& conn, std::string_view page_id,
                                           const std::optional<std::string>& new_status, std::string_view wiki_path,
                                           std::string_view evidence_fingerprint,
                                           const std::optional<std::string>& authorizing_freeze_event_id) {
  // upsert_page_in_tx repeats this check; doing it here as well means that an unknown event is
  // reported ahead of a missing page.
  if (authorizing_freeze_event_id) {
    if (auto known = verify_freeze_event(conn, *authorizing_freeze_event_id); !known) return known;
  }
  auto stored = page_manifest::fetch_by_id(conn, page_id);
  if (!stored) return std::unexpected(WriteError::sqlite(stored.error()));
  // A publication applies to an existing page only. The page is read here because the upsert wants
  // a complete Page, while the caller provides at most a new status.
  if (!*stored) {
    return std::unexpected(WriteError::foreign_key("record_publication: page_id '" + std::string(page_id) +
                                                   "' not in page_manifest"));
  }
  Page page = std::move(**stored);
  if (new_status) page.status = *new_status;
  // Runs even if no new status is given, so a publication leaves two journal rows, a page update
  // followed by the publication, both with the event id. The upsert also brings in the freeze
  // rule: a stored frozen page cannot be published without an event.
  if (auto written = upsert_page_in_tx(conn, page, authorizing_freeze_event_id); !written) return written;
  // Members in ascending key order.
  nlohmann::ordered_json after;
  // evidence_fingerprint and wiki_path are recorded in this journal row only; the function writes
  // them to no other table. The status is the one the page has after the upsert, whether new or
  // kept.
  after["evidence_fingerprint"] = evidence_fingerprint;
  after["page_id"] = page_id;
  after["status"] = page.status;
  after["wiki_path"] = wiki_path;
  return vc::append_json(conn, "publication", page_id, vc::kInsert, std::nullopt, after,
                         authorizing_freeze_event_id);
}

// Gives record_publication_in_tx a transaction of its own, so the page update and the publication
// row become durable together or not at all.
WriteResult<void> record_publication(Connection& conn, std::string_view page_id,
                                     const std::optional<std::string>& new_status, std::string_view wiki_path,
                                     std::string_view evidence_fingerprint,
                                     const std::optional<std::string>& authorizing_freeze_event_id) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(WriteError::sqlite(tx.error()));
  auto recorded =
      record_publication_in_tx(conn, page_id, new_status, wiki_path, evidence_fingerprint, authorizing_freeze_event_id);
  if (!recorded) return recorded;  // the transaction rolls back on destruction
  auto committed = tx->commit();
  if (!committed) return std::unexpected(WriteError::sqlite(committed.error()));
  return {};
}

}  // namespace write_path
}  // namespace vellicord::store
