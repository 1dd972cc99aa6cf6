/*
 * Converts the authority policy, proposal identity and blocked-action records to and from JSON.
 * Requests are only read here and responses only written, while the policies and the proposal
 * identity go both ways under the same keys. Reading takes each field through a typed helper, and
 * a decision word outside the accepted set ends in refuse, which throws. Nested records are
 * handled by the overload for their own type, so the outer functions only name the keys.
 */
#include "protocol/authority_records.h"

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

// Throws the library's own type_error, with the id it uses for a value of the wrong type, so a
// handler for JSON type errors catches these as well. For delete_pages set to "maybe" the message
// contains: delete_pages: expected "allow" or "block", got "maybe". Being noreturn, it lets the
// callers end without a return value.
[[noreturn]] void refuse(std::string_view key, std::string_view expected, const nlohmann::json& value) {
  throw nlohmann::json::type_error::create(
      302, std::string(key) + ": expected " + std::string(expected) + ", got " + value.dump(), nullptr);
}

// The match is exact, so "Allow" or an empty string is refused and never falls back to a default.
AuthorityDecision decision_field(const nlohmann::json& object, std::string_view key) {
  const std::string value = string_field(object, key);
  if (value == "allow") return AuthorityDecision::Allow;
  if (value == "block") return AuthorityDecision::Block;
  refuse(key, "\"allow\" or \"block\"", value);
}

// Accepts a single word, so a policy that tries to set one of these fields to "allow" fails while
// it is being read.
AuthorityBlockDecision block_decision_field(const nlohmann::json& object, std::string_view key) {
  const std::string value = string_field(object, key);
  if (value == "block") return AuthorityBlockDecision::Block;
  refuse(key, "\"block\"", value);
}

}  // namespace

// Everything other than Allow is written as "block", so a further enumerator would need its own
// case here and in decision_field.
std::string_view to_string(AuthorityDecision decision) {
  return decision == AuthorityDecision::Allow ? "allow" : "block";
}

std::string_view to_string(AuthorityBlockDecision) { return "block"; }

// The keys must stay equal to those in the matching to_json, or a written policy no longer reads
// back.
void from_json(const nlohmann::json& j, AuthorityAllowPolicy& policy) {
  policy.create_pages = bool_field(j, "create_pages");
  policy.rename_pages = bool_field(j, "rename_pages");
  policy.refresh_evidence = bool_field(j, "refresh_evidence");
  policy.publish_page_updates = bool_field(j, "publish_page_updates");
  policy.repair_links = bool_field(j, "repair_links");
}

// Fields are set as they are read, so a refused word leaves the earlier ones already changed in
// the target.
void from_json(const nlohmann::json& j, AuthorityStructuralPolicy& policy) {
  policy.merge_existing_pages = decision_field(j, "merge_existing_pages");
  policy.delete_pages = decision_field(j, "delete_pages");
  policy.split_pages = decision_field(j, "split_pages");
  policy.large_rewrites = decision_field(j, "large_rewrites");
  policy.validation_failures = block_decision_field(j, "validation_failures");
  policy.frozen_pages = block_decision_field(j, "frozen_pages");
}

void from_json(const nlohmann::json& j, AuthorityPolicy& policy) {
  // Checked first so that a non-object is reported under the name authority_policy. A missing
  // "allow" or "structural" key is instead reported by at(), as out_of_range and not type_error.
  if (!j.is_object()) refuse("authority_policy", "an object", j);
  // get fills a fresh value before the assignment, so a failure inside this part leaves
  // policy.allow as it was. A failure in the structural part comes after allow has been replaced.
  policy.allow = j.at("allow").get<AuthorityAllowPolicy>();
  policy.structural = j.at("structural").get<AuthorityStructuralPolicy>();
}

void from_json(const nlohmann::json& j, ProposalIdentity& identity) {
  identity.synthesis_cache_rowid = optional_int_field(j, "synthesis_cache_rowid");
  identity.proposal_kind = string_field(j, "proposal_kind");
  identity.merge_page_ids = string_list_field(j, "merge_page_ids");
}

void from_json(const nlohmann::json& j, FreezePageRequest& request) { request.page_id = string_field(j, "page_id"); }

void from_json(const nlohmann::json& j, ApplyBlockedActionRequest& request) {
  request.action_id = string_field(j, "action_id");
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const AuthorityAllowPolicy& policy) {
  nlohmann::ordered_json j;
  j["create_pages"] = policy.create_pages;
  j["rename_pages"] = policy.rename_pages;
  j["refresh_evidence"] = policy.refresh_evidence;
  j["publish_page_updates"] = policy.publish_page_updates;
  j["repair_links"] = policy.repair_links;
  return j;
}

nlohmann::ordered_json to_json(const AuthorityStructuralPolicy& policy) {
  nlohmann::ordered_json j;
  j["merge_existing_pages"] = to_string(policy.merge_existing_pages);
  j["delete_pages"] = to_string(policy.delete_pages);
  j["split_pages"] = to_string(policy.split_pages);
  j["large_rewrites"] = to_string(policy.large_rewrites);
  j["validation_failures"] = to_string(policy.validation_failures);
  j["frozen_pages"] = to_string(policy.frozen_pages);
  return j;
}

nlohmann::ordered_json to_json(const AuthorityPolicy& policy) {
  nlohmann::ordered_json j;
  j["allow"] = to_json(policy.allow);
  j["structural"] = to_json(policy.structural);
  return j;
}

nlohmann::ordered_json to_json(const ProposalIdentity& identity) {
  nlohmann::ordered_json j;
  // An absent rowid is written as null and the key is kept. Both branches name the JSON type
  // because the conditional needs a common one.
  j["synthesis_cache_rowid"] = identity.synthesis_cache_rowid ? nlohmann::ordered_json(*identity.synthesis_cache_rowid)
                                                              : nlohmann::ordered_json(nullptr);
  j["proposal_kind"] = identity.proposal_kind;
  j["merge_page_ids"] = identity.merge_page_ids;
  return j;
}

nlohmann::ordered_json to_json(const FreezePageResponse& response) {
  nlohmann::ordered_json j;
  j["event_id"] = response.event_id;
  j["event_kind"] = response.event_kind;
  j["page"] = to_json(response.page);
  return j;
}

nlohmann::ordered_json to_json(const BlockedActionEntry& entry) {
  nlohmann::ordered_json j;
  j["action_id"] = entry.action_id;
  j["action_kind"] = entry.action_kind;
  j["reason"] = entry.reason;
  j["fingerprint"] = entry.fingerprint;
  j["payload_json"] = entry.payload_json;
  j["status"] = entry.status;
  j["created_at"] = entry.created_at;
  j["updated_at"] = entry.updated_at;
  // Null when there is no applied time, so each entry carries the same nine keys.
  j["applied_at"] = entry.applied_at ? nlohmann::ordered_json(*entry.applied_at) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const ListBlockedActionsResponse& response) {
  // Starts as an explicit array so that an empty list is written as [] and not as null. Entries
  // keep the order of the response.
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& entry : response.actions) actions.push_back(to_json(entry));
  nlohmann::ordered_json j;
  j["actions"] = std::move(actions);
  return j;
}

nlohmann::ordered_json to_json(const ApplyBlockedActionResponse& response) {
  nlohmann::ordered_json j;
  // Nested under its own key, in the same shape as an element of the actions list.
  j["action"] = to_json(response.action);
  return j;
}

}  // namespace vellicord::protocol
