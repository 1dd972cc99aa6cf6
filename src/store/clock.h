#pragma once
// The wall clock every stored timestamp comes from.

#include <cstdint>
#include <optional>

namespace vellicord::store {

// Whole seconds since the Unix epoch; a clock set before the epoch gives 0.
std::int64_t now_secs();

// Tests only: pins now_secs() to `secs` (nullopt: the wall clock again), so two runs a second apart store the same ids.
void set_fixed_now_for_tests(std::optional<std::int64_t> secs);

}  // namespace vellicord::store
