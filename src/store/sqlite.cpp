/*
 * Wraps the SQLite C API in objects that own their handles and return failures as values. A
 * Connection prepares a Statement, by preference an idle one from the cache the two share; the
 * Statement is bound, stepped and read, and its destructor hands it back. Statements in use keep
 * that cache alive, so they may outlast the connection. Transaction and Savepoint send their SQL
 * through Connection::exec and undo their work on destruction unless it was kept; a null
 * connection pointer marks them as finished.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <functional>
#include <unordered_map>
#include <vector>

namespace vellicord::store {

// Prepared statements that are not in use, by their SQL text. Statements
// come back reset and without bindings; after the connection closes the
// cache is closed and statements that come back are finalized.
class StatementCache {
 public:
  ~StatementCache() { close(); }

  // A hit passes ownership to the caller until give_back(). Two live statements of the same text
  // are separate handles, which is why a text maps to a list.
  sqlite3_stmt* take(std::string_view sql) {
    const auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --count_;
    return stmt;
  }

  // Keeps `stmt` for reuse, or finalizes it when the cache is closed or
  // full (texts built at run time must not grow it without bound).
  void give_back(sqlite3_stmt* stmt) {
    // The reset comes first because it ends the execution, which could otherwise hold locks.
    // Clearing the bindings then drops pointers to borrowed text and leaves each parameter NULL
    // for the next user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (closed_ || count_ >= kCapacity) {
      sqlite3_finalize(stmt);
      return;
    }
    idle_[std::string(sqlite3_sql(stmt))].push_back(stmt);
    ++count_;
  }

  void close() {
    for (auto& [sql, stmts] : idle_) {
      for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    }
    idle_.clear();
    count_ = 0;
    closed_ = true;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

namespace {

// Must run before another call on the same handle, which could replace the code and message. With
// rc 19 and a handle code of 2067 the low bytes agree (2067 & 0xff = 19), so the more exact 2067
// is kept; with rc 21 they differ and 21 wins.
DbError error_from(sqlite3* db, int rc) {
  DbError e;
  e.kind = DbError::Kind::Sqlite;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  // The handle's code can lag behind the call's when the failure happened
  // before SQLite recorded it (e.g. misuse); keep the call's own code then.
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg ? msg : sqlite3_errstr(rc);
  return e;
}

}  // namespace

// Compares primary codes so that extended forms count too: 517 & 0xff is 5, SQLITE_BUSY.
bool DbError::is_busy_or_locked() const {
  return kind == Kind::Sqlite && (primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED);
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    join_nested_ = std::exchange(other.join_nested_, false);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements go first; a statement still in use keeps the handle
  // open (close_v2) until it is finalized.
  if (cache_) cache_->close();
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Connection> Connection::open(const std::string& path) {
  // Nothing here asks SQLite how much memory it holds, and keeping count
  // takes a global mutex around every allocation and free. Set once, before
  // the library initialises (on the first open); refused harmlessly after.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. The error is read from it first, then
    // it is closed.
    DbError e = error_from(db, rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec wants a NUL-terminated text.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(db_, cached, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_from(db_, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(e));
  }
  // The cache is keyed by the text SQLite keeps, which is the compiled
  // statement's own text: only texts holding exactly one statement qualify.
  const bool whole = stmt != nullptr && std::string_view(sqlite3_sql(stmt)) == sql;
  // For "SELECT 1; SELECT 2" SQLite compiles and keeps just "SELECT 1;", so the texts differ and
  // the statement is finalized on release instead of cached.
  return Statement(db_, stmt, whole ? cache_ : nullptr);
}

DbResult<void> Connection::set_busy_timeout_ms(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

// Asks SQLite each time instead of tracking BEGIN and COMMIT, because some errors make SQLite roll
// back by itself.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

DbError Connection::last_error() const { return error_from(db_, sqlite3_extended_errcode(db_)); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cache_) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

namespace {
// The error is built at once, since the next call on the handle could overwrite its message. Later
// bind failures of the same statement are dropped.
void keep_first(std::optional<DbError>& slot, sqlite3* db, int rc) {
  if (rc != SQLITE_OK && !slot) slot = error_from(db, rc);
}
}  // namespace

Statement& Statement::bind(int index, Null) {
  keep_first(bind_error_, db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  keep_first(bind_error_, db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  keep_first(bind_error_, db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the text may be gone by
// step(). A view whose data pointer is null binds NULL, not an empty text.
Statement& Statement::bind(int index, std::string_view value) {
  keep_first(bind_error_, db_,
             sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_text_borrowed(int index, std::string_view value) {
  keep_first(bind_error_, db_,
             sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

DbResult<bool> Statement::step() {
  // A failed bind stops the statement before it runs with a parameter missing. reset() keeps this
  // error, so later steps return it too.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DbError e = error_from(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

DbResult<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::string_view Statement::text_view(int col) const {
  // The text call must come before the byte count: it may convert the value to UTF-8 text, and the
  // count then refers to the converted form. An integer 42 reads as "42" with length 2, NULL as an
  // empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

DbResult<void> Statement::require_text(int col) const {
  if (column_type(col) == SQLITE_TEXT) return {};
  return std::unexpected(checked_text(col).error());
}

DbResult<std::string> Statement::checked_text(int col) const {
  // The type is read before the value because SQLite leaves it undefined after a conversion. Its
  // codes 1 to 5 index the names below, so a NULL column (5) reports "Null".
  const int t = column_type(col);
  if (t != SQLITE_TEXT) {
    static constexpr const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    DbError e;
    e.kind = DbError::Kind::Type;
    e.message = "Invalid column type " + std::string(t >= 1 && t <= 5 ? names[t] : "Unknown") + " at index: " +
                std::to_string(col) + ", name: " + column_name(col);
    return std::unexpected(std::move(e));
  }
  return text(col);
}

// ---- Transaction ----

namespace {
// The savepoint a nested Transaction opens. Nested ones reuse the name:
// ROLLBACK TO and RELEASE act on the innermost savepoint of that name.
constexpr std::string_view kNestedSavepoint = "vellicord_nested_tx";
}  // namespace

DbResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // An open transaction, whoever began it, makes this one nested. `mode` then has no effect, since
  // locking belongs to the outer transaction.
  if (conn.in_transaction()) {
    if (conn.joins_nested()) return Transaction(conn, true, true);
    auto r = conn.exec("SAVEPOINT " + std::string(kNestedSavepoint));
    if (!r) return std::unexpected(r.error());
    return Transaction(conn, true);
  }
  auto r = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(conn, false);
}

Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
  if (!conn_) return {};
  if (joined_) {
    conn_ = nullptr;
    return {};
  }
  auto r = conn_->exec(nested_ ? "RELEASE " + std::string(kNestedSavepoint) : std::string("COMMIT"));
  if (!r) {
    // A COMMIT that fails, for instance as busy, can leave the transaction open, so it is undone
    // here. The caller still gets the first error, held in `r`.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  if (joined_) {
    conn_ = nullptr;  // the enclosing transaction's owner undoes the work
    return;
  }
  // SQLite may have ended the transaction itself after a severe error such as a full disk. A
  // ROLLBACK would then fail, and nothing is left to undo.
  if (conn_->in_transaction()) {
    // ROLLBACK TO undoes the work but leaves the savepoint on the stack, and RELEASE removes it.
    // Without the second step, the RELEASE of an enclosing nested transaction would act on this
    // leftover, because they share one name.
    if (nested_) {
      (void)conn_->exec("ROLLBACK TO " + std::string(kNestedSavepoint));
      (void)conn_->exec("RELEASE " + std::string(kNestedSavepoint));
    } else {
      (void)conn_->exec("ROLLBACK");
    }
  }
  conn_ = nullptr;
}

// ---- Savepoint ----

DbResult<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
  auto r = conn.exec("SAVEPOINT " + name);
  if (!r) return std::unexpected(r.error());
  return Savepoint(conn, std::move(name));
}

Savepoint::~Savepoint() { rollback(); }

void Savepoint::rollback() {
  if (!conn_) return;
  if (conn_->in_transaction()) {
    (void)conn_->exec("ROLLBACK TO " + name_);
    (void)conn_->exec("RELEASE " + name_);
  }
  conn_ = nullptr;
}

DbResult<void> Savepoint::release() {
  if (!conn_) return {};
  auto r = conn_->exec("RELEASE " + name_);
  // On failure the connection pointer stays, so the destructor still rolls back;
  // Transaction::commit() rolls back at once instead.
  if (r) conn_ = nullptr;
  return r;
}

// A count of 3 from parameter 2 gives "(?2, ?3, ?4)", leaving ?1 for another value. A count of 0
// gives "()", which SQLite accepts as an empty list.
std::string in_list(std::size_t count, std::size_t first_parameter) {
  std::string out = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first_parameter + i);
  }
  out += ")";
  return out;
}

DbResult<void> read_ids(Connection& conn, std::string_view sql, std::span<const std::string> params,
                        std::vector<std::string>& out) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int i = 0;
  for (const auto& p : params) stmt->bind(++i, p);
  // Bind failures from the loop above surface here, at the first step. Rows go after whatever
  // `out` already holds, and those read before a failing step stay in it. A NULL id is appended as
  // an empty string.
  return stmt->for_each([&](const Statement& row) { out.push_back(row.text(0)); });
}

}  // namespace vellicord::store
