/*
 * Replaces and reads a page's support rows and walks the citeable ones among them. One field list,
 * kSupportRowFields, drives both JSON forms and the decoding of full rows, so a select that feeds
 * it names the same columns. Replacement hands page_rows::replace the SQL together with callbacks
 * for key, signature and binding. The citeable walk builds its SQL from a bit mask, keeps that
 * query for the life of the process, and shows each row to the visitor as a CiteableItem that
 * borrows from the live statement.
 */
#include "tables/page_evidence_support.h"

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "tables/page_rows.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of page_evidence_support and the keys of a row's JSON form.
constexpr auto kSupportRowFields = field_list(
    field("page_id", &PageEvidenceSupportRow::page_id),
    field("evidence_id", &PageEvidenceSupportRow::evidence_id),
    field("window_id", &PageEvidenceSupportRow::window_id),
    field("support_role", &PageEvidenceSupportRow::support_role),
    field("support_reason", &PageEvidenceSupportRow::support_reason),
    field("support_score", &PageEvidenceSupportRow::support_score),
    field("citeable", &PageEvidenceSupportRow::citeable),
    field("verifier_version", &PageEvidenceSupportRow::verifier_version),
    field("added_at", &PageEvidenceSupportRow::added_at));

}  // namespace

nlohmann::ordered_json to_json(const PageEvidenceSupportRow& row) { return text::tree_of(kSupportRowFields, row); }

void write_json(text::JsonWriter& out, const PageEvidenceSupportRow& row) {
  text::write_object(out, kSupportRowFields, row);
}

namespace page_evidence_support {

// The insert and both updates number their parameters alike, ?1 to ?9 in column order, so one
// binder serves all three. A new column has to be added to the SQL, the binder and
// kSupportRowFields together.
store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id,
                                                std::span<const PageEvidenceSupportRow> rows) {
  // window_id, support_role and citeable sit in indexes besides the keys.
  static constexpr page_rows::Table table{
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
  // The callbacks give, in turn, a row's key within the page, its signature and its bound values.
  // Key and signature correspond to the two columns of select_old_sql.
  return page_rows::replace(
      conn, page_id, table, rows,
      [](const PageEvidenceSupportRow& row) -> const std::string& { return row.evidence_id; },
      [](const PageEvidenceSupportRow& row, std::string& signature) {
        // This must spell the same text as the second column of select_old_sql, or equal rows
        // would not compare equal. Window "w1", role "primary" and citeable true give
        // "w1:primary:1" on both sides.
        signature.append(row.window_id).append(":").append(row.support_role).append(row.citeable ? ":1" : ":0");
      },
      [](store::Statement& stmt, const PageEvidenceSupportRow& row) {
        // The nth argument is ?n in the SQL. The shorter update_sql makes no use of ?3, ?4 and ?7,
        // the three columns that make up the signature.
        stmt.bind_all_borrowed(row.page_id, row.evidence_id, row.window_id, row.support_role, row.support_reason,
                               row.support_score, row.citeable, row.verifier_version, row.added_at);
      });
}

namespace {

// The trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kSupportSelect =
    "SELECT page_id, evidence_id, window_id, support_role, support_reason, support_score, citeable, "
    "verifier_version, added_at FROM page_evidence_support ";

// The rows a prepared support-row query gives for `key`.
store::DbResult<std::vector<PageEvidenceSupportRow>> rows_for_key(store::Statement& stmt, std::string_view key) {
  // PrimaryHolders runs the same statement for many keys, and SQLite refuses to bind to a
  // statement that is still in the middle of a run.
  stmt.reset();
  stmt.bind(1, key);
  auto rows = store::all_records(stmt, kSupportRowFields);
  // The rows are already collected in `rows`, so ending the read here loses nothing and leaves the
  // statement idle until the next key.
  stmt.reset();
  return rows;
}

}  // namespace

store::DbResult<std::vector<PageEvidenceSupportRow>> rows_of_page(store::Connection& conn, std::string_view page_id) {
  static const std::string sql = std::string(kSupportSelect) + "WHERE page_id = ?1 ORDER BY evidence_id ASC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return rows_for_key(*stmt, page_id);
}

// Appends without clearing `out` or looking for ids it already holds, and in no set order. When a
// row fails to read, the ids pushed before it stay in `out`.
store::DbResult<void> add_primary_like_ids(store::Connection& conn, std::string_view page_id,
                                           std::vector<std::string>& out) {
  auto stmt = conn.prepare(
      "SELECT evidence_id FROM page_evidence_support WHERE page_id = ?1 "
      "AND support_role IN ('primary', 'shared_primary')");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  return stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    auto id = row.checked_text(0);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
    return {};
  });
}

// The returned object owns the prepared statement, so the SQL is compiled once however many times
// of() is called.
store::DbResult<PrimaryHolders> PrimaryHolders::prepare(store::Connection& conn) {
  static const std::string sql = std::string(kSupportSelect) +
                                 "WHERE evidence_id = ?1 AND support_role IN ('primary', 'shared_primary') "
                                 "ORDER BY page_id ASC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return PrimaryHolders(std::move(*stmt));
}

// Each call rewinds the shared statement, but the rows returned hold their own strings and outlast
// later calls.
store::DbResult<std::vector<PageEvidenceSupportRow>> PrimaryHolders::of(std::string_view evidence_id) {
  return rows_for_key(stmt_, evidence_id);
}

// ---- Citeable evidence ----

namespace {

// One query of the citeable walk: its text and where each asked-for column
// sits in its rows.
struct CiteableQuery {
  std::string sql;
  // Indexed by Slot: the position in the result row, or -1 for a column that was not selected.
  int columns[CiteableItem::kSlots];
  std::vector<int> texts;  // every text column, for the type check
};

// Columns 0 to 3 are fixed, and the requested ones are numbered from 4 in the order they are
// added. Asking for kNoteId and kItemText puts the note id at 4 and the item text at 5, leaves the
// other slots at -1 and makes texts {0, 1, 2, 4, 5}.
CiteableQuery citeable_query(CiteableOrder order, unsigned asked) {
  CiteableQuery q;
  q.sql = "SELECT pes.evidence_id, pes.window_id, pes.support_role, pes.support_score";
  // Column 3, the score, is a number and so stays out of the text check.
  q.texts = {0, 1, 2};
  int next = 4;
  // Writes the slot even when the column is not wanted, because the array starts uninitialised.
  // Every slot therefore needs its own add call below.
  const auto add = [&](CiteableItem::Slot slot, unsigned flag, std::string_view expression, bool is_text) {
    q.columns[slot] = -1;
    if (!(asked & flag)) return;
    q.sql.append(", ").append(expression);
    if (is_text) q.texts.push_back(next);
    q.columns[slot] = next++;
  };
  add(CiteableItem::kNoteIdAt, kNoteId, "wm.note_id", true);
  add(CiteableItem::kNotePathAt, kNotePath, "nm.path", true);
  add(CiteableItem::kItemTextAt, kItemText, "ei.text", true);
  // Not marked as text: the value is read as an optional integer, and it is NULL when neither the
  // item nor its window has a start.
  add(CiteableItem::kStartHintAt, kStartHint, "COALESCE(ei.start_hint, wm.start_hint)", false);
  add(CiteableItem::kSupportReasonAt, kSupportReason, "pes.support_reason", true);
  // One flag governs both fingerprint slots, so they are selected together or not at all.
  add(CiteableItem::kItemFingerprintAt, kFingerprints, "ei.fingerprint", true);
  add(CiteableItem::kWindowFingerprintAt, kFingerprints, "wm.fingerprint", true);
  q.sql.append(
      " FROM page_evidence_support pes JOIN evidence_item ei ON ei.evidence_id = pes.evidence_id "
      "JOIN window_manifest wm ON wm.window_id = pes.window_id");
  // The note id comes from the window's row, so note_manifest is needed for the path alone.
  if (asked & kNotePath) q.sql.append(" JOIN note_manifest nm ON nm.note_id = wm.note_id");
  q.sql.append(" WHERE pes.page_id = ?1 AND pes.citeable = 1");
  if (order == CiteableOrder::ByEvidence) q.sql.append(" ORDER BY pes.evidence_id ASC");
  // The evidence id settles equal scores, which keeps the order the same from run to run.
  if (order == CiteableOrder::ByScore) q.sql.append(" ORDER BY pes.support_score DESC, pes.evidence_id ASC");
  return q;
}

// Seven flags give the masks 0 to 127, so 128 entries let a mask serve directly as an index.
// Another flag in CiteableColumns needs a larger shift.
constexpr unsigned kColumnSets = 1u << 7;

}  // namespace

double CiteableItem::support_score() const { return row_.real(3); }

std::optional<std::int64_t> CiteableItem::start_hint() const {
  const int col = columns_[kStartHintAt];
  return col < 0 ? std::nullopt : row_.optional_int64(col);
}

// A slot at -1 has no column to read, so it is answered here with an empty view and never reaches
// the statement.
std::string_view CiteableItem::text(Slot slot) const {
  const int col = columns_[slot];
  return col < 0 ? std::string_view() : row_.text_view(col);
}

store::DbResult<void> for_each_citeable(store::Connection& conn, std::string_view page_id, CiteableOrder order,
                                        unsigned columns,
                                        const std::function<store::DbResult<bool>(const CiteableItem&)>& visit) {
  // Each (order, columns) pair's query is put together once per process.
  static std::optional<CiteableQuery> queries[3][kColumnSets];
  // Dropping unknown bits keeps the index inside the array.
  const unsigned asked = columns & (kColumnSets - 1);
  // kWindowText counts in the index although it does not change the SQL, so two entries may hold
  // the same query text.
  auto& query = queries[static_cast<int>(order)][asked];
  if (!query) query = citeable_query(order, asked);
  auto stmt = conn.prepare(query->sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Window texts come from a statement of their own, so a text shared by many items is not
  // repeated in each joined row.
  std::optional<store::Statement> window_text;
  if (asked & kWindowText) {
    auto prepared = conn.prepare("SELECT text FROM window_manifest WHERE window_id = ?1");
    if (!prepared) return std::unexpected(prepared.error());
    window_text = std::move(*prepared);
  }
  stmt->bind(1, page_id);
  std::unordered_map<std::string, text::SharedText> texts;
  const text::SharedText none;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return {};
    for (const int col : query->texts) {
      // Checked before the visit because the item's accessors return plain views and have no way
      // to report an error.
      if (auto checked = stmt->require_text(col); !checked) return std::unexpected(checked.error());
    }
    const text::SharedText* shared = &none;
    if (window_text) {
      // `added` is true just for the first item of a window. Three items in window "w1" cause one
      // text query, and the later two find the entry in place.
      auto [entry, added] = texts.try_emplace(std::string(stmt->text_view(1)));
      if (added) {
        window_text->reset();
        window_text->bind(1, entry->first);
        auto found = window_text->step();
        if (!found) return std::unexpected(found.error());
        // If no window row is found, the entry keeps the empty text it was created with.
        if (*found) {
          auto value = window_text->checked_text(0);
          if (!value) return std::unexpected(value.error());
          entry->second = text::SharedText(std::move(*value));
        }
      }
      shared = &entry->second;
    }
    // The item refers to the current row, the stored column table and the shared text, so it must
    // not be kept past this call: the next step replaces the row.
    auto go_on = visit(CiteableItem(*stmt, query->columns, *shared));
    if (!go_on) return std::unexpected(go_on.error());
    // A visitor that answers false ends the walk early, and that counts as success.
    if (!*go_on) return {};
  }
}

}  // namespace page_evidence_support
}  // namespace vellicord::tables
