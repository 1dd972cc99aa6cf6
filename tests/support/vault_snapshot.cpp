/*
 * Reads a vault's files and tables into ordered maps that can be compared, and lists the
 * differences between two of them. Table and column names come from the database itself, so the
 * snapshot needs no knowledge of the schema.
 */
#include "support/vault_snapshot.h"

#include <stdexcept>

#include "store/file_write.h"

namespace vellicord::testing {

namespace {

std::vector<std::string> column(store::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  if (auto r = store::read_ids(conn, sql, {}, out); !r) throw std::runtime_error(sql + ": " + r.error().message);
  return out;
}

}  // namespace

VaultSnapshot snapshot_vault(store::Connection& conn, const std::filesystem::path& root) {
  VaultSnapshot snap;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root).string();
    // The database is compared by its rows further down, not by its bytes.
    if (rel.starts_with(".vellicord")) continue;
    if (entry.is_regular_file()) snap.files[rel] = store::file_write::read_file(entry.path()).value_or("<unreadable>");
    else if (entry.is_directory()) snap.files[rel + "/"] = "<directory>";
  }
  for (const std::string& table :
       column(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    // quote() renders every value with its type: 'text', 1, 1.5, NULL, X'..'.
    auto stmt = conn.prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    // This statement is never stepped here; it only supplies the column names for the query built
    // below.
    if (!stmt) throw std::runtime_error(stmt.error().message);
    const int n = stmt->column_count();
    std::string select = "SELECT ";
    // For columns id and name this builds quote("id") || '|' || quote("name"), and a row reads
    // 1|'x'. Without quote(), a single NULL would turn the whole concatenated row into NULL.
    for (int i = 0; i < n; ++i) select += (i ? " || '|' || quote(\"" : "quote(\"") + stmt->column_name(i) + "\")";
    stmt = store::Statement();
    snap.tables[table] = column(conn, select + " FROM \"" + table + "\" ORDER BY rowid");
  }
  return snap;
}

std::string describe_difference(const VaultSnapshot& before, const VaultSnapshot& after) {
  std::string out;
  for (const auto& [path, bytes] : before.files) {
    const auto it = after.files.find(path);
    if (it == after.files.end()) out += "file gone: " + path + "\n";
    else if (it->second != bytes) out += "file changed: " + path + "\n";
  }
  for (const auto& [path, _] : after.files) {
    if (!before.files.contains(path)) out += "file added: " + path + "\n";
  }
  for (const auto& [table, rows] : before.tables) {
    const auto it = after.tables.find(table);
    // A table that is gone counts as 0 rows. Equal counts, such as 3 -> 3, mean the contents of
    // the rows changed.
    if (it == after.tables.end() || it->second != rows) {
      out += "table changed: " + table + " (" + std::to_string(rows.size()) + " -> " +
             std::to_string(it == after.tables.end() ? 0 : it->second.size()) + " rows)\n";
    }
  }
  return out;
}

}  // namespace vellicord::testing
