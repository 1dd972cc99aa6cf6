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
  if (!tx_) return {};
  auto r = tx_->commit();
  tx_.reset();
  return r;
}

}  // namespace vellicord::store
