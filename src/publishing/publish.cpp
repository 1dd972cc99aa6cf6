/*
 * Publishes a page by replacing its file with a stored synthesis text and recording that in the
 * database in the same step. publish is the entry: it puts interrupted writes right, hands hub
 * pages to publish_hub, and takes other pages through evidence, coverage, validation, claim
 * references, the frozen flag and the authority policy, stopping at the first refusal. A refusal
 * is an ordinary response with a status; a PublishError means that the command itself failed. Both
 * kinds of page are written through replace_and_commit, which holds the database write lock.
 * Coverage is checked a second time under that lock, because the first check ran without it.
 */
#include "publishing/publish.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "evidence/coverage_planning_input.h"
#include "evidence/coverage_tables.h"
#include "evidence/dirty.h"
#include "evidence/synthesis.h"
#include "ingest/note_file.h"
#include "publishing/markdown_lines.h"
#include "publishing/validate.h"
#include "store/file_journal.h"
#include "store/file_write.h"
#include "store/fingerprint.h"
#include "store/vault_path.h"
#include "tables/page_manifest.h"
#include "tables/synthesis_cache.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace vellicord::publishing::publish {

namespace fs = std::filesystem;
namespace file_write = store::file_write;
using protocol::PublishResponse;
using protocol::PublishStatus;

// A database failure inside a write is unwrapped, so callers meet one Sqlite kind whichever way it
// arose. Other write errors stay whole under Kind::Write, and publish relies on that to recognise
// a page that was frozen in the meantime.
PublishError PublishError::from_write(store::WriteError e) {
  if (e.kind == store::WriteError::Kind::Sqlite) return sqlite(std::move(e.db));
  return {Kind::Write, {}, std::move(e), {}};
}

// Errors about an action come out as io errors whose text says what was wrong, while a missing
// page and the database and write errors keep their own kind. The return after the switch covers a
// kind without a case.
PublishError map_authority_error(const authority::AuthorityError& error) {
  using Kind = authority::AuthorityError::Kind;
  switch (error.kind) {
    case Kind::PageNotFound: return PublishError::not_found(error.detail);
    case Kind::ActionNotFound: return PublishError::io("action not found: " + error.detail);
    case Kind::StaleAction: return PublishError::io("stale action: " + error.detail);
    case Kind::Write: return PublishError::from_write(error.write);
    case Kind::Sqlite: return PublishError::sqlite(error.db);
    case Kind::Json: return PublishError::io(error.detail);
  }
  return PublishError::io(error.detail);
}

namespace {

PublishError from_coverage_error(evidence::claim_coverage::ClaimCoverageError error) {
  using Kind = evidence::claim_coverage::ClaimCoverageError::Kind;
  switch (error.kind) {
    case Kind::Sqlite: return PublishError::sqlite(std::move(error.db));
    case Kind::Write: return PublishError::from_write(std::move(error.write));
    case Kind::Json: return PublishError::json(std::move(error.detail));
    case Kind::PageNotFound: return PublishError::not_found(std::move(error.detail));
  }
  return PublishError::json(std::move(error.detail));
}

// Anything but a missing page is taken for a database error, so a new DirtyError kind needs its
// own branch here.
PublishError from_dirty_error(evidence::dirty::DirtyError error) {
  if (error.kind == evidence::dirty::DirtyError::Kind::PageNotFound) {
    return PublishError::not_found(std::move(error.page_id));
  }
  return PublishError::sqlite(std::move(error.db));
}

// The messages go into validation_errors whatever the status is, so coverage reasons and policy
// reasons reach the caller through the same field as validation messages.
PublishResponse refusal(PublishStatus status, std::vector<std::string> messages) {
  return PublishResponse{
      .status = status,
      .published = false,
      .path = std::nullopt,
      .validation_errors = std::move(messages),
      .blocking_action_id = std::nullopt,
  };
}

PublishResponse published(const tables::Page& page) {
  return PublishResponse{
      .status = PublishStatus::Published,
      .published = true,
      .path = page.path,
      .validation_errors = {},
      .blocking_action_id = std::nullopt,
  };
}

// The status a page has once published: a page still being drafted becomes
// "published"; "active" and "published" pages keep theirs.
std::optional<std::string> status_after_publication(const tables::Page& page) {
  if (page.status == "draft" || page.status == "candidate") return std::string("published");
  // Any other status ends up here too, so only drafts and candidates are given a new status by
  // publishing.
  return std::nullopt;
}

}  // namespace

// --- Coverage ----------------------------------------------------------------------

PublishResult<CoverageReadiness> current_ready_coverage_fingerprint(store::Connection& conn,
                                                                    std::string_view page_id) {
  // A result carries either a contract fingerprint and no reasons, or one reason and no
  // fingerprint. Callers decide by testing the fingerprint.
  const auto not_ready = [](std::string reason) { return CoverageReadiness{std::nullopt, {std::move(reason)}}; };
  auto stored = evidence::claim_coverage::current_state(conn, page_id);
  if (!stored) return std::unexpected(PublishError::sqlite(stored.error()));
  if (!*stored) return not_ready("missing_claim_coverage");
  const protocol::CurrentClaimCoverageState& state = **stored;

  if (state.gate_state != protocol::CoverageGateState::Ready) {
    // The stored reason code says more than the gate state, whose wire name is used only when
    // there is no code.
    return not_ready(state.reason_code.value_or(std::string(protocol::wire_name(state.gate_state))));
  }
  if (!state.coverage_contract_fingerprint) return not_ready("missing_coverage_contract_fingerprint");

  // The input is fingerprinted again under the planner and schema versions of the stored state, so
  // that the comparison below sets like against like.
  protocol::ReadCoveragePlanningInputRequest input_request{std::string(page_id), state.planner_version,
                                                           state.schema_version};
  auto input = evidence::claim_coverage::current_input_fingerprint(conn, input_request);
  if (!input) {
    // A database failure is the command's error (a locked database must be
    // retried, not reported as a coverage problem); anything else is why the
    // input is unavailable.
    using Kind = evidence::claim_coverage::ClaimCoverageError::Kind;
    const auto& e = input.error();
    if (e.kind == Kind::Sqlite) return std::unexpected(PublishError::sqlite(e.db));
    // Which field holds the explanation depends on the kind: a write error has its own text, and
    // for a missing page the detail needs the words in front.
    std::string text = e.detail;
    if (e.kind == Kind::Write) text = e.write.text();
    if (e.kind == Kind::PageNotFound) text = "page not found: " + e.detail;
    return not_ready("coverage_input_unavailable: " + text);
  }
  // A stored Ready state is not enough by itself: the input may have changed since the state was
  // recorded, and the contract would then describe the older input.
  if (*input != state.coverage_input_fingerprint) return not_ready("stale_coverage_input");
  return CoverageReadiness{*state.coverage_contract_fingerprint, {}};
}

// The claim-reference check, in this order:
//   1. no current contract: only "missing_claim_coverage_contract";
//   2. a contract other than the row's: only "coverage_contract_mismatch:
//      expected {contract's}, found {row's}";
//   3. the row's claim_refs_json ("synthesis_cache.claim_refs_json: {error}"
//      when it does not parse): for each contract section, the last element
//      naming it is checked by validate_claim_refs_for_section, a section
//      without one is "missing_claim_refs_for_section: {id}";
//   4. the section texts stored under the row's model identity. A text
//      written for a section of another contract (its section contract
//      fingerprint is none of this contract's) is passed over: old
//      contracts' sections stay stored and must not hold the page back.
//      Of the others, a section outside the contract is
//      "unknown_claim_refs_section: {id}"; for a contract section:
//      "section_claim_refs_json_invalid: {id}: {error}" (read as no claims);
//      an empty text with claims is "empty_section_has_claim_refs: {id}"
//      and an empty text without claims is accepted; a text is checked by
//      validate_claim_refs_for_section, then its citations
//      ("section_citations_json_invalid: {id}: {error}"): each assigned
//      item not cited is "assigned_evidence_not_cited: section {id} missing
//      {item}", each cited item not assigned "section_citation_not_assigned:
//      section {id} references {item}";
//   5. each contract section without a text is
//      "missing_section_cache_for_contract_section: {id}".
PublishResult<std::vector<std::string>> validate_synthesis_claim_refs(store::Connection& conn,
                                                                      std::string_view page_id,
                                                                      const tables::SynthesisCacheRow& entry) {
  // The head and the sections are enough here: only the contract's fingerprint and each section's
  // id, fingerprint, claim ids and evidence ids are read.
  auto loaded = evidence::claim_coverage::current_contract_for_page(
      conn, page_id, evidence::claim_coverage::ContractParts::HeadAndSections);
  if (!loaded) return std::unexpected(from_coverage_error(std::move(loaded.error())));
  if (!*loaded) return std::vector<std::string>{"missing_claim_coverage_contract"};
  const protocol::ClaimCoverageContract& contract = **loaded;
  if (contract.coverage_contract_fingerprint != entry.coverage_contract_fingerprint) {
    return std::vector<std::string>{"coverage_contract_mismatch: expected " + contract.coverage_contract_fingerprint +
                                    ", found " + entry.coverage_contract_fingerprint};
  }

  std::vector<std::string> messages;
  const auto add_all = [&messages](std::vector<std::string> more) {
    for (auto& m : more) messages.push_back(std::move(m));
  };
  // Both containers point into the loaded contract, so it has to stay alive and unchanged until
  // the checks are done.
  std::unordered_map<std::string_view, const protocol::CoverageSectionContract*> sections;
  std::unordered_set<std::string_view> section_fingerprints;
  for (const auto& section : contract.sections) {
    sections.emplace(section.section_id, &section);
    section_fingerprints.insert(section.section_contract_fingerprint);
  }

  if (auto refs = protocol::parse_section_claim_refs_json(entry.claim_refs_json)) {
    std::unordered_map<std::string_view, const std::vector<std::string>*> by_section;
    for (const auto& element : *refs) by_section[element.section_id] = &element.claim_refs;  // the last one counts
    for (const auto& section : contract.sections) {
      const auto it = by_section.find(section.section_id);
      if (it == by_section.end()) {
        messages.push_back("missing_claim_refs_for_section: " + section.section_id);
      } else {
        add_all(validate::validate_claim_refs_for_section(section.section_id, section.claim_ids, *it->second));
      }
    }
  } else {
    // A row that does not parse adds one message and the checks go on, so that problems in the
    // section texts are reported in the same run.
    messages.push_back("synthesis_cache.claim_refs_json: " + refs.error());
  }

  auto rows = tables::synthesis_cache::sections_for_page(conn, page_id, entry.identity);
  if (!rows) return std::unexpected(PublishError::sqlite(rows.error()));
  std::unordered_set<std::string> present;
  for (const auto& row : *rows) {
    const std::string& s = row.section_id;
    if (!section_fingerprints.contains(row.section_contract_fingerprint)) continue;
    const auto section = sections.find(s);
    if (section == sections.end()) {
      messages.push_back("unknown_claim_refs_section: " + s);
      continue;
    }
    // Marked before the text is examined, so a section with a faulty text is reported for its
    // faults and not also as missing at the end.
    present.insert(s);
    std::vector<std::string> claims;
    if (auto parsed = protocol::parse_claim_id_list_json(row.claim_refs_json)) {
      claims = std::move(*parsed);
    } else {
      // The claims stay empty after this message, so an empty text with unreadable references gets
      // this message alone, without "empty_section_has_claim_refs".
      messages.push_back("section_claim_refs_json_invalid: " + s + ": " + parsed.error());
    }
    const std::string& markdown = row.generated_markdown;
    if (text::trim_white_space(markdown).empty()) {
      if (!claims.empty()) messages.push_back("empty_section_has_claim_refs: " + s);
      // Leaving here spares an empty section the citation checks; otherwise each item assigned to
      // it would be reported as not cited.
      continue;
    }
    const auto& assigned = *section->second;
    add_all(validate::validate_claim_refs_for_section(s, assigned.claim_ids, claims));
    auto citations = protocol::parse_citations_json(row.citations_json);
    if (!citations) {
      messages.push_back("section_citations_json_invalid: " + s + ": " + citations.error());
      // Without readable citations the comparison below would report all the assigned items as
      // missing, which would bury the real cause.
      continue;
    }
    // The cited and assigned items must match in both directions. With e1 and e2 assigned and e2
    // and e3 cited, e1 is reported as missing and e3 as not assigned.
    std::unordered_set<std::string_view> cited;
    for (const auto& c : *citations) cited.insert(c.evidence_id);
    const std::unordered_set<std::string_view> assigned_items(assigned.evidence_ids.begin(),
                                                              assigned.evidence_ids.end());
    for (const auto& item : assigned.evidence_ids) {
      if (!cited.contains(item)) messages.push_back("assigned_evidence_not_cited: section " + s + " missing " + item);
    }
    // This walks the citations themselves, not the set, so an unassigned item cited twice gives
    // the same message twice; the clean-up at the end leaves one.
    for (const auto& c : *citations) {
      if (!assigned_items.contains(c.evidence_id)) {
        messages.push_back("section_citation_not_assigned: section " + s + " references " + c.evidence_id);
      }
    }
  }

  for (const auto& section : contract.sections) {
    if (!present.contains(section.section_id)) {
      messages.push_back("missing_section_cache_for_contract_section: " + section.section_id);
    }
  }
  // Sorting makes the list independent of the order in which rows and sections were visited. It
  // also has to come before unique, which drops only equal neighbours.
  std::sort(messages.begin(), messages.end());
  messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
  return messages;
}

// --- Rendering ---------------------------------------------------------------------

namespace {

// The heading a citation's start hint falls under (see
// render_published_markdown).
// A line opening or closing a fenced code block: "```" or "~~~" after
// leading white space.
bool is_fence(std::string_view line) {
  // On a blank line find_first_not_of gives npos, and substr would throw for a position past the
  // end; min turns it into the line's size, which gives an empty rest. Unlike is_fence_line, this
  // takes an untrimmed line and also knows "~~~".
  const std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// Lines inside fenced code (a shell or Python comment starting with "#")
// are not headings: their anchors do not exist.
std::optional<std::string> heading_at(std::string_view note, std::int64_t hint) {
  // Walks the lines from the top and keeps the latest heading whose line starts at or before the
  // hint, a byte offset into the note. In "# A\ntext\n## B\nmore" the lines start at 0, 4, 9 and
  // 14, so hint 6 gives "A" and hint 9 gives "B". A note that starts with plain text has no
  // heading for hints in that part.
  const auto lines = split_lines(note);
  if (lines.empty()) return std::nullopt;
  // The hint must not be negative, since the cast would turn it into a huge offset;
  // render_published_markdown checks this before calling. A hint equal to the note's size does not
  // count as past the end.
  const bool past_end = static_cast<std::uint64_t>(hint) > note.size();
  std::optional<std::string> heading;
  bool in_fence = false;
  for (const std::string_view line : lines) {
    // The offset comes from pointer subtraction, which works only because split_lines returns
    // views into the note and not copies.
    const auto start = static_cast<std::uint64_t>(line.data() - note.data());
    if (!past_end && start > static_cast<std::uint64_t>(hint)) break;
    // Fences are followed before any heading is considered, including for hints past the end,
    // because whether a later line is code depends on all the fence lines above it.
    if (is_fence(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    // For a hint past the end only the last line can supply a heading. Lines are told apart by
    // their start address, as two lines may have equal text.
    if (past_end && line.data() != lines.back().data()) continue;
    if (auto found = parse_heading(line)) heading = std::move(found);
  }
  return heading;
}

}  // namespace

// A path outside the vault, a file that cannot be read and a text that is not valid UTF-8 all give
// the same empty result. Publishing then goes on as if there were no current text to compare with.
std::optional<std::string> read_current_markdown(const fs::path& vault_root, std::string_view page_path) {
  auto path = store::resolve_in_vault(vault_root, page_path);
  if (!path) return std::nullopt;
  auto bytes = file_write::read_page_file(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Accepts leading white space, one to six '#', a space and some text, and returns the text without
// the marks: "  ## Plan " gives "Plan". "#tag", seven '#' and a heading with no text after the
// marks give nothing.
std::optional<std::string> parse_heading(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    // next_char moves its own copy of the position, so i still stands on the first character that
    // is not white space when the loop ends.
    std::size_t next = i;
    if (!text::is_white_space(text::next_char(line, next))) break;
    i = next;
  }
  std::size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || i + hashes >= line.size() || line[i + hashes] != ' ') return std::nullopt;
  const auto rest = text::trim_white_space(line.substr(i + hashes + 1));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Appends one footnote definition per citation, after a blank line. Marker "1" for notes/a.md with
// a hint under the heading "Plan" gives "[^1]: [[notes/a.md#Plan]]"; with no usable hint or
// heading the link names only the note.
std::string render_published_markdown(const fs::path& vault_root, std::string_view generated_markdown,
                                      std::span<const protocol::ValidatedCitation> citations) {
  std::string out(text::trim_end_white_space(generated_markdown));
  if (citations.empty()) return out;
  out += "\n\n";
  // Several citations of one note read it once.
  std::map<std::string, std::optional<std::string>, std::less<>> notes;
  for (const auto& citation : citations) {
    std::optional<std::string> heading;
    if (citation.start_hint && *citation.start_hint >= 0) {
      auto note = notes.find(citation.note_path);
      if (note == notes.end()) {
        // A failed read is kept in the map as well, so a note that cannot be read is tried once
        // and all its citations link without a heading.
        note = notes.emplace(citation.note_path, ingest::note_file::read_text(vault_root, citation.note_path)).first;
      }
      if (note->second) heading = heading_at(*note->second, *citation.start_hint);
    }
    out += "[^" + citation.marker + "]: [[" + citation.note_path;
    if (heading) out += "#" + *heading;
    out += "]]\n";
  }
  // Drops the line break after the last footnote, so that the text ends without one whether or not
  // it has citations.
  out.resize(text::trim_end_white_space(out).size());
  return out;
}

// --- Authority ---------------------------------------------------------------------

PublishResponse authority_blocked() { return refusal(PublishStatus::AuthorityBlocked, {"frozen_page"}); }

// Creating and updating pages depend on the policy's flags, while merge, split and delete are
// blocked under any policy given. A kind that is not listed is not blocked. The result is the
// reason code, which also goes into the action id and the response.
std::optional<std::string> proposal_kind_policy_block_reason(const protocol::AuthorityPolicy& policy,
                                                             std::string_view proposal_kind) {
  if (proposal_kind == protocol::kProposalPageCreate) {
    if (!policy.allow.create_pages) return "page_create";
  } else if (proposal_kind == protocol::kProposalPageUpdate) {
    if (!policy.allow.publish_page_updates) return "page_update";
  } else if (proposal_kind == "merge") {
    return "merge_existing_pages";
  } else if (proposal_kind == "split") {
    return "split_pages";
  } else if (proposal_kind == "delete") {
    return "delete_pages";
  }
  return std::nullopt;
}

// Returns an empty optional when publishing may go on, and a refusal otherwise. The block is
// identified by a fingerprint of the decision; if an applied action carries that fingerprint, the
// block is lifted, and if not, a blocked action is recorded and its id is returned with the
// refusal.
PublishResult<std::optional<PublishResponse>> policy_block_response(store::Connection& conn, const tables::Page& page,
                                                                    const protocol::ProposalIdentity& proposal,
                                                                    std::string_view reason,
                                                                    std::string_view evidence_fingerprint) {
  // A missing rowid, as for hubs, is written as null, so the key is present in both objects below.
  const nlohmann::json rowid =
      proposal.synthesis_cache_rowid ? nlohmann::json(*proposal.synthesis_cache_rowid) : nlohmann::json(nullptr);
  // Everything that makes this publication the one the user decides on: the
  // same page, text and evidence again finds the same action.
  nlohmann::json decision;
  decision["evidence_fingerprint"] = evidence_fingerprint;
  decision["merge_page_ids"] = proposal.merge_page_ids;
  decision["page_id"] = page.page_id;
  decision["page_path"] = page.path;
  decision["page_status"] = page.status;
  decision["proposal_kind"] = proposal.proposal_kind;
  decision["reason"] = reason;
  decision["synthesis_cache_rowid"] = rowid;
  // Changing any field above changes the fingerprint. An action applied for one synthesis row
  // therefore does not lift the block for another row of the same page.
  auto fingerprint = store::fingerprint::decision_fingerprint(decision);
  if (!fingerprint) return std::unexpected(PublishError::json(fingerprint.error().text()));

  const std::string action = authority::action_id(reason, *fingerprint);
  auto lifted = authority::applied_action_matches(conn, action, *fingerprint);
  if (!lifted) return std::unexpected(map_authority_error(lifted.error()));
  if (*lifted) return std::optional<PublishResponse>();

  // The payload goes with the recorded action and plays no part in identifying it. The title
  // appears only here, so retitling a page does not by itself call for a new decision.
  nlohmann::json payload;
  payload["merge_page_ids"] = proposal.merge_page_ids;
  payload["page_id"] = page.page_id;
  payload["path"] = page.path;
  payload["proposal_kind"] = proposal.proposal_kind;
  payload["synthesis_cache_rowid"] = rowid;
  payload["title"] = page.title;
  auto recorded = authority::upsert_current_blocked_action(
      conn, authority::BlockedActionInput{std::string(reason), "policy", *fingerprint, std::move(payload)});
  if (!recorded) return std::unexpected(map_authority_error(recorded.error()));

  PublishResponse response = refusal(PublishStatus::AuthorityBlocked, {std::string(reason)});
  response.blocking_action_id = recorded->action_id;
  return std::optional<PublishResponse>(std::move(response));
}

// A reason from the proposal kind comes first; the size of the rewrite is looked at only when the
// kind is allowed. The assessment may be null, in which case large rewrites are not tested.
PublishResult<std::optional<PublishResponse>> policy_block(store::Connection& conn,
                                                           const protocol::AuthorityPolicy& policy,
                                                           const tables::Page& page,
                                                           const protocol::ProposalIdentity& proposal,
                                                           const protocol::PublicationAssessment* assessment,
                                                           std::string_view evidence_fingerprint) {
  auto reason = proposal_kind_policy_block_reason(policy, proposal.proposal_kind);
  if (!reason && assessment && policy.structural.large_rewrites == protocol::AuthorityDecision::Block) {
    // "large_rewrite" is the primary reason only if no earlier code was found. On a frozen page,
    // for example, it is listed among the signals, so both places have to be searched.
    const auto& signals = assessment->secondary_signals;
    if (assessment->primary_reason == "large_rewrite" ||
        std::find(signals.begin(), signals.end(), "large_rewrite") != signals.end()) {
      reason = "large_rewrite";
    }
  }
  if (!reason) return std::optional<PublishResponse>();
  return policy_block_response(conn, page, proposal, *reason, evidence_fingerprint);
}

// --- Writing -----------------------------------------------------------------------

namespace {

// The page's path is resolved on each call, and a path that does not resolve inside the vault is
// an error, so no caller gets a target to write to.
PublishResult<fs::path> page_file(const fs::path& vault_root, const tables::Page& page) {
  auto target = store::resolve_in_vault(vault_root, page.path);
  if (!target) return std::unexpected(PublishError::unsafe_path(page.path));
  return std::move(*target);
}

// Replaces the page's file with `text` and runs `record` (the database
// writes) in one immediate transaction, keeping the new file only when the
// commit succeeded. The write lock is taken before the first file step and
// held through the commit, so two publishes of one page never interleave on
// its temporary and backup siblings, and nothing another process commits can
// slip between what `record` reads and what this one commits. The crash
// points bracket the commit.
template <class F>
PublishResult<void> replace_and_commit(store::Connection& conn, const fs::path& target, std::string_view text,
                                       F&& record) {
  auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(PublishError::sqlite(tx.error()));
  auto replacement = file_write::Replacement::begin(file_write::siblings(target, kFileTag), text, kFileTag);
  if (!replacement) return std::unexpected(PublishError::io(replacement.error().message));
  if (PublishResult<void> recorded = record(); !recorded) {
    // The old file is put back before the transaction goes out of scope, so the write lock is
    // still held while the file changes.
    replacement->undo();
    return recorded;  // rolled back on destruction
  }
  file_write::crash_point("publish:before_commit");
  if (auto committed = tx->commit(); !committed) {
    replacement->undo();
    return std::unexpected(PublishError::sqlite(committed.error()));
  }
  file_write::crash_point("publish:after_commit");
  // The replacement is finished only after the commit. Finishing it earlier would leave nothing to
  // undo if the commit then failed.
  replacement->finish();
  return {};
}

}  // namespace

PublishResult<void> write_markdown_with_db_commit(store::Connection& conn, const fs::path& vault_root,
                                                  const tables::Page& page, const tables::SynthesisCacheRow& entry,
                                                  std::string_view evidence_fingerprint, std::string_view text) {
  auto target = page_file(vault_root, page);
  if (!target) return std::unexpected(target.error());
  return replace_and_commit(conn, *target, text, [&]() -> PublishResult<void> {
    // The earlier coverage check ran without the lock, and another process may have changed the
    // coverage since. Under the lock the answer stays true until the commit.
    auto coverage = current_ready_coverage_fingerprint(conn, page.page_id);
    if (!coverage) return std::unexpected(coverage.error());
    if (!coverage->contract_fingerprint) {
      std::string joined;
      // Joins the reasons with ", " and puts nothing in front of the first one.
      for (const auto& reason : coverage->reasons) joined += (joined.empty() ? "" : ", ") + reason;
      return std::unexpected(PublishError::conflict(std::move(joined)));
    }
    // Coverage can be ready again under a newer contract than the one this text was written for.
    // That is a conflict, so the file is put back and nothing is recorded.
    if (*coverage->contract_fingerprint != entry.coverage_contract_fingerprint) {
      return std::unexpected(PublishError::conflict("expected " + entry.coverage_contract_fingerprint + ", found " +
                                                    *coverage->contract_fingerprint));
    }
    auto recorded = tables::page_manifest::record_publication_in_tx(
        conn, page.page_id, status_after_publication(page), page.path, evidence_fingerprint, std::nullopt);
    if (!recorded) return std::unexpected(PublishError::from_write(std::move(recorded.error())));
    return {};
  });
}

namespace {

// The synthesis row to publish: the pinned one, or the newest, of the page
// under its current evidence and contract fingerprints.
PublishResult<std::optional<tables::SynthesisCacheRow>> choose_entry(store::Connection& conn,
                                                                   const protocol::PublishRequest& request,
                                                                   std::string_view evidence_fingerprint,
                                                                   std::string_view contract_fingerprint) {
  // A pinned rowid must also fit the page and both fingerprints. If it does not, the result is
  // empty and the newest row is not taken instead, so the caller never gets a text other than the
  // one asked for.
  auto entry = request.expected_synthesis_cache_rowid
                   ? tables::synthesis_cache::by_rowid(conn, *request.expected_synthesis_cache_rowid, request.page_id,
                                                       evidence_fingerprint, contract_fingerprint)
                   : tables::synthesis_cache::newest(conn, request.page_id, evidence_fingerprint, contract_fingerprint);
  if (!entry) return std::unexpected(PublishError::sqlite(entry.error()));
  return std::move(*entry);
}

// A hub's text is built here from the list of pages, so there is no stored synthesis to choose and
// no coverage, citation or claim check to pass. The frozen flag and the policy still apply, and
// both are tested before the list is read. publish has already resolved the target and put
// leftovers right.
PublishResult<PublishResponse> publish_hub(store::Connection& conn, const tables::Page& hub, const fs::path& target,
                                           const protocol::PublishRequest& request) {
  auto dirty = evidence::dirty::check_hub_impl(conn);
  if (!dirty) return std::unexpected(from_dirty_error(std::move(dirty.error())));
  // A hub without an evidence fingerprint goes on with an empty one, whereas publish refuses other
  // pages in that case.
  const std::string evidence_fingerprint =
      *dirty && (*dirty)->evidence_fingerprint ? *(*dirty)->evidence_fingerprint : std::string();

  protocol::ProposalIdentity proposal;
  proposal.proposal_kind = validate::proposal_kind(hub);
  // Tested before the policy, so a frozen hub is refused without an action being recorded for it.
  if (hub.frozen) return authority_blocked();
  if (request.authority_policy) {
    if (auto reason = proposal_kind_policy_block_reason(*request.authority_policy, proposal.proposal_kind)) {
      auto blocked = policy_block_response(conn, hub, proposal, *reason, evidence_fingerprint);
      if (!blocked) return std::unexpected(blocked.error());
      if (*blocked) return std::move(**blocked);
    }
  }

  // Listed by title, then id, so the same pages give the same text.
  auto pages = tables::page_manifest::hub_listing(conn);
  if (!pages) return std::unexpected(PublishError::sqlite(pages.error()));
  // The text is a title and one link per page: pages a.md titled A and b.md titled B give "#
  // Index", a blank line, "- [[a.md|A]]" and "- [[b.md|B]]". With no pages the title stands alone,
  // which is why the blank line waits for the first page.
  std::string body = "# Index";
  std::vector<store::fingerprint::ManifestEntry> entries;
  entries.reserve(pages->size());
  bool first = true;
  for (auto& page : *pages) {
    if (first) body += "\n\n";
    first = false;
    // The link has to be written before the entry is built, because the entry takes the title by
    // move.
    body += "- [[" + page.path + "|" + page.title + "]]\n";
    entries.emplace_back(std::move(page.page_id), std::move(page.title), std::move(page.status));
  }
  body.resize(text::trim_end_white_space(body).size());

  // Stands in for the coverage contract a hub does not have: the fingerprint changes with the
  // listed ids, titles and statuses, and with the template version.
  nlohmann::json coverage_payload;
  coverage_payload["manifest_fingerprint"] = store::fingerprint::manifest_fingerprint(entries);
  coverage_payload["page_id"] = hub.page_id;
  coverage_payload["template_version"] = kHubVersion;
  auto canonical = store::fingerprint::canonical_json(coverage_payload);
  if (!canonical) return std::unexpected(PublishError::json(canonical.error().text()));

  // The hub text is stored in the same table as other syntheses, under a fixed model identity and
  // with empty citation and claim lists.
  const tables::SynthesisCacheRow synthesis{
      .rowid = 0,
      .page_id = hub.page_id,
      .evidence_fingerprint = evidence_fingerprint,
      .coverage_contract_fingerprint = store::fingerprint::claim_coverage_fingerprint("hub", *canonical),
      .identity = {std::string(kHubModelId), std::string(kHubProviderId), std::string(kHubVersion),
                   std::string(kHubVersion), std::string(kHubVersion)},
      .generated_markdown = body,
      .citations_json = "[]",
      .claim_refs_json = "[]",
      .created_at = 0,
  };
  // The publication record and the cache row are written in one transaction with the file, so if
  // either write fails, the old file comes back and neither is kept.
  auto written = replace_and_commit(conn, target, body, [&]() -> PublishResult<void> {
    auto recorded = tables::page_manifest::record_publication_in_tx(conn, hub.page_id, status_after_publication(hub),
                                                                hub.path, evidence_fingerprint, std::nullopt);
    if (!recorded) return std::unexpected(PublishError::from_write(std::move(recorded.error())));
    auto stored = tables::synthesis_cache::record_synthesis_in_tx(conn, synthesis);
    if (!stored) return std::unexpected(PublishError::from_write(std::move(stored.error())));
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return published(hub);
}

}  // namespace

PublishResult<PublishResponse> publish(store::Connection& conn, const fs::path& vault_root,
                                       const protocol::PublishRequest& request) {
  auto fetched = tables::page_manifest::fetch_by_id(conn, request.page_id);
  if (!fetched) return std::unexpected(PublishError::sqlite(fetched.error()));
  if (!*fetched) return std::unexpected(PublishError::not_found(request.page_id));
  const tables::Page page = std::move(**fetched);

  // Nothing is read or written through a path that leads out of the vault.
  auto target = page_file(vault_root, page);
  if (!target) return std::unexpected(target.error());
  // An interrupted merge, and whatever an interrupted write left beside the
  // page, are put right before anything looks at the file, so the
  // comparison with the current text sees the real one. Under the write
  // lock, so another process's write in progress is never taken for an
  // interrupted one.
  {
    // The braces end this transaction before any later step begins its own, as SQLite does not
    // start a transaction inside another.
    auto lock = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
    if (!lock) return std::unexpected(PublishError::sqlite(lock.error()));
    if (auto recovered = store::file_journal::recover_in_tx(conn, vault_root); !recovered) {
      // Database errors keep their kind here, so that a locked database can be told from trouble
      // with the files.
      if (recovered.error().kind == store::file_journal::JournalError::Kind::Db) {
        return std::unexpected(PublishError::sqlite(recovered.error().db));
      }
      return std::unexpected(PublishError::io(recovered.error().message));
    }
    if (auto recovered = file_write::recover_page(*target); !recovered) {
      return std::unexpected(PublishError::io(recovered.error().message));
    }
  }

  if (page.page_class == "hub") return publish_hub(conn, page, *target, request);

  auto dirty = evidence::dirty::check(conn, page.page_id);
  if (!dirty) return std::unexpected(from_dirty_error(std::move(dirty.error())));
  // The fingerprint is part of the key under which a synthesis is looked up, so without one there
  // is nothing to choose. This is a refusal and not an error, because the page itself was found.
  if (!dirty->evidence_fingerprint) {
    return refusal(PublishStatus::ValidationFailed, {"page has no current evidence fingerprint"});
  }
  const std::string& evidence_fingerprint = *dirty->evidence_fingerprint;

  auto coverage = current_ready_coverage_fingerprint(conn, page.page_id);
  if (!coverage) return std::unexpected(coverage.error());
  if (!coverage->contract_fingerprint) return refusal(PublishStatus::CoverageBlocked, std::move(coverage->reasons));

  auto chosen = choose_entry(conn, request, evidence_fingerprint, *coverage->contract_fingerprint);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) {
    return refusal(PublishStatus::ValidationFailed,
                   {"no synthesis_cache row matches the current evidence and coverage fingerprints"});
  }
  // Refers into chosen, which has to live until the page has been written.
  const tables::SynthesisCacheRow& entry = **chosen;

  // The current text is read once and handed to the validation, whose result also carries the
  // assessment, the proposal and the citations used further down.
  const auto current = read_current_markdown(vault_root, page.path);
  auto checked = validate::validate_page_publish_with_current(conn, page, entry.generated_markdown,
                                                              entry.citations_json, current);
  if (!checked) return std::unexpected(PublishError::sqlite(checked.error()));
  if (!checked->messages.empty()) return refusal(PublishStatus::ValidationFailed, std::move(checked->messages));

  auto claim_refs = validate_synthesis_claim_refs(conn, page.page_id, entry);
  if (!claim_refs) return std::unexpected(claim_refs.error());
  if (!claim_refs->empty()) return refusal(PublishStatus::ValidationFailed, std::move(*claim_refs));

  protocol::ProposalIdentity proposal = checked->proposal;
  // The rowid becomes part of the policy decision, which ties an approval to this very text.
  proposal.synthesis_cache_rowid = entry.rowid;

  // The frozen flag comes after validation, so a frozen page whose text also fails a check is
  // reported with the validation messages.
  if (page.frozen) return authority_blocked();
  // A request without a policy skips these rules altogether, including those for merge, split and
  // delete.
  if (request.authority_policy) {
    auto blocked =
        policy_block(conn, *request.authority_policy, page, proposal, &checked->assessment, evidence_fingerprint);
    if (!blocked) return std::unexpected(blocked.error());
    if (*blocked) return std::move(**blocked);
  }

  // Rendering reads the cited notes, and doing it before the write keeps that reading outside the
  // write lock.
  const std::string text = render_published_markdown(vault_root, entry.generated_markdown, checked->citations);
  auto written = write_markdown_with_db_commit(conn, vault_root, page, entry, evidence_fingerprint, text);
  // Frozen by another process since the check above: refused like any frozen
  // page (the file and the database were put back as they were).
  if (!written && written.error().kind == PublishError::Kind::Write &&
      written.error().write.kind == store::WriteError::Kind::Frozen) {
    return authority_blocked();
  }
  if (!written) return std::unexpected(written.error());
  return published(page);
}

}  // namespace vellicord::publishing::publish
