#pragma once
// BLAKE3, unkeyed hash mode with the default 32-byte output, in portable C++.
//
// Layout of the hashed input:
//   - The input is cut into 1024-byte chunks, numbered from 0; every chunk is
//     cut into 64-byte blocks (the final block of the final chunk may be
//     shorter and is zero-padded, with its real length passed along).
//   - A chunk's blocks are compressed in turn, each starting from the previous
//     block's chaining value; the first carries CHUNK_START, the last
//     CHUNK_END, and every block carries its chunk's number as the counter.
//   - Chunk chaining values are the leaves of a binary tree whose left
//     subtrees are always complete powers of two; a PARENT compression of a
//     left and a right chaining value (counter 0) makes each inner node.
//   - The root node (the single chunk, or the top parent) is compressed once
//     more with ROOT; its first 32 output bytes are the digest.
//
// The hasher keeps the current chunk's state, the last block of input it has
// not yet compressed (it can only be compressed once it is known whether it
// is the root), and a stack of chaining values of completed subtrees, one per
// set bit of the number of completed chunks. Whole blocks are compressed
// straight from the caller's buffer; only a chunk's last block is copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellicord::store {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();

  // Feeds more input; splitting the input across calls doesn't change the digest.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far. Does not change the hasher, so more
  // input may follow.
  Blake3Digest finalize() const;

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  // Enough for 2^54 chunks, far beyond any input this program sees.
  static constexpr std::size_t kMaxDepth = 54;

  using Words = std::array<std::uint32_t, 8>;

  // Bytes of the current chunk taken so far, buffered block included.
  std::size_t chunk_len() const { return blocks_compressed_ * kBlockLen + block_len_; }
  void update_chunk(const std::uint8_t* data, std::size_t len);
  void push_chunk_cv(Words cv, std::uint64_t total_chunks);

  Words chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;
  std::array<Words, kMaxDepth> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

// The 32 bytes as 64 lowercase hexadecimal digits.
std::string digest_hex(const Blake3Digest& digest);

// The BLAKE3 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

}  // namespace vellicord::store
