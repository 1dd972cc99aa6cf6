#include "store/write_path.h"

#include "store/store.h"
#include "store/vc.h"

namespace vellicord::store {

nlohmann::ordered_json to_json(const WindowEntry& window) {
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

DbResult<std::vector<std::string>> string_list_from_row(const Statement& row, int col) {
  auto value = json_from_row(row, col);
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> out;
  bool ok = value->is_array();
  if (ok) {
    out.reserve(value->size());
    for (const auto& item : *value) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      out.push_back(item.get<std::string>());
    }
  }
  if (!ok) {
    DbError e;
    e.kind = DbError::Kind::Conversion;
    e.message = "Conversion error from type Text at index: " + std::to_string(col) + ", " +
                "expected a JSON array of strings";
    return std::unexpected(std::move(e));
  }
  return out;
}

namespace write_path {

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

WriteResult<void> upsert_page_in_tx(Connection& conn, const Page& page,
                                    const std::optional<std::string>& authorizing_freeze_event_id) {
  if (authorizing_freeze_event_id) {
    auto known = verify_freeze_event(conn, *authorizing_freeze_event_id);
    if (!known) return known;
  }
  auto before = page_manifest::fetch_by_id(conn, page.page_id);
  if (!before) return std::unexpected(WriteError::sqlite(before.error()));
  if (*before && !authorizing_freeze_event_id) {
    if ((*before)->frozen) return std::unexpected(WriteError::frozen("page " + page.page_id));
    if (page.frozen) {
      return std::unexpected(
          WriteError::frozen("page " + page.page_id + " frozen flag (flip requires freeze_event)"));
    }
  }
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
  if (*before) before_json = to_json(**before);
  return vc::append_json(conn, "page", page.page_id, *before ? vc::kUpdate : vc::kInsert, before_json,
                         to_json(page), authorizing_freeze_event_id);
}

WriteResult<void> check_page_exists(Connection& conn, std::string_view page_id, std::string_view context) {
  auto count = query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(WriteError::sqlite(count.error()));
  if (*count == 0) {
    return std::unexpected(WriteError::foreign_key(std::string(context) + ": page_id '" + std::string(page_id) +
                                                   "' not in page_manifest"));
  }
  return {};
}

WriteResult<void> verify_freeze_event(Connection& conn, std::string_view event_id) {
  auto count = query_int(conn, "SELECT COUNT(*) FROM freeze_event WHERE event_id = ?1", event_id);
  if (!count) return std::unexpected(WriteError::sqlite(count.error()));
  if (*count == 0) return std::unexpected(WriteError::unknown_freeze_event(std::string(event_id)));
  return {};
}

DbResult<PageOwnershipRow> page_ownership_from_row(const Statement& row) {
  PageOwnershipRow out;
  auto page_id = row.checked_text(0);
  if (!page_id) return std::unexpected(page_id.error());
  out.page_id = std::move(*page_id);
  std::vector<std::string>* lists[] = {&out.owned_labels, &out.excluded_labels, &out.allowed_overlap_notes,
                                       &out.boundary_notes};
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
  if (!*found) return std::optional<PageOwnershipRow>();
  auto row = page_ownership_from_row(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<PageOwnershipRow>(std::move(*row));
}

// --- Note annotation ---

WriteResult<void> upsert_annotation(Connection& conn, std::string_view note_id, const Annotation& annotation,
                                    std::int64_t annotation_version) {
  const auto json = to_json(annotation);
  std::string columns[5];
  const char* keys[5] = {"headings", "links", "tags", "lists", "code_fences"};
  for (int i = 0; i < 5; ++i) {
    auto text = vc::dump(json[keys[i]]);
    if (!text) return std::unexpected(WriteError::json(text.error()));
    columns[i] = std::move(*text);
  }
  auto existing = query_int(conn, "SELECT COUNT(*) FROM note_annotation WHERE note_id = ?1", note_id);
  if (!existing) return std::unexpected(WriteError::sqlite(existing.error()));
  auto written = execute(conn,
                         "INSERT OR REPLACE INTO note_annotation(note_id, headings, links, tags, lists, "
                         "code_fences, frontmatter, annotation_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         note_id, columns[0], columns[1], columns[2], columns[3], columns[4],
                         annotation.frontmatter, annotation_version);
  if (!written) return std::unexpected(WriteError::sqlite(written.error()));
  nlohmann::ordered_json after;
  after["note_id"] = std::string(note_id);
  for (auto& [key, value] : json.items()) after[key] = value;
  after["annotation_version"] = annotation_version;
  return vc::append_json(conn, "annotation", note_id, *existing > 0 ? vc::kUpdate : vc::kInsert, std::nullopt,
                         after);
}

}  // namespace write_path
}  // namespace vellicord::store
