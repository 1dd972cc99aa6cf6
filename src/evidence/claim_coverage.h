#pragma once
// Claim coverage: the host's plan of the claims a page will make, checked
// against the page's citeable evidence and fixed as a content-addressed
// contract, and the page's coverage gate that synthesis and publishing obey.
//
// Identifiers. Every id and fingerprint is
//   claim_coverage_fingerprint(kind, payload)
// where payload is the canonical JSON (compact, keys in ascending byte
// order) of an object with these members:
//   "claim:"    + coverage_claim    claim_role, normalized_claim_key,
//                                   page_id, responsibility_namespace,
//                                   source_text
//   "section:"  + coverage_section  claim_ids, do_not_cover, evidence_ids,
//                                   ordinal, page_id, purpose,
//                                   section_kind, title
//   (bare)        section_contract  claim_ids, do_not_cover, evidence_ids,
//                                   section_id
//   "finding:"  + coverage_finding  claim_id, evidence_id, reason_code,
//                                   section_id, severity, and page_id
//                                   (no contract) or contract_id
//   "contract:" + coverage_contract_id
//                                   contract_fingerprint,
//                                   coverage_input_fingerprint, page_id
// page_id is always the proposal's page; absent finding fields are null.
// Two payloads are not canonical but written in a fixed key order:
//   coverage_input     page_id, planner_version, schema_version,
//                      readiness_fingerprint, ownership (null, or the four
//                      label lists each sorted by bytes), evidence_items
//                      (the planning items in query order)
//   coverage_contract  page_id, coverage_input_fingerprint,
//                      planner_version, schema_version, claims,
//                      source_coverage, sections, findings (ids of the
//                      no-contract form)
//
// Transactions. Planning input refreshes the page's readiness (its own
// transaction). Validation persists each proposal in a transaction of its
// own, in request order; a failure stops the command and leaves the
// proposals before it committed.
//
// Tables written: claim_coverage_contract, coverage_claim, coverage_source,
// coverage_source_claim, coverage_section, coverage_section_claim,
// coverage_section_evidence, coverage_finding,
// coverage_primary_responsibility, page_claim_coverage_state (one row per
// page). Journal kinds: "claim_coverage_contract" and
// "page_claim_coverage_state".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/coverage_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::evidence::claim_coverage {

struct ClaimCoverageError {
  enum class Kind {
    Sqlite,        // db
    Write,         // write
    Json,          // detail: the JSON error's text
    PageNotFound,  // detail: the page id
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::WriteError write;
  store::DbError db;

  static ClaimCoverageError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
  static ClaimCoverageError from_write(store::WriteError e) { return {Kind::Write, {}, std::move(e), {}}; }
  static ClaimCoverageError json(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
  static ClaimCoverageError page_not_found(std::string id) { return {Kind::PageNotFound, std::move(id), {}, {}}; }
};

template <class T>
using CoverageResult = std::expected<T, ClaimCoverageError>;

// ---- Identifiers ----

std::string canonical_claim_id(std::string_view page_id, const protocol::ClaimCoverageProposalClaim& claim);
std::string canonical_section_id(std::string_view page_id, std::int64_t ordinal, std::string_view title,
                                 std::string_view purpose, protocol::CoverageSectionKind kind,
                                 std::span<const std::string> claim_ids, std::span<const std::string> evidence_ids,
                                 std::span<const std::string> do_not_cover);
std::string section_contract_fingerprint(std::string_view section_id, std::span<const std::string> claim_ids,
                                         std::span<const std::string> evidence_ids,
                                         std::span<const std::string> do_not_cover);
std::string finding_id_for_page(std::string_view page_id, const protocol::CoverageFinding& finding);
std::string finding_id_for_contract(std::string_view contract_id, const protocol::CoverageFinding& finding);
// The contract fingerprint over the payload described above; `contract`
// carries its claims, sources, sections and findings in their final order.
CoverageResult<std::string> contract_fingerprint(const protocol::ClaimCoverageContract& contract);
std::string canonical_contract_id(std::string_view page_id, std::string_view coverage_input_fingerprint,
                                  std::string_view contract_fingerprint);

// A blocking finding with its id of the no-contract form.
protocol::CoverageFinding finding(std::string_view page_id, std::string reason_code, std::string message,
                                  std::optional<std::string> evidence_id = std::nullopt,
                                  std::optional<std::string> claim_id = std::nullopt,
                                  std::optional<std::string> section_id = std::nullopt);

// A "coverage_invalid" result: not draft eligible, no contract.
protocol::ClaimCoverageValidationResult invalid_result(std::string_view page_id,
                                                       std::string_view coverage_input_fingerprint,
                                                       std::vector<protocol::CoverageFinding> findings);

// ---- Operations ----

// The page's planning input (refreshes and stores its readiness first).
// An unknown page is PageNotFound and writes nothing.
CoverageResult<protocol::ReadCoveragePlanningInputResponse> read_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request, std::int64_t now);

// The coverage_input_fingerprint read_planning_input would report for the
// page now, computed without writing: the readiness it covers is derived
// from the page's current support rows and not stored. An unknown page is
// PageNotFound.
CoverageResult<std::string> current_input_fingerprint(store::Connection& conn,
                                                      const protocol::ReadCoveragePlanningInputRequest& request);

// Validates every proposal against its page's current planning input and
// persists its contract or its invalid result.
CoverageResult<protocol::ValidateClaimCoverageResponse> validate_and_persist(
    store::Connection& conn, const protocol::ValidateClaimCoverageRequest& request, std::int64_t now);

// The page's gate state row, or absent.
store::DbResult<std::optional<protocol::CurrentClaimCoverageState>> current_state(store::Connection& conn,
                                                                                std::string_view page_id);

// How much of a contract to read: all of it, or only what a check of a
// text's claim references needs: its head and, of each section, the id,
// ordinal, section contract fingerprint and claim and evidence ids (titles,
// purposes, kinds and do-not-cover lists, claims, sources and findings are
// then left empty).
enum class ContractParts { Whole, HeadAndSections };

// The page's current contract with its claims, sources, sections and
// findings in stored order, or absent when the state names none.
CoverageResult<std::optional<protocol::ClaimCoverageContract>> current_contract_for_page(
    store::Connection& conn, std::string_view page_id, ContractParts parts = ContractParts::Whole);

// Inside the caller's transaction: upserts the page's state row and
// journals it ("page_claim_coverage_state", page id, "update" with
// `previous` as before when there was one, else "insert").
store::WriteResult<void> replace_state_in_tx(store::Connection& conn, std::string_view page_id,
                                             const protocol::CurrentClaimCoverageState& state,
                                             const std::optional<protocol::CurrentClaimCoverageState>& previous);

}  // namespace vellicord::evidence::claim_coverage
