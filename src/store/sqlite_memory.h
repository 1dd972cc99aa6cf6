#pragma once
// Where SQLite's page cache lives.
//
// A command that writes many rows keeps up to kPageCacheKib of database
// pages in memory, one heap block per page (a report up to
// kReadPageCacheKib). Each first touch of a fresh 4 KiB memory page costs
// a fault, and on a virtual machine a fault is dear: a cold scan spent a
// fifth of its time faulting in its cache.
//
// use_large_page_cache_memory reserves one address range for the page
// blocks, asks the kernel to back it, beyond its first 4 MiB, with huge
// pages (transparent huge pages in "madvise" mode; the first touch of a huge
// page clears all 2 MiB of it, which a command that reads a few dozen pages
// should not pay), and installs an allocator that serves SQLite's
// page-sized blocks from that range and every other request from malloc.
// The range is reserved, not committed: memory is taken as the cache
// actually grows, so a command that reads little pays nothing for it. When
// the range is used up, or the kernel refuses the hint, page blocks come
// from malloc as before; nothing stored and no result depends on where the
// memory comes from.
//
// It must run before SQLite is first used in the process (SQLite takes an
// allocator only then); it returns false, changing nothing, otherwise or when
// the range cannot be reserved.

#include <cstddef>

namespace vellicord::store {

// `cache_bytes`: the largest page cache a connection of the process sets.
bool use_large_page_cache_memory(std::size_t cache_bytes);

// How many page blocks the reserved range serves now (0 when it is not in
// use).
std::size_t large_page_cache_blocks_in_use();

}  // namespace vellicord::store
