#include "evidence/coverage_planning_input.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "evidence/coverage_ids.h"
#include "evidence/coverage_tables.h"
#include "evidence/evidence_support.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_ownership.h"
#include "text/shared_text.h"

namespace vellicord::evidence::claim_coverage {

namespace {

// Each row names its window; the window's text, shared by every item cut
// from it, is read once per window rather than once per item.
store::DbResult<std::vector<protocol::CoveragePlanningEvidenceItem>> citeable_planning_items(
    store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT pes.evidence_id, pes.window_id, nm.path, ei.text, pes.support_role, pes.support_reason, "
      "pes.support_score, ei.fingerprint, wm.fingerprint FROM page_evidence_support pes "
      "JOIN evidence_item ei ON ei.evidence_id = pes.evidence_id "
      "JOIN window_manifest wm ON wm.window_id = pes.window_id "
      "JOIN note_manifest nm ON nm.note_id = wm.note_id "
      "WHERE pes.page_id = ?1 AND pes.citeable = 1 ORDER BY pes.support_score DESC, pes.evidence_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  auto window_text = conn.prepare("SELECT text FROM window_manifest WHERE window_id = ?1");
  if (!window_text) return std::unexpected(window_text.error());
  stmt->bind(1, page_id);
  std::unordered_map<std::string, text::SharedText> contexts;
  std::vector<protocol::CoveragePlanningEvidenceItem> items;
  auto walked = stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    protocol::CoveragePlanningEvidenceItem item;
    const std::pair<int, std::string*> texts[] = {
        {0, &item.evidence_id},  {1, &item.window_id},      {2, &item.note_path},
        {3, &item.text},         {4, &item.support_role},   {5, &item.support_reason},
        {7, &item.evidence_fingerprint}, {8, &item.window_fingerprint},
    };
    for (const auto& [col, target] : texts) {
      auto value = row.checked_text(col);
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
    item.support_score = row.real(6);
    auto [context, added] = contexts.try_emplace(item.window_id);
    if (added) {
      window_text->reset();
      window_text->bind(1, item.window_id);
      auto found = window_text->step();
      if (!found) return std::unexpected(found.error());
      if (*found) {
        auto value = window_text->checked_text(0);
        if (!value) return std::unexpected(value.error());
        context->second = text::SharedText(std::move(*value));
      }
    }
    item.context = context->second;
    items.push_back(std::move(item));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return items;
}

// Ownership, the citeable items and the input fingerprint of a page known to
// exist, around a readiness the caller computed (and stored, or not).
CoverageResult<protocol::ReadCoveragePlanningInputResponse> assemble_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request,
    const tables::PageEvidenceReadinessRow& readiness) {
  protocol::ReadCoveragePlanningInputResponse response;
  response.page_id = request.page_id;
  response.readiness = to_evidence_readiness(readiness);

  auto ownership = tables::page_ownership::fetch(conn, request.page_id);
  if (!ownership) return std::unexpected(ClaimCoverageError::sqlite(ownership.error()));
  if (*ownership) {
    auto& row = **ownership;
    response.ownership_constraints = protocol::PageOwnershipSummary{
        .page_id = std::move(row.page_id),
        .owned_labels = std::move(row.owned_labels),
        .excluded_labels = std::move(row.excluded_labels),
        .allowed_overlap_notes = std::move(row.allowed_overlap_notes),
        .boundary_notes = std::move(row.boundary_notes),
    };
  }

  auto items = citeable_planning_items(conn, request.page_id);
  if (!items) return std::unexpected(ClaimCoverageError::sqlite(items.error()));
  response.evidence_items = std::move(*items);

  auto fingerprint = coverage_input_fingerprint(request, response);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  response.coverage_input_fingerprint = std::move(*fingerprint);
  return response;
}

CoverageResult<void> require_page(store::Connection& conn, std::string_view page_id) {
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(ClaimCoverageError::sqlite(count.error()));
  if (*count == 0) return std::unexpected(ClaimCoverageError::page_not_found(std::string(page_id)));
  return {};
}

}  // namespace

CoverageResult<protocol::ReadCoveragePlanningInputResponse> read_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request, std::int64_t now) {
  if (auto known = require_page(conn, request.page_id); !known) return std::unexpected(known.error());

  auto readiness = refresh_readiness_for_page_from_current_support(conn, request.page_id, now);
  if (!readiness) return std::unexpected(ClaimCoverageError::from_write(readiness.error()));

  auto response = assemble_planning_input(conn, request, *readiness);
  if (!response) return response;

  auto state = current_state(conn, request.page_id);
  if (!state) return std::unexpected(ClaimCoverageError::sqlite(state.error()));
  response->current_coverage = std::move(*state);
  return response;
}

CoverageResult<std::string> current_input_fingerprint(store::Connection& conn,
                                                      const protocol::ReadCoveragePlanningInputRequest& request) {
  if (auto known = require_page(conn, request.page_id); !known) return std::unexpected(known.error());
  auto rows = current_support_rows(conn, request.page_id);
  if (!rows) return std::unexpected(ClaimCoverageError::from_write(rows.error()));
  // The readiness fingerprint does not depend on the time the row would be
  // stored at, so no clock is read.
  auto response = assemble_planning_input(conn, request, readiness_from_support_rows(request.page_id, *rows, 0));
  if (!response) return std::unexpected(response.error());
  return std::move(response->coverage_input_fingerprint);
}

}  // namespace vellicord::evidence::claim_coverage
