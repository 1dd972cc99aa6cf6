/*
 * Builds the input a claim coverage planner works from and the fingerprint that identifies it.
 * Both public functions check the page first, obtain a readiness row, and pass it to
 * assemble_planning_input, which adds ownership and evidence items and hashes the result. They
 * differ in where readiness comes from: one refreshes and stores it, the other derives it from
 * support rows without writing. Sharing the assembly step is what keeps the two fingerprints
 * comparable.
 */
#include "evidence/coverage_planning_input.h"

#include <utility>
#include <vector>

#include "evidence/coverage_ids.h"
#include "evidence/coverage_tables.h"
#include "evidence/evidence_support.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_evidence_support.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "text/shared_text.h"

namespace vellicord::evidence::claim_coverage {

namespace {

// The page's citeable items in planning order (score, then id), each
// window's text read once and shared by the window's items.
store::DbResult<std::vector<protocol::CoveragePlanningEvidenceItem>> citeable_planning_items(
    store::Connection& conn, std::string_view page_id) {
  std::vector<protocol::CoveragePlanningEvidenceItem> items;
  namespace support = tables::page_evidence_support;
  // The flags name the texts the callback below reads; a field added to the item needs its flag
  // here too.
  auto walked = support::for_each_citeable(
      conn, page_id, support::CiteableOrder::ByScore,
      support::kNotePath | support::kItemText | support::kSupportReason | support::kFingerprints | support::kWindowText,
      [&](const support::CiteableItem& row) -> store::DbResult<bool> {
        items.push_back({
            .evidence_id = std::string(row.evidence_id()),
            .window_id = std::string(row.window_id()),
            .note_path = std::string(row.note_path()),
            .heading = std::nullopt,
            .text = std::string(row.text()),
            .context = row.window_text(),
            .support_role = std::string(row.support_role()),
            .support_reason = std::string(row.support_reason()),
            .support_score = row.support_score(),
            .evidence_fingerprint = std::string(row.item_fingerprint()),
            .window_fingerprint = std::string(row.window_fingerprint()),
        });
        return true;
      });
  // A failed walk drops the items gathered so far, so a caller gets the whole list or an error.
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
  // A page without an ownership row keeps null constraints. The fingerprint payload writes that as
  // null, which differs from a row whose four lists are empty.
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

  // Must come after readiness, ownership and items are set, because it hashes all three out of the
  // response.
  auto fingerprint = coverage_input_fingerprint(request, response);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  response.coverage_input_fingerprint = std::move(*fingerprint);
  return response;
}

// Turns a missing page into PageNotFound, apart from a failed lookup, which is a sqlite error.
CoverageResult<void> require_page(store::Connection& conn, std::string_view page_id) {
  auto exists = tables::page_manifest::exists(conn, page_id);
  if (!exists) return std::unexpected(ClaimCoverageError::sqlite(exists.error()));
  if (!*exists) return std::unexpected(ClaimCoverageError::page_not_found(std::string(page_id)));
  return {};
}

}  // namespace

CoverageResult<protocol::ReadCoveragePlanningInputResponse> read_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request, std::int64_t now) {
  // Checked before the refresh below, since that refresh writes.
  if (auto known = require_page(conn, request.page_id); !known) return std::unexpected(known.error());

  auto readiness = refresh_readiness_for_page_from_current_support(conn, request.page_id, now);
  if (!readiness) return std::unexpected(ClaimCoverageError::from_write(readiness.error()));

  auto response = assemble_planning_input(conn, request, *readiness);
  if (!response) return response;

  // The gate state is read after the fingerprint is taken and is no part of it, so a new
  // validation outcome alone does not change the fingerprint.
  auto state = current_state(conn, request.page_id);
  if (!state) return std::unexpected(ClaimCoverageError::sqlite(state.error()));
  response->current_coverage = std::move(*state);
  return response;
}

CoverageResult<std::string> current_input_fingerprint(store::Connection& conn,
                                                      const protocol::ReadCoveragePlanningInputRequest& request) {
  if (auto known = require_page(conn, request.page_id); !known) return std::unexpected(known.error());
  // Reads the support rows directly instead of calling the refresh, which would store a readiness
  // row.
  auto rows = current_support_rows(conn, request.page_id);
  if (!rows) return std::unexpected(ClaimCoverageError::from_write(rows.error()));
  // The readiness fingerprint does not depend on the time the row would be
  // stored at, so no clock is read.
  auto response = assemble_planning_input(conn, request, readiness_from_support_rows(request.page_id, *rows, 0));
  if (!response) return std::unexpected(response.error());
  // Only the fingerprint is kept, yet the items and their window texts are all read to compute it,
  // so a call costs about as much reading as the full input.
  return std::move(response->coverage_input_fingerprint);
}

}  // namespace vellicord::evidence::claim_coverage
