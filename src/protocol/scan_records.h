#pragma once
// Wire records of `scan`. The request has no fields; any object is accepted.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellicord::protocol {

// Keys in field order.
struct ScanResponse {
  std::int64_t notes_upserted = 0;           // new, changed or reappeared notes ingested
  std::int64_t notes_tombstoned = 0;         // live notes whose file was not found
  std::int64_t windows_inserted = 0;
  std::int64_t windows_deleted = 0;          // by window persistence and by tombstoning
  std::int64_t evidence_items_inserted = 0;
  std::int64_t evidence_items_deleted = 0;
  std::vector<std::string> changed_note_ids;  // ascending byte order, each once
};

nlohmann::ordered_json to_json(const ScanResponse& response);

}  // namespace vellicord::protocol
