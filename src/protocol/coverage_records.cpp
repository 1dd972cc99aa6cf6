/*
 * Converts the claim coverage records between JSON, their structs and streamed text. Host requests
 * enter through from_json and a field list per record, with enum words looked up in small name
 * tables. Results leave by two routes over the same lists: write_json streams into a JsonWriter
 * and reports success as a bool, while to_json builds an ordered tree. Evidence items are the
 * exception: they have no list, their text is written by hand so that a shared window text is
 * escaped once, and their tree is parsed back from that text.
 */
#include "protocol/coverage_records.h"

#include <array>
#include <unordered_map>

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// In these four tables a name's position is the numeric value of its enumerator, since parse and
// wire_name cast between the two. An enumerator added, removed or moved in the header needs the
// same change here, or words silently change meaning. The lengths are written out, so a new name
// also needs a larger N.
constexpr std::array<std::string_view, 4> kClaimRoles{"primary", "supporting", "background", "boundary"};
// Shares three words with kClaimRoles, but a word belongs to one table at a time: "primary" is no
// coverage role and "required" is no claim role.
constexpr std::array<std::string_view, 6> kCoverageRoles{"required", "supporting", "background",
                                                         "boundary", "duplicate",  "irrelevant"};
constexpr std::array<std::string_view, 2> kSectionKinds{"claim_cluster", "source_shaped"};
constexpr std::array<std::string_view, 3> kGateStates{"ready", "coverage_blocked", "coverage_invalid"};

// Linear search for an exact, case-sensitive match, with the index cast to the enum. For
// "duplicate" in kCoverageRoles the loop stops at i = 4 and returns the enumerator with value 4,
// which wire_name turns back into "duplicate" by reading entry 4. An unknown word, the empty
// string included, gives nullopt. E can't be deduced from the arguments, so each caller names it,
// and must pair it with the right table.
template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The role must be a declared enumerator, as the index into the table is not range-checked; the
// same holds for the three overloads below.
std::string_view wire_name(CoverageClaimRole role) { return kClaimRoles[static_cast<std::size_t>(role)]; }
std::string_view wire_name(CoverageRole role) { return kCoverageRoles[static_cast<std::size_t>(role)]; }
std::string_view wire_name(CoverageSectionKind kind) { return kSectionKinds[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(CoverageGateState state) { return kGateStates[static_cast<std::size_t>(state)]; }

std::optional<CoverageClaimRole> parse_claim_role(std::string_view text) {
  return parse<CoverageClaimRole>(kClaimRoles, text);
}
std::optional<CoverageRole> parse_coverage_role(std::string_view text) {
  return parse<CoverageRole>(kCoverageRoles, text);
}
std::optional<CoverageSectionKind> parse_section_kind(std::string_view text) {
  return parse<CoverageSectionKind>(kSectionKinds, text);
}
std::optional<CoverageGateState> parse_gate_state(std::string_view text) {
  return parse<CoverageGateState>(kGateStates, text);
}

namespace {

using text::enum_field;
using text::field;
using text::field_list;

constexpr auto kReadCoveragePlanningInputRequest = field_list(
    field("page_id", &ReadCoveragePlanningInputRequest::page_id),
    field("planner_version", &ReadCoveragePlanningInputRequest::planner_version),
    field("schema_version", &ReadCoveragePlanningInputRequest::schema_version));

// The role needs both functions, wire_name and parse_claim_role, because this record is read from
// the host; the lists of records that are only written pass wire_name alone. Only the namespace is
// marked to fall back to its default when the host leaves the key out.
constexpr auto kProposalClaim = field_list(
    field("provider_claim_id", &ClaimCoverageProposalClaim::provider_claim_id),
    field("normalized_claim_key", &ClaimCoverageProposalClaim::normalized_claim_key),
    enum_field("claim_role", &ClaimCoverageProposalClaim::claim_role, wire_name, parse_claim_role),
    field("source_text", &ClaimCoverageProposalClaim::source_text),
    field("owner_page_id", &ClaimCoverageProposalClaim::owner_page_id),
    field("responsibility_namespace", &ClaimCoverageProposalClaim::responsibility_namespace).default_when_absent());

// claim_ids and reason may be left out, so a source can be given a role without being tied to a
// claim.
constexpr auto kProposalSource = field_list(
    field("evidence_id", &ClaimCoverageProposalSource::evidence_id),
    enum_field("coverage_role", &ClaimCoverageProposalSource::coverage_role, wire_name, parse_coverage_role),
    field("claim_ids", &ClaimCoverageProposalSource::claim_ids).default_when_absent(),
    field("reason", &ClaimCoverageProposalSource::reason).default_when_absent());

// The three lists at the end may be left out. The id here is the provider's own; the contract's
// section list writes section_id instead.
constexpr auto kProposalSection = field_list(
    field("provider_section_id", &ClaimCoverageProposalSection::provider_section_id),
    field("ordinal", &ClaimCoverageProposalSection::ordinal),
    field("title", &ClaimCoverageProposalSection::title),
    field("purpose", &ClaimCoverageProposalSection::purpose),
    enum_field("section_kind", &ClaimCoverageProposalSection::section_kind, wire_name, parse_section_kind),
    field("claim_ids", &ClaimCoverageProposalSection::claim_ids).default_when_absent(),
    field("evidence_ids", &ClaimCoverageProposalSection::evidence_ids).default_when_absent(),
    field("do_not_cover", &ClaimCoverageProposalSection::do_not_cover).default_when_absent());

// A proposal may come without claims, sources or sections, for example one that carries only an
// invalid_reason. Whether such a proposal is acceptable is not decided while reading.
constexpr auto kProposal = field_list(
    field("page_id", &ClaimCoverageProposal::page_id),
    field("coverage_input_fingerprint", &ClaimCoverageProposal::coverage_input_fingerprint),
    field("claims", &ClaimCoverageProposal::claims).default_when_absent(),
    field("source_coverage", &ClaimCoverageProposal::source_coverage).default_when_absent(),
    field("sections", &ClaimCoverageProposal::sections).default_when_absent(),
    field("invalid_reason", &ClaimCoverageProposal::invalid_reason));

// proposals has no default_when_absent, unlike the lists inside each proposal: a request must say
// which proposals it wants checked, even if the array is empty.
constexpr auto kValidateClaimCoverageRequest = field_list(
    field("planner_version", &ValidateClaimCoverageRequest::planner_version),
    field("schema_version", &ValidateClaimCoverageRequest::schema_version),
    field("proposals", &ValidateClaimCoverageRequest::proposals));

// The fields marked omitted_when_empty vanish from the output instead of appearing as null, so a
// consumer must test for the key. The gate state and draft_eligible are separate keys and are both
// always written.
constexpr auto kCurrentClaimCoverageState = field_list(
    enum_field("gate_state", &CurrentClaimCoverageState::gate_state, wire_name),
    field("current_contract_id", &CurrentClaimCoverageState::current_contract_id).omitted_when_empty(),
    field("coverage_input_fingerprint", &CurrentClaimCoverageState::coverage_input_fingerprint),
    field("coverage_contract_fingerprint", &CurrentClaimCoverageState::coverage_contract_fingerprint)
        .omitted_when_empty(),
    field("draft_eligible", &CurrentClaimCoverageState::draft_eligible),
    field("reason_code", &CurrentClaimCoverageState::reason_code).omitted_when_empty(),
    field("expired_contract_id", &CurrentClaimCoverageState::expired_contract_id).omitted_when_empty(),
    field("planner_version", &CurrentClaimCoverageState::planner_version),
    field("schema_version", &CurrentClaimCoverageState::schema_version),
    field("updated_at", &CurrentClaimCoverageState::updated_at));

// evidence_items is written through the overload for a span of items further down, which is what
// lets items of one window share the escaped text. current_coverage is left out when there is
// none.
constexpr auto kReadCoveragePlanningInputResponse = field_list(
    field("page_id", &ReadCoveragePlanningInputResponse::page_id),
    field("coverage_input_fingerprint", &ReadCoveragePlanningInputResponse::coverage_input_fingerprint),
    field("readiness", &ReadCoveragePlanningInputResponse::readiness),
    field("ownership_constraints", &ReadCoveragePlanningInputResponse::ownership_constraints),
    field("evidence_items", &ReadCoveragePlanningInputResponse::evidence_items),
    field("current_coverage", &ReadCoveragePlanningInputResponse::current_coverage).omitted_when_empty());

// Unlike the proposal's claim list, this one starts with claim_id and has no provider_claim_id, so
// the provider's id does not appear in the written claim.
constexpr auto kCoverageClaim = field_list(
    field("claim_id", &CoverageClaim::claim_id),
    field("normalized_claim_key", &CoverageClaim::normalized_claim_key),
    enum_field("claim_role", &CoverageClaim::claim_role, wire_name),
    field("responsibility_namespace", &CoverageClaim::responsibility_namespace),
    field("owner_page_id", &CoverageClaim::owner_page_id),
    field("source_text", &CoverageClaim::source_text));

constexpr auto kCoverageSource = field_list(
    field("evidence_id", &CoverageSource::evidence_id),
    enum_field("coverage_role", &CoverageSource::coverage_role, wire_name),
    field("publication_blocking", &CoverageSource::publication_blocking),
    field("reason", &CoverageSource::reason),
    field("claim_ids", &CoverageSource::claim_ids));

constexpr auto kCoverageSectionContract = field_list(
    field("section_id", &CoverageSectionContract::section_id),
    field("ordinal", &CoverageSectionContract::ordinal),
    field("title", &CoverageSectionContract::title),
    field("purpose", &CoverageSectionContract::purpose),
    enum_field("section_kind", &CoverageSectionContract::section_kind, wire_name),
    field("claim_ids", &CoverageSectionContract::claim_ids),
    field("evidence_ids", &CoverageSectionContract::evidence_ids),
    field("do_not_cover", &CoverageSectionContract::do_not_cover),
    field("section_contract_fingerprint", &CoverageSectionContract::section_contract_fingerprint));

// The last three ids say what the finding is about and are each left out when empty: a finding
// about one source carries evidence_id alone, and one about the whole page may carry none.
constexpr auto kCoverageFinding = field_list(
    field("finding_id", &CoverageFinding::finding_id),
    field("severity", &CoverageFinding::severity),
    field("reason_code", &CoverageFinding::reason_code),
    field("message", &CoverageFinding::message),
    field("evidence_id", &CoverageFinding::evidence_id).omitted_when_empty(),
    field("claim_id", &CoverageFinding::claim_id).omitted_when_empty(),
    field("section_id", &CoverageFinding::section_id).omitted_when_empty());

// Claims, sources, sections and findings are lists of records with field lists of their own above,
// so a key changed in one of those also changes the contract's text.
constexpr auto kClaimCoverageContract = field_list(
    field("contract_id", &ClaimCoverageContract::contract_id),
    field("page_id", &ClaimCoverageContract::page_id),
    field("coverage_input_fingerprint", &ClaimCoverageContract::coverage_input_fingerprint),
    field("coverage_contract_fingerprint", &ClaimCoverageContract::coverage_contract_fingerprint),
    enum_field("gate_state", &ClaimCoverageContract::gate_state, wire_name),
    field("draft_eligible", &ClaimCoverageContract::draft_eligible),
    field("planner_version", &ClaimCoverageContract::planner_version),
    field("schema_version", &ClaimCoverageContract::schema_version),
    field("claims", &ClaimCoverageContract::claims),
    field("source_coverage", &ClaimCoverageContract::source_coverage),
    field("sections", &ClaimCoverageContract::sections),
    field("findings", &ClaimCoverageContract::findings));

// The contract and its fingerprint are left out when empty, while findings is written even as an
// empty array, so a consumer can read it without testing for the key.
constexpr auto kValidationResult = field_list(
    field("page_id", &ClaimCoverageValidationResult::page_id),
    enum_field("gate_state", &ClaimCoverageValidationResult::gate_state, wire_name),
    field("draft_eligible", &ClaimCoverageValidationResult::draft_eligible),
    field("coverage_input_fingerprint", &ClaimCoverageValidationResult::coverage_input_fingerprint),
    field("coverage_contract_fingerprint", &ClaimCoverageValidationResult::coverage_contract_fingerprint)
        .omitted_when_empty(),
    field("contract", &ClaimCoverageValidationResult::contract).omitted_when_empty(),
    field("findings", &ClaimCoverageValidationResult::findings));

constexpr auto kValidateClaimCoverageResponse = field_list(
    field("coverage_impacted_page_ids", &ValidateClaimCoverageResponse::coverage_impacted_page_ids),
    field("results", &ValidateClaimCoverageResponse::results));

}  // namespace

void from_json(const json& j, ReadCoveragePlanningInputRequest& request) {
  read_fields(j, kReadCoveragePlanningInputRequest, request);
}

// The proposal's parts, read by the proposal's list through their own
// from_json.
void from_json(const json& j, ClaimCoverageProposalClaim& claim) { read_fields(j, kProposalClaim, claim); }
void from_json(const json& j, ClaimCoverageProposalSource& source) { read_fields(j, kProposalSource, source); }
void from_json(const json& j, ClaimCoverageProposalSection& section) { read_fields(j, kProposalSection, section); }
void from_json(const json& j, ClaimCoverageProposal& proposal) { read_fields(j, kProposal, proposal); }

void from_json(const json& j, ValidateClaimCoverageRequest& request) {
  read_fields(j, kValidateClaimCoverageRequest, request);
}

namespace {

// An item's tree is its streamed text read back: the text is written once,
// for a whole list of items (see write_json of a span).
ordered_json tree_of_written(const CoveragePlanningEvidenceItem& item) {
  // The result of the write is not looked at here. If the context can't be escaped, the writer
  // stops before the object is closed, and parsing the unfinished text throws instead of giving a
  // partial tree.
  std::string out;
  text::JsonWriter w(out);
  (void)write_json(w, item);
  // Parsed as ordered_json so that the tree keeps the key order of the text; a plain json would
  // sort the keys.
  return ordered_json::parse(out);
}

}  // namespace

// This and the writers below return false when the record could not be written. The output may
// then hold part of a document, so a caller must discard it.
bool write_json(text::JsonWriter& w, const CurrentClaimCoverageState& state) {
  return text::write_object(w, kCurrentClaimCoverageState, state);
}
bool write_json(text::JsonWriter& w, const ReadCoveragePlanningInputResponse& response) {
  return text::write_object(w, kReadCoveragePlanningInputResponse, response);
}
bool write_json(text::JsonWriter& w, const CoverageClaim& claim) { return text::write_object(w, kCoverageClaim, claim); }
bool write_json(text::JsonWriter& w, const CoverageSource& source) {
  return text::write_object(w, kCoverageSource, source);
}
bool write_json(text::JsonWriter& w, const CoverageSectionContract& section) {
  return text::write_object(w, kCoverageSectionContract, section);
}
bool write_json(text::JsonWriter& w, const CoverageFinding& finding) {
  return text::write_object(w, kCoverageFinding, finding);
}
bool write_json(text::JsonWriter& w, const ClaimCoverageContract& contract) {
  return text::write_object(w, kClaimCoverageContract, contract);
}
bool write_json(text::JsonWriter& w, const ClaimCoverageValidationResult& result) {
  return text::write_object(w, kValidationResult, result);
}
bool write_json(text::JsonWriter& w, const ValidateClaimCoverageResponse& response) {
  return text::write_object(w, kValidateClaimCoverageResponse, response);
}

// Goes through text because the item has no field list for text::tree_of to walk; write_item stays
// the one place that defines its keys.
ordered_json to_json(const CoveragePlanningEvidenceItem& item) { return tree_of_written(item); }
ordered_json to_json(const CurrentClaimCoverageState& state) {
  return text::tree_of(kCurrentClaimCoverageState, state);
}
ordered_json to_json(const ReadCoveragePlanningInputResponse& response) {
  return text::tree_of(kReadCoveragePlanningInputResponse, response);
}
ordered_json to_json(const CoverageClaim& claim) { return text::tree_of(kCoverageClaim, claim); }
ordered_json to_json(const CoverageSource& source) { return text::tree_of(kCoverageSource, source); }
ordered_json to_json(const CoverageSectionContract& section) {
  return text::tree_of(kCoverageSectionContract, section);
}
ordered_json to_json(const CoverageFinding& finding) { return text::tree_of(kCoverageFinding, finding); }
ordered_json to_json(const ClaimCoverageContract& contract) { return text::tree_of(kClaimCoverageContract, contract); }
ordered_json to_json(const ClaimCoverageValidationResult& result) { return text::tree_of(kValidationResult, result); }
ordered_json to_json(const ValidateClaimCoverageResponse& response) {
  return text::tree_of(kValidateClaimCoverageResponse, response);
}

// Hand-written: the items of one window carry its text, escaped once for
// the whole list.

namespace {

using EscapedContexts = std::unordered_map<const void*, std::string>;  // window text -> its escaped form

// Writes one item and keeps the escaped window text in contexts for the next. With 30 items of one
// window that share their context, the first escapes it and the other 29 copy the result. A false
// return leaves the object open and may leave a partial entry in the map, so the caller must stop
// and drop both.
bool write_item(text::JsonWriter& w, const CoveragePlanningEvidenceItem& item, EscapedContexts& contexts) {
  w.begin_object();
  w.key("evidence_id").value(item.evidence_id);
  w.key("window_id").value(item.window_id);
  w.key("note_path").value(item.note_path);
  // The key is left out, not written as null, when the window has no heading.
  if (item.heading) w.key("heading").value(*item.heading);
  w.key("text").value(item.text);
  // Looks up by the address of the context's storage, so long texts are neither hashed nor
  // compared. Two equal texts in separate storage are simply escaped twice. The addresses mean
  // something only while the items live, which is why the map lasts for a single call.
  auto [context, added] = contexts.try_emplace(item.context.identity());
  // try_emplace makes an empty string for a new address, and the escaped text is appended to it;
  // for a known address added is false and the work is skipped.
  if (added && !text::append_json_string(context->second, item.context)) return false;
  // Written raw because it is already a finished JSON string; value() would escape it a second
  // time.
  w.key("context").raw(context->second);
  w.key("support_role").value(item.support_role);
  w.key("support_reason").value(item.support_reason);
  w.key("support_score").value(item.support_score);
  w.key("evidence_fingerprint").value(item.evidence_fingerprint);
  w.key("window_fingerprint").value(item.window_fingerprint);
  w.end_object();
  return true;
}

}  // namespace

// A lone item has nothing to share, so its map serves only to reuse write_item. The item's result
// covers the context, and w.ok() adds the state of the writer itself.
bool write_json(text::JsonWriter& w, const CoveragePlanningEvidenceItem& item) {
  EscapedContexts contexts;
  return write_item(w, item, contexts) && w.ok();
}

bool write_json(text::JsonWriter& w, std::span<const CoveragePlanningEvidenceItem> items) {
  // One map for the whole list is what makes the sharing work; declared inside the loop it would
  // escape the window text again for each item.
  EscapedContexts contexts;
  w.begin_array();
  for (const auto& item : items) {
    // Stops at the first item that fails, leaving the array open. An empty span skips the loop and
    // gives an empty array.
    if (!write_item(w, item, contexts)) return false;
  }
  w.end_array();
  return w.ok();
}

}  // namespace vellicord::protocol
