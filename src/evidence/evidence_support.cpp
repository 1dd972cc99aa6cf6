#include "evidence/evidence_support.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "store/blake3.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_evidence_support.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "text/unicode.h"

namespace vellicord::evidence {

namespace {

// The two texts stored for one role. They belong together, so whatever changes a row's role must
// replace its reason too, as set_role does.
struct RoleNames {
  std::string_view role;
  std::string_view reason;
};

// Indexed by the numeric value of SupportRole, so the entries must stand in the order of its
// enumerators. The texts are stored in support rows, hashed into the readiness fingerprint and,
// for the two primary roles, repeated as literals in the SQL below; a changed spelling would no
// longer match rows already stored.
constexpr std::array<RoleNames, 6> kRoles{{
    {"primary", "direct_owned_label"},
    {"shared_primary", "shared_direct_support"},
    {"background", "background_context"},
    {"boundary", "boundary_excluded_label"},
    {"weak", "weak_label_only"},
    {"ambiguous", "ambiguous_competing_labels"},
}};

const RoleNames& names(SupportRole role) { return kRoles[static_cast<std::size_t>(role)]; }

using text::is_alphanumeric;
using text::next_char;
using text::previous_char;

// Counts characters rather than bytes, so labels in different scripts compare fairly by length.
// next_char moves i past the whole character, which is why the loop header advances only n.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

// White space and punctuation are not counted: "a-b c" gives 3.
std::size_t alphanumeric_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (is_alphanumeric(next_char(s, i))) ++n;
  }
  return n;
}

// A label that may match inside running text: one word (no white space) of
// a script that needs no spaces, told by a non-ASCII letter or digit.
bool matches_without_boundaries(std::string_view label) {
  // The choice is made per label. A label of ASCII letters alone needs boundaries, while one
  // accented letter is enough to match anywhere: "café" is also found inside "cafés".
  bool non_ascii_alphanumeric = false;
  for (std::size_t i = 0; i < label.size();) {
    const UChar32 c = next_char(label, i);
    // One white space character settles it: a label of several words needs boundaries whatever its
    // script.
    if (text::is_white_space(c)) return false;
    if (c > 0x7f && is_alphanumeric(c)) non_ascii_alphanumeric = true;
  }
  return non_ascii_alphanumeric;
}

// A label already normalised (and not empty) found in the text as a match.
bool matches_normalized(std::string_view normalized_text, std::string_view normalized) {
  if (matches_without_boundaries(normalized)) return normalized_text.find(normalized) != std::string_view::npos;
  // Every occurrence, overlapping ones included; a match begins with a
  // UTF-8 lead byte, so each position found is a character boundary.
  for (std::size_t at = normalized_text.find(normalized); at != std::string_view::npos;
       at = normalized_text.find(normalized, at + 1)) {
    const std::size_t end = at + normalized.size();
    // Both neighbours must be something other than a letter or digit, or the edge of the text.
    // "art" is therefore not found in "party" but is found in "state-of-the-art". next_char moves
    // the index it is given, so it gets the copy in `after`.
    const bool open_before = at == 0 || !is_alphanumeric(previous_char(normalized_text, at));
    std::size_t after = end;
    const bool open_after = end == normalized_text.size() || !is_alphanumeric(next_char(normalized_text, after));
    if (open_before && open_after) return true;
  }
  return false;
}

// Labels normalised the way evidence text is, in list order; labels that
// normalise to nothing, which never match, are left out.
std::vector<std::string> normalized_labels(std::span<const std::string> labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& label : labels) {
    std::string normalized = text::normalize_label(label);
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

// The labels (normalised) that match, in list order.
std::vector<std::string_view> matches(std::string_view normalized_text, std::span<const std::string> normalized) {
  // The views point into `normalized`, so that list must outlive the result.
  std::vector<std::string_view> out;
  for (const auto& label : normalized) {
    if (matches_normalized(normalized_text, label)) out.push_back(label);
  }
  return out;
}

// classify_candidate with both label lists already normalised.
SupportRole classify_normalized(const PageEvidenceCandidate& candidate, std::span<const std::string> owned,
                                std::span<const std::string> excluded) {
  // Labels decide before the score does. No owned match gives background, or boundary when an
  // excluded label matches; a match on both sides is ambiguous however high the score. Only an
  // item with owned matches alone is tested for weakness. SharedPrimary is not a result here, as
  // it depends on other pages.
  const auto owned_matches = matches(candidate.normalized_text, owned);
  const auto excluded_matches = matches(candidate.normalized_text, excluded);
  if (owned_matches.empty()) return excluded_matches.empty() ? SupportRole::Background : SupportRole::Boundary;
  if (!excluded_matches.empty()) return SupportRole::Ambiguous;
  if (candidate.support_score < kWeakScoreBelow) return SupportRole::Weak;

  // The longest match in characters; of equally long ones, the last.
  std::string_view longest = owned_matches.front();
  std::size_t longest_chars = char_count(longest);
  for (const auto m : owned_matches) {
    const std::size_t n = char_count(m);
    if (n >= longest_chars) {
      longest = m;
      longest_chars = n;
    }
  }
  // An item that says little beyond the label itself is weak. For the text "rust async runtime"
  // and the owned labels "rust" and "rust async", the longer label is removed, leaving " runtime";
  // its 7 letters are compared with kPrimaryMinRemainder.
  std::string rest = candidate.normalized_text;
  // One occurrence is removed, so a repeated mention counts towards the remainder. Which
  // occurrence goes makes no difference to the count.
  if (const auto at = rest.find(longest); at != std::string::npos) rest.erase(at, longest.size());
  return alphanumeric_count(rest) >= kPrimaryMinRemainder ? SupportRole::Primary : SupportRole::Weak;
}

bool is_primary_like(std::string_view role) {
  return role == names(SupportRole::Primary).role || role == names(SupportRole::SharedPrimary).role;
}

void set_role(tables::PageEvidenceSupportRow& row, SupportRole role) {
  row.support_role = names(role).role;
  row.support_reason = names(role).reason;
  row.citeable = is_citeable(role);
}

// `value` in fixed-point notation with six digits after the point.
void append_fixed6(std::string& out, double value) {
  // The longest finite double in this form takes 317 characters: a sign, 309 digits, the point and
  // six decimals. The conversion therefore fits and its error code is not looked at. to_chars
  // ignores the locale, which keeps the hashed text the same everywhere.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
}

std::string readiness_fingerprint(std::string_view page_id, std::string_view dominant_reason,
                                  std::span<const tables::PageEvidenceSupportRow> rows) {
  // Every row's line is written into one buffer and the lines are sorted as
  // views into it; the hash is fed the text piece by piece.
  std::string lines;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
  spans.reserve(rows.size());
  char number[24];
  for (const auto& r : rows) {
    const std::size_t start = lines.size();
    lines.append(r.evidence_id).append(":").append(r.window_id).append(":").append(r.support_role).append(":");
    lines.append(r.support_reason).append(r.citeable ? ":true:" : ":false:");
    append_fixed6(lines, r.support_score);
    lines.push_back(':');
    lines.append(number, std::to_chars(number, number + sizeof number, r.verifier_version).ptr);
    spans.emplace_back(start, lines.size() - start);
  }
  const auto line = [&](const std::pair<std::size_t, std::size_t>& span) {
    return std::string_view(lines).substr(span.first, span.second);
  };
  std::ranges::sort(spans, {}, line);
  store::Blake3 hasher;
  hasher.update(page_id);
  hasher.update(":" + std::to_string(kVerifierVersion) + ":");
  hasher.update(dominant_reason);
  hasher.update(":");
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) hasher.update("|");
    hasher.update(line(spans[i]));
  }
  return store::digest_hex(hasher.finalize());
}

store::WriteResult<void> store_readiness(store::Connection& conn, std::string_view page_id,
                                         std::span<const tables::PageEvidenceSupportRow> rows, std::int64_t now) {
  return tables::page_evidence_readiness::replace(conn, readiness_from_support_rows(page_id, rows, now));
}

// The page's candidates in candidate order. Without `with_text` their
// normalized_text is left empty (and not read).
store::WriteResult<std::vector<PageEvidenceCandidate>> read_candidates(store::Connection& conn,
                                                                       std::string_view page_id,
                                                                       bool with_text = true) {
  auto items = tables::page_evidence::window_items(conn, page_id, with_text);
  if (!items) return std::unexpected(store::WriteError::sqlite(items.error()));
  return std::move(*items);
}

// A digest of what a page's classification was made from: its candidates
// (ids and scores, in order) and its label lists. Equal digests let a
// classification made earlier in the same refresh serve again.
std::uint64_t classification_digest(std::span<const PageEvidenceCandidate> candidates,
                                    std::span<const std::string> owned, std::span<const std::string> excluded) {
  // The digest serves only for comparison in memory during one refresh. Item text is not part of
  // it, because the later read leaves the text out; an item id is taken to stand for the same text
  // throughout the refresh.
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over length-prefixed fields
  const auto mix = [&](std::string_view bytes) {
    for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    h = (h ^ bytes.size()) * 0x100000001b3ULL;
  };
  for (const auto& c : candidates) {
    mix(c.evidence_id);
    mix(c.window_id);
    // The raw bytes of the score are mixed in, so even the smallest change of a score gives
    // different input and leads to a new classification.
    mix(std::string_view(reinterpret_cast<const char*>(&c.support_score), sizeof c.support_score));
  }
  for (const auto* labels : {&owned, &excluded}) {
    // Marks where each list begins, so a label moved from owned to excluded changes the input
    // although the sequence of labels stays the same.
    mix("|");
    for (const auto& label : *labels) mix(label);
  }
  return h;
}

}  // namespace

std::string_view role_name(SupportRole role) { return names(role).role; }
std::string_view reason_name(SupportRole role) { return names(role).reason; }
// Citeability follows from the role alone, so a row's flag can be derived again whenever its role
// changes.
bool is_citeable(SupportRole role) { return role == SupportRole::Primary || role == SupportRole::SharedPrimary; }

// Returns the normalised form of the label, not the spelling passed in. The text is searched as
// given, so the caller must have normalised it already.
std::optional<std::string> match_label(std::string_view normalized_text, std::string_view label) {
  // Labels are normalised the way evidence text is: lower-cased, white
  // space collapsed to single spaces and trimmed, NFC. Lower-casing neither
  // makes nor removes white space, so the label normaliser's order of those
  // steps gives the same text.
  std::string normalized = text::normalize_label(label);
  if (normalized.empty() || !matches_normalized(normalized_text, normalized)) return std::nullopt;
  return normalized;
}

// Normalises both lists on every call, which suits a single candidate; reclassify_page does it
// once for a whole page and calls the inner function directly.
SupportRole classify_candidate(const PageEvidenceCandidate& candidate, std::span<const std::string> owned,
                               std::span<const std::string> excluded) {
  return classify_normalized(candidate, normalized_labels(owned), normalized_labels(excluded));
}

tables::PageEvidenceReadinessRow readiness_from_support_rows(std::string_view page_id,
                                                            std::span<const tables::PageEvidenceSupportRow> rows,
                                                            std::int64_t now) {
  tables::PageEvidenceReadinessRow out;
  out.page_id = std::string(page_id);
  std::array<std::int64_t, kRoles.size()> counts{};
  for (const auto& row : rows) {
    ++out.candidate_count;
    if (row.citeable) ++out.citeable_count;
    for (std::size_t i = 0; i < kRoles.size(); ++i) {
      if (row.support_role == kRoles[i].role) ++counts[i];
    }
  }
  const auto count = [&](SupportRole role) { return counts[static_cast<std::size_t>(role)]; };
  out.primary_count = count(SupportRole::Primary);
  out.shared_primary_count = count(SupportRole::SharedPrimary);
  out.background_count = count(SupportRole::Background);
  out.boundary_count = count(SupportRole::Boundary);
  out.weak_count = count(SupportRole::Weak);
  out.ambiguous_count = count(SupportRole::Ambiguous);

  if (rows.empty()) {
    out.dominant_reason = "no_candidate_evidence";
  } else if (out.citeable_count > 0) {
    out.dominant_reason = "ready";
  } else if (out.ambiguous_count > 0) {
    out.dominant_reason = "ambiguous_support";
  } else if (out.weak_count > 0) {
    out.dominant_reason = "weak_support";
  } else if (out.background_count > 0) {
    out.dominant_reason = "background_only";
  } else if (out.boundary_count > 0) {
    out.dominant_reason = "boundary_only";
  } else {
    out.dominant_reason = "no_citeable_evidence";
  }
  out.ready = out.dominant_reason == "ready";
  out.readiness_fingerprint = readiness_fingerprint(page_id, out.dominant_reason, rows);
  out.verifier_version = kVerifierVersion;
  out.updated_at = now;
  return out;
}

store::WriteResult<std::vector<tables::PageEvidenceSupportRow>> current_support_rows(store::Connection& conn,
                                                                                    std::string_view page_id) {
  auto rows = tables::page_evidence_support::rows_of_page(conn, page_id);
  if (!rows) return std::unexpected(store::WriteError::sqlite(rows.error()));
  return std::move(*rows);
}

namespace {

// A page's support as classification gives it now, with the items that
// held a primary-like role on it before or hold one now.
struct Reclassified {
  std::vector<tables::PageEvidenceSupportRow> rows;
  // Items lost are kept along with items gained, since losing a holder can turn another page's
  // shared item back into a plain primary one.
  std::set<std::string> primary_like;
};

// The items the page's stored support rows hold as primary or
// shared_primary, added to `out`.
store::WriteResult<void> add_stored_primary_like(store::Connection& conn, std::string_view page_id,
                                                 std::set<std::string>& out) {
  std::vector<std::string> ids;
  auto read = tables::page_evidence_support::add_primary_like_ids(conn, page_id, ids);
  if (!read) return std::unexpected(store::WriteError::sqlite(read.error()));
  for (auto& id : ids) out.insert(std::move(id));
  return {};
}

// The labels a page's candidates are classified against: owned (its
// ownership row's owned labels and its title, sorted, without duplicates)
// and excluded (as stored). Both empty but the title without a row.
struct PageLabels {
  std::vector<std::string> owned;
  std::vector<std::string> excluded;
};

store::WriteResult<PageLabels> page_labels(store::Connection& conn, const tables::Page& page) {
  auto ownership = tables::page_ownership::fetch(conn, page.page_id);
  if (!ownership) return std::unexpected(store::WriteError::sqlite(ownership.error()));
  PageLabels labels;
  if (*ownership) {
    labels.owned = (*ownership)->owned_labels;
    labels.excluded = (*ownership)->excluded_labels;
  }
  labels.owned.push_back(page.title);
  std::ranges::sort(labels.owned);
  labels.owned.erase(std::unique(labels.owned.begin(), labels.owned.end()), labels.owned.end());
  return labels;
}

// One support row per candidate, in candidate order, with the role of the
// same position in `roles`.
std::vector<tables::PageEvidenceSupportRow> support_rows_for(const tables::Page& page,
                                                            std::span<const PageEvidenceCandidate> candidates,
                                                            std::span<const SupportRole> roles, std::int64_t now) {
  std::vector<tables::PageEvidenceSupportRow> rows;
  rows.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SupportRole role = roles[i];
    rows.push_back(tables::PageEvidenceSupportRow{
        .page_id = page.page_id,
        .evidence_id = candidates[i].evidence_id,
        .window_id = candidates[i].window_id,
        .support_role = std::string(role_name(role)),
        .support_reason = std::string(reason_name(role)),
        .support_score = candidates[i].support_score,
        .citeable = is_citeable(role),
        .verifier_version = kVerifierVersion,
        .added_at = now,
    });
  }
  return rows;
}

// `with_primary_like`: also gather the primary-like items, which only the
// re-balancing needs. `roles` and `digest`, when given, receive the
// classification and classification_digest of what it was made from.
store::WriteResult<Reclassified> reclassify_page(store::Connection& conn, const tables::Page& page,
                                                 std::int64_t now, bool with_primary_like = true,
                                                 std::vector<SupportRole>* roles = nullptr,
                                                 std::uint64_t* digest = nullptr) {
  Reclassified out;
  if (with_primary_like) {
    if (auto stored = add_stored_primary_like(conn, page.page_id, out.primary_like); !stored) {
      return std::unexpected(stored.error());
    }
  }

  auto labels = page_labels(conn, page);
  if (!labels) return std::unexpected(labels.error());
  auto candidates = read_candidates(conn, page.page_id);
  if (!candidates) return std::unexpected(candidates.error());
  // Labels are normalised once for all candidates of the page.
  const std::vector<std::string> owned_normalized = normalized_labels(labels->owned);
  const std::vector<std::string> excluded_normalized = normalized_labels(labels->excluded);
  std::vector<SupportRole> classified;
  classified.reserve(candidates->size());
  for (const auto& c : *candidates) classified.push_back(classify_normalized(c, owned_normalized, excluded_normalized));
  out.rows = support_rows_for(page, *candidates, classified, now);
  if (digest) *digest = classification_digest(*candidates, labels->owned, labels->excluded);
  if (roles) *roles = std::move(classified);
  if (with_primary_like) {
    for (const auto& row : out.rows) {
      if (is_primary_like(row.support_role)) out.primary_like.insert(row.evidence_id);
    }
  }
  return out;
}

// Reads the holders of every item and records, page by page, the holder
// rows whose role must change: an item held primary-like by more than one
// page is shared on all of them, by one page plain primary.
store::WriteResult<void> collect_role_changes(store::Connection& conn, const std::set<std::string>& items,
                                              std::map<std::string, std::map<std::string, SupportRole>>& changes) {
  auto holder_query = tables::page_evidence_support::PrimaryHolders::prepare(conn);
  if (!holder_query) return std::unexpected(store::WriteError::sqlite(holder_query.error()));
  for (const auto& evidence_id : items) {
    auto holders = holder_query->of(evidence_id);
    if (!holders) return std::unexpected(store::WriteError::sqlite(holders.error()));
    const SupportRole target = holders->size() > 1 ? SupportRole::SharedPrimary : SupportRole::Primary;
    for (const auto& h : *holders) {
      if (h.support_role != role_name(target) || h.support_reason != reason_name(target) || !h.citeable) {
        changes[h.page_id][evidence_id] = target;
      }
    }
  }
  return {};
}

// Applies role changes to the page's stored rows in one rewrite, when
// there are any, and stores the page's readiness.
store::WriteResult<void> settle_page(store::Connection& conn, std::string_view page_id,
                                     const std::map<std::string, SupportRole>* edits, std::int64_t now) {
  auto rows = current_support_rows(conn, page_id);
  if (!rows) return std::unexpected(rows.error());
  if (edits != nullptr && !edits->empty()) {
    for (auto& row : *rows) {
      if (const auto it = edits->find(row.evidence_id); it != edits->end()) set_role(row, it->second);
    }
    auto rewritten = tables::page_evidence_support::replace(conn, page_id, *rows);
    if (!rewritten) return std::unexpected(rewritten.error());
  }
  return store_readiness(conn, page_id, *rows, now);
}

}  // namespace

store::WriteResult<std::size_t> refresh_page_evidence_support(store::Connection& conn, const tables::Page& page,
                                                              std::int64_t now) {
  auto reclassified = reclassify_page(conn, page, now);
  if (!reclassified) return std::unexpected(reclassified.error());
  auto replaced = tables::page_evidence_support::replace(conn, page.page_id, reclassified->rows);
  if (!replaced) return std::unexpected(replaced.error());

  std::map<std::string, std::map<std::string, SupportRole>> changes;
  if (auto c = collect_role_changes(conn, reclassified->primary_like, changes); !c) return std::unexpected(c.error());
  for (const auto& [page_id, edits] : changes) {
    if (auto settled = settle_page(conn, page_id, &edits, now); !settled) return std::unexpected(settled.error());
  }
  if (!changes.contains(page.page_id)) {
    if (auto settled = settle_page(conn, page.page_id, nullptr, now); !settled) {
      return std::unexpected(settled.error());
    }
  }
  return reclassified->rows.size();
}

// One time value serves the whole refresh, so all rows and readiness written by it carry the same
// stamp.
SupportRefresh::SupportRefresh(store::Connection& conn, std::int64_t now) : conn_(conn), now_(now) {}

store::WriteResult<std::size_t> SupportRefresh::reclassify(const tables::Page& page) {
  Classification kept;
  auto reclassified = reclassify_page(conn_, page, now_, true, &kept.roles, &kept.digest);
  if (!reclassified) return std::unexpected(reclassified.error());
  classified_.insert_or_assign(page.page_id, std::move(kept));
  for (const auto& evidence_id : reclassified->primary_like) holders_.try_emplace(evidence_id, 0);
  for (const auto& row : reclassified->rows) {
    if (row.support_role == role_name(SupportRole::Primary)) ++holders_[row.evidence_id];
  }
  pages_.insert_or_assign(page.page_id, page);
  return reclassified->rows.size();
}

store::WriteResult<std::vector<std::string>> SupportRefresh::pages_to_settle() {
  changes_.clear();
  // Stored holders outside the set keep their rows; those of pages in the
  // set are replaced by the classification counted in holders_.
  auto holder_query = tables::page_evidence_support::PrimaryHolders::prepare(conn_);
  if (!holder_query) return std::unexpected(store::WriteError::sqlite(holder_query.error()));
  for (auto& [evidence_id, count] : holders_) {
    auto stored = holder_query->of(evidence_id);
    if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
    std::vector<tables::PageEvidenceSupportRow> outside;
    for (auto& h : *stored) {
      if (!pages_.contains(h.page_id)) outside.push_back(std::move(h));
    }
    count += static_cast<std::uint32_t>(outside.size());
    const SupportRole target = count > 1 ? SupportRole::SharedPrimary : SupportRole::Primary;
    for (const auto& h : outside) {
      if (h.support_role != role_name(target) || h.support_reason != reason_name(target) || !h.citeable) {
        changes_[h.page_id][evidence_id] = target;
      }
    }
  }
  std::set<std::string> pages;
  for (const auto& [page_id, _] : pages_) pages.insert(page_id);
  for (const auto& [page_id, _] : changes_) pages.insert(page_id);
  return std::vector<std::string>(pages.begin(), pages.end());
}

store::WriteResult<SupportRefresh::Rows> SupportRefresh::classified_rows(const tables::Page& page) {
  if (const auto kept = classified_.find(page.page_id); kept != classified_.end()) {
    auto labels = page_labels(conn_, page);
    if (!labels) return std::unexpected(labels.error());
    auto candidates = read_candidates(conn_, page.page_id, false);
    if (!candidates) return std::unexpected(candidates.error());
    if (candidates->size() == kept->second.roles.size() &&
        classification_digest(*candidates, labels->owned, labels->excluded) == kept->second.digest) {
      return Rows{support_rows_for(page, *candidates, kept->second.roles, now_)};
    }
  }
  auto reclassified = reclassify_page(conn_, page, now_, false);
  if (!reclassified) return std::unexpected(reclassified.error());
  return Rows{std::move(reclassified->rows)};
}

store::WriteResult<void> SupportRefresh::settle(std::string_view page_id) {
  const std::string id(page_id);
  if (const auto page = pages_.find(id); page != pages_.end()) {
    // Written once, an item that more than one page holds as shared_primary.
    // The roles found by reclassify() serve when the candidates and labels
    // are still those they were found from; else the page is classified
    // again.
    auto reclassified = classified_rows(page->second);
    if (!reclassified) return std::unexpected(reclassified.error());
    for (auto& row : reclassified->rows) {
      if (row.support_role != role_name(SupportRole::Primary)) continue;
      if (const auto it = holders_.find(row.evidence_id); it != holders_.end() && it->second > 1) {
        set_role(row, SupportRole::SharedPrimary);
      }
    }
    auto replaced = tables::page_evidence_support::replace(conn_, id, reclassified->rows);
    if (!replaced) return std::unexpected(replaced.error());
    return store_readiness(conn_, id, reclassified->rows, now_);
  }
  const auto it = changes_.find(id);
  return settle_page(conn_, id, it == changes_.end() ? nullptr : &it->second, now_);
}

store::WriteResult<tables::PageEvidenceReadinessRow> refresh_readiness_for_page_from_current_support(
    store::Connection& conn, std::string_view page_id, std::int64_t now) {
  auto rows = current_support_rows(conn, page_id);
  if (!rows) return std::unexpected(rows.error());
  auto readiness = readiness_from_support_rows(page_id, *rows, now);
  auto stored = tables::page_evidence_readiness::replace(conn, readiness);
  if (!stored) return std::unexpected(stored.error());
  return readiness;
}

store::WriteResult<tables::PageEvidenceReadinessRow> load_or_create_readiness(store::Connection& conn,
                                                                             std::string_view page_id,
                                                                             std::int64_t now) {
  auto stored = tables::page_evidence_readiness::fetch(conn, page_id);
  if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
  if (*stored) return std::move(**stored);
  return refresh_readiness_for_page_from_current_support(conn, page_id, now);
}

protocol::EvidenceReadiness to_evidence_readiness(const tables::PageEvidenceReadinessRow& row) {
  return protocol::EvidenceReadiness{
      .ready = row.ready,
      .candidate_count = row.candidate_count,
      .citeable_count = row.citeable_count,
      .role_counts =
          {
              .primary = row.primary_count,
              .shared_primary = row.shared_primary_count,
              .background = row.background_count,
              .boundary = row.boundary_count,
              .weak = row.weak_count,
              .ambiguous = row.ambiguous_count,
          },
      .dominant_reason = row.dominant_reason,
      .readiness_fingerprint = row.readiness_fingerprint,
      .verifier_version = row.verifier_version,
  };
}

}  // namespace vellicord::evidence
