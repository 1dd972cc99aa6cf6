#pragma once
// One transaction shared by consecutive units of work, so a long operation
// commits once per group instead of once per unit, yet never keeps the
// write lock long: the group is committed at the first unit boundary after
// it has been open for its budget (1 s by default), so with units far
// shorter than that no group holds the lock much longer than the budget,
// and a command waiting for the lock waits far less than its 5 s busy
// timeout.
//
// A unit is all-or-nothing, and when one fails the units before it stay:
//   - run through unit(), it runs without a savepoint of its own (writers
//     inside it join the group's transaction, store/sqlite.h). The group
//     keeps every unit it finished since it opened; when one fails, the
//     group rolls back, runs the finished units again in a new transaction
//     and commits them, then reports the failure. A unit must therefore
//     fail whenever a write inside it fails, and running it again on the
//     database as it was must write the same rows. Should the replay itself
//     fail, the group's units are lost and earlier groups stay.
//   - a writer that owns its transaction, called directly while the group
//     is open, is a savepoint of the group's transaction; on failure the
//     caller commits the group and stops.

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

  // Runs `work` (returning std::expected<void, E>) as one unit, then
  // commits if the budget is spent. A failure of the group's own statements
  // is returned as map(DbError). `work` is kept, moved, until the group
  // commits, and may be called again then (see above).
  template <class Work, class Map>
  std::invoke_result_t<Work&> unit(Work work, Map map) {
    if (auto open = ensure_open(); !open) return std::unexpected(map(std::move(open.error())));
    auto done = run_joined(work);
    if (!done) {
      recover();
      return done;
    }
    finished_.emplace_back([work = std::move(work)]() mutable { return work().has_value(); });
    if (auto due = commit_if_due(); !due) return std::unexpected(map(std::move(due.error())));
    return done;
  }

 private:
  template <class Work>
  auto run_joined(Work& work) {
    conn_.set_join_nested(true);
    auto done = work();
    conn_.set_join_nested(false);
    return done;
  }
  // After a unit failed: rolls back, replays the finished units and
  // commits them. Errors here are not reported: the unit's is.
  void recover();

  Connection& conn_;
  Clock::duration budget_;
  Now now_;
  std::optional<Transaction> tx_;
  Clock::time_point opened_;
  std::vector<std::move_only_function<bool()>> finished_;  // since the transaction opened
};

}  // namespace vellicord::store
