/*
 * Serializes the result of a scan through one constexpr table that pairs wire keys with members,
 * which to_json hands to text::tree_of.
 */
#include "protocol/scan_records.h"

#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::field;
using text::field_list;

// Entry order is key order on the wire; a member added to ScanResponse stays out of the JSON until
// listed here.
constexpr auto kScanResponse = field_list(
    field("notes_upserted", &ScanResponse::notes_upserted),
    field("notes_tombstoned", &ScanResponse::notes_tombstoned),
    field("windows_inserted", &ScanResponse::windows_inserted),
    field("windows_deleted", &ScanResponse::windows_deleted),
    field("evidence_items_inserted", &ScanResponse::evidence_items_inserted),
    field("evidence_items_deleted", &ScanResponse::evidence_items_deleted),
    field("changed_note_ids", &ScanResponse::changed_note_ids));

}  // namespace

nlohmann::ordered_json to_json(const ScanResponse& response) { return text::tree_of(kScanResponse, response); }

}  // namespace vellicord::protocol
