#pragma once
// The BLAKE3 digest of some bytes as computed by the external `b3sum` tool:
// an implementation independent of ours, for checking hashes against.

#include <string>
#include <string_view>

namespace vellicord::testing {

// 64 lowercase hex digits, or "" when b3sum could not be run.
std::string b3sum_hex(std::string_view bytes);

}  // namespace vellicord::testing
