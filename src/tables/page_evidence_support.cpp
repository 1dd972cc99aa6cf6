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

store::DbResult<PageEvidenceSupportRow> from_row(const store::Statement& row) {
  return store::record_from_row(row, kSupportRowFields);
}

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
  return page_rows::replace(
      conn, page_id, table, rows,
      [](const PageEvidenceSupportRow& row) -> const std::string& { return row.evidence_id; },
      [](const PageEvidenceSupportRow& row, std::string& signature) {
        signature.append(row.window_id).append(":").append(row.support_role).append(row.citeable ? ":1" : ":0");
      },
      [](store::Statement& stmt, const PageEvidenceSupportRow& row) {
        stmt.bind_all_borrowed(row.page_id, row.evidence_id, row.window_id, row.support_role, row.support_reason,
                               row.support_score, row.citeable, row.verifier_version, row.added_at);
      });
}

namespace {

constexpr std::string_view kSupportSelect =
    "SELECT page_id, evidence_id, window_id, support_role, support_reason, support_score, citeable, "
    "verifier_version, added_at FROM page_evidence_support ";

// The rows a prepared support-row query gives for `key`.
store::DbResult<std::vector<PageEvidenceSupportRow>> rows_for_key(store::Statement& stmt, std::string_view key) {
  stmt.reset();
  stmt.bind(1, key);
  std::vector<PageEvidenceSupportRow> rows;
  auto done = stmt.for_each([&](const store::Statement& s) -> store::DbResult<void> {
    auto row = from_row(s);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
    return {};
  });
  stmt.reset();
  if (!done) return std::unexpected(done.error());
  return rows;
}

}  // namespace

store::DbResult<std::vector<PageEvidenceSupportRow>> rows_of_page(store::Connection& conn, std::string_view page_id) {
  static const std::string sql = std::string(kSupportSelect) + "WHERE page_id = ?1 ORDER BY evidence_id ASC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return rows_for_key(*stmt, page_id);
}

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

store::DbResult<PrimaryHolders> PrimaryHolders::prepare(store::Connection& conn) {
  static const std::string sql = std::string(kSupportSelect) +
                                 "WHERE evidence_id = ?1 AND support_role IN ('primary', 'shared_primary') "
                                 "ORDER BY page_id ASC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return PrimaryHolders(std::move(*stmt));
}

store::DbResult<std::vector<PageEvidenceSupportRow>> PrimaryHolders::of(std::string_view evidence_id) {
  return rows_for_key(stmt_, evidence_id);
}

// ---- Citeable evidence ----

namespace {

// Columns of the citeable walk, in CiteableItem's numbering; every one but
// the start (5) and the score (8) holds text.
constexpr std::string_view kCiteableSelect =
    "SELECT pes.evidence_id, pes.window_id, wm.note_id, nm.path, ei.text, COALESCE(ei.start_hint, wm.start_hint), "
    "pes.support_role, pes.support_reason, pes.support_score, ei.fingerprint, wm.fingerprint "
    "FROM page_evidence_support pes JOIN evidence_item ei ON ei.evidence_id = pes.evidence_id "
    "JOIN window_manifest wm ON wm.window_id = pes.window_id JOIN note_manifest nm ON nm.note_id = wm.note_id "
    "WHERE pes.page_id = ?1 AND pes.citeable = 1";
constexpr int kCiteableTexts[] = {0, 1, 2, 3, 4, 6, 7, 9, 10};

}  // namespace

std::optional<std::int64_t> CiteableItem::start_hint() const { return row_.optional_int64(5); }
double CiteableItem::support_score() const { return row_.real(8); }
std::string_view CiteableItem::text(int col) const { return row_.text_view(col); }

store::DbResult<void> for_each_citeable(store::Connection& conn, std::string_view page_id, CiteableOrder order,
                                        bool window_texts,
                                        const std::function<store::DbResult<bool>(const CiteableItem&)>& visit) {
  static const std::string by_evidence = std::string(kCiteableSelect) + " ORDER BY pes.evidence_id ASC";
  static const std::string by_score =
      std::string(kCiteableSelect) + " ORDER BY pes.support_score DESC, pes.evidence_id ASC";
  auto stmt = conn.prepare(order == CiteableOrder::ByEvidence ? std::string_view(by_evidence)
                           : order == CiteableOrder::ByScore  ? std::string_view(by_score)
                                                              : kCiteableSelect);
  if (!stmt) return std::unexpected(stmt.error());
  std::optional<store::Statement> window_text;
  if (window_texts) {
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
    for (const int col : kCiteableTexts) {
      if (auto checked = stmt->require_text(col); !checked) return std::unexpected(checked.error());
    }
    const text::SharedText* shared = &none;
    if (window_text) {
      auto [entry, added] = texts.try_emplace(std::string(stmt->text_view(1)));
      if (added) {
        window_text->reset();
        window_text->bind(1, entry->first);
        auto found = window_text->step();
        if (!found) return std::unexpected(found.error());
        if (*found) {
          auto value = window_text->checked_text(0);
          if (!value) return std::unexpected(value.error());
          entry->second = text::SharedText(std::move(*value));
        }
      }
      shared = &entry->second;
    }
    auto go_on = visit(CiteableItem(*stmt, *shared));
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) return {};
  }
}

}  // namespace page_evidence_support
}  // namespace vellicord::tables
