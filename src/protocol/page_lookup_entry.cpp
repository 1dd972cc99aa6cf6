#include "protocol/page_lookup_entry.h"

namespace vellicord::protocol {

PageLookupEntry page_lookup_entry_from_page(const tables::Page& page) {
  return {page.page_id, page.title, page.path, page.page_class, page.status, page.frozen};
}

nlohmann::ordered_json to_json(const PageLookupEntry& entry) {
  nlohmann::ordered_json j;
  j["page_id"] = entry.page_id;
  j["title"] = entry.title;
  j["path"] = entry.path;
  j["page_class"] = entry.page_class;
  j["status"] = entry.status;
  j["frozen"] = entry.frozen;
  return j;
}

}  // namespace vellicord::protocol
