/*
 * Stores the outcome of claim coverage validation in SQLite and reads it back. persist_outcome
 * does the writing in one transaction: it drops the previous contract's primary responsibilities,
 * writes either the new contract with its child rows or the bare findings, and replaces the page's
 * state row. Contract and state writes are also journalled through store::vc. Reading a contract
 * starts at the state row, whose current_contract_id leads to the contract head and from there to
 * the child tables. Reads that rebuild a state or a contract fail on an unknown enum text instead
 * of choosing a default.
 */
#include "evidence/coverage_tables.h"

#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/list_column.h"
#include "store/vc.h"
#include "tables/page_manifest.h"
#include "text/json_text.h"

namespace vellicord::evidence::claim_coverage {

namespace {

using nlohmann::ordered_json;
using protocol::ClaimCoverageContract;
using protocol::ClaimCoverageValidationResult;
using protocol::CoverageFinding;
using protocol::CoverageGateState;
using protocol::CurrentClaimCoverageState;

// Columns are taken by position, so the numbers here must match the SELECT in current_state: a
// column inserted in the middle there shifts each one after it. The gate text is parsed first, and
// an unknown value becomes a Conversion error that quotes it.
store::DbResult<CurrentClaimCoverageState> state_from_row(const store::Statement& row) {
  auto gate_text = row.checked_text(0);
  if (!gate_text) return std::unexpected(gate_text.error());
  const auto gate = protocol::parse_gate_state(*gate_text);
  if (!gate) {
    return std::unexpected(store::DbError{store::DbError::Kind::Conversion, 0,
                                          "page_claim_coverage_state.gate_state: unknown value " + *gate_text});
  }
  return CurrentClaimCoverageState{
      .gate_state = *gate,
      .current_contract_id = row.optional_text(1),
      .coverage_input_fingerprint = row.text(2),
      .coverage_contract_fingerprint = row.optional_text(3),
      .draft_eligible = row.int64(4) != 0,
      .reason_code = row.optional_text(5),
      .expired_contract_id = row.optional_text(6),
      .planner_version = row.text(7),
      .schema_version = row.text(8),
      .updated_at = row.int64(9),
  };
}

// Executes one statement and turns a database error into a WriteError, so the write functions can
// return the result unchanged. The arguments follow the order of the numbered parameters in the
// SQL.
store::WriteResult<void> run(store::Connection& conn, std::string_view sql, const auto&... args) {
  auto done = store::execute(conn, sql, args...);
  if (!done) return std::unexpected(store::WriteError::sqlite(done.error()));
  return {};
}

// INSERT OR REPLACE removes a stored row that conflicts on a unique key and writes this one in its
// place, so a finding can be replaced and its created_at moved to the latest run, unlike the
// claims, sources and sections. contract_id is null for findings of an outcome that produced no
// contract.
store::WriteResult<void> insert_finding(store::Connection& conn, std::string_view page_id,
                                        const std::optional<std::string>& contract_id, const CoverageFinding& f,
                                        std::int64_t now) {
  return run(conn,
             "INSERT OR REPLACE INTO coverage_finding(finding_id, contract_id, page_id, severity, reason_code, message, "
             "evidence_id, claim_id, section_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
             f.finding_id, contract_id, page_id, f.severity, f.reason_code, f.message, f.evidence_id, f.claim_id,
             f.section_id, now);
}

// Invariant 1: the head row is upserted and child rows already stored under
// the contract's id are kept (ON CONFLICT DO NOTHING), never replaced.
store::WriteResult<void> write_contract_in_tx(store::Connection& conn, const ClaimCoverageContract& contract,
                                              std::int64_t now) {
  // Runs inside the caller's transaction and opens none itself, so a failure at a later step
  // leaves earlier rows for the caller to abandon. Keeping stored children is sound because the
  // contract id is a hash over a fingerprint of the claims, sources, sections and findings: equal
  // ids mean equal children. Writing the same contract again still moves the head's created_at to
  // now.
  if (auto r = run(conn,
                   "INSERT INTO claim_coverage_contract(contract_id, page_id, coverage_input_fingerprint, "
                   "coverage_contract_fingerprint, gate_state, draft_eligible, planner_version, schema_version, "
                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(contract_id) DO UPDATE SET "
                   "page_id = excluded.page_id, coverage_input_fingerprint = excluded.coverage_input_fingerprint, "
                   "coverage_contract_fingerprint = excluded.coverage_contract_fingerprint, "
                   "gate_state = excluded.gate_state, draft_eligible = excluded.draft_eligible, "
                   "planner_version = excluded.planner_version, schema_version = excluded.schema_version, "
                   "created_at = excluded.created_at",
                   contract.contract_id, contract.page_id, contract.coverage_input_fingerprint,
                   contract.coverage_contract_fingerprint, protocol::wire_name(contract.gate_state),
                   contract.draft_eligible, contract.planner_version, contract.schema_version, now);
      !r) {
    return r;
  }
  // Clears what an earlier write of this same contract recorded, so the table ends up with exactly
  // the rows the loop below adds. If the contract is no longer ready, the loop adds none and no
  // responsibility remains under its id.
  if (auto r = run(conn, "DELETE FROM coverage_primary_responsibility WHERE contract_id = ?1", contract.contract_id);
      !r) {
    return r;
  }
  const bool ready = contract.gate_state == CoverageGateState::Ready;
  for (const auto& claim : contract.claims) {
    if (auto r = run(conn,
                     "INSERT INTO coverage_claim(contract_id, page_id, claim_id, normalized_claim_key, "
                     "claim_role, responsibility_namespace, owner_page_id, source_text) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO NOTHING",
                     contract.contract_id, contract.page_id, claim.claim_id, claim.normalized_claim_key,
                     protocol::wire_name(claim.claim_role), claim.responsibility_namespace, claim.owner_page_id,
                     claim.source_text);
        !r) {
      return r;
    }
    // Only primary claims of a ready contract take a responsibility; the claims of a contract that
    // is not ready are stored without one. The page recorded is the claim's owner_page_id, which
    // may differ from the contract's page. OR REPLACE lets this claim take over a row that
    // conflicts on a unique key, even one recorded under another contract.
    if (ready && claim.claim_role == protocol::CoverageClaimRole::Primary) {
      if (auto r = run(conn,
                       "INSERT OR REPLACE INTO coverage_primary_responsibility(responsibility_namespace, "
                       "normalized_claim_key, page_id, contract_id, claim_id, proof_fingerprint, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       claim.responsibility_namespace, claim.normalized_claim_key, claim.owner_page_id,
                       contract.contract_id, claim.claim_id, contract.coverage_contract_fingerprint, now);
          !r) {
        return r;
      }
    }
  }
  for (const auto& source : contract.source_coverage) {
    if (auto r = run(conn,
                     "INSERT INTO coverage_source(contract_id, page_id, evidence_id, coverage_role, "
                     "publication_blocking, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING",
                     contract.contract_id, contract.page_id, source.evidence_id,
                     protocol::wire_name(source.coverage_role), source.publication_blocking, source.reason);
        !r) {
      return r;
    }
    // One link row per claim the source supports. A source with no claims gets a coverage_source
    // row alone and reads back with an empty list.
    for (const auto& claim_id : source.claim_ids) {
      if (auto r = run(conn,
                       "INSERT INTO coverage_source_claim(contract_id, evidence_id, claim_id) "
                       "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                       contract.contract_id, source.evidence_id, claim_id);
          !r) {
        return r;
      }
    }
  }
  for (const auto& section : contract.sections) {
    // The list is kept as JSON text in a single column, while claim and evidence ids get link
    // tables. Text that cannot be dumped is a Json error, raised before the section's own row is
    // written.
    auto do_not_cover = store::vc::dump(ordered_json(section.do_not_cover));
    if (!do_not_cover) return std::unexpected(store::WriteError::json(do_not_cover.error()));
    if (auto r = run(conn,
                     "INSERT INTO coverage_section(contract_id, page_id, section_id, ordinal, title, "
                     "purpose, section_kind, do_not_cover_json, section_contract_fingerprint) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT DO NOTHING",
                     contract.contract_id, contract.page_id, section.section_id, section.ordinal, section.title,
                     section.purpose, protocol::wire_name(section.section_kind), *do_not_cover,
                     section.section_contract_fingerprint);
        !r) {
      return r;
    }
    // The link rows hold no position, so the order of claim_ids and evidence_ids is not stored;
    // read_section_ids returns both ascending by id.
    for (const auto& claim_id : section.claim_ids) {
      if (auto r = run(conn,
                       "INSERT INTO coverage_section_claim(contract_id, section_id, claim_id) "
                       "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                       contract.contract_id, section.section_id, claim_id);
          !r) {
        return r;
      }
    }
    for (const auto& evidence_id : section.evidence_ids) {
      if (auto r = run(conn,
                       "INSERT INTO coverage_section_evidence(contract_id, section_id, evidence_id) "
                       "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                       contract.contract_id, section.section_id, evidence_id);
          !r) {
        return r;
      }
    }
  }
  for (const auto& f : contract.findings) {
    if (auto r = insert_finding(conn, contract.page_id, contract.contract_id, f, now); !r) return r;
  }
  // The journal entry holds the whole contract as one JSON text. The UTF-8 failure here comes
  // after all the rows were written, which is one more reason the caller must not commit on an
  // error.
  std::string after;
  text::JsonWriter w(after);
  if (!protocol::write_json(w, contract)) {
    return std::unexpected(store::WriteError::json("coverage contract text is not valid UTF-8"));
  }
  // Journalled as an insert with no earlier image, even when the contract id was already stored.
  auto journalled = store::vc::append(conn, "claim_coverage_contract", contract.contract_id, store::vc::kInsert,
                                      std::nullopt, after, std::nullopt);
  if (!journalled) return std::unexpected(store::WriteError::sqlite(journalled.error()));
  return {};
}

store::DbError unknown_value(std::string_view column, std::string_view value) {
  return store::DbError{store::DbError::Kind::Conversion, 0,
                        std::string(column) + ": unknown value " + std::string(value)};
}

// The contract's claims, its sources and each source's claims, in stored
// order.
store::DbResult<void> read_claims_and_sources(store::Connection& conn, const std::string& contract_id,
                                              ClaimCoverageContract& contract) {
  // Claims come back by normalized key, then id, whatever order they were inserted in.
  auto claims = conn.prepare(
      "SELECT claim_id, normalized_claim_key, claim_role, responsibility_namespace, owner_page_id, source_text "
      "FROM coverage_claim WHERE contract_id = ?1 ORDER BY normalized_claim_key ASC, claim_id ASC");
  if (!claims) return std::unexpected(claims.error());
  claims->bind(1, contract_id);
  auto claims_read = claims->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    const auto role = protocol::parse_claim_role(row.text(2));
    if (!role) return std::unexpected(unknown_value("coverage_claim.claim_role", row.text(2)));
    contract.claims.push_back({row.text(0), row.text(1), *role, row.text(3), row.text(4), row.text(5)});
    return {};
  });
  if (!claims_read) return std::unexpected(claims_read.error());

  auto sources = conn.prepare(
      "SELECT evidence_id, coverage_role, publication_blocking, reason FROM coverage_source WHERE contract_id = ?1 "
      "ORDER BY evidence_id ASC");
  if (!sources) return std::unexpected(sources.error());
  sources->bind(1, contract_id);
  auto sources_read = sources->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    const auto role = protocol::parse_coverage_role(row.text(1));
    if (!role) return std::unexpected(unknown_value("coverage_source.coverage_role", row.text(1)));
    // The claim list starts empty and is filled by the pass over coverage_source_claim below.
    contract.source_coverage.push_back({row.text(0), *role, row.int64(2) != 0, row.text(3), {}});
    return {};
  });
  if (!sources_read) return std::unexpected(sources_read.error());
  // Every source's claims in one pass, both lists ascending by evidence id.
  auto source_claims = conn.prepare(
      "SELECT evidence_id, claim_id FROM coverage_source_claim WHERE contract_id = ?1 "
      "ORDER BY evidence_id ASC, claim_id ASC");
  if (!source_claims) return std::unexpected(source_claims.error());
  source_claims->bind(1, contract_id);
  // Merges two lists sorted by evidence id, moving the iterator only forward. With sources e1 and
  // e3 and rows (e1, c1), (e2, c9), (e3, c2): e1 takes c1, e2 moves the iterator to e3 and matches
  // nothing, then e3 takes c2. It relies on the SQL order agreeing with std::string's comparison,
  // and on source_coverage not growing after this point, which could invalidate the iterator.
  auto source = contract.source_coverage.begin();
  auto claims_matched = source_claims->for_each([&](const store::Statement& row) {
    const std::string evidence_id = row.text(0);
    while (source != contract.source_coverage.end() && source->evidence_id < evidence_id) ++source;
    if (source != contract.source_coverage.end() && source->evidence_id == evidence_id) {
      source->claim_ids.push_back(row.text(1));
    }
  });
  if (!claims_matched) return std::unexpected(claims_matched.error());
  return {};
}

// The order of these columns is fixed by the offsets in contract_head_from_row, and the prefix
// requires the query to alias claim_coverage_contract as c.
constexpr std::string_view kContractHeadColumns =
    "c.contract_id, c.page_id, c.coverage_input_fingerprint, c.coverage_contract_fingerprint, c.gate_state, "
    "c.draft_eligible, c.planner_version, c.schema_version";

// A contract's head from the kContractHeadColumns of `row`, from column
// `first` on.
store::DbResult<ClaimCoverageContract> contract_head_from_row(const store::Statement& row, int first) {
  // With first = 0 the gate state is column 4 and the schema version column 7; a query that
  // selects other columns ahead of the head passes their count instead.
  ClaimCoverageContract contract;
  contract.contract_id = row.text(first);
  contract.page_id = row.text(first + 1);
  contract.coverage_input_fingerprint = row.text(first + 2);
  contract.coverage_contract_fingerprint = row.text(first + 3);
  const auto gate = protocol::parse_gate_state(row.text(first + 4));
  if (!gate) return std::unexpected(unknown_value("claim_coverage_contract.gate_state", row.text(first + 4)));
  contract.gate_state = *gate;
  contract.draft_eligible = row.int64(first + 5) != 0;
  contract.planner_version = row.text(first + 6);
  contract.schema_version = row.text(first + 7);
  return contract;
}

// The section columns a read of `parts` needs: the id, ordinal and section
// contract fingerprint, then (for a whole contract) the rest.
std::string_view section_columns(ContractParts parts) {
  // Both lists begin with the same three columns, so section_from_row can read those at the same
  // offsets for either kind of read and stop there when the rest was not selected.
  return parts == ContractParts::Whole
             ? "section_id, ordinal, section_contract_fingerprint, title, purpose, section_kind, do_not_cover_json"
             : "section_id, ordinal, section_contract_fingerprint";
}

// A section (without its claim and evidence ids) from the
// section_columns(parts) of `row`, from column `first` on.
store::DbResult<protocol::CoverageSectionContract> section_from_row(const store::Statement& row, int first,
                                                                    ContractParts parts) {
  protocol::CoverageSectionContract section;
  section.section_id = row.text(first);
  section.ordinal = row.int64(first + 1);
  section.section_contract_fingerprint = row.text(first + 2);
  // Must return before the reads below: columns first + 3 to first + 6 are not in the shorter
  // column list. The title, purpose, kind and do_not_cover then keep their initial values, which
  // do not mean that the stored ones are empty.
  if (parts != ContractParts::Whole) return section;
  const auto kind = protocol::parse_section_kind(row.text(first + 5));
  if (!kind) return std::unexpected(unknown_value("coverage_section.section_kind", row.text(first + 5)));
  auto do_not_cover = store::string_list_from_row(row, first + 6);
  if (!do_not_cover) return std::unexpected(do_not_cover.error());
  section.title = row.text(first + 3);
  section.purpose = row.text(first + 4);
  section.section_kind = *kind;
  section.do_not_cover = std::move(*do_not_cover);
  return section;
}

// Fills the sections' claim and evidence ids from the contract's link
// tables, the rows in ascending (section, id) order; `section_of` finds a
// section by contract and section id (null when it is not wanted).
template <class Find>
store::DbResult<void> read_section_ids(store::Connection& conn, std::string_view contract_id, Find&& section_of) {
  // Pairs a link table and its id column with the section member that receives the ids, so one
  // loop serves both tables.
  struct Link {
    std::string_view table;
    std::string_view column;
    std::vector<std::string> protocol::CoverageSectionContract::*ids;
  };
  static constexpr Link kLinks[] = {
      {"coverage_section_claim", "claim_id", &protocol::CoverageSectionContract::claim_ids},
      {"coverage_section_evidence", "evidence_id", &protocol::CoverageSectionContract::evidence_ids},
  };
  for (const Link& link : kLinks) {
    // The table and column names come from kLinks above; the contract id is bound as a parameter.
    // The last sort key is what puts each section's ids in ascending order.
    const std::string sql = "SELECT contract_id, section_id, " + std::string(link.column) + " FROM " +
                            std::string(link.table) + " WHERE contract_id = ?1 ORDER BY contract_id ASC, " +
                            "section_id ASC, " + std::string(link.column) + " ASC";
    auto rows = conn.prepare(sql);
    if (!rows) return std::unexpected(rows.error());
    rows->bind(1, contract_id);
    auto read = rows->for_each([&](const store::Statement& row) {
      // The two views passed to section_of belong to the current row, so it should look the
      // section up and not keep them. Rows whose section it does not know are skipped without an
      // error.
      if (auto* section = section_of(row.text_view(0), row.text_view(1))) (section->*link.ids).push_back(row.text(2));
    });
    if (!read) return read;
  }
  return {};
}

}  // namespace

// ---- The page's gate state ----

store::DbResult<std::optional<CurrentClaimCoverageState>> current_state(store::Connection& conn,
                                                                      std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT gate_state, current_contract_id, coverage_input_fingerprint, coverage_contract_fingerprint, "
      "draft_eligible, reason_code, expired_contract_id, planner_version, schema_version, updated_at "
      "FROM page_claim_coverage_state WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row means the page has no stored state yet, which is an empty optional and not an error.
  if (!*row) return std::optional<CurrentClaimCoverageState>();
  auto state = state_from_row(*stmt);
  if (!state) return std::unexpected(state.error());
  return std::optional<CurrentClaimCoverageState>(std::move(*state));
}

store::WriteResult<void> replace_state_in_tx(store::Connection& conn, std::string_view page_id,
                                             const CurrentClaimCoverageState& state,
                                             const std::optional<CurrentClaimCoverageState>& previous) {
  // Runs inside the caller's transaction. The upsert on page_id keeps a single state row per page,
  // and each other column is overwritten, so a null in the new state clears the old value.
  if (auto r = run(conn,
                   "INSERT INTO page_claim_coverage_state(page_id, gate_state, current_contract_id, "
                   "coverage_input_fingerprint, coverage_contract_fingerprint, draft_eligible, reason_code, "
                   "expired_contract_id, planner_version, schema_version, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(page_id) DO UPDATE SET "
                   "gate_state = excluded.gate_state, current_contract_id = excluded.current_contract_id, "
                   "coverage_input_fingerprint = excluded.coverage_input_fingerprint, "
                   "coverage_contract_fingerprint = excluded.coverage_contract_fingerprint, "
                   "draft_eligible = excluded.draft_eligible, reason_code = excluded.reason_code, "
                   "expired_contract_id = excluded.expired_contract_id, planner_version = excluded.planner_version, "
                   "schema_version = excluded.schema_version, updated_at = excluded.updated_at",
                   page_id, protocol::wire_name(state.gate_state), state.current_contract_id,
                   state.coverage_input_fingerprint, state.coverage_contract_fingerprint, state.draft_eligible,
                   state.reason_code, state.expired_contract_id, state.planner_version, state.schema_version,
                   state.updated_at);
      !r) {
    return r;
  }
  // `previous` must be the row as it stood before the upsert. It supplies the journal's earlier
  // image and decides the operation: an update when there was a state, an insert when there was
  // none.
  const std::optional<ordered_json> before =
      previous ? std::optional<ordered_json>(protocol::to_json(*previous)) : std::nullopt;
  return store::vc::append_json(conn, "page_claim_coverage_state", page_id,
                                previous ? store::vc::kUpdate : store::vc::kInsert, before, protocol::to_json(state));
}

// ---- Contracts ----

store::WriteResult<void> persist_outcome(store::Connection& conn, const ClaimCoverageValidationResult& result,
                                         std::string_view planner_version, std::string_view schema_version,
                                         std::int64_t now) {
  // All the writes below share this transaction, so the state row, the contract and the
  // responsibilities change together or not at all. Each error path returns before the commit at
  // the end.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(store::WriteError::sqlite(tx.error()));
  // Read inside the transaction and before any write, because it serves three later steps:
  // releasing the old responsibilities, filling expired_contract_id, and giving the journal its
  // earlier image.
  auto previous = current_state(conn, result.page_id);
  if (!previous) return std::unexpected(store::WriteError::sqlite(previous.error()));
  // Releases what the page's previous contract held. write_contract_in_tx deletes only rows of the
  // contract it is given, so without this step a move from contract A to B, or to no contract,
  // would leave A's rows in place.
  if (*previous && (*previous)->current_contract_id) {
    if (auto r = run(conn, "DELETE FROM coverage_primary_responsibility WHERE contract_id = ?1",
                     *(*previous)->current_contract_id);
        !r) {
      return r;
    }
  }

  // expired_contract_id takes the contract that was current until now. From a state holding A, a
  // result with contract B ends as current B and expired A, and a result without a contract ends
  // as current null and expired A.
  CurrentClaimCoverageState state{
      .gate_state = result.gate_state,
      .current_contract_id = std::nullopt,
      .coverage_input_fingerprint = result.coverage_input_fingerprint,
      .coverage_contract_fingerprint = result.coverage_contract_fingerprint,
      .draft_eligible = result.draft_eligible,
      .reason_code = std::nullopt,
      .expired_contract_id = *previous ? (*previous)->current_contract_id : std::nullopt,
      .planner_version = std::string(planner_version),
      .schema_version = std::string(schema_version),
      .updated_at = now,
  };
  // The first blocking finding in the result's order names the reason. With a non-blocking x
  // followed by blocking y and z, the reason is y; with no blocking finding it stays null, and
  // top_unready_reasons then falls back to the gate state.
  for (const auto& f : result.findings) {
    if (f.severity == protocol::kSeverityBlocking) {
      state.reason_code = f.reason_code;
      break;
    }
  }

  if (result.contract) {
    // Claims may name another page as their owner; it must exist.
    for (const auto& claim : result.contract->claims) {
      // Done for every claim before any row of the contract is written.
      if (auto r = tables::page_manifest::check_exists(conn, claim.owner_page_id, "validate_claim_coverage owner");
          !r) {
        return r;
      }
    }
    if (auto r = write_contract_in_tx(conn, *result.contract, now); !r) return r;
    // Set only once the contract has been written, so the state row never names a contract whose
    // rows failed to store.
    state.current_contract_id = result.contract->contract_id;
    if (auto r = replace_state_in_tx(conn, result.page_id, state, *previous); !r) return r;
  } else {
    if (auto r = replace_state_in_tx(conn, result.page_id, state, *previous); !r) return r;
    // Without a contract the findings are stored here, under the page alone. In the other branch
    // write_contract_in_tx stores the contract's own findings under its id.
    for (const auto& f : result.findings) {
      if (auto r = insert_finding(conn, result.page_id, std::nullopt, f, now); !r) return r;
    }
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(store::WriteError::sqlite(committed.error()));
  return {};
}

CoverageResult<std::optional<ClaimCoverageContract>> current_contract_for_page(store::Connection& conn,
                                                                             std::string_view page_id,
                                                                             ContractParts parts) {
  using Result = std::optional<ClaimCoverageContract>;
  auto fail = [](store::DbError e) { return std::unexpected(ClaimCoverageError::sqlite(std::move(e))); };

  // The inner join yields no row when the page has no state or its current_contract_id is null, so
  // both cases give an empty result below. The text is static and thus built once.
  static const std::string head_sql = "SELECT " + std::string(kContractHeadColumns) +
                                      " FROM page_claim_coverage_state pcs JOIN claim_coverage_contract c "
                                      "ON c.contract_id = pcs.current_contract_id WHERE pcs.page_id = ?1";
  auto head = conn.prepare(head_sql);
  if (!head) return fail(head.error());
  head->bind(1, page_id);
  auto has_head = head->step();
  if (!has_head) return fail(has_head.error());
  if (!*has_head) return Result();
  auto read_head = contract_head_from_row(*head, 0);
  if (!read_head) return fail(read_head.error());
  ClaimCoverageContract contract = std::move(*read_head);
  // Refers into `contract`, so it holds only until the contract is moved out by a return.
  const std::string& contract_id = contract.contract_id;

  const bool whole = parts == ContractParts::Whole;
  if (whole) {
    if (auto read = read_claims_and_sources(conn, contract_id, contract); !read) return fail(read.error());
  }

  auto sections = conn.prepare("SELECT " + std::string(section_columns(parts)) +
                               " FROM coverage_section WHERE contract_id = ?1 ORDER BY ordinal ASC, section_id ASC");
  if (!sections) return fail(sections.error());
  sections->bind(1, contract_id);
  auto sections_read = sections->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    auto section = section_from_row(row, 0, parts);
    if (!section) return std::unexpected(section.error());
    contract.sections.push_back(std::move(*section));
    return {};
  });
  if (!sections_read) return fail(sections_read.error());
  // Every section's claim and evidence ids in one pass each, by section.
  std::unordered_map<std::string_view, protocol::CoverageSectionContract*> by_id;
  // The keys view the sections' own ids and the values point into contract.sections. The map is
  // therefore built after the last push_back, since a reallocation would leave both dangling.
  for (auto& section : contract.sections) by_id.emplace(section.section_id, &section);
  if (auto read = read_section_ids(conn, contract_id,
                                   [&by_id](std::string_view, std::string_view section_id) {
                                     // The contract id is ignored because the query reads rows of
                                     // this one contract.
                                     const auto it = by_id.find(section_id);
                                     return it == by_id.end() ? nullptr : it->second;
                                   });
      !read) {
    return fail(read.error());
  }
  // A partial read ends here with the head and the sections' ids, ordinals, fingerprints, claim
  // ids and evidence ids. Its claims, source_coverage and findings are empty because they were not
  // read, so such a contract must not be hashed or stored as if it were whole.
  if (!whole) return Result(std::move(contract));

  auto findings = conn.prepare(
      "SELECT finding_id, severity, reason_code, message, evidence_id, claim_id, section_id FROM coverage_finding "
      "WHERE contract_id = ?1 ORDER BY reason_code ASC, finding_id ASC");
  if (!findings) return fail(findings.error());
  findings->bind(1, contract_id);
  auto findings_read = findings->for_each([&](const store::Statement& row) {
    contract.findings.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.optional_text(4),
                                 row.optional_text(5), row.optional_text(6)});
  });
  if (!findings_read) return fail(findings_read.error());
  return Result(std::move(contract));
}

store::DbResult<bool> is_contract_section(store::Connection& conn, std::string_view contract_id,
                                          std::string_view page_id, std::string_view section_id,
                                          std::string_view section_contract_fingerprint) {
  // All four values must match the same row. The section fingerprint covers the claim, evidence
  // and do_not_cover lists, so a caller holding an older form of a section gets false. Whether the
  // contract is still the page's current one is not checked.
  auto count = store::query_int(conn,
                                "SELECT COUNT(*) FROM coverage_section WHERE contract_id = ?1 AND page_id = ?2 AND "
                                "section_id = ?3 AND section_contract_fingerprint = ?4",
                                contract_id, page_id, section_id, section_contract_fingerprint);
  if (!count) return std::unexpected(count.error());
  return *count != 0;
}

// ---- Primary responsibilities ----

store::DbResult<std::vector<std::optional<std::string>>> recorded_primary_owners(
    store::Connection& conn, std::span<const ResponsibilityKey> keys) {
  auto stmt = conn.prepare(
      "SELECT page_id FROM coverage_primary_responsibility WHERE responsibility_namespace = ?1 AND "
      "normalized_claim_key = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::optional<std::string>> owners;
  // The result has one entry per key, in the order of `keys`, null where nobody is recorded. For
  // keys a and b with only b recorded, to page p2, it is null then p2. No keys give an empty
  // vector.
  owners.reserve(keys.size());
  for (const auto& key : keys) {
    // The statement is prepared once and reused, so it has to be reset before new values are bound
    // and it is stepped again.
    stmt->reset();
    stmt->bind(1, key.first).bind(2, key.second);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    owners.push_back(*row ? std::optional<std::string>(stmt->text(0)) : std::nullopt);
  }
  return owners;
}

// ---- Counts over counted pages ----

store::DbResult<GateStateCounts> gate_state_counts(store::Connection& conn) {
  // Hub pages and frozen pages are left out, and the inner join also leaves out pages that have no
  // state row, so the sum can be lower than the number of pages in the manifest.
  auto gates = conn.prepare(
      "SELECT gate_state, COUNT(*) FROM page_claim_coverage_state pcs JOIN page_manifest pm "
      "ON pm.page_id = pcs.page_id WHERE pm.page_class != 'hub' AND pm.frozen = 0 GROUP BY gate_state");
  if (!gates) return std::unexpected(gates.error());
  GateStateCounts counts;
  auto counted = gates->for_each([&](const store::Statement& row) {
    const std::string state = row.text(0);
    // A gate state that no counted page is in produces no group, so its counter keeps its initial
    // value. Any other gate text is ignored and not reported as an error.
    if (state == "ready") counts.ready = row.int64(1);
    if (state == "coverage_blocked") counts.coverage_blocked = row.int64(1);
    if (state == "coverage_invalid") counts.coverage_invalid = row.int64(1);
  });
  if (!counted) return std::unexpected(counted.error());
  return counts;
}

store::DbResult<std::vector<protocol::CoverageReasonCount>> top_unready_reasons(store::Connection& conn) {
  // A page without a reason code is counted under its gate state. Three coverage_blocked pages
  // with no reason and two with reason x give (coverage_blocked, 3), then (x, 2). The GROUP BY
  // repeats the full expression because reason_code is also a column of the table, and grouping by
  // that column would put all the null reasons together. Ties are ordered by name, so the five
  // rows kept do not vary between calls on the same data.
  auto reasons = conn.prepare(
      "SELECT COALESCE(reason_code, gate_state) AS reason_code, COUNT(*) FROM page_claim_coverage_state pcs "
      "JOIN page_manifest pm ON pm.page_id = pcs.page_id WHERE pcs.gate_state != 'ready' AND "
      "pm.page_class != 'hub' AND pm.frozen = 0 GROUP BY COALESCE(reason_code, gate_state) "
      "ORDER BY COUNT(*) DESC, reason_code ASC LIMIT 5");
  if (!reasons) return std::unexpected(reasons.error());
  std::vector<protocol::CoverageReasonCount> out;
  auto read = reasons->for_each([&](const store::Statement& row) { out.push_back({row.text(0), row.int64(1)}); });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace vellicord::evidence::claim_coverage
