#pragma once
// A SQLite VFS for tests that passes every call through to the default VFS
// ("unix") and can fail one chosen I/O call, as a full or failing disk would.
//
// Counted calls, numbered from 1 since the last reset(), on the main
// database file and its rollback journal only (temporary files pass through
// uncounted):
//   writes  xWrite, xTruncate, xSync, and the VFS's xDelete (the journal
//           removed at commit) - every call that changes or persists the
//           database;
//   reads   xRead.
// The two are numbered separately. When armed, the n-th call of the armed
// kind returns the fault's code instead of running (once: the calls after it
// pass through again):
//   Full   SQLITE_FULL
//   IoErr  the IOERR subcode of the call (SQLITE_IOERR_WRITE,
//          SQLITE_IOERR_FSYNC, SQLITE_IOERR_TRUNCATE, SQLITE_IOERR_DELETE,
//          SQLITE_IOERR_READ)
//
// While a FaultVfs exists it is SQLite's default VFS, so every connection
// opened meanwhile (store::open passes no VFS name) goes through it. Every
// such connection must be closed before it goes; the VFS it replaced is the
// default again afterwards. One at a time.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3_vfs;

namespace vellicord::testing {

class FaultVfs {
 public:
  enum class Kind { Writes, Reads };
  enum class Fault { Full, IoErr };

  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Fails the `nth` call of `kind` counted after the next reset().
  void arm(Kind kind, std::uint64_t nth, Fault fault);
  void disarm();
  // Numbers the calls from 1 again and clears the log.
  void reset();

  std::uint64_t count(Kind kind) const;
  // Whether the armed call came (and failed) since arm().
  bool fired() const { return fired_.load(); }
  // "xWrite vellicord.db-journal @512+4096", one per counted call of `kind`
  // since reset(), while logging is on (for naming a failing call).
  const std::vector<std::string>& log(Kind kind) const { return kind == Kind::Writes ? write_log_ : read_log_; }
  void set_logging(bool on) { logging_ = on; }

  // Called by the VFS's methods: true when this call must fail.
  bool should_fail(Kind kind, const char* what, const std::string& file, std::int64_t offset, std::int64_t amount);
  Fault fault() const { return fault_; }
  // The VFS every call is passed to.
  sqlite3_vfs* wrapped() const { return previous_; }

 private:
  sqlite3_vfs* vfs_ = nullptr;       // ours, registered as the default
  sqlite3_vfs* previous_ = nullptr;  // the default before
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> reads_{0};
  Kind armed_kind_ = Kind::Writes;
  std::uint64_t armed_nth_ = 0;  // 0: disarmed
  Fault fault_ = Fault::IoErr;
  std::atomic<bool> fired_{false};
  bool logging_ = false;
  std::vector<std::string> write_log_;
  std::vector<std::string> read_log_;
};

}  // namespace vellicord::testing
