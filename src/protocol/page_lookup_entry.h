#pragma once
// The public form of a page: what hosts see of a page_manifest row.
//
// JSON keys, in this order: page_id, title, path, page_class, status
// (strings), frozen (boolean). created_at and updated_at are not carried.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellicord::tables {
struct Page;
}

namespace vellicord::protocol {

struct PageLookupEntry {
  std::string page_id;
  std::string title;
  std::string path;
  std::string page_class;
  std::string status;
  bool frozen = false;

  bool operator==(const PageLookupEntry&) const = default;
};

PageLookupEntry page_lookup_entry_from_page(const tables::Page& page);

nlohmann::ordered_json to_json(const PageLookupEntry& entry);

}  // namespace vellicord::protocol
