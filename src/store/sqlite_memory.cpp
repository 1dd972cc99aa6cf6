#include "store/sqlite_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vellicord::store {

namespace {

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kOrdinaryHead = 2 * kHugePage;
// The page size of the databases this program creates; blocks for other
// page sizes come from malloc.
constexpr std::size_t kDatabasePage = 4096;

// Page blocks in one reserved range: slots of one size, handed out in
// address order and reused most recently freed first.
struct PagePool {
  char* begin = nullptr;
  char* end = nullptr;
  char* unused = nullptr;          // the first slot never handed out
  void* freed = nullptr;           // freed slots, each holding the next one's address
  std::size_t slot = 0;            // bytes per slot
  std::size_t smallest = 0;        // requests of [smallest, slot] bytes are page blocks
  std::size_t in_use = 0;          // slots handed out and not freed
  std::mutex mutex;
  sqlite3_mem_methods fallback{};  // SQLite's own allocator, for everything else
};

PagePool pool;

bool in_pool(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return address >= reinterpret_cast<std::uintptr_t>(pool.begin) && address < reinterpret_cast<std::uintptr_t>(pool.end);
}

void* take_slot() {
  std::lock_guard lock(pool.mutex);
  void* p = nullptr;
  if (pool.freed) {
    p = pool.freed;
    std::memcpy(&pool.freed, p, sizeof(void*));
  } else if (static_cast<std::size_t>(pool.end - pool.unused) >= pool.slot) {
    p = pool.unused;
    pool.unused += pool.slot;
  } else {
    return nullptr;
  }
  ++pool.in_use;
  return p;
}

void give_slot(void* p) {
  std::lock_guard lock(pool.mutex);
  std::memcpy(p, &pool.freed, sizeof(void*));
  pool.freed = p;
  --pool.in_use;
}

bool is_page_block(int n) {
  return n > 0 && static_cast<std::size_t>(n) >= pool.smallest && static_cast<std::size_t>(n) <= pool.slot;
}

void* pool_malloc(int n) {
  if (is_page_block(n)) {
    if (void* p = take_slot()) return p;
  }
  return pool.fallback.xMalloc(n);
}

void pool_free(void* p) {
  if (in_pool(p)) {
    give_slot(p);
  } else {
    pool.fallback.xFree(p);
  }
}

void* pool_realloc(void* p, int n) {
  if (!in_pool(p)) return pool.fallback.xRealloc(p, n);
  if (n > 0 && static_cast<std::size_t>(n) <= pool.slot) return p;
  void* moved = pool.fallback.xMalloc(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, pool.slot);
  give_slot(p);
  return moved;
}

int pool_size(void* p) { return in_pool(p) ? static_cast<int>(pool.slot) : pool.fallback.xSize(p); }
int pool_roundup(int n) { return pool.fallback.xRoundup(n); }
int pool_init(void*) { return pool.fallback.xInit(pool.fallback.pAppData); }
void pool_shutdown(void*) { pool.fallback.xShutdown(pool.fallback.pAppData); }

}  // namespace

bool use_large_page_cache_memory(std::size_t cache_bytes) {
  if (pool.begin) return false;
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0) return false;
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &pool.fallback) != SQLITE_OK) return false;

  // A page block is the page and the cache's headers for it, rounded as
  // SQLite rounds every request.
  const std::size_t slot = (kDatabasePage + static_cast<std::size_t>(header) + 7) & ~std::size_t{7};
  // A quarter more than the limit: the cache may briefly hold more pages
  // than it keeps. Only what is touched is ever committed.
  const std::size_t reserve = cache_bytes + cache_bytes / 4 + kHugePage;
  void* range = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return false;
  // Huge pages need aligned addresses; the range starts at the first.
  const auto base = reinterpret_cast<std::uintptr_t>(range);
  char* begin = static_cast<char*>(range) + ((kHugePage - base % kHugePage) % kHugePage);
  char* end = static_cast<char*>(range) + reserve;
  // The first few MiB stay on ordinary pages: the first touch of a huge page
  // clears all 2 MiB of it, which a command that reads a few dozen pages
  // (most of them) would pay for nothing.
  if (end - begin > static_cast<std::ptrdiff_t>(kOrdinaryHead)) {
    (void)madvise(begin + kOrdinaryHead, static_cast<std::size_t>(end - begin) - kOrdinaryHead, MADV_HUGEPAGE);
  }

  const sqlite3_mem_methods methods{pool_malloc, pool_free,    pool_realloc, pool_size,
                                    pool_roundup, pool_init, pool_shutdown, nullptr};
  pool.begin = begin;
  pool.end = end;
  pool.unused = begin;
  pool.slot = slot;
  pool.smallest = kDatabasePage;
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
    pool.begin = pool.end = pool.unused = nullptr;
    munmap(range, reserve);
    return false;
  }
  return true;
}

std::size_t large_page_cache_blocks_in_use() {
  std::lock_guard lock(pool.mutex);
  return pool.in_use;
}

}  // namespace vellicord::store
