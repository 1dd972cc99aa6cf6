#pragma once
// The wall clock every stored timestamp comes from.

#include <cstdint>

namespace vellicord::store {

// Whole seconds since the Unix epoch; a clock set before the epoch gives 0.
std::int64_t now_secs();

}  // namespace vellicord::store
