#include "store/clock.h"

#include <atomic>
#include <chrono>

namespace vellicord::store {

namespace {

// The pinned second, or -1 for the wall clock. Atomic: the scan reads the
// clock on its helper thread too.
std::atomic<std::int64_t> fixed_now{-1};

}  // namespace

std::int64_t now_secs() {
  if (const std::int64_t fixed = fixed_now.load(std::memory_order_relaxed); fixed >= 0) return fixed;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

void set_fixed_now_for_tests(std::optional<std::int64_t> secs) {
  fixed_now.store(secs ? (*secs < 0 ? 0 : *secs) : -1, std::memory_order_relaxed);
}

}  // namespace vellicord::store
