/*
 * Keeps the tombstones that lead from a merged page's old id, path or title to its canonical page.
 * Writing one checks the canonical page, reads any earlier tombstone, upserts the row and then
 * journals both states; no transaction is opened here, so the caller's has to hold these steps
 * together. Full-row reads decode through kTombstoneFields, whose column order their selects
 * repeat. Resolving a key finds the tombstone first and then loads its page from page_manifest.
 */
#include "tables/page_identity.h"

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "store/vc.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of page_identity_tombstone and the keys of a tombstone's JSON
// form.
constexpr auto kTombstoneFields = field_list(
    field("old_page_id", &PageIdentityTombstone::old_page_id).null_as_empty(),
    field("old_title", &PageIdentityTombstone::old_title),
    field("old_path", &PageIdentityTombstone::old_path),
    field("canonical_page_id", &PageIdentityTombstone::canonical_page_id),
    field("reason", &PageIdentityTombstone::reason),
    field("proof_level", &PageIdentityTombstone::proof_level),
    field("proof_fingerprint", &PageIdentityTombstone::proof_fingerprint),
    field("created_at", &PageIdentityTombstone::created_at));

}  // namespace

nlohmann::ordered_json to_json(const PageIdentityTombstone& tombstone) {
  return text::tree_of(kTombstoneFields, tombstone);
}

namespace page_identity {

// The old page id is the primary key, so one row at most can match; no match is a success holding
// an empty optional.
store::DbResult<std::optional<PageIdentityTombstone>> fetch_tombstone(store::Connection& conn, std::string_view old_page_id) {
  auto stmt = conn.prepare(
      "SELECT old_page_id, old_title, old_path, canonical_page_id, reason, proof_level, proof_fingerprint, "
      "created_at FROM page_identity_tombstone WHERE old_page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, old_page_id);
  return store::next_record(*stmt, kTombstoneFields);
}

store::WriteResult<void> insert_tombstone(store::Connection& conn, const PageIdentityTombstone& tombstone) {
  // Checked ahead of the write so that a missing page is reported as such, with its id, and not as
  // a failed insert.
  auto canonical = page_manifest::exists(conn, tombstone.canonical_page_id);
  if (!canonical) return std::unexpected(store::WriteError::sqlite(canonical.error()));
  if (!*canonical) return std::unexpected(store::WriteError::page_not_found(tombstone.canonical_page_id));

  // Has to be read before the upsert overwrites it: it supplies the journal's before state and
  // decides between update and insert.
  auto before = fetch_tombstone(conn, tombstone.old_page_id);
  if (!before) return std::unexpected(store::WriteError::sqlite(before.error()));
  // Only a clash on old_page_id turns into an update. An old_path already held by a different
  // tombstone makes the statement fail, and the error goes to the caller. An update replaces
  // created_at too.
  auto written = store::execute(conn,
                         "INSERT INTO page_identity_tombstone(old_page_id, old_title, old_path, canonical_page_id, "
                         "reason, proof_level, proof_fingerprint, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                         "ON CONFLICT(old_page_id) DO UPDATE SET old_title = excluded.old_title, "
                         "old_path = excluded.old_path, canonical_page_id = excluded.canonical_page_id, "
                         "reason = excluded.reason, proof_level = excluded.proof_level, "
                         "proof_fingerprint = excluded.proof_fingerprint, created_at = excluded.created_at",
                         tombstone.old_page_id, tombstone.old_title, tombstone.old_path, tombstone.canonical_page_id,
                         tombstone.reason, tombstone.proof_level, tombstone.proof_fingerprint, tombstone.created_at);
  if (!written) return std::unexpected(store::WriteError::sqlite(written.error()));
  std::optional<nlohmann::ordered_json> before_json;
  if (*before) before_json = to_json(**before);
  // The after state is taken from the argument, not read back. If this append fails, the row is
  // already written, so the caller has to roll back.
  return store::vc::append_json(conn, "page_identity_tombstone", tombstone.old_page_id,
                         *before ? store::vc::kUpdate : store::vc::kInsert, before_json, to_json(tombstone));
}

store::DbResult<std::optional<TombstoneTarget>> resolve_tombstone_target(store::Connection& conn, std::string_view key) {
  // The CASE ranks the matches. If "a.md" is the old path of one tombstone and the old title of
  // another, they rank 1 and 2 and LIMIT 1 keeps the path match. Tombstones that share an old
  // title rank alike, and which of them is returned is not defined.
  auto stmt = conn.prepare(
      "SELECT old_page_id, old_title, old_path, canonical_page_id, reason, proof_level, proof_fingerprint, "
      "created_at FROM page_identity_tombstone WHERE old_page_id = ?1 OR old_path = ?1 OR old_title = ?1 "
      "ORDER BY CASE WHEN old_page_id = ?1 THEN 0 WHEN old_path = ?1 THEN 1 ELSE 2 END LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto tombstone = store::next_record(*stmt, kTombstoneFields);
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  // No match is not an error: the caller gets an empty optional.
  if (!*tombstone) return std::optional<TombstoneTarget>();
  TombstoneTarget target{std::move(**tombstone), std::nullopt};
  // The query was stepped to its row but not to its end. The record is already moved into
  // `target`, so the read can be closed before the page query runs.
  stmt->reset();
  auto page = page_manifest::fetch_by_id(conn, target.tombstone.canonical_page_id);
  if (!page) return std::unexpected(page.error());
  // Stays empty when the canonical page is gone; the tombstone is still returned.
  target.page = std::move(*page);
  return target;
}

store::DbResult<std::vector<PageIdentityTombstone>> all_by_age(store::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT old_page_id, old_title, old_path, canonical_page_id, reason, proof_level, proof_fingerprint, "
      "created_at FROM page_identity_tombstone ORDER BY created_at ASC, old_page_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  return store::all_records(*stmt, kTombstoneFields);
}

// Plain UNION drops duplicates across the three columns, so a tombstone whose old title equals its
// old path adds that string once.
store::DbResult<std::vector<std::string>> keys(store::Connection& conn) {
  std::vector<std::string> names;
  auto read = store::read_ids(conn,
                              "SELECT old_page_id FROM page_identity_tombstone UNION SELECT old_path FROM "
                              "page_identity_tombstone UNION SELECT old_title FROM page_identity_tombstone",
                              {}, names);
  if (!read) return std::unexpected(read.error());
  return names;
}

// With old paths "a.md" and "b.md" and a live page now at "b.md", only "a.md" is returned. The
// comparison is on the exact path.
store::DbResult<std::vector<std::string>> unclaimed_old_paths(store::Connection& conn) {
  std::vector<std::string> paths;
  auto read = store::read_ids(conn,
                              "SELECT old_path FROM page_identity_tombstone t "
                              "WHERE NOT EXISTS (SELECT 1 FROM page_manifest p WHERE p.path = t.old_path) "
                              "ORDER BY old_path",
                              {}, paths);
  if (!read) return std::unexpected(read.error());
  return paths;
}


store::DbResult<std::int64_t> count_tombstones(store::Connection& conn) {
  return store::query_int(conn, "SELECT COUNT(*) FROM page_identity_tombstone");
}

}  // namespace page_identity
}  // namespace vellicord::tables
