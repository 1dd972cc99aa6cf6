/*
 * Turns database failures into write errors and renders them as message text. SQLite's primary
 * constraint code covers unique, not-null and other violations as well, so only the message can
 * tell a foreign key violation apart.
 */
#include "store/write_error.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace vellicord::store {

bool is_fk_violation(const DbError& e) {
  if (e.kind != DbError::Kind::Sqlite || e.primary_code() != SQLITE_CONSTRAINT || e.message.empty()) return false;
  std::string lower = e.message;
  // tolower is defined for unsigned char values only, so a negative char must not reach it.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("foreign key") != std::string::npos;
}

WriteError WriteError::sqlite(DbError e) {
  // This must run before the move below empties `e`.
  if (is_fk_violation(e)) return foreign_key(e.message);
  WriteError w{Kind::Sqlite, {}, std::move(e)};
  return w;
}

std::string WriteError::text() const {
  switch (kind) {
    case Kind::ForeignKey: return "foreign key violation: " + detail;
    case Kind::Frozen: return "frozen: " + detail;
    case Kind::UnknownFreezeEvent: return "unknown freeze event: " + detail;
    case Kind::PageNotFound: return "page not found: " + detail;
    case Kind::CoverageContract: return "coverage contract violation: " + detail;
    case Kind::Sqlite: return db.text();
    case Kind::Json: return detail;
  }
  return detail;
}

}  // namespace vellicord::store
