#pragma once
// Dirty detection: whether the text last synthesized for a page still
// matches the page's current evidence and coverage contract. Reads only;
// nothing here writes to the database.
//
// A page (any class, the hub included when asked for by id) is judged by
// the first rule that applies:
//   1. frozen                                   -> clean
//   2. readiness row with ready = 0             -> clean (no row counts as ready)
//   3. no row in evidence_pack_fingerprint      -> dirty, no fingerprint
//   4. otherwise clean only when the newest synthesis_cache row (under the
//      identity, when one is given) carries the current evidence
//      fingerprint and, when the page has a current coverage fingerprint,
//      that same coverage fingerprint; else dirty.
// Every report except rule 3's carries the page's evidence fingerprint.
//
// The hub is judged by its own rule in check_hub_impl: its evidence is the
// manifest_fingerprint of the (page_id, title, status) triples of every
// unfrozen, non-candidate, non-hub page, so it turns dirty whenever such a
// page appears, disappears, is re-titled or changes status. It is clean
// only when its newest synthesis row (of any identity) carries that
// fingerprint; a frozen hub is clean and reports no fingerprint.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/dirty_records.h"
#include "store/sqlite.h"
#include "tables/synthesis_cache.h"

namespace vellicord::evidence::dirty {

struct DirtyReport {
  std::string page_id;
  std::string title;
  std::string page_class;
  std::optional<std::string> evidence_fingerprint;
  bool dirty = false;

  bool operator==(const DirtyReport&) const = default;
};

// The model identity a synthesis_cache row was written under.
using SynthesisIdentity = tables::SynthesisIdentity;

struct DirtyError {
  enum class Kind {
    PageNotFound,  // page_id: the id asked for
    Sqlite,        // db: a failure of a read this module runs
  };
  Kind kind = Kind::Sqlite;
  std::string page_id;
  store::DbError db;

  static DirtyError page_not_found(std::string id) { return {Kind::PageNotFound, std::move(id), {}}; }
  static DirtyError sqlite(store::DbError e) { return {Kind::Sqlite, {}, std::move(e)}; }
};

template <class T>
using DirtyResult = std::expected<T, DirtyError>;

// The page's coverage fingerprint as synthesis must match it: the
// coverage_contract_fingerprint of its page_claim_coverage_state row when
// that row is draft-eligible and its gate state is "ready" or
// "coverage_blocked"; none otherwise, and none when that column is null.
store::DbResult<std::optional<std::string>> current_synthesis_coverage_fingerprint(store::Connection& conn,
                                                                                   std::string_view page_id);

// One page under the page rule, judged against the newest synthesis row
// of the given identity, or of any identity without one. An unknown page
// is PageNotFound.
DirtyResult<DirtyReport> check_impl(store::Connection& conn, std::string_view page_id,
                                    const std::optional<SynthesisIdentity>& identity);

// check_impl without an identity, its reads in one read transaction (a
// savepoint inside an open one).
DirtyResult<DirtyReport> check(store::Connection& conn, std::string_view page_id);

// The hub under the hub rule; nullopt when the vault has no hub page.
DirtyResult<std::optional<DirtyReport>> check_hub_impl(store::Connection& conn);

// The dirty reports of every unfrozen non-hub page under the identity, in
// the order the database lists the pages (no defined order), followed by
// the hub's report when the hub is dirty. All reads share one snapshot (a
// read transaction of its own, so the caller must not have one open); any
// error fails the whole list.
DirtyResult<std::vector<DirtyReport>> dirty_pages(store::Connection& conn, const SynthesisIdentity& identity);

// The wire forms of a report: `dirty` answers with the fingerprint or
// null, `dirty-pages` lists it with "" for a missing one.
protocol::DirtyResponse to_response(const DirtyReport& report);
protocol::DirtyPageEntry to_entry(const DirtyReport& report);

}  // namespace vellicord::evidence::dirty
