/*
 * Ties the JSON keys of the dirty-detection commands to struct members through constant field
 * lists, one per record. A request's from_json hands its list to read_fields, which fills the
 * struct from parsed JSON; a response's to_json hands its list to text::tree_of, which builds the
 * ordered tree. Keys are spelled here alone, so a member without an entry is neither read nor
 * written.
 */
#include "protocol/dirty_records.h"

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::field;
using text::field_list;

constexpr auto kDirtyRequest = field_list(field("page_id", &DirtyRequest::page_id));

// evidence_fingerprint is not marked omitted_when_empty, so an absent one keeps its key and is
// written as null.
constexpr auto kDirtyResponse = field_list(
    field("page_id", &DirtyResponse::page_id),
    field("is_dirty", &DirtyResponse::is_dirty),
    field("evidence_fingerprint", &DirtyResponse::evidence_fingerprint));

constexpr auto kDirtyPagesRequest = field_list(
    field("model_id", &DirtyPagesRequest::model_id),
    field("provider_id", &DirtyPagesRequest::provider_id),
    field("prompt_version", &DirtyPagesRequest::prompt_version),
    field("schema_version", &DirtyPagesRequest::schema_version),
    field("template_version", &DirtyPagesRequest::template_version));

constexpr auto kDirtyPageEntry = field_list(
    field("page_id", &DirtyPageEntry::page_id),
    field("title", &DirtyPageEntry::title),
    field("page_class", &DirtyPageEntry::page_class),
    field("evidence_fingerprint", &DirtyPageEntry::evidence_fingerprint));

constexpr auto kDirtyPagesResponse = field_list(field("dirty_pages", &DirtyPagesResponse::dirty_pages));

}  // namespace

void from_json(const nlohmann::json& j, DirtyRequest& request) { read_fields(j, kDirtyRequest, request); }
void from_json(const nlohmann::json& j, DirtyPagesRequest& request) { read_fields(j, kDirtyPagesRequest, request); }

nlohmann::ordered_json to_json(const DirtyResponse& response) { return text::tree_of(kDirtyResponse, response); }
nlohmann::ordered_json to_json(const DirtyPageEntry& entry) { return text::tree_of(kDirtyPageEntry, entry); }
nlohmann::ordered_json to_json(const DirtyPagesResponse& response) {
  return text::tree_of(kDirtyPagesResponse, response);
}

}  // namespace vellicord::protocol
