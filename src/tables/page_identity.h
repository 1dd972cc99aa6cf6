#pragma once
// Page identity tombstones, table `page_identity_tombstone`: where a page
// that was merged away went.
//
//   old_page_id        primary key
//   old_title          indexed
//   old_path           unique
//   canonical_page_id  the surviving page; the tombstone is deleted with it
//   reason, proof_level, proof_fingerprint, created_at
//
// Changes are journalled as "page_identity_tombstone" with the tombstone's
// JSON form. Writers run inside the caller's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/page_manifest.h"

namespace vellicord::tables {

struct PageIdentityTombstone {
  std::string old_page_id;
  std::string old_title;
  std::string old_path;
  std::string canonical_page_id;
  std::string reason;
  std::string proof_level;
  std::string proof_fingerprint;
  std::int64_t created_at = 0;

  bool operator==(const PageIdentityTombstone&) const = default;
};

// Keys in field order: old_page_id, old_title, old_path, canonical_page_id,
// reason, proof_level, proof_fingerprint, created_at.
nlohmann::ordered_json to_json(const PageIdentityTombstone& tombstone);

struct TombstoneTarget {
  PageIdentityTombstone tombstone;
  // The canonical page, absent when it no longer exists.
  std::optional<Page> page;
};

namespace page_identity {

store::DbResult<std::optional<PageIdentityTombstone>> fetch_tombstone(store::Connection& conn, std::string_view old_page_id);

// Inserts the tombstone, or replaces every column of the one with the same
// old_page_id, and journals it. PageNotFound when the canonical page does
// not exist.
store::WriteResult<void> insert_tombstone(store::Connection& conn, const PageIdentityTombstone& tombstone);

// The tombstone whose old_page_id, else old_path, else old_title equals
// `key`, with its canonical page. One hop only: a canonical page that was
// itself merged later is not followed.
store::DbResult<std::optional<TombstoneTarget>> resolve_tombstone_target(store::Connection& conn, std::string_view key);

// Every tombstone, oldest first (created_at, then old_page_id).
store::DbResult<std::vector<PageIdentityTombstone>> all_by_age(store::Connection& conn);

// Every old id, path and title a tombstone holds, each once, in no defined
// order.
store::DbResult<std::vector<std::string>> keys(store::Connection& conn);

// The old paths of tombstones that no page holds now, ascending.
store::DbResult<std::vector<std::string>> unclaimed_old_paths(store::Connection& conn);


// How many tombstones there are.
store::DbResult<std::int64_t> count_tombstones(store::Connection& conn);

}  // namespace page_identity
}  // namespace vellicord::tables
