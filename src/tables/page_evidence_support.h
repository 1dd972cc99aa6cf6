#pragma once
// The role of every evidence item reachable from a page's windows, table
// `page_evidence_support`.
//
//   page_id, evidence_id (key together), window_id, support_role,
//   support_reason, support_score, citeable (0/1), verifier_version,
//   added_at
//
// Journal kind "page_evidence_support", target "{page}:{evidence}". The
// writer runs in a transaction of its own (a savepoint, or the group's,
// inside an open one) and rolls back on any error.
//
// A page's citeable evidence is its support rows with citeable = 1, joined
// with their evidence item (evidence_item), window (window_manifest) and
// note (note_manifest): every reader of it goes through for_each_citeable.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "text/json_text.h"
#include "text/shared_text.h"

namespace vellicord::tables {

struct PageEvidenceSupportRow {
  std::string page_id;
  std::string evidence_id;
  std::string window_id;
  std::string support_role;
  std::string support_reason;
  double support_score = 0.0;
  bool citeable = false;
  std::int64_t verifier_version = 1;
  std::int64_t added_at = 0;

  bool operator==(const PageEvidenceSupportRow&) const = default;
};

// Keys in column order; citeable a JSON boolean.
nlohmann::ordered_json to_json(const PageEvidenceSupportRow& row);
// The same form written as text, the bytes of to_json(row).dump().
void write_json(text::JsonWriter& out, const PageEvidenceSupportRow& row);

namespace page_evidence_support {


// Deletes every support row of `page_id` (journal "page_evidence_support",
// "{page}:{evidence}", "delete", null, null per old row), then inserts
// `rows` in the order given (journal "insert" with the row's JSON). A
// missing page, item or window is ForeignKey
// "page_evidence_support {page}:{evidence}".
store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id,
                                 std::span<const PageEvidenceSupportRow> rows);

// The page's support rows, by evidence id.
store::DbResult<std::vector<PageEvidenceSupportRow>> rows_of_page(store::Connection& conn, std::string_view page_id);

// The ids of the items the page's rows hold as primary or shared_primary,
// added to `out`.
store::DbResult<void> add_primary_like_ids(store::Connection& conn, std::string_view page_id,
                                           std::vector<std::string>& out);

// The rows holding one item as primary or shared_primary, by page id; the
// statement is prepared once for the many items a refresh looks at.
class PrimaryHolders {
 public:
  static store::DbResult<PrimaryHolders> prepare(store::Connection& conn);
  store::DbResult<std::vector<PageEvidenceSupportRow>> of(std::string_view evidence_id);

 private:
  explicit PrimaryHolders(store::Statement stmt) : stmt_(std::move(stmt)) {}
  store::Statement stmt_;
};

// The order for_each_citeable visits a page's citeable items in.
enum class CiteableOrder {
  Unordered,   // as the database yields them
  ByEvidence,  // evidence id ascending
  ByScore,     // support score descending, then evidence id ascending
};

// What a walk reads of each item besides its evidence id, window id, support
// role and score: a reader asks for what it uses, and the query selects (and
// joins) nothing else.
enum CiteableColumns : unsigned {
  kNoteId = 1u << 0,
  kNotePath = 1u << 1,  // joins note_manifest
  kItemText = 1u << 2,
  kStartHint = 1u << 3,  // the item's start, else its window's
  kSupportReason = 1u << 4,
  kFingerprints = 1u << 5,  // the item's and its window's
  kWindowText = 1u << 6,    // read once per window, shared by its items
};

// One citeable item as for_each_citeable visits it. The texts are views of
// the current row, valid during the visit; a reader copies what it keeps. A
// column the walk was not asked for reads as empty.
class CiteableItem {
 public:
  std::string_view evidence_id() const { return row_.text_view(0); }
  std::string_view window_id() const { return row_.text_view(1); }
  std::string_view support_role() const { return row_.text_view(2); }
  double support_score() const;
  std::string_view note_id() const { return text(kNoteIdAt); }
  std::string_view note_path() const { return text(kNotePathAt); }
  std::string_view text() const { return text(kItemTextAt); }
  std::optional<std::int64_t> start_hint() const;
  std::string_view support_reason() const { return text(kSupportReasonAt); }
  std::string_view item_fingerprint() const { return text(kItemFingerprintAt); }
  std::string_view window_fingerprint() const { return text(kWindowFingerprintAt); }
  const text::SharedText& window_text() const { return *window_text_; }

  // Positions in `columns_` of the optional columns.
  enum Slot { kNoteIdAt, kNotePathAt, kItemTextAt, kStartHintAt, kSupportReasonAt, kItemFingerprintAt,
              kWindowFingerprintAt, kSlots };

 private:
  friend store::DbResult<void> for_each_citeable(store::Connection&, std::string_view, CiteableOrder, unsigned,
                                                 const std::function<store::DbResult<bool>(const CiteableItem&)>&);
  CiteableItem(const store::Statement& row, const int (&columns)[kSlots], const text::SharedText& window_text)
      : row_(row), columns_(columns), window_text_(&window_text) {}
  std::string_view text(Slot slot) const;

  const store::Statement& row_;
  const int (&columns_)[kSlots];  // the row's column of each slot, -1 when not selected
  const text::SharedText* window_text_;
};

// Visits the page's citeable items in `order` until `visit` answers false
// or fails, reading the columns `columns` (CiteableColumns) names. Every text
// column read is checked to hold text (a Type error otherwise).
store::DbResult<void> for_each_citeable(store::Connection& conn, std::string_view page_id, CiteableOrder order,
                                        unsigned columns,
                                        const std::function<store::DbResult<bool>(const CiteableItem&)>& visit);

}  // namespace page_evidence_support
}  // namespace vellicord::tables
