#include "evidence/evidence.h"

#include <algorithm>
#include <unordered_set>

#include "evidence/evidence_support.h"
#include "store/blake3.h"
#include "store/clock.h"
#include "store/fingerprint.h"
#include "tables/page_evidence.h"

namespace vellicord::evidence {

namespace {

// A pack item with the two fingerprints that name its content.
struct PackCandidate {
  protocol::EvidenceItem item;
  std::string text_fingerprint;
  std::string window_fingerprint;
};

store::DbResult<PackCandidate> pack_candidate_from_row(const store::Statement& row) {
  PackCandidate c;
  const std::pair<int, std::string*> texts[] = {
      {0, &c.item.evidence_id},  {1, &c.item.window_id},       {2, &c.item.note_id},
      {3, &c.item.text},         {4, &c.item.context},         {5, &c.text_fingerprint},
      {6, &c.window_fingerprint}, {7, &c.item.support_role},
  };
  for (const auto& [col, target] : texts) {
    auto value = row.checked_text(col);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  c.item.support_score = row.real(8);
  c.item.citeable = row.int64(9) != 0;
  return c;
}

// The citeable rows of the page in pack order, cut at `limit` distinct text
// fingerprints; the walk stops as soon as the pack is full.
store::DbResult<std::vector<PackCandidate>> select_pack(store::Connection& conn, std::string_view page_id,
                                                        std::size_t limit) {
  std::vector<PackCandidate> pack;
  if (limit == 0) return pack;
  auto stmt = conn.prepare(
      "SELECT pea.evidence_id, pea.window_id, wm.note_id, ea.text, wm.text, ea.fingerprint, wm.fingerprint, "
      "pea.support_role, pea.support_score, pea.citeable FROM page_evidence_support pea "
      "JOIN evidence_item ea ON ea.evidence_id = pea.evidence_id "
      "JOIN window_manifest wm ON wm.window_id = pea.window_id "
      "WHERE pea.page_id = ?1 AND pea.citeable = 1 ORDER BY pea.support_score DESC, pea.evidence_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  std::unordered_set<std::string> seen;
  while (pack.size() < limit) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    auto candidate = pack_candidate_from_row(*stmt);
    if (!candidate) return std::unexpected(candidate.error());
    if (!seen.insert(candidate->text_fingerprint).second) continue;
    pack.push_back(std::move(*candidate));
  }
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
  if (!tx) return std::unexpected(EvidenceError::sqlite(tx.error()));
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(EvidenceError::sqlite(count.error()));
  if (*count == 0) return std::unexpected(EvidenceError::page_not_found(std::string(page_id)));

  const std::int64_t now = store::now_secs();
  auto readiness = refresh_readiness_for_page_from_current_support(conn, page_id, now);
  if (!readiness) return std::unexpected(EvidenceError::from_write(readiness.error()));

  auto pack = select_pack(conn, page_id, config.pack_limit);
  if (!pack) return std::unexpected(EvidenceError::sqlite(pack.error()));

  std::vector<std::string> inputs;
  inputs.reserve(pack->size() + 1);
  inputs.push_back(readiness->readiness_fingerprint);
  for (const auto& c : *pack) inputs.push_back(pack_item_digest(c));
  std::string fingerprint = store::fingerprint::evidence_pack_fingerprint(
      page_id, kPackTemplateVersion, static_cast<std::uint64_t>(kPackVersion), inputs);

  auto stored =
      tables::page_evidence::replace_pack_fingerprint(conn, page_id, fingerprint, kPackTemplateVersion, kPackVersion);
  if (!stored) return std::unexpected(EvidenceError::from_write(stored.error()));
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
  auto stmt = conn.prepare(
      "SELECT DISTINCT pm.page_id, pm.title FROM page_evidence pe1 "
      "JOIN page_evidence pe2 ON pe1.window_id = pe2.window_id AND pe2.page_id != pe1.page_id "
      "JOIN page_manifest pm ON pm.page_id = pe2.page_id WHERE pe1.page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  std::vector<protocol::NeighborPageEntry> neighbors;
  auto done = stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    auto id = row.checked_text(0);
    if (!id) return std::unexpected(id.error());
    auto title = row.checked_text(1);
    if (!title) return std::unexpected(title.error());
    neighbors.push_back({std::move(*id), std::move(*title)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // The query fixes no order; hosts get a stable one.
  std::ranges::sort(neighbors, {}, &protocol::NeighborPageEntry::page_id);
  return neighbors;
}

store::DbResult<std::size_t> evidence_neighbor_count(store::Connection& conn, std::string_view page_id) {
  // Page ids collected and counted here rather than by DISTINCT, which
  // would build a temporary table for every page.
  auto stmt = conn.prepare(
      "SELECT pe2.page_id FROM page_evidence pe1 JOIN page_evidence pe2 ON pe1.window_id = pe2.window_id "
      "AND pe2.page_id != pe1.page_id WHERE pe1.page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  std::vector<std::string> ids;
  auto done = stmt->for_each([&](const store::Statement& row) { ids.push_back(row.text(0)); });
  if (!done) return std::unexpected(done.error());
  std::ranges::sort(ids);
  return static_cast<std::size_t>(std::distance(ids.begin(), std::unique(ids.begin(), ids.end())));
}

}  // namespace vellicord::evidence
