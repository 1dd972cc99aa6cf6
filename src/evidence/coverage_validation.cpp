/*
 * Checks a batch of claim coverage proposals against the planning input read back from the store
 * and saves one outcome per page. Primary claim conflicts are worked out once for the whole batch,
 * before any write, and then each proposal goes through its own transaction: read the input,
 * check, persist, commit. The check collects findings on claims, then sources, then sections, an
 * order it depends on because later steps use ids and roles settled by earlier ones. The findings
 * decide the gate: an invalid outcome without a contract, a blocked contract or a ready one. The
 * response lists the results in proposal order and the pages touched by them or by a conflict.
 */
#include "evidence/coverage_validation.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "evidence/coverage_ids.h"
#include "evidence/coverage_planning_input.h"
#include "evidence/coverage_tables.h"

namespace vellicord::evidence::claim_coverage {

namespace {

using protocol::ClaimCoverageContract;
using protocol::ClaimCoverageValidationResult;
using protocol::CoverageFinding;
using protocol::CoverageGateState;
using protocol::CoverageRole;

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
  // Reasons left out of this set, namely duplicate_primary_responsibility and the
  // required_evidence_ ones, still let a contract form, but a blocked one. A new reason code
  // therefore blocks by default and has to be listed here to make the outcome invalid.
  static const std::unordered_set<std::string_view> kInvalidating{
      "no_claims",          "no_sections",          "unknown_claim_id",          "unknown_evidence_id",
      "duplicate_section_claim", "empty_section_assignment", "duplicate_source_coverage",
      "duplicate_section_ordinal", "duplicate_claim_key"};
  return kInvalidating.contains(reason);
}

// Sorted by reason code, then evidence, claim and section id (absent before
// present, then by bytes), then finding id.
void sort_findings(std::vector<CoverageFinding>& findings) {
  // The order is visible outside: the page's state row takes its reason_code from the first
  // blocking finding. With both required_evidence_excluded and duplicate_primary_responsibility
  // present, the page reports the latter, since it sorts first by bytes.
  std::sort(findings.begin(), findings.end(), [](const CoverageFinding& a, const CoverageFinding& b) {
    return std::tie(a.reason_code, a.evidence_id, a.claim_id, a.section_id, a.finding_id) <
           std::tie(b.reason_code, b.evidence_id, b.claim_id, b.section_id, b.finding_id);
  });
}

// Evidence with one of these support roles must have a claim and a section and cannot be given an
// excluding coverage role. Other citeable evidence may be left out without a finding.
bool is_required_support(std::string_view support_role) {
  return support_role == "primary" || support_role == "shared_primary";
}

// ---- Primary responsibility ----

using ConflictMark = std::tuple<std::string, std::string, std::string>;  // page, namespace, key

// marked is looked up per primary claim by check_claims and leads to a finding; impacted only
// feeds the response's page list and may name pages that sent no proposal.
struct Conflicts {
  std::set<ConflictMark> marked;
  std::set<std::string> impacted;
};

// Primary claims of all valid-looking proposals against each other and
// against the owners already recorded, read before anything is written.
store::DbResult<Conflicts> primary_conflicts(store::Connection& conn,
                                             const protocol::ValidateClaimCoverageRequest& request) {
  // The page that makes a claim and the owner it names are kept apart, because a page may name
  // another page as owner. The set folds a page's repeated claims on one key into one pair.
  std::map<ResponsibilityKey, std::set<std::pair<std::string, std::string>>> owners;  // -> (page, owner)
  for (const auto& proposal : request.proposals) {
    // Only an explicit invalid_reason takes a proposal out here. Staleness and missing evidence
    // are not known until run() reads the planning input, so the primary claims of such proposals
    // still compete with the others.
    if (proposal.invalid_reason) continue;
    for (const auto& claim : proposal.claims) {
      if (claim.claim_role != protocol::CoverageClaimRole::Primary) continue;
      owners[{claim.responsibility_namespace, claim.normalized_claim_key}].emplace(
          proposal.page_id, claim.owner_page_id.value_or(proposal.page_id));
    }
  }
  // Keys are taken in map order, and recorded_primary_owners answers in the order given, so the
  // loop below can step through the map and the answers together. Changing either order would pair
  // keys with the wrong owners.
  std::vector<ResponsibilityKey> keys;
  keys.reserve(owners.size());
  for (const auto& entry : owners) keys.push_back(entry.first);
  auto recorded_owners = recorded_primary_owners(conn, keys);
  if (!recorded_owners) return std::unexpected(recorded_owners.error());

  Conflicts out;
  auto recorded_owner = recorded_owners->begin();
  for (const auto& [key, pairs] : owners) {
    const std::optional<std::string>& recorded = *recorded_owner++;
    if (!recorded) {
      std::set<std::string> distinct;
      for (const auto& [page, owner] : pairs) distinct.insert(owner);
      // What counts is how many owners are named, not how many pages claim. If pages A and B both
      // name A, there is one owner and no conflict; if each names itself, there are two and both
      // pages are marked.
      if (distinct.size() < 2) continue;
      for (const auto& [page, owner] : pairs) {
        out.marked.emplace(page, key.first, key.second);
        out.impacted.insert(page);
      }
    } else {
      for (const auto& [page, owner] : pairs) {
        // A recorded owner settles the key, so proposals are compared with it and not with each
        // other. If P is recorded and Q claims the key for itself, Q is marked, and both Q and P
        // are reported as impacted.
        if (owner == *recorded) continue;
        out.marked.emplace(page, key.first, key.second);
        out.impacted.insert(page);
        out.impacted.insert(*recorded);
      }
    }
  }
  return out;
}

// ---- Proposal checks ----

// Builds one proposal's result from its planning input. Pure.
class ProposalCheck {
 public:
  // Keeps references to all four arguments, and page_ refers into the proposal, so they must
  // outlive the check.
  ProposalCheck(const protocol::ClaimCoverageProposal& proposal,
                const protocol::ReadCoveragePlanningInputResponse& input, const Conflicts& conflicts,
                const protocol::ValidateClaimCoverageRequest& request)
      : proposal_(proposal), input_(input), conflicts_(conflicts), request_(request), page_(proposal.page_id) {}

  // Call once per object: it moves the collected claims, sources, sections and findings out of the
  // members.
  CoverageResult<ClaimCoverageValidationResult> run();

 private:
  void add(std::string_view reason, std::string_view message, std::optional<std::string> evidence = std::nullopt,
           std::optional<std::string> claim = std::nullopt, std::optional<std::string> section = std::nullopt) {
    findings_.push_back(finding(page_, std::string(reason), std::string(message), std::move(evidence),
                                std::move(claim), std::move(section)));
  }
  // For proposals turned away before their content is looked at. The result carries the
  // fingerprint of the input just read, not the one the proposal was made from.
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

  // Points into input_.evidence_items; filled by run() before the source and section checks look
  // anything up.
  std::unordered_map<std::string, const protocol::CoveragePlanningEvidenceItem*> citeable_;
  // Filled by check_claims and read by resolve_claims, which is why the claims must be checked
  // before sources and sections. Run earlier, every reference would come out as unknown_claim_id.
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
      add("unknown_claim_id", kMsgUnknownClaim, evidence_context, provider_id, section_context);
      continue;
    }
    out.push_back(it->second);
  }
  // Two provider ids can stand for the same canonical claim, so duplicates are removed after the
  // mapping, not before. Sorting keeps the proposal's listing order out of the section ids and
  // fingerprints built from this list.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ProposalCheck::check_claims() {
  for (const auto& claim : proposal_.claims) {
    std::string id = canonical_claim_id(page_, claim);
    // The id is copied into the table here because the next statement moves it into the claim.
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
  // Puts claims with the same key and role side by side, which both the removal of repeats and the
  // neighbour comparison below rely on.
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
  // Each claim is compared with the one before it, so three different claims under one key and
  // role give two findings, on the second and third. The namespace is not compared: the same key
  // and role in two namespaces is a repeat as well.
  for (std::size_t i = 1; i < claims_.size(); ++i) {
    if (claims_[i].normalized_claim_key == claims_[i - 1].normalized_claim_key &&
        claims_[i].claim_role == claims_[i - 1].claim_role) {
      add("duplicate_claim_key", kMsgDuplicateClaimKey, std::nullopt, claims_[i].claim_id);
    }
  }
  if (claims_.empty()) add("no_claims", kMsgNoClaims);
  for (const auto& claim : claims_) {
    if (claim.claim_role != protocol::CoverageClaimRole::Primary) continue;
    // The mark includes the namespace, so the same key in another namespace is unaffected. This
    // finding blocks the contract but does not stop it from forming.
    if (conflicts_.marked.contains({page_, claim.responsibility_namespace, claim.normalized_claim_key})) {
      add("duplicate_primary_responsibility", kMsgDuplicatePrimary, std::nullopt, claim.claim_id);
    }
  }
}

void ProposalCheck::check_sources() {
  std::unordered_set<std::string> seen;
  for (const auto& entry : proposal_.source_coverage) {
    // The first entry for an evidence id stands. Unknown ids are remembered too, so an unknown id
    // given twice yields one unknown finding and one duplicate finding.
    if (!seen.insert(entry.evidence_id).second) {
      add("duplicate_source_coverage", kMsgDuplicateSource, entry.evidence_id);
      continue;
    }
    const auto item = citeable_.find(entry.evidence_id);
    if (item == citeable_.end()) {
      add("unknown_evidence_id", kMsgUnknownSourceEvidence, entry.evidence_id);
      continue;
    }
    protocol::CoverageSource source{
        .evidence_id = entry.evidence_id,
        .coverage_role = entry.coverage_role,
        .publication_blocking = false,
        .reason = entry.reason,
        .claim_ids = resolve_claims(entry.claim_ids, entry.evidence_id, std::nullopt),
    };
    if (is_required_support(item->second->support_role)) {
      // Required evidence may be marked Required or Supporting. Any other role, Background for
      // instance, is overridden: the source is stored as Required and blocking, and the proposal's
      // reason is replaced.
      const bool excluded = entry.coverage_role != CoverageRole::Required &&
                            entry.coverage_role != CoverageRole::Supporting;
      if (excluded) {
        add("required_evidence_excluded", kMsgRequiredExcluded, entry.evidence_id);
        source.coverage_role = CoverageRole::Required;
        source.reason = "required_evidence_excluded";
        source.publication_blocking = true;
      }
      // Tested on the resolved ids, so an entry whose claim ids are all unknown counts as
      // unassigned too. Evidence both excluded and without claims gets two findings, and its
      // stored reason remains required_evidence_excluded.
      if (source.claim_ids.empty()) {
        add("required_evidence_unassigned", kMsgRequiredUnassigned, entry.evidence_id);
        source.publication_blocking = true;
      }
    }
    sources_.push_back(std::move(source));
  }
  // Every citeable item is accounted for, in planning order.
  for (const auto& item : input_.evidence_items) {
    if (seen.contains(item.evidence_id)) continue;
    seen.insert(item.evidence_id);
    // Omitted required evidence becomes a blocking source with a finding, while other omitted
    // evidence is filed as background without one. The reason code matches that of evidence listed
    // without claims; only the message tells them apart.
    if (is_required_support(item.support_role)) {
      add("required_evidence_unassigned", kMsgRequiredOmitted, item.evidence_id);
      sources_.push_back({item.evidence_id, CoverageRole::Required, true, "required_evidence_unassigned", {}});
    } else {
      sources_.push_back({item.evidence_id, CoverageRole::Background, false, "auto_background", {}});
    }
  }
  std::stable_sort(sources_.begin(), sources_.end(),
                   [](const auto& a, const auto& b) { return a.evidence_id < b.evidence_id; });
}

void ProposalCheck::check_sections() {
  std::unordered_set<std::int64_t> ordinals;
  std::unordered_set<std::string> placed_claims;
  for (const auto& section : proposal_.sections) {
    const std::string& provider_id = section.provider_section_id;
    // A repeated ordinal does not end the pass: the section is still checked and kept, so its
    // other findings are reported in the same outcome.
    if (!ordinals.insert(section.ordinal).second) {
      add("duplicate_section_ordinal", kMsgDuplicateOrdinal, std::nullopt, std::nullopt, provider_id);
    }
    // Findings in this loop name the provider's section id, because the canonical one is derived
    // from the resolved claim and evidence ids and does not exist yet.
    std::vector<std::string> claim_ids = resolve_claims(section.claim_ids, std::nullopt, provider_id);
    std::vector<std::string> evidence_ids;
    for (const auto& evidence_id : section.evidence_ids) {
      if (!citeable_.contains(evidence_id)) {
        add("unknown_evidence_id", kMsgUnknownSectionEvidence, evidence_id, std::nullopt, provider_id);
        continue;
      }
      evidence_ids.push_back(evidence_id);
    }
    std::sort(evidence_ids.begin(), evidence_ids.end());
    evidence_ids.erase(std::unique(evidence_ids.begin(), evidence_ids.end()), evidence_ids.end());
    // Checked after unknown ids are dropped. A section citing two unknown evidence ids and nothing
    // else gets two unknown_evidence_id findings and then this one.
    if (claim_ids.empty() || evidence_ids.empty()) {
      add("empty_section_assignment", kMsgEmptySection, std::nullopt, std::nullopt, provider_id);
    }
    for (const auto& claim_id : claim_ids) {
      // claim_ids has no repeats within a section, so a failed insert means an earlier section in
      // the proposal already holds the claim. The finding goes to the later section.
      if (!placed_claims.insert(claim_id).second) {
        add("duplicate_section_claim", kMsgDuplicateSectionClaim, std::nullopt, claim_id, provider_id);
      }
    }
    std::string section_id = canonical_section_id(page_, section.ordinal, section.title, section.purpose,
                                                  section.section_kind, claim_ids, evidence_ids, section.do_not_cover);
    // Needs the section id, and both calls need the id lists, so they come before the moves into
    // the section below.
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
  std::stable_sort(sections_.begin(), sections_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ordinal, a.section_id) < std::tie(b.ordinal, b.section_id);
  });
  if (sections_.empty()) add("no_sections", kMsgNoSections);

  // Holds views into the strings of sections_, so it is built after the sort, which moves those
  // strings, and sections_ must not change while it is in use.
  std::unordered_set<std::string_view> sectioned;
  for (const auto& section : sections_) sectioned.insert(section.evidence_ids.begin(), section.evidence_ids.end());
  for (const auto& source : sources_) {
    const auto item = citeable_.find(source.evidence_id);
    if (item == citeable_.end() || !is_required_support(item->second->support_role)) continue;
    // check_sources has already turned excluding roles on required evidence into Required, so
    // excluded or omitted evidence needs a section too. An omitted item that no section cites gets
    // both the unassigned and the unsectioned finding.
    if (source.coverage_role != CoverageRole::Required && source.coverage_role != CoverageRole::Supporting) continue;
    if (!sectioned.contains(source.evidence_id)) {
      add("required_evidence_unsectioned", kMsgRequiredUnsectioned, source.evidence_id);
    }
  }
}

CoverageResult<ClaimCoverageValidationResult> ProposalCheck::run() {
  if (proposal_.invalid_reason) return invalid(*proposal_.invalid_reason, kMsgExplicitlyInvalid);
  // The input was read in the current transaction, so a difference means the planning input is no
  // longer the one the proposal answered. Its ids may not match the present evidence, so nothing
  // further is checked.
  if (proposal_.coverage_input_fingerprint != input_.coverage_input_fingerprint) {
    return invalid("stale_coverage_input", kMsgStaleInput);
  }
  if (!input_.readiness.ready || input_.evidence_items.empty()) {
    return invalid("evidence_not_ready", kMsgEvidenceNotReady);
  }
  for (const auto& item : input_.evidence_items) citeable_.emplace(item.evidence_id, &item);

  check_claims();
  check_sources();
  check_sections();
  sort_findings(findings_);

  const bool invalidated =
      std::any_of(findings_.begin(), findings_.end(), [](const auto& f) { return is_invalidating(f.reason_code); });
  // The claims, sources and sections gathered so far are dropped; the findings go out with their
  // page-based ids, as there is no contract to name.
  if (invalidated) return invalid_result(page_, input_.coverage_input_fingerprint, std::move(findings_));

  // finding() gives each finding blocking severity, so as things stand a contract is ready only
  // when no finding was made.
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
  // The ids build on each other: the fingerprint is taken while the contract id and the
  // fingerprint field are still empty, the contract id is made from the fingerprint, and the
  // finding ids from the contract id. Reordering these steps would change the stored ids.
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
  // Moved in last, because the result's other fields are copied from the contract.
  result.contract = std::move(contract);
  return result;
}

}  // namespace

CoverageFinding finding(std::string_view page_id, std::string reason_code, std::string message,
                        std::optional<std::string> evidence_id, std::optional<std::string> claim_id,
                        std::optional<std::string> section_id) {
  CoverageFinding f{
      .finding_id = {},
      .severity = std::string(protocol::kSeverityBlocking),
      .reason_code = std::move(reason_code),
      .message = std::move(message),
      .evidence_id = std::move(evidence_id),
      .claim_id = std::move(claim_id),
      .section_id = std::move(section_id),
  };
  // Derived from the filled record while its own id is empty. Findings that end up in a contract
  // get a new id from run().
  f.finding_id = finding_id_for_page(page_id, f);
  return f;
}

ClaimCoverageValidationResult invalid_result(std::string_view page_id, std::string_view coverage_input_fingerprint,
                                             std::vector<CoverageFinding> findings) {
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

CoverageResult<protocol::ValidateClaimCoverageResponse> validate_and_persist(
    store::Connection& conn, const protocol::ValidateClaimCoverageRequest& request, std::int64_t now) {
  // Computed once, before any outcome is written, so two proposals claiming the same unrecorded
  // key for different owners are both marked, whichever comes first. Doing it inside the loop
  // would let the first proposal's saved responsibilities affect the second.
  auto conflicts = primary_conflicts(conn, request);
  if (!conflicts) return std::unexpected(ClaimCoverageError::sqlite(conflicts.error()));

  std::set<std::string> impacted = conflicts->impacted;
  protocol::ValidateClaimCoverageResponse response;
  // Each round commits by itself, so an error on the third proposal returns no response although
  // the outcomes of the first two are already stored.
  for (const auto& proposal : request.proposals) {
    // A proposal's refreshed readiness and its outcome are committed
    // together.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(ClaimCoverageError::sqlite(tx.error()));
    auto input = read_planning_input(conn, {proposal.page_id, request.planner_version, request.schema_version}, now);
    if (!input) return std::unexpected(input.error());
    auto result = ProposalCheck(proposal, *input, *conflicts, request).run();
    if (!result) return std::unexpected(result.error());
    if (auto persisted = persist_outcome(conn, *result, request.planner_version, request.schema_version, now);
        !persisted) {
      return std::unexpected(ClaimCoverageError::from_write(persisted.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(ClaimCoverageError::sqlite(committed.error()));
    }
    // Each page with a stored outcome counts as impacted, with or without a conflict. The set
    // makes the final list sorted and free of repeats.
    impacted.insert(proposal.page_id);
    response.results.push_back(std::move(*result));
  }
  response.coverage_impacted_page_ids.assign(impacted.begin(), impacted.end());
  return response;
}

}  // namespace vellicord::evidence::claim_coverage
