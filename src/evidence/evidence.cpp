/*
 * Builds a page's evidence pack and lists the pages that share its windows. Assembly refreshes the
 * page's readiness, walks its citeable support rows into a bounded pack, hashes both into one
 * fingerprint and stores that before answering. The readiness comes first because its fingerprint
 * is the first input of the pack's. The neighbourhood functions only read, and need no assembled
 * pack.
 */
#include "evidence/evidence.h"

#include <algorithm>
#include <unordered_set>

#include "evidence/evidence_support.h"
#include "store/blake3.h"
#include "store/clock.h"
#include "store/fingerprint.h"
#include "tables/page_evidence.h"
#include "tables/page_evidence_support.h"
#include "tables/page_manifest.h"

namespace vellicord::evidence {

namespace {

// A pack item with the two fingerprints that name its content.
struct PackCandidate {
  // Moved into the response at the end of assemble, so digests must be taken before that.
  protocol::EvidenceItem item;
  // Also the key by which select_pack drops repeated text.
  std::string text_fingerprint;
  std::string window_fingerprint;
};

// The citeable rows of the page in pack order, cut at `limit` distinct text
// fingerprints; the walk stops as soon as the pack is full.
store::DbResult<std::vector<PackCandidate>> select_pack(store::Connection& conn, std::string_view page_id,
                                                        std::size_t limit) {
  std::vector<PackCandidate> pack;
  // The callback adds a row before it tests the size, so without this exit a limit of 0 would
  // still yield one item.
  if (limit == 0) return pack;
  std::unordered_set<std::string> seen;
  namespace support = tables::page_evidence_support;
  auto walked = support::for_each_citeable(
      conn, page_id, support::CiteableOrder::ByScore,
      support::kNoteId | support::kItemText | support::kFingerprints | support::kWindowText,
      [&](const support::CiteableItem& row) -> store::DbResult<bool> {
        // Returning true goes on to the next row. The first row with a given text wins, which in
        // score order is the best-ranked one. With limit 2 and texts A, A, B, the second A is
        // skipped and B fills the pack.
        if (!seen.emplace(row.item_fingerprint()).second) return true;
        pack.push_back(PackCandidate{
            .item = {std::string(row.evidence_id()), std::string(row.window_id()), std::string(row.note_id()),
                     std::string(row.text()), row.window_text().str(), std::string(row.support_role()),
                     row.support_score(), true},
            .text_fingerprint = std::string(row.item_fingerprint()),
            .window_fingerprint = std::string(row.window_fingerprint()),
        });
        return pack.size() < limit;
      });
  if (!walked) return std::unexpected(walked.error());
  return pack;
}

std::string pack_item_digest(const PackCandidate& c) {
  return store::blake3_hex(c.item.evidence_id + ":" + c.text_fingerprint + ":" + c.window_fingerprint + ":" +
                           c.item.support_role + ":" + (c.item.citeable ? "true" : "false"));
}

}  // namespace

EvidenceResult<protocol::EvidenceForResponse> assemble(store::Connection& conn, const EvidenceConfig& config,
                                                       std::string_view page_id) {
  // The readiness row and the pack's fingerprint are stored together: one
  // commit, and a pack is never recorded against a readiness it was not
  // built from.
  auto tx = store::Transaction::begin(conn);
  // Each early return below leaves the transaction uncommitted, so it rolls back and takes the
  // refreshed readiness row with it.
  if (!tx) return std::unexpected(EvidenceError::sqlite(tx.error()));
  auto exists = tables::page_manifest::exists(conn, page_id);
  if (!exists) return std::unexpected(EvidenceError::sqlite(exists.error()));
  if (!*exists) return std::unexpected(EvidenceError::page_not_found(std::string(page_id)));

  const std::int64_t now = store::now_secs();
  auto readiness = refresh_readiness_for_page_from_current_support(conn, page_id, now);
  if (!readiness) return std::unexpected(EvidenceError::from_write(readiness.error()));

  auto pack = select_pack(conn, page_id, config.pack_limit);
  if (!pack) return std::unexpected(EvidenceError::sqlite(pack.error()));

  // An empty pack still has one input, the readiness fingerprint; a pack of 3 has 4. Rows cut off
  // by the limit therefore still count through the readiness.
  std::vector<std::string> inputs;
  inputs.reserve(pack->size() + 1);
  inputs.push_back(readiness->readiness_fingerprint);
  for (const auto& c : *pack) inputs.push_back(pack_item_digest(c));
  std::string fingerprint = store::fingerprint::evidence_pack_fingerprint(
      page_id, kPackTemplateVersion, static_cast<std::uint64_t>(kPackVersion), inputs);

  // Stored for an empty or unready pack too. The dirty check compares this value with the newest
  // synthesis, and calls a ready, unfrozen page without one dirty.
  auto stored =
      tables::page_evidence::replace_pack_fingerprint(conn, page_id, fingerprint, kPackTemplateVersion, kPackVersion);
  if (!stored) return std::unexpected(EvidenceError::from_write(stored.error()));
  // The response is built only after the commit, so a caller never receives a fingerprint that was
  // rolled back.
  if (auto committed = tx->commit(); !committed) return std::unexpected(EvidenceError::sqlite(committed.error()));

  protocol::EvidenceForResponse response{
      .page_id = std::string(page_id),
      .evidence_fingerprint = std::move(fingerprint),
      .evidence_items = {},
      .readiness = to_evidence_readiness(*readiness),
  };
  response.evidence_items.reserve(pack->size());
  for (auto& c : *pack) response.evidence_items.push_back(std::move(c.item));
  return response;
}

store::DbResult<std::vector<protocol::NeighborPageEntry>> evidence_neighborhood(store::Connection& conn,
                                                                                std::string_view page_id) {
  auto pages = tables::page_evidence::neighbors(conn, page_id);
  if (!pages) return std::unexpected(pages.error());
  std::vector<protocol::NeighborPageEntry> neighbors;
  neighbors.reserve(pages->size());
  for (auto& page : *pages) neighbors.push_back({std::move(page.page_id), std::move(page.title)});
  // The query fixes no order; hosts get a stable one.
  std::ranges::sort(neighbors, {}, &protocol::NeighborPageEntry::page_id);
  return neighbors;
}

store::DbResult<std::size_t> evidence_neighbor_count(store::Connection& conn, std::string_view page_id) {
  // A separate read from the list, so outside a shared transaction a write between the two calls
  // can make count and list differ.
  return tables::page_evidence::neighbor_count(conn, page_id);
}

}  // namespace vellicord::evidence
