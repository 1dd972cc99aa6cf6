#pragma once
// Evidence support: the role every evidence item plays for every page whose
// windows reach it, and the page's readiness verdict derived from those
// roles.
//
// Roles, by code, with the reason each is always stored with:
//   0 primary         direct_owned_label          citeable
//   1 shared_primary  shared_direct_support       citeable
//   2 background      background_context
//   3 boundary        boundary_excluded_label
//   4 weak            weak_label_only
//   5 ambiguous       ambiguous_competing_labels
// Classification yields every role but shared_primary; that one is given
// only by re-balancing, to an item that is primary for more than one page.
//
// Readiness fingerprint: the BLAKE3 hex digest of the plain text
//   "{page_id}:1:{dominant_reason}:{lines}"
// where lines are, one per support row,
//   "{evidence_id}:{window_id}:{role}:{reason}:{true|false}:{score %.6f}:{verifier_version}"
// sorted ascending by bytes and joined by "|" (empty with no rows). Every
// support row counts, citeable or not, so any change to a page's support
// changes its readiness fingerprint, and through it its pack fingerprint.
//
// Transactions: each write below is its own transaction (the tables' owners). A
// refresh is a sequence of them; when one fails, the ones before it stay
// committed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/evidence_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/page_evidence.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_evidence_support.h"
#include "tables/page_manifest.h"

namespace vellicord::evidence {

enum class SupportRole { Primary = 0, SharedPrimary = 1, Background = 2, Boundary = 3, Weak = 4, Ambiguous = 5 };

std::string_view role_name(SupportRole role);    // "primary", ...
std::string_view reason_name(SupportRole role);  // "direct_owned_label", ...
bool is_citeable(SupportRole role);              // primary and shared_primary only

// An item below this planning score is at most weak support.
inline constexpr double kWeakScoreBelow = 0.35;
// Alphanumeric characters an item must say beyond its label to be primary.
inline constexpr std::size_t kPrimaryMinRemainder = 8;
inline constexpr std::int64_t kVerifierVersion = 1;

// One evidence item reachable from one of the page's windows, with the
// planning score of that window for the page.
using PageEvidenceCandidate = tables::page_evidence::PageWindowItem;

// The label, normalised like evidence text, when it occurs in
// `normalized_text` at a word boundary: the characters just before and just
// after the occurrence are absent or not alphanumeric (Unicode Alphabetic or
// Numeric). A label holding a non-ASCII alphanumeric character and no white
// space — a word of a script written without spaces — matches anywhere. A
// label that normalises to nothing never matches.
std::optional<std::string> match_label(std::string_view normalized_text, std::string_view label);

// The role of one candidate given the page's owned and excluded labels:
// owned and excluded both occurring → ambiguous; owned only → weak below
// the score threshold, else primary when the text, with the first occurrence
// of the longest owned match removed (the last of equally long ones), keeps
// at least kPrimaryMinRemainder alphanumeric characters, else weak; excluded
// only → boundary; neither → background.
SupportRole classify_candidate(const PageEvidenceCandidate& candidate, std::span<const std::string> owned,
                               std::span<const std::string> excluded);

// Counts, dominant reason (first that applies: no rows → no_candidate_evidence,
// any citeable → ready, then ambiguous_support, weak_support, background_only,
// boundary_only, else no_citeable_evidence), fingerprint, verifier version 1
// and updated_at = now. Pure.
tables::PageEvidenceReadinessRow readiness_from_support_rows(std::string_view page_id,
                                                            std::span<const tables::PageEvidenceSupportRow> rows,
                                                            std::int64_t now);

// The page's stored support rows, ascending by evidence id.
store::WriteResult<std::vector<tables::PageEvidenceSupportRow>> current_support_rows(store::Connection& conn,
                                                                                    std::string_view page_id);

// Reclassifies every candidate of the page (owned labels: its ownership
// record's plus its title; excluded: the record's), replaces its support
// rows, re-balances primary against shared_primary for every item that was
// or now is primary-like on this page, and rewrites the readiness of every
// page that changed, and of this page. Returns the number of rows written
// for this page.
store::WriteResult<std::size_t> refresh_page_evidence_support(store::Connection& conn, const tables::Page& page,
                                                              std::int64_t now);

// Refreshes the support of a set of pages. The support rows it leaves are
// those that refresh_page_evidence_support, called for each page in
// ascending id order, would leave, and so are the readiness rows of those
// pages and of every page whose rows end up changed; but each page's rows
// are written once, instead of once more for every later page that comes
// to share one of its items. (A page outside the set whose roles the
// one-by-one refreshes would flip and flip back keeps its readiness row.)
//
//   reclassify(page)   for each page: classifies its candidates and counts,
//                      per item, the pages of the set that classify it
//                      primary; nothing is written.
//   pages_to_settle()  once, after the last reclassify: adds the stored
//                      holders outside the set to each count (primary with
//                      one holder, shared_primary with more) and returns,
//                      ascending, the pages of the set and the pages outside
//                      it whose rows must change.
//   settle(page_id)    for each page of that list: its rows with their
//                      final roles written in one replacement, then its
//                      readiness stored.
//
// A page of the set keeps its classification (a role per candidate) for
// settling; when its candidates or labels have changed in between, it is
// classified again. When a write fails, refreshing the same pages again
// reaches the same rows.
class SupportRefresh {
 public:
  SupportRefresh(store::Connection& conn, std::int64_t now);

  // The number of support rows the page will have.
  store::WriteResult<std::size_t> reclassify(const tables::Page& page);
  store::WriteResult<std::vector<std::string>> pages_to_settle();
  store::WriteResult<void> settle(std::string_view page_id);

 private:
  // A page's classification by reclassify(): each candidate's role, in
  // candidate order, and a digest of the candidates and labels.
  struct Classification {
    std::vector<SupportRole> roles;
    std::uint64_t digest = 0;
  };
  struct Rows {
    std::vector<tables::PageEvidenceSupportRow> rows;
  };
  // The page's rows as classified now, by its kept classification when
  // that still applies.
  store::WriteResult<Rows> classified_rows(const tables::Page& page);

  store::Connection& conn_;
  std::int64_t now_;
  std::map<std::string, Classification> classified_;  // the set, by id
  // Every item primary-like on a page of the set, before or after, with
  // the number of pages holding it primary once the set is refreshed.
  std::map<std::string, std::uint32_t> holders_;
  std::map<std::string, tables::Page> pages_;                          // the set, by id
  std::map<std::string, std::map<std::string, SupportRole>> changes_;  // outside page -> item -> role
};

// Recomputes the page's readiness from its stored support rows, stores it
// and returns it. Reclassifies nothing.
store::WriteResult<tables::PageEvidenceReadinessRow> refresh_readiness_for_page_from_current_support(
    store::Connection& conn, std::string_view page_id, std::int64_t now);

// The stored readiness row, or, when the page has none, the result of
// refresh_readiness_for_page_from_current_support.
store::WriteResult<tables::PageEvidenceReadinessRow> load_or_create_readiness(store::Connection& conn,
                                                                             std::string_view page_id,
                                                                             std::int64_t now);

// The wire form: the row without page_id and updated_at.
protocol::EvidenceReadiness to_evidence_readiness(const tables::PageEvidenceReadinessRow& row);

}  // namespace vellicord::evidence
