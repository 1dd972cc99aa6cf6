#include "store/clock.h"

#include <chrono>

namespace vellicord::store {

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace vellicord::store
