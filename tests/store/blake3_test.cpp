/*
 * Checks the BLAKE3 code in three ways: against published hashes, against itself when the same
 * bytes arrive differently, and against b3sum on random bytes. blake3_hex takes a whole input at
 * once, while hash_in_pieces drives one Blake3 object through many updates and a finalize, so a
 * failure in the second alone points at what is carried between updates. The vectors and piece
 * schedules are shared constants. Hashers are built inside each test or call, so no state passes
 * between tests.
 */
#include "store/blake3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/b3sum.h"

namespace vellicord::store {
namespace {

// The published BLAKE3 test vectors (unkeyed hash, first 32 output bytes):
// input byte i is i % 251.
struct Vector {
  std::size_t input_len;
  const char* hash;
};

// Beyond 1023, the lengths are whole multiples of the 1024-byte chunk or one byte more: 1024 fills
// one chunk, 1025 opens a second and needs a parent node. 31744 is 31 chunks and 102400 is 100,
// trees that are not a full power of two.
const std::vector<Vector> kVectors = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

std::string vector_input(std::size_t len) {
  std::string input(len, '\0');
  // 251 shares no factor with the chunk size, so neighbouring chunks differ: byte 1024 is 1024 %
  // 251 = 20, not 0. Swapped or repeated chunks would therefore change the hash.
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

// Feeds `input` in pieces whose sizes cycle through `pieces`.
std::string hash_in_pieces(std::string_view input, const std::vector<std::size_t>& pieces) {
  Blake3 hasher;
  std::size_t at = 0;
  // The schedule needs at least one non-zero size: an empty list would make the modulo divide by
  // zero, and zeros alone would never advance `at`. An empty input skips the loop and finalizes a
  // hasher that saw no update.
  for (std::size_t k = 0; at < input.size(); ++k) {
    // The last piece is cut to what remains: 1025 bytes under {1023, 1, 1025} go in as 1023, 1 and
    // 1.
    const std::size_t n = std::min(pieces[k % pieces.size()], input.size() - at);
    hasher.update(input.substr(at, n));
    at += n;
  }
  return digest_hex(hasher.finalize());
}

// Piece sizes that straddle block and chunk boundaries in different phases,
// plus empty updates.
const std::vector<std::vector<std::size_t>> kPieceSchedules = {
    {1},
    {7, 0, 63, 64, 65},
    {1023, 1, 1025},
    {333, 4096, 5},
};

TEST(Blake3, PublishedVectorsWholeAndInPieces) {
  for (const auto& v : kVectors) {
    const std::string input = vector_input(v.input_len);
    SCOPED_TRACE(v.input_len);
    EXPECT_EQ(blake3_hex(input), v.hash);
    for (const auto& pieces : kPieceSchedules) {
      // The first size is enough to identify a schedule in the message, as long as no two
      // schedules start alike.
      EXPECT_EQ(hash_in_pieces(input, pieces), v.hash) << "first piece " << pieces[0];
    }
  }
}

TEST(Blake3, SpanAndStringViewUpdatesAgree) {
  const std::string input = vector_input(3073);
  Blake3 by_span;
  by_span.update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  EXPECT_EQ(digest_hex(by_span.finalize()), blake3_hex(input));
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const std::string input = vector_input(5121);
  Blake3 hasher;
  hasher.update(std::string_view(input).substr(0, 2048));
  // 2048 bytes end exactly on a chunk boundary. If finalize closed the tree in place instead of
  // working on the side, the second digest, over all 5121 bytes, would come out wrong.
  EXPECT_EQ(digest_hex(hasher.finalize()), blake3_hex(input.substr(0, 2048)));
  hasher.update(std::string_view(input).substr(2048));
  EXPECT_EQ(digest_hex(hasher.finalize()), blake3_hex(input));
}

TEST(Blake3, AgreesWithB3sumOnRandomInputs) {
  const std::vector<std::size_t> sizes = {0,    1,    64,   65,   1023,      1024,         1025,
                                          1088, 2048, 2049, 3 * 1024 + 1, 65536 + 7, (1u << 20) + 3};
  std::mt19937 rng(20240601);
  // The distribution is over int because the standard does not allow character types here.
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string input(size, '\0');
    for (auto& c : input) c = static_cast<char>(byte(rng));
    const std::string expected = testing::b3sum_hex(input);
    // Stops at a missing b3sum result, so that it is not reported as a wrong hash.
    ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(blake3_hex(input), expected);
    // 1000 + 24 ends exactly on the first chunk boundary; the 3 then shifts each later round
    // against the chunks.
    EXPECT_EQ(hash_in_pieces(input, {1000, 24, 3}), expected);
  }
}

}  // namespace
}  // namespace vellicord::store
