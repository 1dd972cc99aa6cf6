/*
 * Decodes coverage requests from JSON and writes the coverage responses. Decoding starts at a
 * request's from_json, which fills the fields and descends into claims, sources and sections
 * through optional_records; a bad value leaves as a JSON exception. Writing starts at a write_json
 * overload, which sends keys to one shared JsonWriter in wire order and hands nested records to
 * further overloads; a false result means the text must not be used. The name tables serve both
 * directions, turning enumerators into wire names and back.
 */
#include "protocol/coverage_records.h"

#include <array>
#include <unordered_map>

#include "protocol/request_fields.h"
#include "text/json_text.h"

namespace vellicord::protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The four tables are indexed by enumerator value, so their order must match the enumerations in
// the header: CoverageRole::Duplicate is 4 and kCoverageRoles[4] is "duplicate". Swapping two
// entries would still compile but change what is read and written.
constexpr std::array<std::string_view, 4> kClaimRoles{"primary", "supporting", "background", "boundary"};
constexpr std::array<std::string_view, 6> kCoverageRoles{"required", "supporting", "background",
                                                         "boundary", "duplicate",  "irrelevant"};
constexpr std::array<std::string_view, 2> kSectionKinds{"claim_cluster", "source_shaped"};
constexpr std::array<std::string_view, 3> kGateStates{"ready", "coverage_blocked", "coverage_invalid"};

// Finds text by exact, case-sensitive comparison and turns its position into the enumerator:
// "background" is at index 2 of kClaimRoles, which is CoverageClaimRole::Background. Unknown text
// gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Reads an enumeration member; the schema has already limited the values,
// so an unknown one is a decoding error naming the field.
template <class E, std::size_t N>
E enum_field(const json& object, std::string_view key, const std::array<std::string_view, N>& names) {
  const std::string text = string_field(object, key);
  if (auto value = parse<E>(names, text)) return *value;
  // 302 is the library's number for a type mismatch, so an unknown name reaches the caller as the
  // same kind of error as a value of the wrong type.
  throw json::type_error::create(302, std::string(key) + ": unknown value \"" + text + "\"", nullptr);
}

// Decodes an array of records under an optional key. A missing key and an empty array both give an
// empty vector, but a null under the key is not an array and throws.
template <class T>
std::vector<T> optional_records(const json& object, std::string_view key) {
  std::vector<T> out;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return out;
  if (!it->is_array()) {
    throw json::type_error::create(302, std::string(key) + ": expected an array, got " + it->dump(), nullptr);
  }
  out.reserve(it->size());
  // get<T>() default-constructs a T and passes it to the from_json for T in this namespace, so
  // members which that reader leaves alone keep their declared defaults. The first bad item throws
  // and the whole list is lost.
  for (const auto& item : *it) out.push_back(item.get<T>());
  return out;
}

}  // namespace

// The enumerator indexes the table without a bounds check, so the argument must be one of the
// declared enumerators.
std::string_view wire_name(CoverageClaimRole role) { return kClaimRoles[static_cast<std::size_t>(role)]; }
std::string_view wire_name(CoverageRole role) { return kCoverageRoles[static_cast<std::size_t>(role)]; }
std::string_view wire_name(CoverageSectionKind kind) { return kSectionKinds[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(CoverageGateState state) { return kGateStates[static_cast<std::size_t>(state)]; }

// The parse_ functions report an unknown name as nullopt, where enum_field throws, so the caller
// decides what it means.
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

void from_json(const json& j, ReadCoveragePlanningInputRequest& request) {
  request.page_id = string_field(j, "page_id");
  request.planner_version = string_field(j, "planner_version");
  request.schema_version = string_field(j, "schema_version");
}

void from_json(const json& j, ClaimCoverageProposalClaim& claim) {
  claim.provider_claim_id = string_field(j, "provider_claim_id");
  claim.normalized_claim_key = string_field(j, "normalized_claim_key");
  claim.claim_role = enum_field<CoverageClaimRole>(j, "claim_role", kClaimRoles);
  claim.source_text = string_field(j, "source_text");
  claim.owner_page_id = optional_string_field(j, "owner_page_id");
  // Without the key the member keeps its default, "page".
  if (j.contains("responsibility_namespace")) {
    claim.responsibility_namespace = string_field(j, "responsibility_namespace");
  }
}

void from_json(const json& j, ClaimCoverageProposalSource& source) {
  source.evidence_id = string_field(j, "evidence_id");
  source.coverage_role = enum_field<CoverageRole>(j, "coverage_role", kCoverageRoles);
  source.claim_ids = optional_string_list_field(j, "claim_ids");
  if (j.contains("reason")) source.reason = string_field(j, "reason");
}

void from_json(const json& j, ClaimCoverageProposalSection& section) {
  section.provider_section_id = string_field(j, "provider_section_id");
  // Sections stay in array order; the ordinal is carried as a value and does not reorder them.
  section.ordinal = int_field(j, "ordinal");
  section.title = string_field(j, "title");
  section.purpose = string_field(j, "purpose");
  section.section_kind = enum_field<CoverageSectionKind>(j, "section_kind", kSectionKinds);
  section.claim_ids = optional_string_list_field(j, "claim_ids");
  section.evidence_ids = optional_string_list_field(j, "evidence_ids");
  section.do_not_cover = optional_string_list_field(j, "do_not_cover");
}

// The three record lists are optional, so a proposal with only its page, its fingerprint and an
// invalid_reason decodes with empty vectors.
void from_json(const json& j, ClaimCoverageProposal& proposal) {
  proposal.page_id = string_field(j, "page_id");
  proposal.coverage_input_fingerprint = string_field(j, "coverage_input_fingerprint");
  proposal.claims = optional_records<ClaimCoverageProposalClaim>(j, "claims");
  proposal.source_coverage = optional_records<ClaimCoverageProposalSource>(j, "source_coverage");
  proposal.sections = optional_records<ClaimCoverageProposalSection>(j, "sections");
  proposal.invalid_reason = optional_string_field(j, "invalid_reason");
}

void from_json(const json& j, ValidateClaimCoverageRequest& request) {
  request.planner_version = string_field(j, "planner_version");
  request.schema_version = string_field(j, "schema_version");
  // at() throws when the key is missing, which makes proposals required although optional_records
  // would accept its absence. An empty array passes and gives no proposals.
  if (!j.at("proposals").is_array()) {
    throw json::type_error::create(302, "proposals: expected an array", nullptr);
  }
  request.proposals = optional_records<ClaimCoverageProposal>(j, "proposals");
}

// Every response form is written directly (see text/json_text.h); its tree
// form is that text read back, so the two can never disagree.

namespace {

// Writes the record to text and parses it again; ordered_json keeps the keys in the order they
// were written. The result of write_json is not looked at, but text that is not valid JSON makes
// parse throw.
template <class T>
ordered_json tree_of(const T& record) {
  std::string out;
  text::JsonWriter w(out);
  (void)write_json(w, record);
  return ordered_json::parse(out);
}

void write_strings(text::JsonWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& item : items) w.value(item);
  w.end_array();
}

// Writes the records with the write_json overload for their type. A failing record ends the loop
// before end_array, so the array stays open and the text is of use only when the result is true.
template <class T>
bool write_records(text::JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) {
    if (!write_json(w, item)) return false;
  }
  w.end_array();
  return w.ok();
}

// Gives the omitted form of an optional field: without a value neither key nor null is written. A
// present but empty string is still written as "".
void write_if(text::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).value(*value);
}

}  // namespace

bool write_json(text::JsonWriter& w, const CoveragePlanningEvidenceItem& item) {
  return write_json(w, std::span<const CoveragePlanningEvidenceItem>(&item, 1));
}

// Six keys are in every state object; the four that go through write_if come and go, so an object
// has six to ten keys.
bool write_json(text::JsonWriter& w, const CurrentClaimCoverageState& state) {
  w.begin_object();
  w.key("gate_state").value(wire_name(state.gate_state));
  write_if(w, "current_contract_id", state.current_contract_id);
  w.key("coverage_input_fingerprint").value(state.coverage_input_fingerprint);
  write_if(w, "coverage_contract_fingerprint", state.coverage_contract_fingerprint);
  w.key("draft_eligible").value(state.draft_eligible);
  write_if(w, "reason_code", state.reason_code);
  write_if(w, "expired_contract_id", state.expired_contract_id);
  w.key("planner_version").value(state.planner_version);
  w.key("schema_version").value(state.schema_version);
  w.key("updated_at").value(state.updated_at);
  w.end_object();
  return w.ok();
}

bool write_json(text::JsonWriter& w, const CoverageClaim& claim) {
  w.begin_object();
  w.key("claim_id").value(claim.claim_id);
  w.key("normalized_claim_key").value(claim.normalized_claim_key);
  w.key("claim_role").value(wire_name(claim.claim_role));
  w.key("responsibility_namespace").value(claim.responsibility_namespace);
  w.key("owner_page_id").value(claim.owner_page_id);
  w.key("source_text").value(claim.source_text);
  w.end_object();
  return w.ok();
}

bool write_json(text::JsonWriter& w, const CoverageSource& source) {
  w.begin_object();
  w.key("evidence_id").value(source.evidence_id);
  w.key("coverage_role").value(wire_name(source.coverage_role));
  w.key("publication_blocking").value(source.publication_blocking);
  w.key("reason").value(source.reason);
  // key() writes just the name; the value has to follow at once, here as an array that is [] for
  // an empty list.
  w.key("claim_ids");
  write_strings(w, source.claim_ids);
  w.end_object();
  return w.ok();
}

bool write_json(text::JsonWriter& w, const CoverageSectionContract& section) {
  w.begin_object();
  w.key("section_id").value(section.section_id);
  w.key("ordinal").value(section.ordinal);
  w.key("title").value(section.title);
  w.key("purpose").value(section.purpose);
  w.key("section_kind").value(wire_name(section.section_kind));
  w.key("claim_ids");
  write_strings(w, section.claim_ids);
  w.key("evidence_ids");
  write_strings(w, section.evidence_ids);
  w.key("do_not_cover");
  write_strings(w, section.do_not_cover);
  w.key("section_contract_fingerprint").value(section.section_contract_fingerprint);
  w.end_object();
  return w.ok();
}

// With none of the three ids set, the object ends after message.
bool write_json(text::JsonWriter& w, const CoverageFinding& finding) {
  w.begin_object();
  w.key("finding_id").value(finding.finding_id);
  w.key("severity").value(finding.severity);
  w.key("reason_code").value(finding.reason_code);
  w.key("message").value(finding.message);
  write_if(w, "evidence_id", finding.evidence_id);
  write_if(w, "claim_id", finding.claim_id);
  write_if(w, "section_id", finding.section_id);
  w.end_object();
  return w.ok();
}

bool write_json(text::JsonWriter& w, const ClaimCoverageContract& contract) {
  w.begin_object();
  w.key("contract_id").value(contract.contract_id);
  w.key("page_id").value(contract.page_id);
  w.key("coverage_input_fingerprint").value(contract.coverage_input_fingerprint);
  w.key("coverage_contract_fingerprint").value(contract.coverage_contract_fingerprint);
  w.key("gate_state").value(wire_name(contract.gate_state));
  w.key("draft_eligible").value(contract.draft_eligible);
  w.key("planner_version").value(contract.planner_version);
  w.key("schema_version").value(contract.schema_version);
  // The results of write_records are not used here; the closing w.ok() is the answer for the
  // nested records too.
  w.key("claims");
  write_records(w, contract.claims);
  w.key("source_coverage");
  write_records(w, contract.source_coverage);
  w.key("sections");
  write_records(w, contract.sections);
  w.key("findings");
  write_records(w, contract.findings);
  w.end_object();
  return w.ok();
}

bool write_json(text::JsonWriter& w, const ClaimCoverageValidationResult& result) {
  w.begin_object();
  w.key("page_id").value(result.page_id);
  w.key("gate_state").value(wire_name(result.gate_state));
  w.key("draft_eligible").value(result.draft_eligible);
  w.key("coverage_input_fingerprint").value(result.coverage_input_fingerprint);
  write_if(w, "coverage_contract_fingerprint", result.coverage_contract_fingerprint);
  // The contract is nested whole, with findings of its own, and the result's findings follow at
  // this level. Without a contract its key is left out and the result's findings are still
  // written.
  if (result.contract) {
    w.key("contract");
    write_json(w, *result.contract);
  }
  w.key("findings");
  write_records(w, result.findings);
  w.end_object();
  return w.ok();
}

// Both arrays keep the order of their vectors, so any sorting has to be done before this call.
bool write_json(text::JsonWriter& w, const ValidateClaimCoverageResponse& response) {
  w.begin_object();
  w.key("coverage_impacted_page_ids");
  write_strings(w, response.coverage_impacted_page_ids);
  w.key("results");
  write_records(w, response.results);
  w.end_object();
  return w.ok();
}

// Each to_json writes the record and then parses it back, so write_json is cheaper where only the
// text is needed.
ordered_json to_json(const CoveragePlanningEvidenceItem& item) { return tree_of(item); }
ordered_json to_json(const CurrentClaimCoverageState& state) { return tree_of(state); }
ordered_json to_json(const ReadCoveragePlanningInputResponse& response) { return tree_of(response); }
ordered_json to_json(const CoverageClaim& claim) { return tree_of(claim); }
ordered_json to_json(const CoverageSource& source) { return tree_of(source); }
ordered_json to_json(const CoverageSectionContract& section) { return tree_of(section); }
ordered_json to_json(const CoverageFinding& finding) { return tree_of(finding); }
ordered_json to_json(const ClaimCoverageContract& contract) { return tree_of(contract); }
ordered_json to_json(const ClaimCoverageValidationResult& result) { return tree_of(result); }
ordered_json to_json(const ValidateClaimCoverageResponse& response) { return tree_of(response); }

bool write_json(text::JsonWriter& w, std::span<const CoveragePlanningEvidenceItem> items) {
  // Items cut from one window can share its text. The map keeps one escaped form per identity(),
  // so three items sharing two texts cost two escapes and three raw copies. The pointer keys hold
  // because the items, and the texts they carry, stay in place during the call.
  std::unordered_map<const void*, std::string> contexts;  // window text -> its escaped form
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("evidence_id").value(item.evidence_id);
    w.key("window_id").value(item.window_id);
    w.key("note_path").value(item.note_path);
    if (item.heading) w.key("heading").value(*item.heading);
    w.key("text").value(item.text);
    // try_emplace adds an empty string only for a context not yet seen, and the next line fills
    // it; later items find it ready. A text that cannot be escaped ends the write with the array
    // still open.
    auto [context, added] = contexts.try_emplace(item.context.identity());
    if (added && !text::append_json_string(context->second, item.context)) return false;
    // raw() takes finished JSON; value() would escape the text a second time.
    w.key("context").raw(context->second);
    w.key("support_role").value(item.support_role);
    w.key("support_reason").value(item.support_reason);
    w.key("support_score").value(item.support_score);
    w.key("evidence_fingerprint").value(item.evidence_fingerprint);
    w.key("window_fingerprint").value(item.window_fingerprint);
    w.end_object();
  }
  w.end_array();
  return w.ok();
}

bool write_json(text::JsonWriter& w, const ReadCoveragePlanningInputResponse& response) {
  try {
    w.begin_object();
    w.key("page_id").value(response.page_id);
    w.key("coverage_input_fingerprint").value(response.coverage_input_fingerprint);
    // This record and ownership_constraints go through their tree form, whose dump is spliced in
    // as raw text. dump() is strict by default and throws on invalid UTF-8, hence the try block.
    w.key("readiness").raw(to_json(response.readiness).dump());
    // Unlike current_coverage below, an absent value keeps its key and is written as null.
    w.key("ownership_constraints")
        .raw(response.ownership_constraints ? to_json(*response.ownership_constraints).dump() : "null");
    w.key("evidence_items");
    if (!write_json(w, response.evidence_items)) return false;
    if (response.current_coverage) {
      w.key("current_coverage");
      write_json(w, *response.current_coverage);
    }
    w.end_object();
  } catch (const json::exception&) {
    // json and ordered_json share one exception type, so a failed dump() of either becomes the
    // same false as a failed writer. Other exceptions, such as std::bad_alloc, pass through.
    return false;
  }
  return w.ok();
}

}  // namespace vellicord::protocol
