#pragma once
// Wire records of the authority model: the policy hosts send with publish
// and structural-auto requests, the identity of a proposed change, the
// public form of a page, and the records of the freeze and blocked-action
// commands. Keys are written in the order the fields are declared.
//
// Requests are decoded with nlohmann's from_json protocol through the strict
// readers of protocol/request_fields.h: a missing key or a value of the wrong
// type throws nlohmann::json::exception naming the key. Unknown keys are
// ignored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/page_lookup_entry.h"

namespace vellicord::store {
class Statement;
struct DbError;
}  // namespace vellicord::store

namespace vellicord::protocol {

// --- Authority policy --------------------------------------------------------

// A structural choice of the policy: "allow" or "block".
enum class AuthorityDecision { Allow, Block };
// The choice for validation failures and frozen pages: only "block" exists.
enum class AuthorityBlockDecision { Block };

std::string_view to_string(AuthorityDecision decision);
std::string_view to_string(AuthorityBlockDecision decision);

// Which kinds of ordinary change the system may make on its own.
struct AuthorityAllowPolicy {
  bool create_pages = false;          // publishing a page-create proposal
  bool rename_pages = false;
  bool refresh_evidence = false;
  bool publish_page_updates = false;  // publishing a page-update proposal
  bool repair_links = false;

  bool operator==(const AuthorityAllowPolicy&) const = default;
};

struct AuthorityStructuralPolicy {
  AuthorityDecision merge_existing_pages = AuthorityDecision::Block;
  AuthorityDecision delete_pages = AuthorityDecision::Block;
  AuthorityDecision split_pages = AuthorityDecision::Block;
  AuthorityDecision large_rewrites = AuthorityDecision::Block;
  AuthorityBlockDecision validation_failures = AuthorityBlockDecision::Block;
  AuthorityBlockDecision frozen_pages = AuthorityBlockDecision::Block;

  bool operator==(const AuthorityStructuralPolicy&) const = default;
};

// Every member at every level is required on the wire.
struct AuthorityPolicy {
  AuthorityAllowPolicy allow;
  AuthorityStructuralPolicy structural;

  bool operator==(const AuthorityPolicy&) const = default;
};

// --- Proposal identity -------------------------------------------------------

inline constexpr std::string_view kProposalPageCreate = "page-create";
inline constexpr std::string_view kProposalPageUpdate = "page-update";

// Names a proposed change for the authority checks and the reports: the
// synthesis row it would publish (when known), its kind ("page-create",
// "page-update", or a structural kind "merge", "split", "delete") and the
// pages a merge would join.
struct ProposalIdentity {
  std::optional<std::int64_t> synthesis_cache_rowid;
  std::string proposal_kind;
  std::vector<std::string> merge_page_ids;

  bool operator==(const ProposalIdentity&) const = default;
};

// --- Pages -------------------------------------------------------------------

// PageLookupEntry, the public form of a page: protocol/page_lookup_entry.h.

// --- Freeze commands ---------------------------------------------------------

// The request of both freeze-page and unfreeze-page.
struct FreezePageRequest {
  std::string page_id;
};

struct FreezePageResponse {
  std::string event_id;
  std::string event_kind;  // "freeze" or "unfreeze"
  PageLookupEntry page;    // the page after the change
};

// --- Blocked actions ---------------------------------------------------------

// One row of blocked_action as hosts see it.
struct BlockedActionEntry {
  std::string action_id;
  std::string action_kind;
  std::string reason;
  std::string fingerprint;
  std::string payload_json;  // the payload as stored text
  std::string status;        // "current", "applied" or "expired"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> applied_at;

  bool operator==(const BlockedActionEntry&) const = default;
};

struct ListBlockedActionsResponse {
  std::vector<BlockedActionEntry> actions;
};

struct ApplyBlockedActionRequest {
  std::string action_id;
};

struct ApplyBlockedActionResponse {
  BlockedActionEntry action;
};

void from_json(const nlohmann::json& j, AuthorityAllowPolicy& policy);
void from_json(const nlohmann::json& j, AuthorityStructuralPolicy& policy);
void from_json(const nlohmann::json& j, AuthorityPolicy& policy);
void from_json(const nlohmann::json& j, ProposalIdentity& identity);
void from_json(const nlohmann::json& j, FreezePageRequest& request);
void from_json(const nlohmann::json& j, ApplyBlockedActionRequest& request);

nlohmann::ordered_json to_json(const AuthorityAllowPolicy& policy);
nlohmann::ordered_json to_json(const AuthorityStructuralPolicy& policy);
nlohmann::ordered_json to_json(const AuthorityPolicy& policy);
// synthesis_cache_rowid is null when absent; merge_page_ids is always written.
nlohmann::ordered_json to_json(const ProposalIdentity& identity);
nlohmann::ordered_json to_json(const FreezePageResponse& response);
nlohmann::ordered_json to_json(const BlockedActionEntry& entry);
nlohmann::ordered_json to_json(const ListBlockedActionsResponse& response);
nlohmann::ordered_json to_json(const ApplyBlockedActionResponse& response);

// Reads a blocked_action row selected as its columns in the order of the
// fields above (the table's owner, authority/, runs the statements). A NULL
// action_id reads as empty; another text column that does not hold text is
// a Type error.
std::expected<BlockedActionEntry, store::DbError> blocked_action_from_row(const store::Statement& row);

}  // namespace vellicord::protocol
