#pragma once
// Reads of partition_cache, the host's partition of a page's evidence
// (rows described in store/synthesis_rows.h). Nothing here writes it.

#include <optional>
#include <string_view>

#include "store/sqlite.h"
#include "store/synthesis_rows.h"

namespace vellicord::evidence::partition_cache {

// The one row of (page, evidence fingerprint, identity), or absent.
store::DbResult<std::optional<store::PartitionCacheRow>> lookup_partition(store::Connection& conn,
                                                                          std::string_view page_id,
                                                                          std::string_view evidence_fingerprint,
                                                                          const store::SynthesisIdentity& identity);

}  // namespace vellicord::evidence::partition_cache
