#include "store/blake3.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>

namespace vellicord::store {
namespace {

using Words = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint32_t, 16>;

constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags of a compression.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::size_t kRounds = 7;

// The message word each round reads at each position: round 0 reads the
// block in order, and every later round applies the fixed permutation to the
// previous round's order.
constexpr std::array<std::array<std::uint8_t, 16>, kRounds> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6,  3,  10, 7,  0,  4,  13,
                                                        1, 11, 12, 5,  9,  14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, kRounds> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t r = 1; r < kRounds; ++r) {
    for (std::size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][permutation[i]];
  }
  return schedule;
}();

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline Block load_block(const std::uint8_t* p) {
  Block m;
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
  return m;
}

inline void g(std::array<std::uint32_t, 16>& v, std::size_t a, std::size_t b, std::size_t c,
              std::size_t d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The compression function, truncated to the 8 words every caller needs:
// a block's new chaining value, or the first 32 bytes of a root output.
Words compress(const Words& cv, const Block& m, std::uint64_t counter, std::uint32_t block_len,
               std::uint32_t flags) {
  std::array<std::uint32_t, 16> v = {cv[0],  cv[1],  cv[2],  cv[3],
                                     cv[4],  cv[5],  cv[6],  cv[7],
                                     kIv[0], kIv[1], kIv[2], kIv[3],
                                     static_cast<std::uint32_t>(counter),
                                     static_cast<std::uint32_t>(counter >> 32),
                                     block_len,
                                     flags};
  // Unrolled, every schedule index is a constant, so the state stays in
  // registers: about 15% fewer instructions per block.
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  Words out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  return out;
}

// Eight whole chunks at once, one per lane of eight-wide vectors: the same
// compressions as the scalar path, each chunk's blocks in turn, so the
// chaining values are identical. Built twice, for AVX2 and for any x86-64
// (or any other target); hash_chunks picks the one the processor runs.
constexpr std::size_t kLanes = 8;
using Lanes = std::uint32_t __attribute__((vector_size(32)));
// The helpers below pass eight-wide vectors by value. They are internal to
// this file and inlined, so the calling convention GCC warns about (how such
// a vector is passed without AVX) is never seen by another translation unit.
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline Lanes rotr8(Lanes x, int n) { return (x >> n) | (x << (32 - n)); }

[[gnu::always_inline]] inline void g8(Lanes* v, std::size_t a, std::size_t b, std::size_t c, std::size_t d, Lanes x, Lanes y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr8(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr8(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr8(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr8(v[b] ^ v[c], 7);
}

// The chaining values of the kLanes chunks at `data`, numbered from
// `counter`; none of them may be the input's last chunk.
[[gnu::always_inline]] inline void hash_chunks_body(const std::uint8_t* data, std::uint64_t counter,
                                                    std::array<Words, kLanes>& out) {
  constexpr std::size_t kChunk = 1024;
  constexpr std::size_t kBlock = 64;
  Lanes cv[8];
  for (std::size_t i = 0; i < 8; ++i) cv[i] = Lanes{} + kIv[i];
  Lanes counter_lo, counter_hi;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    counter_lo[lane] = static_cast<std::uint32_t>(counter + lane);
    counter_hi[lane] = static_cast<std::uint32_t>((counter + lane) >> 32);
  }
  for (std::size_t block = 0; block < kChunk / kBlock; ++block) {
    Lanes m[16];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::uint8_t* p = data + lane * kChunk + block * kBlock;
      for (std::size_t w = 0; w < 16; ++w) m[w][lane] = load_le32(p + 4 * w);
    }
    std::uint32_t flags = 0;
    if (block == 0) flags |= kChunkStart;
    if (block == kChunk / kBlock - 1) flags |= kChunkEnd;
    Lanes v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                   Lanes{} + kIv[0], Lanes{} + kIv[1], Lanes{} + kIv[2], Lanes{} + kIv[3],
                   counter_lo, counter_hi, Lanes{} + static_cast<std::uint32_t>(kBlock), Lanes{} + flags};
#pragma GCC unroll 7
    for (const auto& s : kSchedule) {
      g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    for (std::size_t i = 0; i < 8; ++i) out[lane][i] = cv[i][lane];
  }
}

using ChunkKernel = void (*)(const std::uint8_t*, std::uint64_t, std::array<Words, kLanes>&);

void hash_chunks_portable(const std::uint8_t* data, std::uint64_t counter, std::array<Words, kLanes>& out) {
  hash_chunks_body(data, counter, out);
}

#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target("avx2"))) void hash_chunks_avx2(const std::uint8_t* data, std::uint64_t counter,
                                                       std::array<Words, kLanes>& out) {
  hash_chunks_body(data, counter, out);
}

// AVX2 in the processor and its registers saved by the operating system.
bool runs_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6) return false;  // XMM and YMM state
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}
#endif

// The eight-lane kernel the processor runs, chosen on first use. (An ifunc,
// as target_clones makes, asks the processor at every start-up, also in the
// commands that never hash a whole chunk, and on a virtual machine every
// CPUID is a trap to the hypervisor.)
void hash_chunks(const std::uint8_t* data, std::uint64_t counter, std::array<Words, kLanes>& out) {
#if defined(__x86_64__) && !defined(__clang__)
  static const ChunkKernel kernel = runs_avx2() ? hash_chunks_avx2 : hash_chunks_portable;
#else
  static const ChunkKernel kernel = hash_chunks_portable;
#endif
  kernel(data, counter, out);
}

// A node whose last compression is held back until it is known whether it
// is the root (which adds the ROOT flag) or an inner node or leaf (which
// yields a chaining value).
struct PendingNode {
  Words cv;
  Block m;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words chaining_value() const { return compress(cv, m, counter, block_len, flags); }
  // The root's output counter is the output block number, 0 for 32 bytes.
  Words root_output() const { return compress(cv, m, 0, block_len, flags | kRoot); }
};

PendingNode parent_node(const Words& left, const Words& right) {
  Block m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return {kIv, m, 0, 64, kParent};
}

}  // namespace

Blake3::Blake3() : chunk_cv_(kIv) {}

void Blake3::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t len = bytes.size();
  while (len > 0) {
    // A full chunk is closed only once more input proves it isn't the last.
    if (chunk_len() == kChunkLen) {
      const Words cv =
          compress(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, kChunkEnd);
      const std::uint64_t total_chunks = chunk_counter_ + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_cv_ = kIv;
      chunk_counter_ = total_chunks;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // Whole chunks followed by more input are not the last: eight of them
    // at a time go through the wide path.
    if (chunk_len() == 0 && len > kLanes * kChunkLen) {
      std::array<Words, kLanes> cvs;
      hash_chunks(data, chunk_counter_, cvs);
      for (const auto& cv : cvs) push_chunk_cv(cv, ++chunk_counter_);
      data += kLanes * kChunkLen;
      len -= kLanes * kChunkLen;
      continue;
    }
    const std::size_t take = std::min(kChunkLen - chunk_len(), len);
    update_chunk(data, take);
    data += take;
    len -= take;
  }
}

void Blake3::update_chunk(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    // A buffered full block is compressed only once more input arrives, so
    // the block compressed here is never the chunk's last.
    if (block_len_ == kBlockLen) {
      const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
      chunk_cv_ = compress(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, start);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    if (block_len_ == 0) {
      while (len > kBlockLen) {
        const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
        chunk_cv_ = compress(chunk_cv_, load_block(data), chunk_counter_, kBlockLen, start);
        ++blocks_compressed_;
        data += kBlockLen;
        len -= kBlockLen;
      }
    }
    const std::size_t take = std::min(kBlockLen - block_len_, len);
    std::memcpy(block_.data() + block_len_, data, take);
    block_len_ += take;
    data += take;
    len -= take;
  }
}

// Merges completed subtrees: after `total_chunks` chunks, the stack holds one
// chaining value per set bit of the count, so each trailing zero bit of the
// new count means one pair of equal-sized subtrees to join.
void Blake3::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = parent_node(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Blake3Digest Blake3::finalize() const {
  // The last block is zero-padded; its real length goes into the compression.
  std::array<std::uint8_t, kBlockLen> padded{};
  std::memcpy(padded.data(), block_.data(), block_len_);
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  PendingNode node{chunk_cv_, load_block(padded.data()), chunk_counter_, static_cast<std::uint32_t>(block_len_),
                   start | kChunkEnd};
  // Every stacked subtree lies to the left of everything after it.
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    node = parent_node(cv_stack_[i - 1], node.chaining_value());
  }
  const Words out = node.root_output();
  Blake3Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      digest[4 * i + b] = static_cast<std::uint8_t>(out[i] >> (8 * b));
    }
  }
  return digest;
}

std::string digest_hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return digest_hex(hasher.finalize());
}

}  // namespace vellicord::store
