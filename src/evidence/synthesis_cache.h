#pragma once
// The stitched page texts of synthesis_cache (rows described in
// store/synthesis_rows.h), and the one read a host makes before it
// (re)writes a page: `read-synthesis-state`.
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
#include <string>
#include <string_view>

#include "protocol/synthesis_records.h"
#include "store/sqlite.h"
#include "store/synthesis_rows.h"
#include "store/write_error.h"

namespace vellicord::evidence::synthesis_cache {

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

// Reads a row selected as rowid followed by the twelve synthesis_cache
// columns in table order, as kSynthesisRowSelect selects them.
store::SynthesisCacheRow synthesis_entry_from_row(const store::Statement& row);

// The start of a query whose rows synthesis_entry_from_row reads; a WHERE
// clause follows.
inline constexpr std::string_view kSynthesisRowSelect =
    "SELECT rowid, page_id, evidence_fingerprint, coverage_contract_fingerprint, model_id, provider_id, "
    "prompt_version, schema_version, template_version, generated_markdown, citations_json, claim_refs_json, "
    "created_at FROM synthesis_cache ";

// The newest row (greatest created_at, then rowid) of the full key, or
// absent.
store::DbResult<std::optional<store::SynthesisCacheRow>> lookup_synthesis(store::Connection& conn,
                                                                          std::string_view page_id,
                                                                          std::string_view evidence_fingerprint,
                                                                          std::string_view coverage_contract_fingerprint,
                                                                          const store::SynthesisIdentity& identity);

// Everything a host needs to (re)write the page. Writes at most the page's
// readiness row, when it has none.
SynthesisResult<protocol::ReadSynthesisStateResponse> read_synthesis_state(
    store::Connection& conn, const protocol::ReadSynthesisStateRequest& request, std::int64_t now);

}  // namespace vellicord::evidence::synthesis_cache
