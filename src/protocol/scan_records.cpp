/*
 * Builds the scan reply as an ordered_json, which keeps insertion order, so the order of the
 * assignments is the key order on the wire; an empty id list is written as [].
 */
#include "protocol/scan_records.h"

namespace vellicord::protocol {

nlohmann::ordered_json to_json(const ScanResponse& response) {
  nlohmann::ordered_json j;
  j["notes_upserted"] = response.notes_upserted;
  j["notes_tombstoned"] = response.notes_tombstoned;
  j["windows_inserted"] = response.windows_inserted;
  j["windows_deleted"] = response.windows_deleted;
  j["evidence_items_inserted"] = response.evidence_items_inserted;
  j["evidence_items_deleted"] = response.evidence_items_deleted;
  j["changed_note_ids"] = response.changed_note_ids;
  return j;
}

}  // namespace vellicord::protocol
