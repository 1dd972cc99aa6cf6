#pragma once
// Page planning: turns the sketches of the notes that changed into wiki
// pages. One call of plan() creates a candidate page for every new label
// identity resolution admits, re-titles pages whose evidence now favours
// another label, records identity diagnostics and page ownership, rewrites
// the sketch-derived evidence windows of every affected page and refreshes
// their support. It never writes page files, never re-titles a frozen page
// and never rewrites a frozen page's evidence.
//
// A call is a sequence of steps over one plan state (plan.cpp), in this
// order:
//   load_changed_sketches  the changed windows and their sketches; a changed
//                          window without a sketch under the request's
//                          identity ends the call with SketchMissing (the
//                          smallest such window id) before anything is
//                          written;
//   write_hub              the hub page, made sure of before any label is
//                          matched to a page, so the hub is the page of
//                          label "index" and no new page can take its path
//                          or id;
//   collect_supports       label supports, by normalised label;
//   match_pages            the pages that already carry those labels, and
//                          the pages whose evidence the changed windows
//                          touch;
//   retitle_pages          re-titling, ascending page id;
//   resolve_identities     ownership of labels, identity resolution of the
//                          rest;
//   admit_labels           creation of admitted pages (ascending label);
//   assign_diagnostic_labels, report_not_admitted
//                          the labels of a diagnostic go to the owner of its
//                          canonical label; the not-admitted report;
//   record_diagnostics     those touching the changed windows superseded,
//                          this call's upserted as active;
//   write_ownership        one ownership row per page owning one of this
//                          call's labels;
//   refresh_evidence       evidence refresh, ascending page id. A page keeps
//                          its evidence windows of notes the request does
//                          not name (same support kind, score and
//                          added_at); only windows of the named notes are
//                          recomputed from this call's supports. Support is
//                          then refreshed for all refreshed pages together
//                          (evidence::SupportRefresh): the rows one
//                          refresh_page_evidence_support per page would
//                          leave, each page's rows written once.
//
// Transactions. Each write is a unit that is all-or-nothing (a page write,
// a batch of diagnostics, a batch of ownership rows, one page's evidence
// replacement, one page's settled support rows with its readiness).
// Consecutive units share one transaction (store/transaction_group.h) that
// is committed once it has been open for the group's budget and at the end
// of every write step, before the computation of the next, so no
// transaction holds the write lock much longer than the budget. When a
// unit fails, its own work is undone and the units before it are
// committed; running plan again re-derives the same result.
//
// Response orders: created ascending by normalised label; renamed and
// unchanged ascending by page id; not-admitted labels ascending by
// normalised label (equal labels in diagnostic order); diagnostics
// ascending by cluster id; ownership ascending by page id.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "planning/plan_labels.h"
#include "planning/sketch_cache.h"
#include "protocol/plan_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/page_manifest.h"

namespace vellicord::planning {

inline constexpr std::string_view kHubLabel = "index";  // the hub's page id is page_id_hash of it
inline constexpr std::string_view kHubTitle = "Index";
inline constexpr std::string_view kHubPath = "wiki/index.md";
inline constexpr std::string_view kPageClassHub = "hub";
inline constexpr std::string_view kPageStatusCandidate = "candidate";
inline constexpr std::string_view kSupportKindSketchLabel = "sketch_label";
// The highest counter of a collision path "wiki/{slug}-{n}.md".
inline constexpr int kMaxPathCounter = 1000;

struct PlanError {
  enum class Kind {
    Write,          // a write-path failure, database failures inside it included
    Sqlite,         // a database failure of a read planning runs itself
    Json,           // detail: the encoder's or decoder's text
    SlugExhausted,  // detail: the page title
    SketchMissing,  // detail: the window id
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::WriteError write;
  store::DbError db;

  static PlanError from_write(store::WriteError e) { return {Kind::Write, {}, std::move(e), {}}; }
  static PlanError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
  static PlanError slug_exhausted(std::string title) { return {Kind::SlugExhausted, std::move(title), {}, {}}; }
  static PlanError sketch_missing(std::string window_id) { return {Kind::SketchMissing, std::move(window_id), {}, {}}; }

  std::string text() const;
};

template <class T>
using PlanResult = std::expected<T, PlanError>;

// One stored sketch as planning reads it (planning/sketch_cache.h).
using sketch_cache::Sketch;

// A page file's name for the title, never empty, at most 247 bytes (so the
// name with a counter "-1000" and ".md" stays within 255 bytes; cut at a
// character boundary):
//   - when it holds an ASCII letter, the ASCII slug: ASCII letters
//     lower-cased and digits kept, every run of other characters (non-ASCII
//     letters included) one "-", "-" stripped from both ends ("Déjà Vu: 2nd
//     Edition" gives "d-j-vu-2nd-edition");
//   - otherwise (no letter a-z in it: another script, or bare digits as in
//     "第2章") the same over the title lower-cased and in NFC, keeping every
//     letter, combining mark and decimal digit of any script ("第2章",
//     "สวัสดีครับ"); none of the characters unsafe in a file name or a link
//     target (/ \ : * ? " < > | # ^ [ ], controls) is a letter, mark or
//     digit;
//     a combining mark is kept only right after a kept character, and a
//     slug of digits alone gets "page-" before it ("№ 10" gives "page-10");
//   - "page" when neither keeps anything (symbols only).
std::string slug(std::string_view title);

// Writes the hub page (title "Index", class "hub", path "wiki/index.md",
// status "candidate", id page_id_hash("index", now)) unless a page of class
// "hub" exists.
store::WriteResult<void> ensure_hub_page(store::Connection& conn);

PlanResult<protocol::PlanResponse> plan(store::Connection& conn, const protocol::PlanRequest& request);

// Every page, read once and indexed by id and by normalised title. A label
// lookup gives what page_manifest::fetch_by_normalized_label gives: of the
// pages whose title normalises to the label, the first in the table's
// stored order, which for page_manifest is ascending rowid (an update keeps
// a row's rowid; an insert takes one above every existing rowid).
class PageIndex {
 public:
  static store::DbResult<PageIndex> load(store::Connection& conn);

  const tables::Page* by_id(std::string_view page_id) const;
  const tables::Page* by_normalized_label(std::string_view normalized_label) const;

  // Records a page as written: a known id keeps its rowid (and is moved to
  // the label of its new title); a new one takes `rowid`.
  void put(const tables::Page& page, std::int64_t rowid);
  bool contains(std::string_view page_id) const { return by_id(page_id) != nullptr; }

 private:
  struct Entry {
    tables::Page page;
    std::int64_t rowid = 0;
    std::string normalized_title;
  };
  std::unordered_map<std::string, Entry> by_id_;
  // normalised title -> rowid -> page id
  std::unordered_map<std::string, std::map<std::int64_t, std::string>> by_label_;
};

}  // namespace vellicord::planning
