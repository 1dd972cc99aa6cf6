/*
 * Checks proposals that divide a page's citeable evidence into claims and sections, stores the
 * outcome, and reads stored contracts back. validate_and_persist first looks for contested primary
 * claims over the whole batch, then for each proposal reads the planning input, runs the checks
 * and writes contract, state and journal in a transaction. A proposal must quote the fingerprint
 * of the current planning input, which ties it to the evidence it was made from. Identifiers are
 * hashes of content and build on one another: claims, then sections, then the contract
 * fingerprint, the contract id and last the findings' ids. Findings are collected as data; error
 * returns are for failed storage, unserialisable text or an unknown page.
 */
#include "evidence/claim_coverage.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "evidence/evidence_support.h"
#include "store/fingerprint.h"
#include "store/list_column.h"
#include "store/vc.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "text/json_text.h"

namespace vellicord::evidence::claim_coverage {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::ClaimCoverageContract;
using protocol::ClaimCoverageValidationResult;
using protocol::CoverageFinding;
using protocol::CoverageGateState;
using protocol::CoverageRole;
using protocol::CurrentClaimCoverageState;

namespace fp = store::fingerprint;

// Every string reaching an identifier is valid UTF-8: request strings were
// checked by the JSON reader, and stored ones were serialised once already
// into the planning input's fingerprint payload, which fails otherwise.
std::string canonical_hash(std::string_view kind, const json& payload) {
  auto text = fp::canonical_json(payload);
  return fp::claim_coverage_fingerprint(kind, text ? *text : std::string());
}

// An absent value becomes an explicit null, so the hashed payload has the same keys either way and
// absent stays distinct from an empty string.
json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The list is hashed in the order given. Callers sort the lists whose order should not matter;
// do_not_cover is passed as proposed, so reordering it changes the section's id and fingerprint.
json string_list(std::span<const std::string> items) { return json(std::vector<std::string>(items.begin(), items.end())); }

// ---- Findings ----

constexpr std::string_view kMsgExplicitlyInvalid = "coverage proposal was explicitly invalid";
constexpr std::string_view kMsgStaleInput = "coverage proposal was generated from stale planning input";
constexpr std::string_view kMsgEvidenceNotReady = "coverage planning requires ready citeable evidence";
constexpr std::string_view kMsgNoClaims = "coverage proposal contains no viable claims";
constexpr std::string_view kMsgDuplicatePrimary =
    "primary claim responsibility conflicts with another current or proposed owner";
constexpr std::string_view kMsgDuplicateClaimKey = "coverage proposal repeated a claim key under one role";
constexpr std::string_view kMsgDuplicateSource = "coverage proposal repeated an evidence source";
constexpr std::string_view kMsgUnknownSourceEvidence =
    "coverage proposal referenced evidence outside the page citeable set";
constexpr std::string_view kMsgUnknownClaim = "coverage proposal referenced an unknown claim id";
constexpr std::string_view kMsgRequiredExcluded = "required citeable evidence cannot be excluded by provider assertion";
constexpr std::string_view kMsgRequiredUnassigned = "required citeable evidence was not assigned to a claim";
// This message and the one before it share the reason code required_evidence_unassigned. The
// earlier one is for an entry that names no known claim, this one for an item with no entry at
// all.
constexpr std::string_view kMsgRequiredOmitted = "required citeable evidence was omitted from coverage accounting";
constexpr std::string_view kMsgDuplicateOrdinal = "section contracts must have unique ordinals";
constexpr std::string_view kMsgUnknownSectionEvidence = "section referenced evidence outside the page citeable set";
constexpr std::string_view kMsgEmptySection =
    "section contract needs at least one assigned claim and evidence source";
constexpr std::string_view kMsgDuplicateSectionClaim = "the same claim responsibility was assigned to multiple sections";
constexpr std::string_view kMsgNoSections = "coverage proposal contains no viable section contracts";
constexpr std::string_view kMsgRequiredUnsectioned = "required citeable evidence was not assigned to a section";

// Reasons that make a proposal unusable: it is recorded as invalid instead
// of forming a contract. "duplicate_claim_key" guards the contract's
// one-claim-per-key-and-role rule, which the stored claims enforce.
bool is_invalidating(std::string_view reason) {
  // Reasons left out of this set, such as duplicate_primary_responsibility or
  // required_evidence_unsectioned, block the gate but still let a contract form. A new reason code
  // therefore blocks without invalidating unless it is added here. The stale and not-ready reasons
  // need no entry, because run() returns an invalid result for them before the findings are
  // tested.
  static const std::unordered_set<std::string_view> kInvalidating{
      "no_claims",          "no_sections",          "unknown_claim_id",          "unknown_evidence_id",
      "duplicate_section_claim", "empty_section_assignment", "duplicate_source_coverage",
      "duplicate_section_ordinal", "duplicate_claim_key"};
  return kInvalidating.contains(reason);
}

// The message and the finding's own id stay out of the payload, so rewording a message leaves
// finding ids as they were. The caller adds the page or contract id that the finding is bound to.
json finding_payload(const CoverageFinding& f) {
  json j;
  j["claim_id"] = optional_json(f.claim_id);
  j["evidence_id"] = optional_json(f.evidence_id);
  j["reason_code"] = f.reason_code;
  j["section_id"] = optional_json(f.section_id);
  j["severity"] = f.severity;
  return j;
}

// Sorted by reason code, then evidence, claim and section id (absent before
// present, then by bytes), then finding id.
void sort_findings(std::vector<CoverageFinding>& findings) {
  std::sort(findings.begin(), findings.end(), [](const CoverageFinding& a, const CoverageFinding& b) {
    // Comparing the optional members directly gives the absent-before-present order, since an
    // empty std::optional is less than one holding a value. The order matters beyond display: the
    // findings are hashed into the contract fingerprint in this order, and persist() takes the
    // state's reason from the first blocking one.
    return std::tie(a.reason_code, a.evidence_id, a.claim_id, a.section_id, a.finding_id) <
           std::tie(b.reason_code, b.evidence_id, b.claim_id, b.section_id, b.finding_id);
  });
}

// Evidence in one of these two roles must be given to a claim and a section. Items in other roles
// may be left out of a proposal without a finding.
bool is_required_support(std::string_view support_role) {
  return support_role == "primary" || support_role == "shared_primary";
}

// ---- Planning input ----

// Each row names its window; the window's text, shared by every item cut
// from it, is read once per window rather than once per item.
store::DbResult<std::vector<protocol::CoveragePlanningEvidenceItem>> citeable_planning_items(
    store::Connection& conn, std::string_view page_id) {
  // The order is part of the result, because the items are hashed into the input fingerprint as
  // they come. The evidence id breaks ties between equal scores, so the same data gives the same
  // order. These are inner joins, so a support row lacking its item, window or note yields
  // nothing.
  auto stmt = conn.prepare(
      "SELECT pes.evidence_id, pes.window_id, nm.path, ei.text, pes.support_role, pes.support_reason, "
      "pes.support_score, ei.fingerprint, wm.fingerprint FROM page_evidence_support pes "
      "JOIN evidence_item ei ON ei.evidence_id = pes.evidence_id "
      "JOIN window_manifest wm ON wm.window_id = pes.window_id "
      "JOIN note_manifest nm ON nm.note_id = wm.note_id "
      "WHERE pes.page_id = ?1 AND pes.citeable = 1 ORDER BY pes.support_score DESC, pes.evidence_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  // The window text needs a statement of its own, because it is stepped while the outer statement
  // is still in the middle of its rows.
  auto window_text = conn.prepare("SELECT text FROM window_manifest WHERE window_id = ?1");
  if (!window_text) return std::unexpected(window_text.error());
  stmt->bind(1, page_id);
  std::unordered_map<std::string, text::SharedText> contexts;
  std::vector<protocol::CoveragePlanningEvidenceItem> items;
  auto walked = stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    protocol::CoveragePlanningEvidenceItem item;
    // Pairs of result column and destination. Column 6 is missing on purpose of type: the score is
    // a real and is read separately below. The numbers follow the SELECT list, so a column added
    // there shifts them.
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
    // The key is item.window_id, so this must come after the texts have been read. An insertion
    // means the window is new and its text has to be fetched; with three items from one window,
    // the query below runs for the first and the other two reuse its entry.
    auto [context, added] = contexts.try_emplace(item.window_id);
    if (added) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before the bind.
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

ordered_json sorted_list(std::vector<std::string> items) {
  // The parameter is a copy, so sorting it leaves the response's own list in its stored order.
  // Sorting makes the fingerprint ignore the order in which labels and notes were stored.
  std::sort(items.begin(), items.end());
  ordered_json out = ordered_json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

CoverageResult<std::string> input_fingerprint(const protocol::ReadCoveragePlanningInputRequest& request,
                                              const protocol::ReadCoveragePlanningInputResponse& input) {
  // An ordered_json keeps keys in insertion order, so the order of these assignments is part of
  // the hash, and moving one changes the fingerprint for unchanged data. The page's current
  // coverage state is not hashed: storing an outcome does not by itself make a proposal stale.
  ordered_json payload;
  payload["page_id"] = request.page_id;
  payload["planner_version"] = request.planner_version;
  payload["schema_version"] = request.schema_version;
  payload["readiness_fingerprint"] = input.readiness.readiness_fingerprint;
  if (const auto& own = input.ownership_constraints) {
    ordered_json ownership;
    ownership["owned_labels"] = sorted_list(own->owned_labels);
    ownership["excluded_labels"] = sorted_list(own->excluded_labels);
    ownership["allowed_overlap_notes"] = sorted_list(own->allowed_overlap_notes);
    ownership["boundary_notes"] = sorted_list(own->boundary_notes);
    payload["ownership"] = std::move(ownership);
  } else {
    // A page without an ownership row hashes as null, which differs from a row whose four lists
    // are empty.
    payload["ownership"] = nullptr;
  }
  // Everything but the items through the tree. The items, which carry
  // their windows' texts (tens of megabytes for a large page), are written
  // twice straight into the hash: once to learn the payload's length, which
  // the framing puts first, then as the bytes themselves.
  payload["evidence_items"] = nullptr;
  // evidence_items was assigned last, so the dumped text ends in its null value and the closing
  // brace. The cut below depends on that; a key added after it would break the prefix.
  auto head = store::vc::dump(payload);
  if (!head) return std::unexpected(ClaimCoverageError::json(head.error()));
  constexpr std::string_view kNullTail = "null}";
  // Drops the five bytes of "null}", leaving text that ends in "evidence_items": and is ready for
  // the real list. A head of 200 bytes gives a prefix of 195.
  const std::string_view prefix = std::string_view(*head).substr(0, head->size() - kNullTail.size());

  std::uint64_t items_length = 0;
  {
    // This pass keeps nothing but the number of bytes. It also finds text that cannot be
    // serialised before the hasher is started, which is why the result of the second pass can be
    // ignored.
    text::JsonWriter counter([&](std::string_view piece) { items_length += piece.size(); });
    if (!protocol::write_json(counter, input.evidence_items)) {
      return std::unexpected(ClaimCoverageError::json("evidence text is not valid UTF-8"));
    }
    counter.finish();
  }
  fp::FramedHasher hasher;
  // The announced length must equal the bytes that follow: prefix, items and one closing brace.
  // With a prefix of 195 bytes and items of 300, that is 195 + 300 + 1 = 496.
  hasher.text("coverage_input").u64(prefix.size() + items_length + 1).bytes(prefix);
  text::JsonWriter items([&](std::string_view piece) { hasher.bytes(piece); }, /*whole_pieces=*/true);
  (void)protocol::write_json(items, input.evidence_items);
  // The items are finished before the brace is hashed, since the hash depends on the bytes
  // arriving in document order.
  items.finish();
  hasher.bytes("}");
  return fp::finish(hasher);
}

// ---- Validation ----

using ResponsibilityKey = std::pair<std::string, std::string>;                 // namespace, claim key
using ConflictMark = std::tuple<std::string, std::string, std::string>;        // page, namespace, key

// marked holds the page, namespace and key of contested claims and is what check_claims looks up.
// impacted holds the pages touched by a conflict, which may include a recorded owner that has no
// proposal in the batch.
struct Conflicts {
  std::set<ConflictMark> marked;
  std::set<std::string> impacted;
};

// Primary claims of all valid-looking proposals against each other and
// against the owners already recorded, read before anything is written.
store::DbResult<Conflicts> primary_conflicts(store::Connection& conn,
                                             const protocol::ValidateClaimCoverageRequest& request) {
  // Maps a responsibility to the pairs of proposing page and named owner. The inner set folds
  // repeats, so one page making the same claim twice does not compete with itself.
  std::map<ResponsibilityKey, std::set<std::pair<std::string, std::string>>> owners;  // -> (page, owner)
  for (const auto& proposal : request.proposals) {
    // Just proposals marked invalid by the caller are skipped. Staleness and readiness are not
    // known yet, so a proposal that later fails those checks still counts as a competitor here.
    if (proposal.invalid_reason) continue;
    for (const auto& claim : proposal.claims) {
      if (claim.claim_role != protocol::CoverageClaimRole::Primary) continue;
      // A claim without a named owner belongs to the proposing page. check_claims applies the same
      // default, and the two must agree, or conflicts would be judged against a different owner
      // than the one stored.
      owners[{claim.responsibility_namespace, claim.normalized_claim_key}].emplace(
          proposal.page_id, claim.owner_page_id.value_or(proposal.page_id));
    }
  }
  Conflicts out;
  auto stmt = conn.prepare(
      "SELECT page_id FROM coverage_primary_responsibility WHERE responsibility_namespace = ?1 AND "
      "normalized_claim_key = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& [key, pairs] : owners) {
    stmt->reset();
    stmt->bind(1, key.first).bind(2, key.second);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    std::optional<std::string> recorded;
    if (*row) recorded = stmt->text(0);
    if (!recorded) {
      // With no recorded owner, a conflict needs two different owners within the batch. If pages A
      // and B both claim a key for themselves, the owners are {A, B} and both pages are marked. If
      // B names A as the owner, the set is {A} and nothing is marked.
      std::set<std::string> distinct;
      for (const auto& [page, owner] : pairs) distinct.insert(owner);
      if (distinct.size() < 2) continue;
      for (const auto& [page, owner] : pairs) {
        out.marked.emplace(page, key.first, key.second);
        out.impacted.insert(page);
      }
    } else {
      // With a recorded owner, a proposal conflicts when it names someone else. If A is recorded,
      // a claim by B for itself marks B and lists both A and B as impacted, while A claiming the
      // key again passes.
      for (const auto& [page, owner] : pairs) {
        if (owner == *recorded) continue;
        out.marked.emplace(page, key.first, key.second);
        out.impacted.insert(page);
        out.impacted.insert(*recorded);
      }
    }
  }
  return out;
}

// Builds one proposal's result from its planning input. Pure.
class ProposalCheck {
 public:
  // The object keeps references to its arguments, and page_ refers into the proposal, so they must
  // all outlive it.
  ProposalCheck(const protocol::ClaimCoverageProposal& proposal,
                const protocol::ReadCoveragePlanningInputResponse& input, const Conflicts& conflicts,
                const protocol::ValidateClaimCoverageRequest& request)
      : proposal_(proposal), input_(input), conflicts_(conflicts), request_(request), page_(proposal.page_id) {}

  // Call once per object: run() moves the collected claims, sources, sections and findings into
  // its result.
  CoverageResult<ClaimCoverageValidationResult> run();

 private:
  // Records a problem and lets the checks go on, so one run reports the proposal's other problems
  // too. The optional arguments come in the order evidence, claim, section; pass std::nullopt for
  // those that do not apply.
  void add(std::string_view reason, std::string_view message, std::optional<std::string> evidence = std::nullopt,
           std::optional<std::string> claim = std::nullopt, std::optional<std::string> section = std::nullopt) {
    findings_.push_back(finding(page_, std::string(reason), std::string(message), std::move(evidence),
                                std::move(claim), std::move(section)));
  }
  // Used for the early exits of run(): the result has this single finding and no contract.
  ClaimCoverageValidationResult invalid(std::string_view reason, std::string_view message) {
    return invalid_result(page_, input_.coverage_input_fingerprint,
                          {finding(page_, std::string(reason), std::string(message))});
  }
  std::vector<std::string> resolve_claims(std::span<const std::string> provider_ids,
                                          const std::optional<std::string>& evidence_context,
                                          const std::optional<std::string>& section_context);
  void check_claims();
  void check_sources();
  void check_sections();

  const protocol::ClaimCoverageProposal& proposal_;
  const protocol::ReadCoveragePlanningInputResponse& input_;
  const Conflicts& conflicts_;
  const protocol::ValidateClaimCoverageRequest& request_;
  const std::string& page_;

  // Points into input_.evidence_items, so that vector must not change while the check runs.
  std::unordered_map<std::string, const protocol::CoveragePlanningEvidenceItem*> citeable_;
  std::unordered_map<std::string, std::string> claim_table_;  // provider id -> canonical id
  std::vector<protocol::CoverageClaim> claims_;
  std::vector<protocol::CoverageSource> sources_;
  std::vector<protocol::CoverageSectionContract> sections_;
  std::vector<CoverageFinding> findings_;
};

// Known provider ids become canonical ids, sorted and unique; each unknown
// one is a finding carrying the caller's evidence or section as context.
std::vector<std::string> ProposalCheck::resolve_claims(std::span<const std::string> provider_ids,
                                                       const std::optional<std::string>& evidence_context,
                                                       const std::optional<std::string>& section_context) {
  std::vector<std::string> out;
  for (const auto& provider_id : provider_ids) {
    const auto it = claim_table_.find(provider_id);
    if (it == claim_table_.end()) {
      // The unknown id is dropped from the result and reported under the provider's spelling, as
      // it has no canonical id. The reason is an invalidating one, so a single unknown id is
      // enough to prevent a contract.
      add("unknown_claim_id", kMsgUnknownClaim, evidence_context, provider_id, section_context);
      continue;
    }
    out.push_back(it->second);
  }
  // std::unique removes just neighbouring repeats, so the sort must come first. Two provider ids
  // for the same claim end up as one canonical id here, and the sorted list makes the section id
  // independent of the order the provider used.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ProposalCheck::check_claims() {
  for (const auto& claim : proposal_.claims) {
    std::string id = canonical_claim_id(page_, claim);
    // The table takes a copy of the id before the next statement moves it into the claim. Repeated
    // claims are entered as well, so each distinct provider id can still be resolved after the
    // duplicates are removed from claims_.
    claim_table_[claim.provider_claim_id] = id;
    claims_.push_back(protocol::CoverageClaim{
        .claim_id = std::move(id),
        .normalized_claim_key = claim.normalized_claim_key,
        .claim_role = claim.claim_role,
        .responsibility_namespace = claim.responsibility_namespace,
        .owner_page_id = claim.owner_page_id.value_or(page_),
        .source_text = claim.source_text,
    });
  }
  // Brings claims with the same id together for the removal below, and claims with the same key
  // and role together for the loop after it. Being stable, it leaves the first given of two equal
  // claims in front, which is the one kept. Roles compare by their wire names, not by enum value.
  std::stable_sort(claims_.begin(), claims_.end(), [](const auto& a, const auto& b) {
    return std::tuple(std::string_view(a.normalized_claim_key), protocol::wire_name(a.claim_role),
                      std::string_view(a.claim_id)) <
           std::tuple(std::string_view(b.normalized_claim_key), protocol::wire_name(b.claim_role),
                      std::string_view(b.claim_id));
  });
  // A claim given twice under two provider ids is one claim; the first
  // stands. Two different claims under one key and role cannot both be
  // held by the contract.
  claims_.erase(std::unique(claims_.begin(), claims_.end(),
                            [](const auto& a, const auto& b) { return a.claim_id == b.claim_id; }),
                claims_.end());
  // Comparing neighbours is enough because the list is sorted by key and role. Three different
  // claims under one key and role give two findings, for the second and the third. The namespace
  // is not compared, so the same key and role in two namespaces also counts as a repeat.
  for (std::size_t i = 1; i < claims_.size(); ++i) {
    if (claims_[i].normalized_claim_key == claims_[i - 1].normalized_claim_key &&
        claims_[i].claim_role == claims_[i - 1].claim_role) {
      add("duplicate_claim_key", kMsgDuplicateClaimKey, std::nullopt, claims_[i].claim_id);
    }
  }
  if (claims_.empty()) add("no_claims", kMsgNoClaims);
  for (const auto& claim : claims_) {
    if (claim.claim_role != protocol::CoverageClaimRole::Primary) continue;
    // The marks were computed for the whole batch before the first write. The finding blocks the
    // gate but does not invalidate, so the contested contract is still formed and stored.
    if (conflicts_.marked.contains({page_, claim.responsibility_namespace, claim.normalized_claim_key})) {
      add("duplicate_primary_responsibility", kMsgDuplicatePrimary, std::nullopt, claim.claim_id);
    }
  }
}

void ProposalCheck::check_sources() {
  std::unordered_set<std::string> seen;
  for (const auto& entry : proposal_.source_coverage) {
    // The first entry for an evidence id stands. The id is recorded before it is looked up, so an
    // unknown id given twice is reported first as unknown and then as a duplicate.
    if (!seen.insert(entry.evidence_id).second) {
      add("duplicate_source_coverage", kMsgDuplicateSource, entry.evidence_id);
      continue;
    }
    const auto item = citeable_.find(entry.evidence_id);
    if (item == citeable_.end()) {
      add("unknown_evidence_id", kMsgUnknownSourceEvidence, entry.evidence_id);
      continue;
    }
    // The designated initialisers run in order, and resolve_claims may add unknown_claim_id
    // findings while claim_ids is being filled.
    protocol::CoverageSource source{
        .evidence_id = entry.evidence_id,
        .coverage_role = entry.coverage_role,
        .publication_blocking = false,
        .reason = entry.reason,
        .claim_ids = resolve_claims(entry.claim_ids, entry.evidence_id, std::nullopt),
    };
    if (is_required_support(item->second->support_role)) {
      // Supporting is accepted for required evidence; a role other than Required or Supporting
      // counts as an attempt to leave it out.
      const bool excluded = entry.coverage_role != CoverageRole::Required &&
                            entry.coverage_role != CoverageRole::Supporting;
      if (excluded) {
        add("required_evidence_excluded", kMsgRequiredExcluded, entry.evidence_id);
        // The provider's role and reason are overridden in what is stored. A primary item listed
        // as Background is kept as Required, blocks publication, and carries the finding's code as
        // its reason.
        source.coverage_role = CoverageRole::Required;
        source.reason = "required_evidence_excluded";
        source.publication_blocking = true;
      }
      // Independent of the exclusion test, so an item that is excluded and also names no known
      // claim gets both findings.
      if (source.claim_ids.empty()) {
        add("required_evidence_unassigned", kMsgRequiredUnassigned, entry.evidence_id);
        source.publication_blocking = true;
      }
    }
    sources_.push_back(std::move(source));
  }
  // Every citeable item is accounted for, in planning order.
  for (const auto& item : input_.evidence_items) {
    // Items that had an entry were dealt with above. The rest get a source made up here, so the
    // contract accounts for the page's whole citeable set.
    if (seen.contains(item.evidence_id)) continue;
    seen.insert(item.evidence_id);
    if (is_required_support(item.support_role)) {
      add("required_evidence_unassigned", kMsgRequiredOmitted, item.evidence_id);
      sources_.push_back({item.evidence_id, CoverageRole::Required, true, "required_evidence_unassigned", {}});
    } else {
      // Optional evidence that was left out becomes background without a finding, since leaving it
      // out is allowed.
      sources_.push_back({item.evidence_id, CoverageRole::Background, false, "auto_background", {}});
    }
  }
  // Evidence ids are unique at this point, so the sorted order is fully determined, and neither
  // the proposal's entry order nor the scores affect the contract fingerprint through this list.
  std::stable_sort(sources_.begin(), sources_.end(),
                   [](const auto& a, const auto& b) { return a.evidence_id < b.evidence_id; });
}

void ProposalCheck::check_sections() {
  std::unordered_set<std::int64_t> ordinals;
  std::unordered_set<std::string> placed_claims;
  for (const auto& section : proposal_.sections) {
    const std::string& provider_id = section.provider_section_id;
    // The section is still processed after the finding, so its other problems are reported as
    // well.
    if (!ordinals.insert(section.ordinal).second) {
      add("duplicate_section_ordinal", kMsgDuplicateOrdinal, std::nullopt, std::nullopt, provider_id);
    }
    std::vector<std::string> claim_ids = resolve_claims(section.claim_ids, std::nullopt, provider_id);
    std::vector<std::string> evidence_ids;
    for (const auto& evidence_id : section.evidence_ids) {
      if (!citeable_.contains(evidence_id)) {
        add("unknown_evidence_id", kMsgUnknownSectionEvidence, evidence_id, std::nullopt, provider_id);
        continue;
      }
      evidence_ids.push_back(evidence_id);
    }
    // Sorted and without repeats for the same reason as the claim ids: the lists go into the
    // section's id, which should not depend on the provider's order.
    std::sort(evidence_ids.begin(), evidence_ids.end());
    evidence_ids.erase(std::unique(evidence_ids.begin(), evidence_ids.end()), evidence_ids.end());
    // Tested after unknown ids have been dropped. A section whose single claim id is unknown
    // therefore gets unknown_claim_id and empty_section_assignment.
    if (claim_ids.empty() || evidence_ids.empty()) {
      add("empty_section_assignment", kMsgEmptySection, std::nullopt, std::nullopt, provider_id);
    }
    // claim_ids has no repeats within a section, so a failed insert means that an earlier section
    // already holds the claim.
    for (const auto& claim_id : claim_ids) {
      if (!placed_claims.insert(claim_id).second) {
        add("duplicate_section_claim", kMsgDuplicateSectionClaim, std::nullopt, claim_id, provider_id);
      }
    }
    std::string section_id = canonical_section_id(page_, section.ordinal, section.title, section.purpose,
                                                  section.section_kind, claim_ids, evidence_ids, section.do_not_cover);
    // Both hashes are computed while the lists are still whole; the initialiser below moves them
    // away. The section id is itself an input to this fingerprint, so the order of the two calls
    // is fixed.
    std::string contract_fp = section_contract_fingerprint(section_id, claim_ids, evidence_ids, section.do_not_cover);
    sections_.push_back(protocol::CoverageSectionContract{
        .section_id = std::move(section_id),
        .ordinal = section.ordinal,
        .title = section.title,
        .purpose = section.purpose,
        .section_kind = section.section_kind,
        .claim_ids = std::move(claim_ids),
        .evidence_ids = std::move(evidence_ids),
        .do_not_cover = section.do_not_cover,
        .section_contract_fingerprint = std::move(contract_fp),
    });
  }
  // The section id settles the order between sections that share an ordinal, so the result does
  // not depend on their order in the proposal.
  std::stable_sort(sections_.begin(), sections_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ordinal, a.section_id) < std::tie(b.ordinal, b.section_id);
  });
  if (sections_.empty()) add("no_sections", kMsgNoSections);

  std::unordered_set<std::string_view> sectioned;
  // The set holds views into the strings of sections_, so it is filled after the sort, and
  // sections_ must not be changed while the set is in use.
  for (const auto& section : sections_) sectioned.insert(section.evidence_ids.begin(), section.evidence_ids.end());
  for (const auto& source : sources_) {
    const auto item = citeable_.find(source.evidence_id);
    if (item == citeable_.end() || !is_required_support(item->second->support_role)) continue;
    if (source.coverage_role != CoverageRole::Required && source.coverage_role != CoverageRole::Supporting) continue;
    // Required evidence needs a section as well as a claim. This finding blocks the gate without
    // invalidating, so the contract is kept with the gap on record.
    if (!sectioned.contains(source.evidence_id)) {
      add("required_evidence_unsectioned", kMsgRequiredUnsectioned, source.evidence_id);
    }
  }
}

CoverageResult<ClaimCoverageValidationResult> ProposalCheck::run() {
  // These three tests come before the detailed checks, and the first that fails decides the
  // result. An explicitly invalid proposal is reported with the caller's reason even if it is
  // stale too.
  if (proposal_.invalid_reason) return invalid(*proposal_.invalid_reason, kMsgExplicitlyInvalid);
  // The input was read just now, so a difference means that evidence, ownership, readiness or the
  // requested versions have changed since the proposal's fingerprint was taken, or that it was
  // taken for another page.
  if (proposal_.coverage_input_fingerprint != input_.coverage_input_fingerprint) {
    return invalid("stale_coverage_input", kMsgStaleInput);
  }
  if (!input_.readiness.ready || input_.evidence_items.empty()) {
    return invalid("evidence_not_ready", kMsgEvidenceNotReady);
  }
  for (const auto& item : input_.evidence_items) citeable_.emplace(item.evidence_id, &item);

  // The order is needed: check_claims fills the table through which the other two resolve provider
  // ids, and check_sections goes through the sources left by check_sources.
  check_claims();
  check_sources();
  check_sections();
  sort_findings(findings_);

  const bool invalidated =
      std::any_of(findings_.begin(), findings_.end(), [](const auto& f) { return is_invalidating(f.reason_code); });
  // The claims, sources and sections built so far are discarded; just the findings survive in an
  // invalid result.
  if (invalidated) return invalid_result(page_, input_.coverage_input_fingerprint, std::move(findings_));

  // finding() gives its findings blocking severity, so a contract here is Ready exactly when there
  // are no findings. With a single required_evidence_unsectioned it becomes CoverageBlocked, yet
  // stays eligible for a draft.
  const bool blocked = std::any_of(findings_.begin(), findings_.end(),
                                   [](const auto& f) { return f.severity == protocol::kSeverityBlocking; });
  ClaimCoverageContract contract{
      .contract_id = {},
      .page_id = page_,
      .coverage_input_fingerprint = input_.coverage_input_fingerprint,
      .coverage_contract_fingerprint = {},
      .gate_state = blocked ? CoverageGateState::CoverageBlocked : CoverageGateState::Ready,
      .draft_eligible = true,
      .planner_version = request_.planner_version,
      .schema_version = request_.schema_version,
      .claims = std::move(claims_),
      .source_coverage = std::move(sources_),
      .sections = std::move(sections_),
      .findings = std::move(findings_),
  };
  // The steps from here must keep their order. The fingerprint covers the findings while their ids
  // are still bound to the page; the contract id is derived from that fingerprint; and the
  // findings then get ids bound to the contract. Binding them earlier would be circular, as the
  // contract id would depend on itself.
  auto contract_fp = contract_fingerprint(contract);
  if (!contract_fp) return std::unexpected(contract_fp.error());
  contract.coverage_contract_fingerprint = std::move(*contract_fp);
  contract.contract_id =
      canonical_contract_id(page_, contract.coverage_input_fingerprint, contract.coverage_contract_fingerprint);
  for (auto& f : contract.findings) f.finding_id = finding_id_for_contract(contract.contract_id, f);

  ClaimCoverageValidationResult result{
      .page_id = page_,
      .gate_state = contract.gate_state,
      .draft_eligible = true,
      .coverage_input_fingerprint = contract.coverage_input_fingerprint,
      .coverage_contract_fingerprint = contract.coverage_contract_fingerprint,
      .contract = std::nullopt,
      .findings = contract.findings,
  };
  // Moved last, because the fields of the result above are copied out of the contract.
  result.contract = std::move(contract);
  return result;
}

// ---- Persistence ----

store::DbResult<CurrentClaimCoverageState> state_from_row(const store::Statement& row) {
  // The column numbers follow the SELECT list in current_state and must change with it.
  auto gate_text = row.checked_text(0);
  if (!gate_text) return std::unexpected(gate_text.error());
  const auto gate = protocol::parse_gate_state(*gate_text);
  if (!gate) {
    // A gate name this program does not know is reported as a conversion error that names the
    // column, not replaced by a default state.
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

// Binds the arguments as ?1, ?2 and so on in the order given, and turns a database error into the
// WriteError that the persistence functions return.
store::WriteResult<void> run(store::Connection& conn, std::string_view sql, const auto&... args) {
  auto done = store::execute(conn, sql, args...);
  if (!done) return std::unexpected(store::WriteError::sqlite(done.error()));
  return {};
}

// contract_id is null for the findings of an invalid proposal, which has no contract. The finding
// id is derived from the page or contract and the finding's content, so the same problem recorded
// again comes with the same id and replaces the earlier row where that id must be unique.
store::WriteResult<void> insert_finding(store::Connection& conn, std::string_view page_id,
                                        const std::optional<std::string>& contract_id, const CoverageFinding& f,
                                        std::int64_t now) {
  return run(conn,
             "INSERT OR REPLACE INTO coverage_finding(finding_id, contract_id, page_id, severity, reason_code, message, "
             "evidence_id, claim_id, section_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
             f.finding_id, contract_id, page_id, f.severity, f.reason_code, f.message, f.evidence_id, f.claim_id,
             f.section_id, now);
}

// A contract id names its content, so a contract stored before under the
// same id has exactly these claims, sources and sections: rows already there
// are kept (ON CONFLICT DO NOTHING) rather than replaced. Replacing would
// delete them first, and each delete cascades: the contract's into the
// page's state row and every child row, a claim's or source's into the
// rows that reference it (a scan of those tables for every row replaced).
store::WriteResult<void> write_contract_in_tx(store::Connection& conn, const ClaimCoverageContract& contract,
                                              std::int64_t now) {
  // Storing the same contract again updates the head row in place, created_at included. The row
  // must exist before the child rows below, which refer to it.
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
  // Clears the responsibilities this contract held from an earlier write. The claim loop enters
  // them again if the contract is ready, so a blocked one ends up holding none.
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
    if (ready && claim.claim_role == protocol::CoverageClaimRole::Primary) {
      // The page stored is the claim's owner, which may differ from the contract's page.
      // primary_conflicts compares later proposals with this value. The replacement lets a ready
      // contract take over a row that is still there for the same namespace and key.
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
    // The claims were written before the sources, so both ends of these link rows exist by now.
    // Sections follow the same pattern below.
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
    // The list is kept as JSON text in one column; section_from_row reads it back for a whole
    // contract. Text that cannot be serialised ends the write with a JSON error.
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
  // The journal entry carries the whole contract, findings included, as its after image and has no
  // before image. It is appended in the caller's transaction together with the rows it describes.
  std::string after;
  text::JsonWriter w(after);
  if (!protocol::write_json(w, contract)) {
    return std::unexpected(store::WriteError::json("coverage contract text is not valid UTF-8"));
  }
  auto journalled = store::vc::append(conn, "claim_coverage_contract", contract.contract_id, store::vc::kInsert,
                                      std::nullopt, after, std::nullopt);
  if (!journalled) return std::unexpected(store::WriteError::sqlite(journalled.error()));
  return {};
}

// One proposal's writes, in one transaction.
store::WriteResult<void> persist(store::Connection& conn, const ClaimCoverageValidationResult& result,
                                 const protocol::ValidateClaimCoverageRequest& request, std::int64_t now) {
  // Begun while validate_and_persist holds its own transaction for the same proposal, so this one
  // is nested and its commit comes before the outer one. The early returns below leave without
  // committing.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(store::WriteError::sqlite(tx.error()));
  // Read before anything is written, since it serves three purposes: finding the contract that
  // loses its responsibilities, naming the expired contract, and giving the journal its before
  // image.
  auto previous = current_state(conn, result.page_id);
  if (!previous) return std::unexpected(store::WriteError::sqlite(previous.error()));
  // The page's old contract gives up its primary responsibilities whatever the new outcome is.
  // After an invalid or blocked proposal the keys it held are free for other pages.
  if (*previous && (*previous)->current_contract_id) {
    if (auto r = run(conn, "DELETE FROM coverage_primary_responsibility WHERE contract_id = ?1",
                     *(*previous)->current_contract_id);
        !r) {
      return r;
    }
  }

  // Starts out without a current contract; the contract branch below fills that in. If C1 was
  // current and the new proposal is invalid, the page is left with no current contract and C1 as
  // the expired one.
  CurrentClaimCoverageState state{
      .gate_state = result.gate_state,
      .current_contract_id = std::nullopt,
      .coverage_input_fingerprint = result.coverage_input_fingerprint,
      .coverage_contract_fingerprint = result.coverage_contract_fingerprint,
      .draft_eligible = result.draft_eligible,
      .reason_code = std::nullopt,
      .expired_contract_id = *previous ? (*previous)->current_contract_id : std::nullopt,
      .planner_version = request.planner_version,
      .schema_version = request.schema_version,
      .updated_at = now,
  };
  // The first blocking finding gives the state its reason. Findings are sorted by reason code, so
  // with required_evidence_unassigned and duplicate_primary_responsibility present, the state
  // shows the latter. Without a blocking finding the reason stays null.
  for (const auto& f : result.findings) {
    if (f.severity == protocol::kSeverityBlocking) {
      state.reason_code = f.reason_code;
      break;
    }
  }

  if (result.contract) {
    // Claims may name another page as their owner; it must exist.
    for (const auto& claim : result.contract->claims) {
      if (auto r = tables::page_manifest::check_exists(conn, claim.owner_page_id, "validate_claim_coverage owner");
          !r) {
        return r;
      }
    }
    // The contract is stored before the state that points to it, because the state row refers to
    // the contract row.
    if (auto r = write_contract_in_tx(conn, *result.contract, now); !r) return r;
    state.current_contract_id = result.contract->contract_id;
    if (auto r = replace_state_in_tx(conn, result.page_id, state, *previous); !r) return r;
  } else {
    if (auto r = replace_state_in_tx(conn, result.page_id, state, *previous); !r) return r;
    // An invalid proposal still updates the page's state, and its findings are kept under the page
    // with no contract id.
    for (const auto& f : result.findings) {
      if (auto r = insert_finding(conn, result.page_id, std::nullopt, f, now); !r) return r;
    }
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(store::WriteError::sqlite(committed.error()));
  return {};
}

// Unwraps a database failure so that it is reported as the error's Sqlite kind and not as a write
// error with a database error inside. Other kinds stay write errors.
ClaimCoverageError from_write(store::WriteError e) {
  if (e.kind == store::WriteError::Kind::Sqlite) return ClaimCoverageError::sqlite(std::move(e.db));
  return ClaimCoverageError::from_write(std::move(e));
}

// Builds a message such as "coverage_claim.claim_role: unknown value x", for stored text that
// matches none of the known wire names.
store::DbError unknown_value(std::string_view column, std::string_view value) {
  return store::DbError{store::DbError::Kind::Conversion, 0,
                        std::string(column) + ": unknown value " + std::string(value)};
}

}  // namespace

// ---- Identifiers ----

std::string canonical_claim_id(std::string_view page_id, const protocol::ClaimCoverageProposalClaim& claim) {
  // The id covers role, key, page, namespace and source text. The provider's id and the owner page
  // are left out, so two claims that differ in nothing else are one claim. The plain json type
  // sorts its keys, so the order of these assignments has no effect on the hash.
  json j;
  j["claim_role"] = protocol::wire_name(claim.claim_role);
  j["normalized_claim_key"] = claim.normalized_claim_key;
  j["page_id"] = page_id;
  j["responsibility_namespace"] = claim.responsibility_namespace;
  j["source_text"] = claim.source_text;
  return "claim:" + canonical_hash("coverage_claim", j);
}

std::string canonical_section_id(std::string_view page_id, std::int64_t ordinal, std::string_view title,
                                 std::string_view purpose, protocol::CoverageSectionKind kind,
                                 std::span<const std::string> claim_ids, std::span<const std::string> evidence_ids,
                                 std::span<const std::string> do_not_cover) {
  // Pass the claim and evidence ids sorted and without repeats, as check_sections does, or equal
  // sections get different ids. The ordinal is included, so moving a section gives it a new id;
  // the provider's section id is not.
  json j;
  j["claim_ids"] = string_list(claim_ids);
  j["do_not_cover"] = string_list(do_not_cover);
  j["evidence_ids"] = string_list(evidence_ids);
  j["ordinal"] = ordinal;
  j["page_id"] = page_id;
  j["purpose"] = purpose;
  j["section_kind"] = protocol::wire_name(kind);
  j["title"] = title;
  return "section:" + canonical_hash("coverage_section", j);
}

std::string section_contract_fingerprint(std::string_view section_id, std::span<const std::string> claim_ids,
                                         std::span<const std::string> evidence_ids,
                                         std::span<const std::string> do_not_cover) {
  // Title, purpose, kind and ordinal are not listed because section_id already covers them. A
  // change in one of them reaches this fingerprint through the id.
  json j;
  j["claim_ids"] = string_list(claim_ids);
  j["do_not_cover"] = string_list(do_not_cover);
  j["evidence_ids"] = string_list(evidence_ids);
  j["section_id"] = section_id;
  return canonical_hash("section_contract", j);
}

std::string finding_id_for_page(std::string_view page_id, const CoverageFinding& f) {
  // The id a finding has when it is made, and the one it keeps in an invalid result, where there
  // is no contract to bind it to.
  json j = finding_payload(f);
  j["page_id"] = page_id;
  return "finding:" + canonical_hash("coverage_finding", j);
}

std::string finding_id_for_contract(std::string_view contract_id, const CoverageFinding& f) {
  // Hashes under the same kind as the page version; the contract_id key in place of page_id is
  // what separates the two payloads.
  json j = finding_payload(f);
  j["contract_id"] = contract_id;
  return "finding:" + canonical_hash("coverage_finding", j);
}

CoverageResult<std::string> contract_fingerprint(const ClaimCoverageContract& contract) {
  std::string payload;
  text::JsonWriter w(payload);
  // The results of write_json are not looked at here, because the single w.ok() test at the end
  // covers the whole payload.
  auto records = [&](std::string_view key, const auto& items) {
    w.key(key).begin_array();
    for (const auto& item : items) protocol::write_json(w, item);
    w.end_array();
  };
  // The keys are hashed in the order written, so reordering these calls changes the fingerprint of
  // unchanged contracts. The contract's id and fingerprint are left out because they are derived
  // from this value. gate_state and draft_eligible are not hashed either; the gate follows from
  // the findings, which are.
  w.begin_object();
  w.key("page_id").value(contract.page_id);
  w.key("coverage_input_fingerprint").value(contract.coverage_input_fingerprint);
  w.key("planner_version").value(contract.planner_version);
  w.key("schema_version").value(contract.schema_version);
  records("claims", contract.claims);
  records("source_coverage", contract.source_coverage);
  records("sections", contract.sections);
  records("findings", contract.findings);
  w.end_object();
  if (!w.ok()) return std::unexpected(ClaimCoverageError::json("coverage contract text is not valid UTF-8"));
  return fp::claim_coverage_fingerprint("coverage_contract", payload);
}

std::string canonical_contract_id(std::string_view page_id, std::string_view coverage_input_fingerprint,
                                  std::string_view contract_fp) {
  // Equal content for the same page and input gives the same id on a repeated validation.
  // write_contract_in_tx relies on this when it keeps child rows that are already there.
  json j;
  j["contract_fingerprint"] = contract_fp;
  j["coverage_input_fingerprint"] = coverage_input_fingerprint;
  j["page_id"] = page_id;
  return "contract:" + canonical_hash("coverage_contract_id", j);
}

CoverageFinding finding(std::string_view page_id, std::string reason_code, std::string message,
                        std::optional<std::string> evidence_id, std::optional<std::string> claim_id,
                        std::optional<std::string> section_id) {
  // The id is filled in afterwards, once the other fields are in place; finding_payload does not
  // read it, so leaving it empty until then does no harm. Severity is fixed to blocking for
  // findings made here.
  CoverageFinding f{
      .finding_id = {},
      .severity = std::string(protocol::kSeverityBlocking),
      .reason_code = std::move(reason_code),
      .message = std::move(message),
      .evidence_id = std::move(evidence_id),
      .claim_id = std::move(claim_id),
      .section_id = std::move(section_id),
  };
  f.finding_id = finding_id_for_page(page_id, f);
  return f;
}

ClaimCoverageValidationResult invalid_result(std::string_view page_id, std::string_view coverage_input_fingerprint,
                                             std::vector<CoverageFinding> findings) {
  // Differs from a blocked contract in two ways that callers can test: there is no contract or
  // contract fingerprint, and the page is not eligible for a draft.
  return ClaimCoverageValidationResult{
      .page_id = std::string(page_id),
      .gate_state = CoverageGateState::CoverageInvalid,
      .draft_eligible = false,
      .coverage_input_fingerprint = std::string(coverage_input_fingerprint),
      .coverage_contract_fingerprint = std::nullopt,
      .contract = std::nullopt,
      .findings = std::move(findings),
  };
}

// ---- Operations ----

namespace {

// Ownership, the citeable items and the input fingerprint of a page known to
// exist, around a readiness the caller computed (and stored, or not).
CoverageResult<protocol::ReadCoveragePlanningInputResponse> assemble_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request,
    const tables::PageEvidenceReadinessRow& readiness) {
  // The fingerprint is computed last because it covers the readiness, ownership and items gathered
  // first. current_coverage is left unset, and read_planning_input fills it in.
  protocol::ReadCoveragePlanningInputResponse response;
  response.page_id = request.page_id;
  response.readiness = to_evidence_readiness(readiness);

  auto ownership = tables::page_ownership::fetch(conn, request.page_id);
  if (!ownership) return std::unexpected(ClaimCoverageError::sqlite(ownership.error()));
  // The outer result says whether the read worked, the inner one whether the page has an ownership
  // row. Without a row the constraints stay absent, and input_fingerprint hashes null for them.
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

  auto fingerprint = input_fingerprint(request, response);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  response.coverage_input_fingerprint = std::move(*fingerprint);
  return response;
}

CoverageResult<void> require_page(store::Connection& conn, std::string_view page_id) {
  // Turns an unknown page into PageNotFound. Without this test, it would look like a page that
  // merely has no evidence.
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(ClaimCoverageError::sqlite(count.error()));
  if (*count == 0) return std::unexpected(ClaimCoverageError::page_not_found(std::string(page_id)));
  return {};
}

}  // namespace

CoverageResult<protocol::ReadCoveragePlanningInputResponse> read_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request, std::int64_t now) {
  if (auto known = require_page(conn, request.page_id); !known) return std::unexpected(known.error());

  // This call writes: the page's readiness is worked out again from its current support and stored
  // with the given time. Use current_input_fingerprint where nothing may be written.
  auto readiness = refresh_readiness_for_page_from_current_support(conn, request.page_id, now);
  if (!readiness) return std::unexpected(from_write(readiness.error()));

  auto response = assemble_planning_input(conn, request, *readiness);
  if (!response) return response;

  // Read after the fingerprint has been computed; the stored coverage state is returned for
  // information and does not enter the hash.
  auto state = current_state(conn, request.page_id);
  if (!state) return std::unexpected(ClaimCoverageError::sqlite(state.error()));
  response->current_coverage = std::move(*state);
  return response;
}

CoverageResult<std::string> current_input_fingerprint(store::Connection& conn,
                                                      const protocol::ReadCoveragePlanningInputRequest& request) {
  if (auto known = require_page(conn, request.page_id); !known) return std::unexpected(known.error());
  // Works out the readiness from the support rows in memory instead of storing it. The rest goes
  // through the same assembly as read_planning_input, so both give the same fingerprint for the
  // same data and request.
  auto rows = current_support_rows(conn, request.page_id);
  if (!rows) return std::unexpected(from_write(rows.error()));
  // The readiness fingerprint does not depend on the time the row would be
  // stored at, so no clock is read.
  auto response = assemble_planning_input(conn, request, readiness_from_support_rows(request.page_id, *rows, 0));
  if (!response) return std::unexpected(response.error());
  return std::move(response->coverage_input_fingerprint);
}

CoverageResult<protocol::ValidateClaimCoverageResponse> validate_and_persist(
    store::Connection& conn, const protocol::ValidateClaimCoverageRequest& request, std::int64_t now) {
  // Done once for the whole batch and before the first write, so the order of the proposals does
  // not decide who wins. If A and B claim the same unowned key, both are marked; checked one at a
  // time, A would be recorded first and just B would conflict.
  auto conflicts = primary_conflicts(conn, request);
  if (!conflicts) return std::unexpected(ClaimCoverageError::sqlite(conflicts.error()));

  std::set<std::string> impacted = conflicts->impacted;
  protocol::ValidateClaimCoverageResponse response;
  // Each proposal has a transaction of its own. If the third one fails with an error, the function
  // returns that error and no results, but the first two are already committed.
  for (const auto& proposal : request.proposals) {
    // A proposal's refreshed readiness and its outcome are committed
    // together.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(ClaimCoverageError::sqlite(tx.error()));
    auto input = read_planning_input(conn, {proposal.page_id, request.planner_version, request.schema_version}, now);
    if (!input) return std::unexpected(input.error());
    // An invalid or blocked proposal is not an error here: its result is stored and returned like
    // a ready one. Just a failure to serialise the contract comes back as an error.
    auto result = ProposalCheck(proposal, *input, *conflicts, request).run();
    if (!result) return std::unexpected(result.error());
    if (auto persisted = persist(conn, *result, request, now); !persisted) {
      return std::unexpected(from_write(persisted.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(ClaimCoverageError::sqlite(committed.error()));
    }
    // The proposing page is listed whatever its outcome. The set sorts the ids and merges repeats,
    // so the response names each page once.
    impacted.insert(proposal.page_id);
    response.results.push_back(std::move(*result));
  }
  response.coverage_impacted_page_ids.assign(impacted.begin(), impacted.end());
  return response;
}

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
  // No row means that the page has not been validated yet. This is a successful read with an empty
  // optional, which callers must tell apart from a failed one.
  if (!*row) return std::optional<CurrentClaimCoverageState>();
  auto state = state_from_row(*stmt);
  if (!state) return std::unexpected(state.error());
  return std::optional<CurrentClaimCoverageState>(std::move(*state));
}

namespace {

// The contract's claims, its sources and each source's claims, in stored
// order.
store::DbResult<void> read_claims_and_sources(store::Connection& conn, const std::string& contract_id,
                                              ClaimCoverageContract& contract) {
  auto claims = conn.prepare(
      "SELECT claim_id, normalized_claim_key, claim_role, responsibility_namespace, owner_page_id, source_text "
      "FROM coverage_claim WHERE contract_id = ?1 ORDER BY normalized_claim_key ASC, claim_id ASC");
  if (!claims) return std::unexpected(claims.error());
  claims->bind(1, contract_id);
  // The columns are taken by position, and the braces below fill CoverageClaim in its member
  // order; SELECT list and braces must change together.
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
  // Taken after the sources are complete, since adding to the vector could invalidate the
  // iterator. It moves forward in step with the rows: with sources e1, e2, e3 and rows for e1 and
  // e3, it stays on e1, then passes e2, which keeps an empty claim list, and stops at e3.
  auto source = contract.source_coverage.begin();
  auto claims_matched = source_claims->for_each([&](const store::Statement& row) {
    const std::string evidence_id = row.text(0);
    while (source != contract.source_coverage.end() && source->evidence_id < evidence_id) ++source;
    // A link row whose evidence has no source in the contract is passed over.
    if (source != contract.source_coverage.end() && source->evidence_id == evidence_id) {
      source->claim_ids.push_back(row.text(1));
    }
  });
  if (!claims_matched) return std::unexpected(claims_matched.error());
  return {};
}

}  // namespace

namespace {

// contract_head_from_row reads these by position, so the two must change together. The query must
// give claim_coverage_contract the alias c.
constexpr std::string_view kContractHeadColumns =
    "c.contract_id, c.page_id, c.coverage_input_fingerprint, c.coverage_contract_fingerprint, c.gate_state, "
    "c.draft_eligible, c.planner_version, c.schema_version";

// A contract's head from the kContractHeadColumns of `row`, from column
// `first` on.
store::DbResult<ClaimCoverageContract> contract_head_from_row(const store::Statement& row, int first) {
  // Fills the head alone; claims, sources, sections and findings stay empty for the caller to
  // load.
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
  // The first three columns are the same in both lists, so section_from_row can read them at the
  // same positions whichever was selected.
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
  // Stops before columns that the shorter select does not have. Title, purpose, kind and
  // do_not_cover then keep their default values, so a caller that asked for less than the whole
  // contract must not rely on them.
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
  // Describes a link table and the member its ids go into. The member pointer lets one loop fill
  // both the claim ids and the evidence ids.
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
    // SQL cannot bind table or column names, so they are joined into the text from the constants
    // above; the contract id is bound as a parameter.
    const std::string sql = "SELECT contract_id, section_id, " + std::string(link.column) + " FROM " +
                            std::string(link.table) + " WHERE contract_id = ?1 ORDER BY contract_id ASC, " +
                            "section_id ASC, " + std::string(link.column) + " ASC";
    auto rows = conn.prepare(sql);
    if (!rows) return std::unexpected(rows.error());
    rows->bind(1, contract_id);
    auto read = rows->for_each([&](const store::Statement& row) {
      // Rows arrive in ascending id order, so appending restores the sorted lists that the section
      // was hashed with. A null from section_of skips the row.
      if (auto* section = section_of(row.text_view(0), row.text_view(1))) (section->*link.ids).push_back(row.text(2));
    });
    if (!read) return read;
  }
  return {};
}

}  // namespace

CoverageResult<std::optional<ClaimCoverageContract>> current_contract_for_page(store::Connection& conn,
                                                                             std::string_view page_id,
                                                                             ContractParts parts) {
  using Result = std::optional<ClaimCoverageContract>;
  auto fail = [](store::DbError e) { return std::unexpected(ClaimCoverageError::sqlite(std::move(e))); };

  // The inner join goes through the state's current contract. A page with no state row, or with a
  // state that names no contract after an invalid proposal, gives no row and so an empty result.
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
  const std::string& contract_id = contract.contract_id;

  const bool whole = parts == ContractParts::Whole;
  // The shorter read leaves out claims, sources and findings and returns the head with its
  // sections and their ids.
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
  // Built once the section list is complete, because the map holds views and pointers into the
  // vector's elements, which a later push_back could move.
  for (auto& section : contract.sections) by_id.emplace(section.section_id, &section);
  if (auto read = read_section_ids(conn, contract_id,
                                   [&by_id](std::string_view, std::string_view section_id) {
                                     const auto it = by_id.find(section_id);
                                     // A link to a section that was not loaded gives null, which
                                     // tells read_section_ids to skip the row.
                                     return it == by_id.end() ? nullptr : it->second;
                                   });
      !read) {
    return fail(read.error());
  }
  if (!whole) return Result(std::move(contract));

  // Reached for a whole contract alone. Within one reason the findings come by id here, while the
  // validation result orders them by evidence, claim and section first, so the two lists can
  // differ in order.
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

store::WriteResult<void> replace_state_in_tx(store::Connection& conn, std::string_view page_id,
                                             const CurrentClaimCoverageState& state,
                                             const std::optional<CurrentClaimCoverageState>& previous) {
  // Must run inside the caller's transaction, so that the state and its journal entry are stored
  // together. The conflict clause keeps one row per page and overwrites the other columns with the
  // new state.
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
  // previous must be the state as it stood before this write. It supplies the before image and
  // decides whether the journal records an update or an insert; passing an empty value for a page
  // that has a state would log its change as an insert.
  const std::optional<ordered_json> before =
      previous ? std::optional<ordered_json>(protocol::to_json(*previous)) : std::nullopt;
  return store::vc::append_json(conn, "page_claim_coverage_state", page_id,
                                previous ? store::vc::kUpdate : store::vc::kInsert, before, protocol::to_json(state));
}

}  // namespace vellicord::evidence::claim_coverage
