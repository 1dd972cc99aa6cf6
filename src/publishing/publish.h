#pragma once
// Publishing: one page's stored synthesis written into the vault as a
// Markdown file, and the publication recorded in the database with it.
//
// A normal page goes through these steps; the first that ends the command
// decides the response (refusals are responses, not errors):
//    1. the page exists (NotFound), its stored path lies inside the vault
//       (UnsafePath), and leftovers of an interrupted publication of it are
//       cleaned up (a backup is moved back when the page file is missing);
//       a hub page takes the hub path below
//    2. it has a current evidence fingerprint       else validation_failed
//    3. its coverage gate is ready and current       else coverage_blocked
//    4. a synthesis row matches both fingerprints    else validation_failed
//       (the pinned row, or the newest one)
//    5. the page check passes                        else validation_failed
//    6. the claim-reference check passes             else validation_failed
//    7. the page is not frozen                       else authority_blocked
//    8. the authority policy, when given, allows it  else authority_blocked,
//       with a blocked action recorded for the user to apply
//    9. the file is replaced and the publication committed -> published
//
// The hub ("hub" class) lists every unfrozen, non-candidate, non-hub page
// by title, one "- [[path|title]]" line each, under "# Index". Only the
// frozen check and the policy's proposal-kind rule apply to it; its text
// is recorded as its synthesis row (model "deterministic-hub") in the same
// transaction as its publication.
//
// File replacement (store/file_write.h, tag "publish"): the new text goes
// to ".F.publish.tmp", the old file to ".F.publish.bak", the new one into
// place; then, inside one immediate transaction, the coverage is checked
// again (a change since step 3 is a Conflict) and the publication recorded;
// then the backup is dropped. Any failure after the rename puts the old
// file back (or removes the new one when there was none) and rolls back.
// Crash points, in order: "publish:temp_written", "publish:backup_renamed",
// "publish:target_renamed", "publish:before_commit" (the transaction's
// writes are done), "publish:after_commit" (the backup is still there).
// A kill at any of them leaves the page file holding the old or the new
// text once the next publication's step 1 has run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "protocol/authority_records.h"
#include "protocol/coverage_records.h"
#include "protocol/publish_records.h"
#include "store/file_write.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/page_manifest.h"
#include "tables/synthesis_cache.h"

namespace vellicord::publishing::publish {

// The tag of the publication's sibling files and crash points.
inline constexpr std::string_view kFileTag = store::file_write::kPublishTag;

// The identity under which the hub's text is recorded in synthesis_cache.
inline constexpr std::string_view kHubModelId = "deterministic-hub";
inline constexpr std::string_view kHubProviderId = "builtin";
inline constexpr std::string_view kHubVersion = "stage8";

struct PublishError {
  enum class Kind {
    NotFound,    // detail: the page id
    Io,          // detail: the system's message (or an authority text kept whole)
    Sqlite,      // db
    Write,       // write
    Json,        // detail: a stored value that cannot be read or hashed as JSON
    Conflict,    // detail: the message, given whole
    UnsafePath,  // detail: the page's stored path
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::WriteError write;
  store::DbError db;

  static PublishError not_found(std::string page_id) { return {Kind::NotFound, std::move(page_id), {}, {}}; }
  static PublishError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static PublishError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
  // A write-path error; its database failures become Sqlite.
  static PublishError from_write(store::WriteError e);
  static PublishError json(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
  static PublishError conflict(std::string message) { return {Kind::Conflict, std::move(message), {}, {}}; }
  static PublishError unsafe_path(std::string path) { return {Kind::UnsafePath, std::move(path), {}, {}}; }
};

template <class T>
using PublishResult = std::expected<T, PublishError>;

// The authority module's errors as publishing reports them: an unknown or
// stale action keeps its text ("action not found: {}", "stale action: {}")
// as an Io error, a JSON error its text as an Io error, an unknown page is
// NotFound, write-path and database errors stay what they are.
PublishError map_authority_error(const authority::AuthorityError& error);

// --- Coverage --------------------------------------------------------------------

// Whether the page's coverage gate lets it be published: the contract
// fingerprint when ready, else the reasons (never both).
struct CoverageReadiness {
  std::optional<std::string> contract_fingerprint;
  std::vector<std::string> reasons;
};

// By the page's page_claim_coverage_state row:
//   no row                                -> "missing_claim_coverage"
//   gate not "ready"                      -> its reason_code, else the gate state
//   ready without a contract fingerprint  -> "missing_coverage_contract_fingerprint"
//   planning input (under the row's planner and schema versions, computed
//   without writing) cannot be built      -> "coverage_input_unavailable: {text}"
//   its fingerprint is not the row's      -> "stale_coverage_input"
//   otherwise ready with the row's contract fingerprint.
// Fails only on a database failure.
PublishResult<CoverageReadiness> current_ready_coverage_fingerprint(store::Connection& conn,
                                                                    std::string_view page_id);

// The claim references of a synthesis row against the page's current
// coverage contract and its stored section texts; the messages sorted
// byte-wise without duplicates, empty when they agree. See publish.cpp for
// the rules. Fails on a database failure or a failure of the claim-coverage
// module.
PublishResult<std::vector<std::string>> validate_synthesis_claim_refs(store::Connection& conn,
                                                                      std::string_view page_id,
                                                                      const tables::SynthesisCacheRow& entry);

// --- Rendering -------------------------------------------------------------------

// The page file as UTF-8 text, as the page writers' recovery would leave it
// (store/file_write.h, read_page_file), or absent when the path is unsafe or
// the file cannot be read or is not UTF-8.
std::optional<std::string> read_current_markdown(const std::filesystem::path& vault_root, std::string_view page_path);

// The text of an ATX heading line: after leading white space, one to six
// '#' and a space; the rest, trimmed, when it is not empty.
std::optional<std::string> parse_heading(std::string_view line);

// The file text: the generated Markdown without trailing white space and,
// when there are citations, a blank line and one "[^marker]: [[note path]]"
// or "[^marker]: [[note path#heading]]" line per citation in order, the
// heading being the last heading line of the note that starts at or before
// the citation's start hint (only the note's last line is tried when the
// hint lies past its end), lines inside fenced code ("```" or "~~~") never
// being headings. The result never ends in white space.
std::string render_published_markdown(const std::filesystem::path& vault_root, std::string_view generated_markdown,
                                      std::span<const protocol::ValidatedCitation> citations);

// --- Authority -------------------------------------------------------------------

// The response for a frozen page: authority_blocked with "frozen_page".
protocol::PublishResponse authority_blocked();

// The policy's reason to refuse a proposal of this kind: "page_create",
// "page_update", "merge_existing_pages", "split_pages", "delete_pages", or
// none.
std::optional<std::string> proposal_kind_policy_block_reason(const protocol::AuthorityPolicy& policy,
                                                             std::string_view proposal_kind);

// Records (or finds lifted) the block of a proposal for `reason`. The
// decision (evidence fingerprint, merge page ids, page id, path and status,
// proposal kind, reason, synthesis row id) is hashed into the action's
// fingerprint. When an applied action has that id and fingerprint, the
// block is lifted: absent. Otherwise a current blocked action is recorded
// and the authority_blocked response naming it returned.
PublishResult<std::optional<protocol::PublishResponse>> policy_block_response(
    store::Connection& conn, const tables::Page& page, const protocol::ProposalIdentity& proposal,
    std::string_view reason, std::string_view evidence_fingerprint);

// The policy check: the proposal kind's reason, else "large_rewrite" when
// the policy blocks large rewrites and the assessment (when there is one)
// names it; with a reason, policy_block_response. Absent: not blocked.
PublishResult<std::optional<protocol::PublishResponse>> policy_block(
    store::Connection& conn, const protocol::AuthorityPolicy& policy, const tables::Page& page,
    const protocol::ProposalIdentity& proposal, const protocol::PublicationAssessment* assessment,
    std::string_view evidence_fingerprint);

// --- Writing ---------------------------------------------------------------------

// Replaces the page's file with `text` and, in one immediate transaction,
// checks the coverage again (Conflict with the reasons joined by ", " when
// no longer ready, "expected {entry's}, found {current}" when the contract
// changed) and records the publication (status "published" for a "draft"
// or "candidate" page). Any failure after the file moved puts the previous
// file back.
PublishResult<void> write_markdown_with_db_commit(store::Connection& conn, const std::filesystem::path& vault_root,
                                                  const tables::Page& page, const tables::SynthesisCacheRow& entry,
                                                  std::string_view evidence_fingerprint, std::string_view text);

// The command.
PublishResult<protocol::PublishResponse> publish(store::Connection& conn, const std::filesystem::path& vault_root,
                                                 const protocol::PublishRequest& request);

}  // namespace vellicord::publishing::publish
