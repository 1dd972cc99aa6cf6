#pragma once
// Evidence packs: the bounded, ordered list of citeable evidence items a
// page is written from, named by a fingerprint that is stored as the page's
// current evidence identity, and the page's evidence neighbourhood.
//
// Pack order: citeable support rows by support_score descending, then
// evidence_id ascending; an item whose text fingerprint is already in the
// pack is skipped without using a place; at most pack_limit items.
//
// Pack fingerprint: evidence_pack_fingerprint(page_id, "v1", 1, inputs)
// where inputs are the readiness fingerprint, then one digest per pack
// item in pack order: the BLAKE3 hex digest of the plain text
//   "{evidence_id}:{item text fingerprint}:{window fingerprint}:{role}:{true|false}"
// So the fingerprint moves with any support row of the page (through the
// readiness fingerprint), with pack membership and order, and with the
// content of an item or its window, but not with a score change that keeps
// the order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/evidence_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::evidence {

inline constexpr std::string_view kPackTemplateVersion = "v1";
inline constexpr std::int64_t kPackVersion = 1;

// The process's evidence configuration. Assembly reads only pack_limit;
// the window size and overlap belong to windowing.
struct EvidenceConfig {
  std::size_t window_size = 4000;
  std::size_t pack_limit = 24;
  double window_overlap = 0.2;
};

struct EvidenceError {
  enum class Kind {
    Write,          // a write-path failure, database failures inside it included
    Sqlite,         // a database failure of a read this module runs
    Json,           // a stored JSON value could not be encoded or decoded
    PageNotFound,   // detail: the page id
    SketchMissing,  // detail: the window id
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::WriteError write;
  store::DbError db;

  static EvidenceError from_write(store::WriteError e) { return {Kind::Write, {}, std::move(e), {}}; }
  static EvidenceError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
  static EvidenceError page_not_found(std::string page_id) { return {Kind::PageNotFound, std::move(page_id), {}, {}}; }
};

template <class T>
using EvidenceResult = std::expected<T, EvidenceError>;

// Checks the page exists (else PageNotFound, nothing written), refreshes
// and stores its readiness from its current support rows, builds the pack,
// and stores the pack fingerprint. Two transactions: the readiness row stays
// committed when the fingerprint write fails.
EvidenceResult<protocol::EvidenceForResponse> assemble(store::Connection& conn, const EvidenceConfig& config,
                                                       std::string_view page_id);

// Every other page holding at least one of this page's windows in
// page_evidence, once each, ascending by page id. An unknown page has no
// neighbours. Never writes.
store::DbResult<std::vector<protocol::NeighborPageEntry>> evidence_neighborhood(store::Connection& conn,
                                                                                std::string_view page_id);

// How many pages evidence_neighborhood lists, without reading their titles.
store::DbResult<std::size_t> evidence_neighbor_count(store::Connection& conn, std::string_view page_id);

}  // namespace vellicord::evidence
