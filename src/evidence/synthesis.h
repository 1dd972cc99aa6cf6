#pragma once
// The host's two synthesis commands: the one read it makes before it
// (re)writes a page, `read-synthesis-state`, and accepting what it wrote,
// `write-synthesis-result` (rows in tables/synthesis_cache.h).
//
// Cached sections are offered only while they match the page's current
// coverage contract: with a contract, a section row is returned only when
// its (section_id, section_contract_fingerprint) is one of the contract's
// sections, so rows of older contracts stay stored but hidden; without a
// contract every row is returned. The stitched text is looked up only
// against a contract, under the page's current evidence fingerprint.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/synthesis_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/synthesis_cache.h"

namespace vellicord::evidence::synthesis {

struct SynthesisError {
  enum class Kind {
    PageNotFound,  // detail: the page id
    Sqlite,        // db
    Write,         // write: the readiness row could not be stored
    Json,          // detail: a stored JSON value could not be read
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::WriteError write;
  store::DbError db;

  static SynthesisError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
};

template <class T>
using SynthesisResult = std::expected<T, SynthesisError>;

// Everything a host needs to (re)write the page. Writes at most the page's
// readiness row, when it has none.
SynthesisResult<protocol::ReadSynthesisStateResponse> read_synthesis_state(
    store::Connection& conn, const protocol::ReadSynthesisStateRequest& request, std::int64_t now);

// One transaction. Checked before anything is written, in this order: the
// page exists (ForeignKey "write_synthesis_result: page_id '{}' not in
// page_manifest"); it has a coverage state that is draft eligible and
// "ready"; its stored contract fingerprint equals the result's; it names a
// current contract; and every section, in the order given, is a section of
// that contract with that section contract fingerprint. Each failure is a
// CoverageContract error whose text names what failed. Then every section
// and the stitched page are recorded. The evidence fingerprints are stored
// as given.
store::WriteResult<void> write_synthesis_result(store::Connection& conn, const tables::SynthesisCacheRow& stitched,
                                                std::span<const tables::SectionCacheRow> sections);

}  // namespace vellicord::evidence::synthesis
