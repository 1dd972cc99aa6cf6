#pragma once
// Opening the vault's state database and bringing its schema up to date.
//
// Connection settings: read-write-create, URI names, no SQLite mutex,
// busy timeout 5 s (set before any statement), a page cache of up to
// 256 MiB, foreign keys on (set by bootstrap outside any transaction);
// default journal mode and synchronous.
//
// Migrations 1..13 run in ascending order on every open, each in its own
// "BEGIN IMMEDIATE" transaction and skipped when its version is recorded in
// schema_migrations. The recorded versions are read first without the write
// lock, so opening an up-to-date database never waits for another writer.
// A failure stops the sequence; earlier versions stay.
// The migration texts are in store/migrations.h.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"

namespace vellicord::store {

inline constexpr int kBusyTimeoutMs = 5000;
// The connection's page cache limit in KiB (PRAGMA cache_size): a memory
// setting only; nothing stored depends on it. Large for commands that write
// many rows in one transaction; a command that reads each row once (the
// reports) is faster with a small one, which it fills without growing.
inline constexpr int kPageCacheKib = 256 * 1024;
inline constexpr int kReadPageCacheKib = 8 * 1024;
inline constexpr int kLatestSchemaVersion = 13;

// Opens or creates the database at `path` and runs bootstrap. The directory
// holding the file must exist.
DbResult<Connection> open(const std::string& path, int page_cache_kib = kPageCacheKib);

// "PRAGMA foreign_keys = ON", schema_migrations, then migrations 1..13.
DbResult<void> bootstrap(Connection& conn);

// Like bootstrap, but runs migrations 1..up_to only; for building databases
// of older versions in tests.
DbResult<void> bootstrap_up_to(Connection& conn, int up_to);

// The generic runner: applies `sql_text` as version `version` unless recorded.
DbResult<void> apply_migration(Connection& conn, int version, std::string_view sql_text);
// Migration 6: drops page_manifest.aliases when the column exists.
DbResult<void> apply_migration_if_column_exists(Connection& conn);
// Migration 11: evidence atoms become evidence items; support is rebuilt.
DbResult<void> apply_migration_0011(Connection& conn);

// Reads column `col` of the current row as JSON text. A non-text column is
// a Type error; text that does not parse is a Conversion error.
DbResult<nlohmann::json> json_from_row(const Statement& row, int col);

}  // namespace vellicord::store
