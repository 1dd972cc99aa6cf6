// storage_floor: what SQLite itself needs to store the rows a command stored.
// The benchmarks divide a command's time by this floor, measured in the same
// run on the same machine.
//
//   storage_floor copy SRC FRESH [--cache-kib N]
//       FRESH (created, must not exist) gets the schema of a new vault
//       database; then every row of every table of SRC is copied into it.
//   storage_floor added BEFORE AFTER WORK [--cache-kib N] [--group-ms N]
//       WORK (replaced) is a copy of BEFORE; then every row that AFTER holds
//       beyond BEFORE's largest rowid, table by table, is copied into it.
//       With --group-ms, the rows go in batches of 1,000 and the transaction
//       is committed and begun again at the first batch after it has been
//       open N ms: the commit cadence of the core's grouped transactions.
//   storage_floor contract BEFORE AFTER WORK [--cache-kib N]
//       WORK (replaced) is a copy of BEFORE; then the journal rows AFTER
//       appended are appended, the pages it added are added, and the
//       support rows of every page whose support rows AFTER journalled are
//       rewritten to AFTER's: rows that went are deleted, surviving rows
//       updated in place (their indexed columns only when those changed),
//       new rows inserted.
//
// Rows are copied with "INSERT INTO t SELECT * FROM src.t ... ORDER BY
// rowid", which inserts them one at a time through every index (the ORDER BY
// keeps SQLite off its bulk-transfer path), parents before children, with
// foreign keys on, all in one transaction. Only that transaction is timed,
// commit included. The connection keeps SQLite's default page cache unless
// --cache-kib sets one. Prints "seconds rows".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "store/sqlite.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using vellicord::store::Connection;
using vellicord::store::DbResult;

[[noreturn]] void fail(std::string_view what, const std::string& message) {
  std::cerr << "storage_floor: " << what << ": " << message << "\n";
  std::exit(1);
}

template <class T>
T must(DbResult<T> r, std::string_view what) {
  if (!r) fail(what, r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void run(Connection& conn, const std::string& sql) { must(conn.exec(sql), sql); }

void attach_source(Connection& conn, const fs::path& path) {
  auto stmt = must(conn.prepare("ATTACH DATABASE ?1 AS src"), "attach");
  stmt.bind(1, path.string());
  must(stmt.run(), "attach " + path.string());
}

std::int64_t number(Connection& conn, const std::string& sql) {
  return must(vellicord::store::query_int(conn, sql), sql);
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The tables of schema `schema` (rows of interest only), every table after
// the tables its foreign keys point to.
std::vector<std::string> tables_parents_first(Connection& conn, const std::string& schema) {
  std::vector<std::string> names;
  {
    auto stmt = must(conn.prepare("SELECT name FROM " + schema +
                                  ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "AND name <> 'schema_migrations' ORDER BY name"),
                     "tables");
    must(stmt.for_each([&](const vellicord::store::Statement& row) { names.push_back(row.text(0)); }), "tables");
  }
  std::map<std::string, std::set<std::string>> parents;
  for (const auto& name : names) {
    auto stmt = must(conn.prepare("SELECT \"table\" FROM " + schema + ".pragma_foreign_key_list(?1)"), "fks");
    stmt.bind(1, name);
    must(stmt.for_each([&](const vellicord::store::Statement& row) {
           if (row.text(0) != name) parents[name].insert(row.text(0));
         }),
         "fks");
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (order.size() < names.size()) {
    const std::size_t before = order.size();
    for (const auto& name : names) {
      if (placed.contains(name)) continue;
      bool ready = true;
      for (const auto& p : parents[name]) ready = ready && (placed.contains(p) || !std::ranges::count(names, p));
      if (ready) {
        order.push_back(name);
        placed.insert(name);
      }
    }
    if (order.size() == before) fail("tables", "foreign keys form a cycle");
  }
  return order;
}

Connection open_plain(const fs::path& path, std::int64_t cache_kib) {
  Connection conn = must(Connection::open(path.string()), "open " + path.string());
  run(conn, "PRAGMA foreign_keys = ON");
  if (cache_kib > 0) run(conn, "PRAGMA cache_size = -" + std::to_string(cache_kib));
  return conn;
}

void replace_with_copy(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::remove(fs::path(to.string() + "-journal"));
  fs::copy_file(from, to);
}

// Runs `body` in one transaction and prints its time with the rows it wrote.
// The disk is flushed first, so the copy made just before is not still
// being written back while the rows are.
template <class Body>
void timed(Connection& conn, Body&& body) {
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  run(conn, "BEGIN");
  const std::int64_t rows = body();
  run(conn, "COMMIT");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::cout << elapsed.count() << " " << rows << "\n";
}

std::int64_t changes_of(Connection& conn, const std::string& sql) {
  run(conn, sql);
  return conn.changes();
}

int copy_all(const fs::path& src, const fs::path& fresh, std::int64_t cache_kib) {
  if (fs::exists(fresh)) fail("copy", fresh.string() + " exists");
  {
    // The schema of a new vault database, built the way the program builds it.
    Connection conn = must(Connection::open(fresh.string()), "open");
    must(vellicord::store::bootstrap(conn), "bootstrap");
  }
  Connection conn = open_plain(fresh, cache_kib);
  attach_source(conn, src);
  const auto tables = tables_parents_first(conn, "main");
  timed(conn, [&] {
    std::int64_t rows = 0;
    for (const auto& t : tables) {
      rows += changes_of(conn, "INSERT INTO main." + sql_name(t) + " SELECT * FROM src." + sql_name(t) + " ORDER BY rowid");
    }
    return rows;
  });
  return 0;
}

// Copies the rows of src.`table` after rowid `from` in batches of 1,000,
// committing and beginning again at the first batch boundary after the
// open transaction has reached `group`.
std::int64_t copy_in_groups(Connection& conn, const std::string& table, std::int64_t from,
                            std::chrono::milliseconds group, std::chrono::steady_clock::time_point& opened) {
  const std::string name = sql_name(table);
  auto copy = must(conn.prepare("INSERT INTO main." + name + " SELECT * FROM src." + name +
                                " WHERE rowid > ?1 ORDER BY rowid LIMIT 1000"),
                   "copy " + table);
  auto next = must(conn.prepare("SELECT MAX(rowid) FROM (SELECT rowid FROM src." + name +
                                " WHERE rowid > ?1 ORDER BY rowid LIMIT 1000)"),
                   "batch end " + table);
  std::int64_t rows = 0;
  while (true) {
    next.reset();
    next.bind(1, from);
    if (!must(next.step(), "batch end " + table) || next.is_null(0)) return rows;
    const std::int64_t to = next.int64(0);
    copy.reset();
    copy.bind(1, from);
    must(copy.run(), "copy " + table);
    rows += conn.changes();
    from = to;
    if (std::chrono::steady_clock::now() - opened >= group) {
      run(conn, "COMMIT");
      run(conn, "BEGIN");
      opened = std::chrono::steady_clock::now();
    }
  }
}

int copy_added(const fs::path& before, const fs::path& after, const fs::path& work, std::int64_t cache_kib,
               std::chrono::milliseconds group) {
  replace_with_copy(before, work);
  Connection conn = open_plain(work, cache_kib);
  attach_source(conn, after);
  const auto tables = tables_parents_first(conn, "main");
  std::map<std::string, std::int64_t> last;
  for (const auto& t : tables) last[t] = number(conn, "SELECT COALESCE(MAX(rowid), 0) FROM main." + sql_name(t));
  timed(conn, [&] {
    std::int64_t rows = 0;
    auto opened = std::chrono::steady_clock::now();
    for (const auto& t : tables) {
      if (group.count() > 0) {
        rows += copy_in_groups(conn, t, last[t], group, opened);
        continue;
      }
      rows += changes_of(conn, "INSERT INTO main." + sql_name(t) + " SELECT * FROM src." + sql_name(t) +
                                   " WHERE rowid > " + std::to_string(last[t]) + " ORDER BY rowid");
    }
    return rows;
  });
  return 0;
}

int rewrite_contract(const fs::path& before, const fs::path& after, const fs::path& work, std::int64_t cache_kib) {
  replace_with_copy(before, work);
  Connection conn = open_plain(work, cache_kib);
  attach_source(conn, after);
  const std::int64_t last_vc = number(conn, "SELECT COALESCE(MAX(vc_id), 0) FROM main.vc");
  const std::int64_t last_page = number(conn, "SELECT COALESCE(MAX(rowid), 0) FROM main.page_manifest");
  // The pages whose support rows were journalled, by their target ids
  // "{page}:{evidence}"; gathered before the clock starts.
  run(conn, "CREATE TEMP TABLE touched(page_id TEXT PRIMARY KEY)");
  run(conn,
      "INSERT OR IGNORE INTO temp.touched SELECT substr(target_id, 1, instr(target_id, ':') - 1) FROM src.vc "
      "WHERE vc_id > " + std::to_string(last_vc) + " AND target_kind = 'page_evidence_support' ORDER BY vc_id");
  const std::string same_key = "s.page_id = t.page_id AND s.evidence_id = t.evidence_id";
  const std::string same_indexed =
      "s.window_id = t.window_id AND s.support_role = t.support_role AND s.citeable = t.citeable";
  timed(conn, [&] {
    std::int64_t rows = changes_of(conn, "INSERT INTO main.vc SELECT * FROM src.vc WHERE vc_id > " +
                                             std::to_string(last_vc) + " ORDER BY vc_id");
    // Support rows of a page created meanwhile need its row.
    rows += changes_of(conn, "INSERT INTO main.page_manifest SELECT * FROM src.page_manifest WHERE rowid > " +
                                 std::to_string(last_page) + " ORDER BY rowid");
    rows += changes_of(conn,
                       "DELETE FROM main.page_evidence_support AS t WHERE t.page_id IN (SELECT page_id FROM "
                       "temp.touched) AND NOT EXISTS (SELECT 1 FROM src.page_evidence_support AS s WHERE " +
                           same_key + ")");
    rows += changes_of(conn,
                       "UPDATE main.page_evidence_support AS t SET window_id = s.window_id, support_role = "
                       "s.support_role, support_reason = s.support_reason, support_score = s.support_score, "
                       "citeable = s.citeable, verifier_version = s.verifier_version, added_at = s.added_at "
                       "FROM src.page_evidence_support AS s WHERE t.page_id IN (SELECT page_id FROM temp.touched) "
                       "AND " + same_key + " AND NOT (" + same_indexed + ")");
    rows += changes_of(conn,
                       "UPDATE main.page_evidence_support AS t SET support_reason = s.support_reason, "
                       "support_score = s.support_score, verifier_version = s.verifier_version, added_at = "
                       "s.added_at FROM src.page_evidence_support AS s WHERE t.page_id IN (SELECT page_id FROM "
                       "temp.touched) AND " + same_key + " AND " + same_indexed);
    rows += changes_of(conn,
                       "INSERT INTO main.page_evidence_support SELECT * FROM src.page_evidence_support AS s WHERE "
                       "s.page_id IN (SELECT page_id FROM temp.touched) AND NOT EXISTS (SELECT 1 FROM "
                       "main.page_evidence_support AS t WHERE " + same_key + ") ORDER BY s.rowid");
    return rows;
  });
  return 0;
}

int usage() {
  std::cerr << "usage: storage_floor copy SRC FRESH [--cache-kib N]\n"
               "       storage_floor added BEFORE AFTER WORK [--cache-kib N] [--group-ms N]\n"
               "       storage_floor contract BEFORE AFTER WORK [--cache-kib N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::int64_t cache_kib = 0;
  std::int64_t group_ms = 0;
  while (args.size() >= 2 && (args[args.size() - 2] == "--cache-kib" || args[args.size() - 2] == "--group-ms")) {
    (args[args.size() - 2] == "--cache-kib" ? cache_kib : group_ms) = std::stoll(args.back());
    args.resize(args.size() - 2);
  }
  if (group_ms > 0 && (args.empty() || args[0] != "added")) return usage();
  if (args.size() == 3 && args[0] == "copy") return copy_all(args[1], args[2], cache_kib);
  if (args.size() == 4 && args[0] == "added") {
    return copy_added(args[1], args[2], args[3], cache_kib, std::chrono::milliseconds(group_ms));
  }
  if (args.size() == 4 && args[0] == "contract") return rewrite_contract(args[1], args[2], args[3], cache_kib);
  return usage();
}
