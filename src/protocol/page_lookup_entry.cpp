/*
 * Copies the public columns of a page row into a PageLookupEntry and writes that entry as JSON in
 * table order.
 */
#include "protocol/page_lookup_entry.h"

#include "tables/page_manifest.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using text::field;
using text::field_list;

constexpr auto kPageLookupEntry = field_list(
    field("page_id", &PageLookupEntry::page_id),
    field("title", &PageLookupEntry::title),
    field("path", &PageLookupEntry::path),
    field("page_class", &PageLookupEntry::page_class),
    field("status", &PageLookupEntry::status),
    field("frozen", &PageLookupEntry::frozen));

}  // namespace

PageLookupEntry page_lookup_entry_from_page(const tables::Page& page) {
  // Filled by position in declaration order. The first five members are all strings, so swapping
  // two would still compile.
  return {page.page_id, page.title, page.path, page.page_class, page.status, page.frozen};
}

nlohmann::ordered_json to_json(const PageLookupEntry& entry) { return text::tree_of(kPageLookupEntry, entry); }

}  // namespace vellicord::protocol
