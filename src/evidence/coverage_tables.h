#pragma once
// The coverage tables: claim coverage contracts and each page's coverage
// gate state. This module is their one owner: every statement on them, the
// reading and writing of their rows and their journal rows are here.
//
// Tables (key first; every child row names its contract):
//   claim_coverage_contract          contract_id; page_id, the input and
//                                    contract fingerprints, gate_state,
//                                    draft_eligible, versions, created_at
//   coverage_claim                   (contract_id, claim_id); key, role,
//                                    namespace, owner_page_id, source_text
//   coverage_source                  (contract_id, evidence_id); coverage
//                                    role, publication_blocking, reason
//   coverage_source_claim            (contract_id, evidence_id, claim_id)
//   coverage_section                 (contract_id, section_id); ordinal,
//                                    title, purpose, kind, do_not_cover_json,
//                                    section_contract_fingerprint
//   coverage_section_claim           (contract_id, section_id, claim_id)
//   coverage_section_evidence        (contract_id, section_id, evidence_id)
//   coverage_finding                 finding_id; contract_id (null for an
//                                    outcome that formed no contract),
//                                    page_id, severity, reason, message,
//                                    evidence, claim and section ids
//   coverage_primary_responsibility  (responsibility_namespace,
//                                    normalized_claim_key); the owner page,
//                                    contract and claim that hold it
//   page_claim_coverage_state        page_id (one row per page); the gate
//                                    the page's last validated proposal set
//
// Invariants:
//   1. A contract is stored once per id. Its id names its content, so a
//      contract written again under its id has the same claims, sources
//      and sections: the head row is upserted, child rows already there are
//      kept. Replacing them would cascade through every child row and the
//      page's state, each delete scanning tables keyed for reads.
//   2. A contract holds at most one claim per (normalized_claim_key,
//      claim_role); the proposal checks make two of them a finding.
//   3. Primary responsibilities come only from a "ready" contract's primary
//      claims, one owner per (namespace, key). A page's next outcome, of any
//      gate, first releases those of the contract its state named, and a
//      contract written again first drops its own.
//   4. Each outcome upserts the page's state row: expired_contract_id is
//      the contract the row named before, reason_code the first blocking
//      finding's reason, and current_contract_id is set only when the
//      outcome formed a contract.
//   5. Every claim's owner page exists before a contract is written
//      (else "foreign key violation: validate_claim_coverage owner: ...").
//
// Journal rows, in the writer's transaction:
//   "claim_coverage_contract"    contract id, "insert", after: the
//                                contract's wire JSON (also when it was
//                                stored before under its id)
//   "page_claim_coverage_state"  page id, "update" with the row as it was
//                                read before the write as before, or
//                                "insert"; after: the new row's wire JSON

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "evidence/coverage_error.h"
#include "protocol/coverage_records.h"
#include "protocol/report_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::evidence::claim_coverage {

// ---- The page's gate state ----

// The page's gate state row, or absent.
store::DbResult<std::optional<protocol::CurrentClaimCoverageState>> current_state(store::Connection& conn,
                                                                                std::string_view page_id);

// Inside the caller's transaction: upserts the page's state row and
// journals it ("page_claim_coverage_state", page id, "update" with
// `previous` as before when there was one, else "insert").
store::WriteResult<void> replace_state_in_tx(store::Connection& conn, std::string_view page_id,
                                             const protocol::CurrentClaimCoverageState& state,
                                             const std::optional<protocol::CurrentClaimCoverageState>& previous);

// ---- Contracts ----

// One validated proposal's outcome, in a transaction of its own (inside
// the caller's when one is open): releases the primary responsibilities of
// the contract the page's state named, checks every claim's owner page,
// writes the contract (when the outcome formed one), replaces the state
// row under the given versions and stores the findings of an outcome
// without a contract.
store::WriteResult<void> persist_outcome(store::Connection& conn, const protocol::ClaimCoverageValidationResult& result,
                                         std::string_view planner_version, std::string_view schema_version,
                                         std::int64_t now);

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

// Whether the contract holds, for the page, a section with this id and
// this section contract fingerprint.
store::DbResult<bool> is_contract_section(store::Connection& conn, std::string_view contract_id,
                                          std::string_view page_id, std::string_view section_id,
                                          std::string_view section_contract_fingerprint);

// ---- Primary responsibilities ----

using ResponsibilityKey = std::pair<std::string, std::string>;  // namespace, normalized claim key

// The page recorded as holding each key's primary responsibility, or
// absent; one answer per key, in the order given.
store::DbResult<std::vector<std::optional<std::string>>> recorded_primary_owners(
    store::Connection& conn, std::span<const ResponsibilityKey> keys);

// ---- Counts over counted pages ----
// Counted pages are those neither hubs nor frozen: page_manifest is joined
// only to filter by those two columns.

struct GateStateCounts {
  std::int64_t ready = 0;
  std::int64_t coverage_blocked = 0;
  std::int64_t coverage_invalid = 0;
};

// Counted pages by the gate state of their state row.
store::DbResult<GateStateCounts> gate_state_counts(store::Connection& conn);

// Counted pages whose gate is not "ready", by reason (the gate state where
// the row gives none): the five most frequent, ties by reason.
store::DbResult<std::vector<protocol::CoverageReasonCount>> top_unready_reasons(store::Connection& conn);

}  // namespace vellicord::evidence::claim_coverage
