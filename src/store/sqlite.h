#pragma once
// A thin RAII layer over the SQLite C API. Every module talks to the
// database through it; no other file calls sqlite3_* directly.
//
//   Connection  — owns one sqlite3 handle, closed on destruction.
//   Statement   — one prepared statement; parameters bound by 1-based index,
//                 columns read by 0-based index while a row is current.
//                 When it goes, it is reset and kept by its connection for
//                 the next prepare() of the same text: a short-lived process
//                 runs the same few statements thousands of times, and
//                 compiling them each time was a tenth of its work.
//   Transaction — "BEGIN IMMEDIATE" on construction for a writer, "BEGIN
//                 DEFERRED" for a transaction that only reads; rolls back
//                 on destruction unless commit() succeeded. A failing
//                 rollback is ignored: the first error is what callers report.
//                 Begun while the connection is already inside a transaction,
//                 it is a savepoint of that transaction instead (see below).
//
// Errors are values: DbError carries SQLite's extended result code and its
// message, or describes a column conversion failure.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vellicord::store {

struct DbError {
  enum class Kind {
    Sqlite,      // a failure reported by SQLite; `code` is its extended code
    Conversion,  // a column's value could not be converted (e.g. bad JSON)
    Type,        // a column had the wrong storage type
  };
  Kind kind = Kind::Sqlite;
  int code = 0;  // extended result code for Kind::Sqlite, else 0
  std::string message;

  int primary_code() const { return code & 0xff; }
  bool is_busy_or_locked() const;
  // The error's text as hosts see it in messages.
  const std::string& text() const { return message; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

// A NULL value for binding.
struct Null {};
inline constexpr Null null{};

class Statement;
class StatementCache;  // prepared statements not in use, by SQL text

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        cache_(std::move(other.cache_)),
        join_nested_(std::exchange(other.join_nested_, false)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating if missing) the database at `path` read-write, with URI
  // file names and without SQLite's internal mutex.
  static DbResult<Connection> open(const std::string& path);

  // Runs a batch of ';'-separated statements that return no rows of interest.
  DbResult<void> exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  DbResult<void> set_busy_timeout_ms(int ms);

  bool in_transaction() const;

  // While set, a Transaction begun inside an open transaction joins it
  // instead of opening a savepoint (see Transaction below). Set by a
  // transaction group around the units it can replay.
  void set_join_nested(bool join) { join_nested_ = join; }
  bool joins_nested() const { return join_nested_; }
  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

  // The current error of the handle as a DbError.
  DbError last_error() const;

 private:
  void close();

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  bool join_nested_ = false;
};

class Statement {
 public:
  Statement() = default;
  // `cache`, when given, takes the statement back when this one goes.
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache = {})
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding never fails on its own: the first bind error is kept and
  // returned by the next step().
  Statement& bind(int index, Null);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, null);
  }

  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // bind_all, but text is bound without a copy: every string must stay alive
  // and unchanged until the statement has run and been reset. For writers
  // that insert rows by the thousand from fields they hold.
  template <class... Args>
  Statement& bind_all_borrowed(const Args&... args) {
    int i = 0;
    (bind_borrowed(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true while a row is current, false when done.
  DbResult<bool> step();
  // Steps to completion, ignoring any rows.
  DbResult<void> run();
  // Calls f(*this) for every row; f may return void or DbResult<void>
  // (an error from f stops the loop and is returned).
  template <class F>
  DbResult<void> for_each(F&& f);
  // Resets so the statement can run again; bindings are kept.
  void reset();

  // Column access for the current row (0-based).
  bool is_null(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  // The column's text without a copy, valid until the next step or reset.
  std::string_view text_view(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::optional<std::int64_t> optional_int64(int col) const;
  int column_count() const;
  std::string column_name(int col) const;

  // Reads a text column, failing with a Type error when it is not text.
  DbResult<std::string> checked_text(int col) const;
  // The same check without reading the text.
  DbResult<void> require_text(int col) const;

 private:
  // Hands the statement back to its cache, or finalizes it.
  void release();

  Statement& bind_text_borrowed(int index, std::string_view value);
  template <class T>
  Statement& bind_borrowed(int index, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_text_borrowed(index, std::string_view(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
      return value ? bind_borrowed(index, *value) : bind(index, null);
    } else {
      return bind(index, value);
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::optional<DbError> bind_error_;
};

template <class F>
DbResult<void> Statement::for_each(F&& f) {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
    if constexpr (std::is_void_v<decltype(f(*this))>) {
      f(*this);
    } else {
      auto fr = f(*this);
      if (!fr) return std::unexpected(fr.error());
    }
  }
}

// Nesting. A writer that owns its transaction may run as one unit of a
// larger group (store/transaction_group.h): when begin() finds the
// connection already inside a transaction, it opens a savepoint of it.
// commit() then releases the savepoint — the work becomes durable only when
// the enclosing transaction commits — and a rollback undoes only the work
// done since begin(), leaving the enclosing transaction open.
//
// While the connection joins nested transactions (set_join_nested), begin()
// inside a transaction opens nothing: commit() and rollback() leave the work
// to the enclosing transaction, whose owner must undo it all when the writer
// fails. (A savepoint copies every page the writer first touches to a
// temporary file, which for writers touching many index pages costs more
// than the writes themselves.)
//
// A writer takes the write lock when it begins (Mode::Immediate), waiting
// for it up to the busy timeout. A deferred transaction that has read holds
// a read lock, and SQLite refuses at once, without waiting, to turn that
// read lock into the write lock while another connection holds it (waiting
// could deadlock): a writer begun deferred would fail at its first write
// whenever another process is writing. Mode::Deferred is for transactions
// that only read, so that all their statements see one state of the
// database; they never wait for a writer, and a writer waits for them only
// at its commit.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static DbResult<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);

  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_), joined_(other.joined_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  DbResult<void> commit();
  // Rolls back now; an error of the ROLLBACK itself is ignored.
  void rollback();
  Connection& connection() const { return *conn_; }
  // True when this is a savepoint inside an enclosing transaction.
  bool nested() const { return nested_; }

 private:
  Transaction(Connection& conn, bool nested, bool joined = false)
      : conn_(&conn), nested_(nested), joined_(joined) {}
  Connection* conn_;
  bool nested_ = false;
  bool joined_ = false;  // nested without a savepoint of its own
};

// A named savepoint inside an open transaction: release() keeps its work;
// otherwise the destructor rolls back to it and releases it, leaving the
// enclosing transaction open with everything before the savepoint intact.
class Savepoint {
 public:
  static DbResult<Savepoint> begin(Connection& conn, std::string name);
  Savepoint(Savepoint&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  DbResult<void> release();
  // Undoes everything since the savepoint and releases it; errors of the
  // rollback itself are ignored.
  void rollback();

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;  // an identifier of ours, never outside input
};

// Runs `sql` with `args` bound and returns the first column of the first
// row as an integer (0 when there is no row). For COUNT(*) lookups.
template <class... Args>
DbResult<std::int64_t> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->int64(0) : 0;
}

// Runs a statement that returns no rows, with `args` bound.
template <class... Args>
DbResult<void> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  return stmt->run();
}

// Lists bound into one "IN (…)" stay well below SQLite's parameter limit;
// longer lists are read in slices of this many, which selects the same rows.
inline constexpr std::size_t kInListSlice = 4096;

// "(?{first}, ?{first+1}, …)" with `count` numbered parameters.
std::string in_list(std::size_t count, std::size_t first_parameter);

// Runs `sql` with `params` bound as ?1, ?2, … and appends the first column
// of every row, as text, to `out`.
DbResult<void> read_ids(Connection& conn, std::string_view sql, std::span<const std::string> params,
                        std::vector<std::string>& out);

// Calls f(slice) for consecutive slices of at most kInListSlice ids and
// stops at the first error.
template <class F>
DbResult<void> for_each_slice(std::span<const std::string> ids, F&& f) {
  for (std::size_t at = 0; at < ids.size(); at += kInListSlice) {
    auto r = f(ids.subspan(at, std::min(kInListSlice, ids.size() - at)));
    if (!r) return r;
  }
  return {};
}

}  // namespace vellicord::store
