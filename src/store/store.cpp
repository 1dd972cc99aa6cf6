#include "store/store.h"

#include <cstdint>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/migrations.h"

namespace vellicord::store {

namespace {

constexpr std::string_view kBootstrapSql =
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  applied_at INTEGER NOT NULL\n"
    ");";

constexpr std::string_view kCountVersionSql = "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1";
constexpr std::string_view kRecordVersionSql =
    "INSERT INTO schema_migrations(version, applied_at) VALUES (?1, strftime('%s','now'))";

constexpr std::string_view kCountVersion11Sql = "SELECT COUNT(*) FROM schema_migrations WHERE version = 11";
constexpr std::string_view kRecordVersion11Sql =
    "INSERT INTO schema_migrations(version, applied_at) VALUES (11, strftime('%s','now'))";
constexpr std::string_view kCountAtomIdSql =
    "SELECT COUNT(*) FROM pragma_table_info('evidence_atom') WHERE name = 'atom_id'";
constexpr std::string_view kCountEvidenceIdSql =
    "SELECT COUNT(*) FROM pragma_table_info('evidence_atom') WHERE name = 'evidence_id'";
constexpr std::string_view kRenameAtomIdSql = "ALTER TABLE evidence_atom RENAME COLUMN atom_id TO evidence_id;";

constexpr std::string_view kAliasesTable = "page_manifest";
constexpr std::string_view kAliasesColumn = "aliases";

// `text` as the inside of an SQL string literal: single quotes doubled.
std::string quote_literal_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

DbResult<bool> version_recorded(Connection& conn, int version) {
  auto n = query_int(conn, kCountVersionSql, version);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

DbResult<void> run_migration(Connection& conn, int version) {
  switch (version) {
    case 6: return apply_migration_if_column_exists(conn);
    case 11: return apply_migration_0011(conn);
    default: return apply_migration(conn, version, migration_sql(version));
  }
}

}  // namespace

DbResult<Connection> open(const std::string& path, int page_cache_kib) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  if (auto r = conn->set_busy_timeout_ms(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  // SQLite allocates cache pages as it reads or writes them, so the limit
  // costs a small database nothing; a large one keeps its hash-keyed index
  // pages in memory instead of spilling them within a transaction and
  // reading them back in the next.
  if (auto r = conn->exec("PRAGMA cache_size = -" + std::to_string(page_cache_kib)); !r) {
    return std::unexpected(r.error());
  }
  // On failure `conn` is destroyed here, which closes the handle.
  if (auto r = bootstrap(*conn); !r) return std::unexpected(r.error());
  return conn;
}

DbResult<void> bootstrap(Connection& conn) { return bootstrap_up_to(conn, kLatestSchemaVersion); }

DbResult<void> bootstrap_up_to(Connection& conn, int up_to) {
  // Outside any transaction: SQLite ignores the foreign_keys pragma inside one.
  if (auto r = conn.exec(kBootstrapSql); !r) return r;
  // The recorded versions are read first, without a lock beyond reading:
  // a database that is up to date (every command's usual case) is then
  // opened without taking the write lock, so commands that only read never
  // wait for, or fail behind, another process that writes. A version not
  // recorded yet is checked again inside its own immediate transaction.
  std::set<std::int64_t> recorded;
  auto stmt = conn.prepare("SELECT version FROM schema_migrations");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->for_each([&](const Statement& row) { recorded.insert(row.int64(0)); }); !r) return r;
  for (int version = 1; version <= up_to && version <= kLatestSchemaVersion; ++version) {
    if (recorded.contains(version)) continue;
    if (auto r = run_migration(conn, version); !r) return r;
  }
  return {};
}

// Every migration is one immediate transaction: the version's check, its
// text and its schema_migrations row commit together or not at all. Leaving
// the scope without commit() (a skip or any failure) rolls back.
DbResult<void> apply_migration(Connection& conn, int version, std::string_view sql_text) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto recorded = version_recorded(conn, version);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) return {};
  if (auto r = conn.exec(sql_text); !r) return r;
  if (auto r = execute(conn, kRecordVersionSql, version); !r) return r;
  return tx->commit();
}

DbResult<void> apply_migration_if_column_exists(Connection& conn) {
  constexpr int kVersion = 6;
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto recorded = version_recorded(conn, kVersion);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) return {};

  // pragma_table_info takes the table name as a literal, so it cannot be a
  // bound parameter; the name is our own constant, quoted as a literal.
  const std::string count_sql = "SELECT COUNT(*) FROM pragma_table_info('" +
                                quote_literal_body(kAliasesTable) + "') WHERE name = ?1";
  auto columns = query_int(conn, count_sql, kAliasesColumn);
  if (!columns) return std::unexpected(columns.error());
  if (*columns > 0) {
    if (auto r = conn.exec(migration_sql(kVersion)); !r) return r;
  }
  if (auto r = execute(conn, kRecordVersionSql, kVersion); !r) return r;
  return tx->commit();
}

// Databases reach version 10 with evidence_atom keyed either by `atom_id`
// (the usual history) or already by `evidence_id`; both end with the same
// evidence_item table.
DbResult<void> apply_migration_0011(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto recorded = query_int(conn, kCountVersion11Sql);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded > 0) return {};

  auto atom_id_columns = query_int(conn, kCountAtomIdSql);
  if (!atom_id_columns) return std::unexpected(atom_id_columns.error());
  auto evidence_id_columns = query_int(conn, kCountEvidenceIdSql);
  if (!evidence_id_columns) return std::unexpected(evidence_id_columns.error());
  if (*evidence_id_columns == 0 && *atom_id_columns > 0) {
    if (auto r = conn.exec(kRenameAtomIdSql); !r) return r;
  }
  if (auto r = conn.exec(migration_sql(11)); !r) return r;
  if (auto r = conn.exec(kRecordVersion11Sql); !r) return r;
  return tx->commit();
}

DbResult<nlohmann::json> json_from_row(const Statement& row, int col) {
  auto text = row.checked_text(col);
  if (!text) return std::unexpected(std::move(text.error()));
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    DbError err;
    err.kind = DbError::Kind::Conversion;
    err.message = "Conversion error from type Text at index: " + std::to_string(col) + ", " + e.what();
    return std::unexpected(std::move(err));
  }
}

}  // namespace vellicord::store
