#pragma once
// The planning module's label scoring: how a proposed page label is
// tokenised, classified and scored into a TentativeLabel, how it becomes an
// IdentityCandidate for identity resolution, and the wire and storage forms
// of an identity diagnostic. The resolver itself is identity_resolution.h.
//
// Tokens. A token is a maximal run of ASCII letters and digits, lower-cased;
// every other byte (non-ASCII letters included) separates tokens.
// "Write-Ahead Log (WAL)" has the tokens write, ahead, log, wal.
//
// Everything here is pure except page_class_for_label and
// build_tentative_labels, which read note title hints.
//
// Scoring of a label with title T (build_tentative_labels):
//   S            number of tokens of T that are not generic
//   specificity  5S + 40 if T is code-like; else 5S + 15 if T is one token of
//                at least 4 characters that is not generic; else 5S;
//                then +5 if T holds an ASCII digit, -10 if T is broad
//   score        20 min(notes, 3) + 20 min(windows, 3) + round(10 confidence)
//                + specificity, +40 if anchored, -10 if T is broad
// Both are computed in 64 bits and saturated to the signed 32-bit range.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/identity_records.h"
#include "store/sqlite.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_manifest.h"
#include "text/shared_text.h"
#include "text/unicode.h"

namespace vellicord::planning {

// ---------------------------------------------------------------------------
// The resolver's enumerations and its diagnostic decision, with their wire
// strings (protocol/identity_records.h).

using protocol::IdentityDecisionKind;
using protocol::IdentityDiagnosticDecision;
using protocol::IdentityDiagnosticReason;
using protocol::IdentityOutcome;
using protocol::IdentityProofLevel;
using protocol::IdentityResolutionReason;
using protocol::not_admitted_reason;
using protocol::TentativeLabelNotAdmittedReason;
using protocol::to_diagnostic_reason;
using protocol::wire_string;

// ---------------------------------------------------------------------------
// Records.

inline constexpr std::string_view kPageClassAnchored = "anchored";
inline constexpr std::string_view kPageClassSyntheticTopic = "synthetic_topic";

// One sketch's vote for a label.
struct TentativeLabelSupport {
  std::string window_id;
  std::string note_id;
  std::string label;  // the raw label as the sketch wrote it
  text::SharedStrings important_terms;
  double confidence = 0.0;

  bool operator==(const TentativeLabelSupport&) const = default;
};

// One normalised label with all of its supports, scored.
struct TentativeLabel {
  std::string normalized_label;
  std::string title;
  std::string page_class;
  std::vector<TentativeLabelSupport> supports;
  std::uint64_t support_window_count = 0;  // distinct window ids
  std::uint64_t support_note_count = 0;    // distinct note ids
  double confidence = 0.0;                 // highest support confidence, at least 0
  std::int32_t specificity = 0;
  std::int32_t score = 0;

  bool operator==(const TentativeLabel&) const = default;
};

struct IdentitySupport {
  std::string window_id;
  std::string note_id;
  text::SharedStrings important_terms;
  double confidence = 0.0;

  bool operator==(const IdentitySupport&) const = default;
};

// The resolver's view of a TentativeLabel. A label that a page owns carries
// that page's id and title; a new label carries neither.
struct IdentityCandidate {
  std::string normalized_label;
  std::string title;
  std::string page_class;
  std::vector<IdentitySupport> supports;
  std::uint64_t support_window_count = 0;
  std::uint64_t support_note_count = 0;
  double confidence = 0.0;
  std::int32_t specificity = 0;
  std::int32_t score = 0;
  std::optional<std::string> page_id;
  std::optional<std::string> page_title;

  bool operator==(const IdentityCandidate&) const = default;
};

// New labels the rules do not separate.
struct DeferredCluster {
  std::string first;                 // the smallest member
  std::vector<std::string> members;  // normalised labels, ascending, distinct

  bool operator==(const DeferredCluster&) const = default;
};

struct IdentityResolution {
  std::vector<std::string> admitted;                     // ascending byte order
  std::vector<IdentityDiagnosticDecision> diagnostics;  // ascending cluster_id

  bool operator==(const IdentityResolution&) const = default;
};

// The stored form of a diagnostic (store/identity_diagnostic.h).
using tables::IdentityDiagnosticRow;
using tables::kDiagnosticStatusActive;
using tables::kDiagnosticStatusSuperseded;

// ---------------------------------------------------------------------------
// Label text.

// The one label normaliser (text/unicode.h): lower-case, trim, collapse
// white-space runs to one space, NFC.
using text::normalize_label;

// The label's tokens, in order.
// Sorts `v` by bytes and drops its repeats.
void sort_unique(std::vector<std::string>& v);

std::vector<std::string> label_tokens(std::string_view label);

// One of the 19 generic words. Case-sensitive: tokens are already lower-case.
bool is_generic_token(std::string_view token);

// At least two tokens, at least one of them generic.
bool is_broad_label(std::string_view label);

// A token of at least two characters, as written, with an upper-case ASCII
// letter and no lower-case one: "SQL", "WAL mode", "B2".
bool is_code_like_title(std::string_view title);

// The first character of each token, concatenated.
std::string label_acronym(std::string_view label);

// All ASCII letters and digits, lower-cased and concatenated.
std::string compact_form(std::string_view label);

// ---------------------------------------------------------------------------
// Scoring.

using LabelSupports = std::map<std::string, std::vector<TentativeLabelSupport>, std::less<>>;

// "anchored" when some note's title hint normalises to the label, else
// "synthetic_topic".
store::DbResult<std::string> page_class_for_label(store::Connection& conn, std::string_view normalized_label);

// The raw label of the support with the smallest window id (the first of
// equals); the normalised label itself when there are no supports.
std::string display_label_for_supports(std::string_view normalized_label,
                                       std::span<const TentativeLabelSupport> supports);

// Scores one label whose page class is known.
TentativeLabel score_tentative_label(std::string normalized_label, std::vector<TentativeLabelSupport> supports,
                                     std::string page_class);

// Scores `labels` (distinct) in the order given, each taking its supports
// out of `supports_by_label`; a label missing from it has no supports. The
// note title hints are read once per call, and not at all for an empty
// list; a failing read fails the call.
store::DbResult<std::vector<TentativeLabel>> build_tentative_labels(store::Connection& conn,
                                                                    LabelSupports supports_by_label,
                                                                    std::span<const std::string> labels);

// `owner` is the page that owns the label, if any.
IdentityCandidate to_identity_candidate(const TentativeLabel& label,
                                        const std::optional<tables::Page>& owner = std::nullopt);

// ---------------------------------------------------------------------------
// Diagnostic forms.

// The storage form: status "active", created and updated at `now`.
IdentityDiagnosticRow diagnostic_row(const IdentityDiagnosticDecision& decision, std::int64_t now);

}  // namespace vellicord::planning
