/*
 * Turns the authority records into JSON and back from one field list per record, which pairs each
 * wire key with a struct member. Reading goes from from_json to read_fields with the record's
 * list, and writing goes from to_json to text::tree_of, so a policy or proposal identity keeps the
 * same keys both ways. A blocked action has one more path: its list also decodes a database row,
 * in blocked_action_from_row. The order of a list's entries is the order of the written keys.
 */
#include "protocol/authority_records.h"

#include "protocol/request_fields.h"
#include "store/row_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::enum_field;
using text::field;
using text::field_list;

// Exact, case-sensitive match: "Allow" or an empty string gives nullopt. It must accept the same
// two words that to_string writes, or a written policy could not be read back.
std::optional<AuthorityDecision> parse_decision(std::string_view text) {
  if (text == "allow") return AuthorityDecision::Allow;
  if (text == "block") return AuthorityDecision::Block;
  return std::nullopt;
}

// Knows one word, so "allow" gives nullopt here although parse_decision takes it. This keeps a
// host from switching validation failures or frozen pages to allow.
std::optional<AuthorityBlockDecision> parse_block_decision(std::string_view text) {
  if (text == "block") return AuthorityBlockDecision::Block;
  return std::nullopt;
}

constexpr auto kAllowPolicy = field_list(
    field("create_pages", &AuthorityAllowPolicy::create_pages),
    field("rename_pages", &AuthorityAllowPolicy::rename_pages),
    field("refresh_evidence", &AuthorityAllowPolicy::refresh_evidence),
    field("publish_page_updates", &AuthorityAllowPolicy::publish_page_updates),
    field("repair_links", &AuthorityAllowPolicy::repair_links));

// The first four choices go through parse_decision and take either word; the last two go through
// parse_block_decision and take only "block".
constexpr auto kStructuralPolicy = field_list(
    enum_field("merge_existing_pages", &AuthorityStructuralPolicy::merge_existing_pages, to_string, parse_decision),
    enum_field("delete_pages", &AuthorityStructuralPolicy::delete_pages, to_string, parse_decision),
    enum_field("split_pages", &AuthorityStructuralPolicy::split_pages, to_string, parse_decision),
    enum_field("large_rewrites", &AuthorityStructuralPolicy::large_rewrites, to_string, parse_decision),
    enum_field("validation_failures", &AuthorityStructuralPolicy::validation_failures, to_string,
               parse_block_decision),
    enum_field("frozen_pages", &AuthorityStructuralPolicy::frozen_pages, to_string, parse_block_decision));

constexpr auto kPolicy = field_list(
    field("allow", &AuthorityPolicy::allow),
    field("structural", &AuthorityPolicy::structural));

constexpr auto kProposalIdentity = field_list(
    field("synthesis_cache_rowid", &ProposalIdentity::synthesis_cache_rowid),
    field("proposal_kind", &ProposalIdentity::proposal_kind),
    field("merge_page_ids", &ProposalIdentity::merge_page_ids));

constexpr auto kFreezePageRequest = field_list(field("page_id", &FreezePageRequest::page_id));

constexpr auto kFreezePageResponse = field_list(
    field("event_id", &FreezePageResponse::event_id),
    field("event_kind", &FreezePageResponse::event_kind),
    field("page", &FreezePageResponse::page));

// Serves two formats at once: the key order of the JSON and the column order of the row read by
// blocked_action_from_row. Moving, adding or removing an entry needs the same change in the SELECT
// that supplies the row, or values land in the wrong members.
constexpr auto kBlockedActionEntry = field_list(
    field("action_id", &BlockedActionEntry::action_id).null_as_empty(),
    field("action_kind", &BlockedActionEntry::action_kind),
    field("reason", &BlockedActionEntry::reason),
    field("fingerprint", &BlockedActionEntry::fingerprint),
    field("payload_json", &BlockedActionEntry::payload_json),
    field("status", &BlockedActionEntry::status),
    field("created_at", &BlockedActionEntry::created_at),
    field("updated_at", &BlockedActionEntry::updated_at),
    field("applied_at", &BlockedActionEntry::applied_at));

constexpr auto kListBlockedActionsResponse = field_list(field("actions", &ListBlockedActionsResponse::actions));

constexpr auto kApplyBlockedActionRequest = field_list(field("action_id", &ApplyBlockedActionRequest::action_id));

constexpr auto kApplyBlockedActionResponse = field_list(field("action", &ApplyBlockedActionResponse::action));

}  // namespace

// Anything other than Allow is written as "block", the restrictive side.
std::string_view to_string(AuthorityDecision decision) {
  return decision == AuthorityDecision::Allow ? "allow" : "block";
}

std::string_view to_string(AuthorityBlockDecision) { return "block"; }

void from_json(const nlohmann::json& j, AuthorityAllowPolicy& policy) { read_fields(j, kAllowPolicy, policy); }

void from_json(const nlohmann::json& j, AuthorityStructuralPolicy& policy) {
  read_fields(j, kStructuralPolicy, policy);
}

void from_json(const nlohmann::json& j, AuthorityPolicy& policy) {
  // Checked before the fields so that the error names authority_policy and shows the value: for
  // the input [] the text contains "authority_policy: expected an object, got []". As a nlohmann
  // type_error it reaches the same json::exception handlers as the errors of read_fields.
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "authority_policy: expected an object, got " + j.dump(), nullptr);
  }
  read_fields(j, kPolicy, policy);
}

void from_json(const nlohmann::json& j, ProposalIdentity& identity) { read_fields(j, kProposalIdentity, identity); }

void from_json(const nlohmann::json& j, FreezePageRequest& request) { read_fields(j, kFreezePageRequest, request); }

void from_json(const nlohmann::json& j, ApplyBlockedActionRequest& request) {
  read_fields(j, kApplyBlockedActionRequest, request);
}

nlohmann::ordered_json to_json(const AuthorityAllowPolicy& policy) { return text::tree_of(kAllowPolicy, policy); }

nlohmann::ordered_json to_json(const AuthorityStructuralPolicy& policy) {
  return text::tree_of(kStructuralPolicy, policy);
}

nlohmann::ordered_json to_json(const AuthorityPolicy& policy) { return text::tree_of(kPolicy, policy); }

nlohmann::ordered_json to_json(const ProposalIdentity& identity) {
  return text::tree_of(kProposalIdentity, identity);
}

nlohmann::ordered_json to_json(const FreezePageResponse& response) {
  return text::tree_of(kFreezePageResponse, response);
}

nlohmann::ordered_json to_json(const BlockedActionEntry& entry) { return text::tree_of(kBlockedActionEntry, entry); }

nlohmann::ordered_json to_json(const ListBlockedActionsResponse& response) {
  return text::tree_of(kListBlockedActionsResponse, response);
}

nlohmann::ordered_json to_json(const ApplyBlockedActionResponse& response) {
  return text::tree_of(kApplyBlockedActionResponse, response);
}

// A failed conversion comes back as the DbError of the expected, not as an exception as in the
// from_json functions.
std::expected<BlockedActionEntry, store::DbError> blocked_action_from_row(const store::Statement& row) {
  return store::record_from_row(row, kBlockedActionEntry);
}

}  // namespace vellicord::protocol
