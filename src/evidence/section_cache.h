#pragma once
// Reads of section_cache, the host's per-section texts (rows described in
// store/synthesis_rows.h). Written only through the write path.

#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/synthesis_rows.h"

namespace vellicord::evidence::section_cache {

// Every section row of the page under the identity, in the order the
// database yields them (no defined order).
store::DbResult<std::vector<store::SectionCacheRow>> list_sections_for_page(store::Connection& conn,
                                                                            std::string_view page_id,
                                                                            const store::SynthesisIdentity& identity);

}  // namespace vellicord::evidence::section_cache
