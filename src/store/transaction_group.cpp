/*
 * Holds one transaction open across several units, timed from its opening, and restores finished
 * work after a failure by rolling back and running it again.
 */
#include "store/transaction_group.h"

namespace vellicord::store {

DbResult<void> TransactionGroup::ensure_open() {
  if (tx_) return {};
  auto tx = Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  tx_.emplace(std::move(*tx));
  opened_ = now_();
  return {};
}

DbResult<void> TransactionGroup::commit_if_due() {
  if (tx_ && now_() - opened_ >= budget_) return commit();
  return {};
}

DbResult<void> TransactionGroup::commit() {
  finished_.clear();
  if (!tx_) return {};
  auto r = tx_->commit();
  tx_.reset();
  return r;
}

void TransactionGroup::recover() {
  // Replayed units never re-enter finished_: they are committed at once, or dropped if one fails.
  auto replay = std::move(finished_);
  finished_.clear();
  if (tx_) tx_->rollback();
  tx_.reset();
  if (replay.empty()) return;
  if (!ensure_open()) return;
  for (auto& work : replay) {
    if (!run_joined(work)) {
      tx_->rollback();
      tx_.reset();
      return;
    }
  }
  (void)commit();
}

}  // namespace vellicord::store
