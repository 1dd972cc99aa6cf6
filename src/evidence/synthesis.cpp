/*
 * Collects into one response the stored state a host needs to write a page, and records the
 * finished text once it fits the page's current coverage contract. The read builds on its own
 * earlier steps: the evidence fingerprint is part of the key for the cached partition and stitched
 * text, and the contract decides which cached sections are shown. The write does its checks and
 * its recording in one transaction, so a result made against another contract is refused before a
 * row is recorded. Both functions return at the first failure.
 */
#include "evidence/synthesis.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "evidence/coverage_tables.h"
#include "evidence/dirty.h"
#include "evidence/evidence.h"
#include "evidence/evidence_support.h"
#include "tables/page_evidence_support.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "tables/synthesis_cache.h"

namespace vellicord::evidence::synthesis {

namespace {

// The page's citeable items by evidence id, each window's text read once and
// shared by the window's items.
store::DbResult<std::vector<protocol::SynthesisEvidenceItem>> citeable_items(store::Connection& conn,
                                                                             std::string_view page_id) {
  std::vector<protocol::SynthesisEvidenceItem> items;
  namespace support = tables::page_evidence_support;
  auto walked = support::for_each_citeable(
      conn, page_id, support::CiteableOrder::ByEvidence,
      support::kNotePath | support::kItemText | support::kWindowText,
      [&](const support::CiteableItem& row) -> store::DbResult<bool> {
        // Filled by position, so the order must follow the fields of SynthesisEvidenceItem, with
        // the window text between the item's text and its support role. The ids, path, text and
        // role become strings owned by the item.
        items.push_back({std::string(row.evidence_id()), std::string(row.window_id()), std::string(row.note_path()),
                         std::string(row.text()), row.window_text(), std::string(row.support_role()),
                         row.support_score()});
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  return items;
}

// Carries over only the part its kind uses: the database error, the write error or the detail
// text. The switch has no default, so a compiler that warns about enums can point out an unhandled
// kind; the return after it covers a value that matches no case.
SynthesisError from_coverage(claim_coverage::ClaimCoverageError e) {
  using Kind = claim_coverage::ClaimCoverageError::Kind;
  switch (e.kind) {
    case Kind::Sqlite: return SynthesisError::sqlite(std::move(e.db));
    case Kind::Write: return {SynthesisError::Kind::Write, {}, std::move(e.write), {}};
    case Kind::Json: return {SynthesisError::Kind::Json, std::move(e.detail), {}, {}};
    case Kind::PageNotFound: return {SynthesisError::Kind::PageNotFound, std::move(e.detail), {}, {}};
  }
  return SynthesisError::sqlite(std::move(e.db));
}

}  // namespace

SynthesisResult<protocol::ReadSynthesisStateResponse> read_synthesis_state(
    store::Connection& conn, const protocol::ReadSynthesisStateRequest& request, std::int64_t now) {
  const std::string& page_id = request.page_id;
  auto page = tables::page_manifest::fetch_by_id(conn, page_id);
  if (!page) return std::unexpected(SynthesisError::sqlite(page.error()));
  // The outer test catches a failed query, this one a query that worked but found no page.
  if (!*page) return std::unexpected(SynthesisError{SynthesisError::Kind::PageNotFound, page_id, {}, {}});

  protocol::ReadSynthesisStateResponse response;
  response.current_page = {(*page)->page_id, (*page)->title};

  auto ownership = tables::page_ownership::fetch(conn, page_id);
  if (!ownership) return std::unexpected(SynthesisError::sqlite(ownership.error()));
  if (*ownership) {
    auto& row = **ownership;
    response.ownership_constraints = protocol::PageOwnershipSummary{
        std::move(row.page_id), std::move(row.owned_labels), std::move(row.excluded_labels),
        std::move(row.allowed_overlap_notes), std::move(row.boundary_notes)};
  }

  auto report = evidence::dirty::check(conn, page_id);
  if (!report) {
    if (report.error().kind == evidence::dirty::DirtyError::Kind::PageNotFound) {
      return std::unexpected(SynthesisError{SynthesisError::Kind::PageNotFound, page_id, {}, {}});
    }
    return std::unexpected(SynthesisError::sqlite(report.error().db));
  }
  // A page without a fingerprint gets empty text. This must be set before the partition and
  // stitched lookups below, which use it in their keys.
  response.evidence_fingerprint = report->evidence_fingerprint.value_or("");

  // Takes the time because this step may store a new readiness row, so even this read can end in a
  // write error. A database failure inside that write is reported as Sqlite, not Write.
  auto readiness = load_or_create_readiness(conn, page_id, now);
  if (!readiness) {
    if (readiness.error().kind == store::WriteError::Kind::Sqlite) {
      return std::unexpected(SynthesisError::sqlite(readiness.error().db));
    }
    return std::unexpected(SynthesisError{SynthesisError::Kind::Write, {}, readiness.error(), {}});
  }
  response.readiness = to_evidence_readiness(*readiness);

  auto state = claim_coverage::current_state(conn, page_id);
  if (!state) return std::unexpected(SynthesisError::sqlite(state.error()));
  response.current_coverage = std::move(*state);
  auto contract = claim_coverage::current_contract_for_page(conn, page_id);
  if (!contract) return std::unexpected(from_coverage(contract.error()));
  response.claim_coverage_contract = std::move(*contract);

  auto partition = tables::synthesis_cache::lookup_partition(conn, page_id, response.evidence_fingerprint, request.identity);
  if (!partition) return std::unexpected(SynthesisError::sqlite(partition.error()));
  if (*partition) response.partition = protocol::to_entry(**partition);

  auto sections = tables::synthesis_cache::sections_for_page(conn, page_id, request.identity);
  if (!sections) return std::unexpected(SynthesisError::sqlite(sections.error()));
  // Refers to the contract where it now lives, inside the response. The set below holds views of
  // that contract's strings, so the contract must not be moved or changed before the filter loop
  // ends.
  const auto& current = response.claim_coverage_contract;
  std::set<std::pair<std::string_view, std::string_view>> contract_sections;
  if (current) {
    for (const auto& section : current->sections) {
      contract_sections.emplace(section.section_id, section.section_contract_fingerprint);
    }
  }
  for (const auto& row : *sections) {
    // Both parts must match. With contract sections (s1, f1) and (s2, f2), a cached row (s1, f1)
    // is kept, while (s1, f0) is skipped although s1 is still a section. A contract without
    // sections hides every row.
    if (current && !contract_sections.contains({row.section_id, row.section_contract_fingerprint})) continue;
    response.sections.push_back(protocol::to_entry(row));
  }

  // The key includes the contract's fingerprint, so without a contract there is nothing to look up
  // and the field stays unset.
  if (current) {
    auto synthesis = tables::synthesis_cache::lookup(conn, page_id, response.evidence_fingerprint,
                                      current->coverage_contract_fingerprint, request.identity);
    if (!synthesis) return std::unexpected(SynthesisError::sqlite(synthesis.error()));
    if (*synthesis) response.synthesis = protocol::to_entry(**synthesis);
  }

  auto items = citeable_items(conn, page_id);
  if (!items) return std::unexpected(SynthesisError::sqlite(items.error()));
  response.evidence_items = std::move(*items);

  auto neighbors = evidence_neighborhood(conn, page_id);
  if (!neighbors) return std::unexpected(SynthesisError::sqlite(neighbors.error()));
  response.neighbors = std::move(*neighbors);
  return response;
}

namespace {

// An optional text as its debug form: Some("text") or None.
std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

}  // namespace

store::WriteResult<void> write_synthesis_result(store::Connection& conn, const tables::SynthesisCacheRow& stitched,
                                         std::span<const tables::SectionCacheRow> sections) {
  // Opened before the first check, so that the state being checked and the rows being recorded
  // belong to the same transaction.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(store::WriteError::sqlite(tx.error()));
  const std::string& page_id = stitched.page_id;
  if (auto exists = tables::page_manifest::check_exists(conn, page_id, "write_synthesis_result"); !exists) return exists;

  auto state = claim_coverage::current_state(conn, page_id);
  if (!state) return std::unexpected(store::WriteError::sqlite(state.error()));
  if (!*state) {
    return std::unexpected(store::WriteError::coverage_contract("missing current coverage contract for page " + page_id));
  }
  const protocol::CurrentClaimCoverageState& current = **state;
  if (!(current.draft_eligible && current.gate_state == protocol::CoverageGateState::Ready)) {
    return std::unexpected(store::WriteError::coverage_contract("coverage contract for page " + page_id +
                                                                " is not draft eligible: " +
                                                                std::string(protocol::wire_name(current.gate_state))));
  }
  const std::optional<std::string>& contract_fingerprint = current.coverage_contract_fingerprint;
  // A missing stored fingerprint is refused just like a different one. With c2 stored and c1 in
  // the result, the message says expected Some("c2"), got c1.
  if (!contract_fingerprint || *contract_fingerprint != stitched.coverage_contract_fingerprint) {
    return std::unexpected(store::WriteError::coverage_contract(
        "stale coverage contract for page " + page_id + ": expected " + debug_form(contract_fingerprint) +
        ", got " + stitched.coverage_contract_fingerprint));
  }
  // Tested outside the loop, so a result with no sections also needs a current contract.
  const std::optional<std::string>& contract_id = current.current_contract_id;
  if (!contract_id) {
    return std::unexpected(store::WriteError::coverage_contract("missing current contract id for page " + page_id));
  }
  // Kept apart from the recording loop, so that a bad last section is found before the first one
  // is recorded.
  for (const auto& section : sections) {
    auto belongs = claim_coverage::is_contract_section(conn, *contract_id, page_id, section.section_id,
                                                       section.section_contract_fingerprint);
    if (!belongs) return std::unexpected(store::WriteError::sqlite(belongs.error()));
    if (!*belongs) {
      return std::unexpected(store::WriteError::coverage_contract(
          "section " + section.section_id + " does not belong to current coverage contract for page " + page_id));
    }
  }

  // An empty span is accepted here; then only the stitched page is recorded.
  for (const auto& section : sections) {
    if (auto recorded = tables::synthesis_cache::record_section_in_tx(conn, section); !recorded) return recorded;
  }
  if (auto recorded = tables::synthesis_cache::record_synthesis_in_tx(conn, stitched); !recorded) return recorded;
  // Must stay the last step: every earlier return leaves without committing, and a failed commit
  // is reported as an error too.
  auto committed = tx->commit();
  if (!committed) return std::unexpected(store::WriteError::sqlite(committed.error()));
  return {};
}

}  // namespace vellicord::evidence::synthesis
