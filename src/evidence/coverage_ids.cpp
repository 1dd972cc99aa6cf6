#include "evidence/coverage_ids.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/fingerprint.h"
#include "store/vc.h"
#include "text/json_text.h"

namespace vellicord::evidence::claim_coverage {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::ClaimCoverageContract;
using protocol::CoverageFinding;

namespace fp = store::fingerprint;

// Every string reaching an identifier is valid UTF-8: request strings were
// checked by the JSON reader, and stored ones were serialised once already
// into the planning input's fingerprint payload, which fails otherwise.
std::string canonical_hash(std::string_view kind, const json& payload) {
  auto text = fp::canonical_json(payload);
  return fp::claim_coverage_fingerprint(kind, text ? *text : std::string());
}

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json string_list(std::span<const std::string> items) { return json(std::vector<std::string>(items.begin(), items.end())); }

json finding_payload(const CoverageFinding& f) {
  json j;
  j["claim_id"] = optional_json(f.claim_id);
  j["evidence_id"] = optional_json(f.evidence_id);
  j["reason_code"] = f.reason_code;
  j["section_id"] = optional_json(f.section_id);
  j["severity"] = f.severity;
  return j;
}

ordered_json sorted_list(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  ordered_json out = ordered_json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

}  // namespace

std::string canonical_claim_id(std::string_view page_id, const protocol::ClaimCoverageProposalClaim& claim) {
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
  json j;
  j["claim_ids"] = string_list(claim_ids);
  j["do_not_cover"] = string_list(do_not_cover);
  j["evidence_ids"] = string_list(evidence_ids);
  j["section_id"] = section_id;
  return canonical_hash("section_contract", j);
}

std::string finding_id_for_page(std::string_view page_id, const CoverageFinding& f) {
  json j = finding_payload(f);
  j["page_id"] = page_id;
  return "finding:" + canonical_hash("coverage_finding", j);
}

std::string finding_id_for_contract(std::string_view contract_id, const CoverageFinding& f) {
  json j = finding_payload(f);
  j["contract_id"] = contract_id;
  return "finding:" + canonical_hash("coverage_finding", j);
}

CoverageResult<std::string> contract_fingerprint(const ClaimCoverageContract& contract) {
  std::string payload;
  text::JsonWriter w(payload);
  auto records = [&](std::string_view key, const auto& items) {
    w.key(key).begin_array();
    for (const auto& item : items) protocol::write_json(w, item);
    w.end_array();
  };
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
  json j;
  j["contract_fingerprint"] = contract_fp;
  j["coverage_input_fingerprint"] = coverage_input_fingerprint;
  j["page_id"] = page_id;
  return "contract:" + canonical_hash("coverage_contract_id", j);
}

CoverageResult<std::string> coverage_input_fingerprint(const protocol::ReadCoveragePlanningInputRequest& request,
                                                       const protocol::ReadCoveragePlanningInputResponse& input) {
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
    payload["ownership"] = nullptr;
  }
  // Everything but the items through the tree. The items, which carry
  // their windows' texts (tens of megabytes for a large page), are written
  // twice straight into the hash: once to learn the payload's length, which
  // the framing puts first, then as the bytes themselves.
  payload["evidence_items"] = nullptr;
  auto head = store::vc::dump(payload);
  if (!head) return std::unexpected(ClaimCoverageError::json(head.error()));
  constexpr std::string_view kNullTail = "null}";
  const std::string_view prefix = std::string_view(*head).substr(0, head->size() - kNullTail.size());

  std::uint64_t items_length = 0;
  {
    text::JsonWriter counter([&](std::string_view piece) { items_length += piece.size(); });
    if (!protocol::write_json(counter, input.evidence_items)) {
      return std::unexpected(ClaimCoverageError::json("evidence text is not valid UTF-8"));
    }
    counter.finish();
  }
  fp::FramedHasher hasher;
  hasher.text("coverage_input").u64(prefix.size() + items_length + 1).bytes(prefix);
  text::JsonWriter items([&](std::string_view piece) { hasher.bytes(piece); }, /*whole_pieces=*/true);
  (void)protocol::write_json(items, input.evidence_items);
  items.finish();
  hasher.bytes("}");
  return fp::finish(hasher);
}

}  // namespace vellicord::evidence::claim_coverage
