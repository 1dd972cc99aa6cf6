#pragma once
// One transaction shared by consecutive units of work, so a long operation
// commits once per group instead of once per unit, yet never keeps the
// write lock long: the group is committed at the first unit boundary after
// it has been open for its budget (1 s by default), so with units far
// shorter than that no group holds the lock much longer than the budget,
// and a command waiting for the lock waits far less than its 5 s busy
// timeout.
//
// A unit is all-or-nothing: it runs in a savepoint of the group's
// transaction (run_unit), or is a writer that owns its transaction, which
// inside a group is itself a savepoint (store/sqlite.h). When a unit fails,
// its own work is undone and the units before it stay: the caller commits
// the group and stops.

#include <chrono>
#include <optional>

#include "store/sqlite.h"

namespace vellicord::store {

class TransactionGroup {
 public:
  using Clock = std::chrono::steady_clock;
  // What the group reads the time from; tests pass their own.
  using Now = Clock::time_point (*)();
  static constexpr std::chrono::milliseconds kDefaultBudget{1000};

  explicit TransactionGroup(Connection& conn, Clock::duration budget = kDefaultBudget, Now now = &Clock::now)
      : conn_(conn), budget_(budget), now_(now) {}

  // Opens the group's transaction unless one is open.
  DbResult<void> ensure_open();
  // Commits when the open transaction has reached its budget.
  DbResult<void> commit_if_due();
  // Commits the open transaction, if any; the group can be opened again.
  DbResult<void> commit();
  bool is_open() const { return tx_.has_value(); }

 private:
  Connection& conn_;
  Clock::duration budget_;
  Now now_;
  std::optional<Transaction> tx_;
  Clock::time_point opened_;
};

}  // namespace vellicord::store
