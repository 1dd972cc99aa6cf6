/*
 * Reads the stored state of a page for a host about to write it, using SQL of its own for the
 * evidence items and the stitched text and other modules for the rest. The main read fills one
 * response in a fixed order, because the evidence fingerprint and the coverage contract found
 * early on select the cached rows fetched later. Query failures, absent rows and a missing page
 * are kept apart throughout: an absent cached row just leaves its field unset, while the other two
 * end the read with an error.
 */
#include "evidence/synthesis_cache.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "evidence/coverage_tables.h"
#include "evidence/dirty.h"
#include "evidence/evidence.h"
#include "evidence/evidence_support.h"
#include "evidence/partition_cache.h"
#include "evidence/section_cache.h"
#include "store/page_manifest.h"
#include "store/write_path.h"

namespace vellicord::evidence::synthesis_cache {

namespace {

// Each row names its window; the window's text, shared by every item cut
// from it, is read once per window rather than once per item.
store::DbResult<std::vector<protocol::SynthesisEvidenceItem>> citeable_items(store::Connection& conn,
                                                                             std::string_view page_id) {
  // The joins are inner joins, so a support row whose evidence item, window or note is gone yields
  // no item at all. Sorting by evidence id gives the items a steady order from one read to the
  // next.
  auto stmt = conn.prepare(
      "SELECT pea.evidence_id, pea.window_id, nm.path, ea.text, pea.support_role, pea.support_score "
      "FROM page_evidence_support pea JOIN evidence_item ea ON ea.evidence_id = pea.evidence_id "
      "JOIN window_manifest wm ON wm.window_id = pea.window_id JOIN note_manifest nm ON nm.note_id = wm.note_id "
      "WHERE pea.page_id = ?1 AND pea.citeable = 1 ORDER BY pea.evidence_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  // A second statement, because the first is still in the middle of its rows when a window's text
  // is needed.
  auto window_text = conn.prepare("SELECT text FROM window_manifest WHERE window_id = ?1");
  if (!window_text) return std::unexpected(window_text.error());
  stmt->bind(1, page_id);
  std::unordered_map<std::string, text::SharedText> contexts;
  std::vector<protocol::SynthesisEvidenceItem> items;
  auto walked = stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    // Filled by position: the empty braces hold the place of the context, which is set further
    // down, so columns 4 and 5 land in the support role and score.
    protocol::SynthesisEvidenceItem item{row.text(0), row.text(1), row.text(2), row.text(3), {}, row.text(4),
                                         row.real(5)};
    // Inserts an empty text for a window not seen before and reports whether it did. For items e1
    // in w1, e2 in w2 and e3 in w1, the text query runs twice, and e3 takes the entry made for e1.
    auto [context, added] = contexts.try_emplace(item.window_id);
    if (added) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the bind.
      window_text->reset();
      window_text->bind(1, item.window_id);
      auto found = window_text->step();
      if (!found) return std::unexpected(found.error());
      // If no row is found the empty entry stays in the map, so later items of that window get an
      // empty context without another query.
      if (*found) context->second = text::SharedText(window_text->text(0));
    }
    item.context = context->second;
    items.push_back(std::move(item));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return items;
}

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

// Reads columns by number, counted from 0: rowid is 0, the five identity parts are 4 to 8 and
// created_at is 12. A change to the column list in kSynthesisRowSelect must be matched here, or
// values end up in the wrong fields.
store::SynthesisCacheRow synthesis_entry_from_row(const store::Statement& row) {
  return store::SynthesisCacheRow{
      .rowid = row.int64(0),
      .page_id = row.text(1),
      .evidence_fingerprint = row.text(2),
      .coverage_contract_fingerprint = row.text(3),
      .identity = {row.text(4), row.text(5), row.text(6), row.text(7), row.text(8)},
      .generated_markdown = row.text(9),
      .citations_json = row.text(10),
      .claim_refs_json = row.text(11),
      .created_at = row.int64(12),
  };
}

store::DbResult<std::optional<store::SynthesisCacheRow>> lookup_synthesis(store::Connection& conn,
                                                                          std::string_view page_id,
                                                                          std::string_view evidence_fingerprint,
                                                                          std::string_view coverage_contract_fingerprint,
                                                                          const store::SynthesisIdentity& identity) {
  // Built once, on the first call, and reused. The select text ends in a space, which keeps the
  // table name and WHERE apart. Of two rows with the same key and created_at 100, rowids 7 and 9,
  // the one with rowid 9 is returned.
  static const std::string sql =
      std::string(kSynthesisRowSelect) +
      "WHERE page_id = ?1 AND evidence_fingerprint = ?2 AND coverage_contract_fingerprint = ?3 AND model_id = ?4 AND "
      "provider_id = ?5 AND prompt_version = ?6 AND schema_version = ?7 AND template_version = ?8 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The arguments must stay in the order of ?1 to ?8.
  stmt->bind_all(page_id, evidence_fingerprint, coverage_contract_fingerprint, identity.model_id,
                 identity.provider_id, identity.prompt_version, identity.schema_version, identity.template_version);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No match is a success holding an empty optional, which callers must tell apart from an error.
  if (!*row) return std::optional<store::SynthesisCacheRow>();
  return std::optional<store::SynthesisCacheRow>(synthesis_entry_from_row(*stmt));
}

SynthesisResult<protocol::ReadSynthesisStateResponse> read_synthesis_state(
    store::Connection& conn, const protocol::ReadSynthesisStateRequest& request, std::int64_t now) {
  const std::string& page_id = request.page_id;
  auto page = store::page_manifest::fetch_by_id(conn, page_id);
  if (!page) return std::unexpected(SynthesisError::sqlite(page.error()));
  if (!*page) return std::unexpected(SynthesisError{SynthesisError::Kind::PageNotFound, page_id, {}, {}});

  protocol::ReadSynthesisStateResponse response;
  response.current_page = {(*page)->page_id, (*page)->title};

  auto ownership = store::write_path::page_ownership_by_page_id(conn, page_id);
  if (!ownership) return std::unexpected(SynthesisError::sqlite(ownership.error()));
  if (*ownership) {
    auto& row = **ownership;
    response.ownership_constraints = protocol::PageOwnershipSummary{
        std::move(row.page_id), std::move(row.owned_labels), std::move(row.excluded_labels),
        std::move(row.allowed_overlap_notes), std::move(row.boundary_notes)};
  }

  auto report = evidence::dirty::check(conn, page_id);
  if (!report) {
    // The check can find the page missing by itself; the caller then gets the same error as from
    // the lookup above.
    if (report.error().kind == evidence::dirty::DirtyError::Kind::PageNotFound) {
      return std::unexpected(SynthesisError{SynthesisError::Kind::PageNotFound, page_id, {}, {}});
    }
    return std::unexpected(SynthesisError::sqlite(report.error().db));
  }
  response.evidence_fingerprint = report->evidence_fingerprint.value_or("");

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

  // The contract is not part of this key, so a partition can be found for a page without one.
  auto partition = partition_cache::lookup_partition(conn, page_id, response.evidence_fingerprint, request.identity);
  if (!partition) return std::unexpected(SynthesisError::sqlite(partition.error()));
  if (*partition) response.partition = protocol::to_entry(**partition);

  auto sections = section_cache::list_sections_for_page(conn, page_id, request.identity);
  if (!sections) return std::unexpected(SynthesisError::sqlite(sections.error()));
  const auto& current = response.claim_coverage_contract;
  std::set<std::pair<std::string_view, std::string_view>> contract_sections;
  if (current) {
    for (const auto& section : current->sections) {
      contract_sections.emplace(section.section_id, section.section_contract_fingerprint);
    }
  }
  for (const auto& row : *sections) {
    // The lookup pair is made of views, so testing a row copies no strings.
    if (current && !contract_sections.contains({row.section_id, row.section_contract_fingerprint})) continue;
    response.sections.push_back(protocol::to_entry(row));
  }

  if (current) {
    auto synthesis = lookup_synthesis(conn, page_id, response.evidence_fingerprint,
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

}  // namespace vellicord::evidence::synthesis_cache
