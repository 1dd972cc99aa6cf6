#include "planning/plan.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "evidence/evidence_support.h"
#include "planning/identity_resolution.h"
#include "store/clock.h"
#include "store/fingerprint.h"
#include "store/transaction_group.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_evidence.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace vellicord::planning {

using store::Connection;
using store::DbResult;
using tables::Page;
using store::WriteError;

std::string PlanError::text() const {
  switch (kind) {
    case Kind::Write: return write.text();
    case Kind::Sqlite: return db.text();
    case Kind::Json: return detail;
    case Kind::SlugExhausted: return "slug exhausted for " + detail;
    case Kind::SketchMissing: return "sketch missing for window " + detail;
  }
  return detail;
}

namespace {

// Rows written per diagnostic or ownership batch, so one batch stays far
// shorter than a transaction group's budget.
constexpr std::size_t kBatchRows = 128;

using store::for_each_slice;
using store::in_list;
using store::read_ids;

PlanError plan_error(WriteError e) { return PlanError::from_write(std::move(e)); }

// The transaction group every write of one plan call goes through.
class Writer {
 public:
  explicit Writer(Connection& conn) : group_(conn) {}

  // Runs one all-or-nothing write (store/transaction_group.h: it may run
  // again, so it holds copies of what it writes). On failure its own work
  // is undone; the units before it are committed and the error returned.
  template <class F>
  PlanResult<void> unit(F write) {
    return group_.unit(
        [write = std::move(write)]() mutable -> PlanResult<void> {
          auto written = write();
          if (!written) return std::unexpected(plan_error(std::move(written.error())));
          return {};
        },
        PlanError::sqlite);
  }

  // Commits before a stretch of computation, so the lock is not held
  // through it.
  PlanResult<void> commit() {
    if (auto r = group_.commit(); !r) return std::unexpected(PlanError::sqlite(r.error()));
    return {};
  }

 private:
  store::TransactionGroup group_;
};

// normalize_label with a memo: sketches repeat the same raw labels.
class Normalizer {
 public:
  const std::string& operator()(const std::string& label) {
    auto it = memo_.find(label);
    if (it == memo_.end()) it = memo_.emplace(label, normalize_label(label)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> memo_;
};

// The first free path for the title, probing with a prepared statement.
PlanResult<std::string> free_path(store::Statement& probe, std::string_view title) {
  const std::string s = slug(title);
  for (int n = 1; n <= kMaxPathCounter; ++n) {
    std::string path = n == 1 ? "wiki/" + s + ".md" : "wiki/" + s + "-" + std::to_string(n) + ".md";
    probe.reset();
    probe.bind(1, path);
    auto row = probe.step();
    if (!row) return std::unexpected(PlanError::sqlite(row.error()));
    const std::int64_t count = *row ? probe.int64(0) : 0;
    probe.reset();
    if (count == 0) return path;
  }
  return std::unexpected(PlanError::slug_exhausted(std::string(title)));
}

constexpr std::string_view kPathCount = "SELECT COUNT(*) FROM page_manifest WHERE path = ?1";

// Sorted, without duplicates.
void sort_unique(std::vector<std::string>& v) {
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A page's stored evidence windows, with the note of each window.
struct StoredEvidence {
  tables::PageEvidenceRow row;
  std::string note_id;
};

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// A page file's name is its slug, a counter of up to "-1000" and ".md":
// within the 255 bytes file systems allow for a name.
constexpr std::size_t kMaxSlugBytes = 255 - std::string_view("-1000.md").size();
// The slug of a title with neither letters nor digits of any script.
constexpr std::string_view kFallbackSlug = "page";

// Keeps the characters `keep` accepts (ASCII capitals lower-cased) and turns
// every run of the others into one "-", never at the start. A combining mark
// is kept only right after a kept character: one whose base was dropped (the
// variation selector of an emoji) would be a name of nothing visible.
template <class Keep>
std::string slug_of(std::string_view text, Keep&& keep) {
  std::string out;
  bool pending_dash = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = text::next_char(text, i);
    if (!keep(c) || ((pending_dash || out.empty()) && text::is_mark(c))) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out.push_back('-');
    pending_dash = false;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alphanumeric(UChar32 c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// At most kMaxSlugBytes, cut at a character boundary, no "-" at the end.
std::string capped(std::string slug) {
  if (slug.size() > kMaxSlugBytes) {
    std::size_t end = kMaxSlugBytes;
    while (end > 0 && !text::is_char_boundary(slug, end)) --end;
    slug.resize(end);
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

bool has_letter(std::string_view slug) {
  for (std::size_t i = 0; i < slug.size();) {
    if (text::is_letter(text::next_char(slug, i))) return true;
  }
  return false;
}

}  // namespace

std::string slug(std::string_view title) {
  std::string ascii = slug_of(title, is_ascii_alphanumeric);
  if (std::ranges::any_of(ascii, [](char c) { return is_ascii_letter(c); })) return capped(std::move(ascii));
  std::string unicode = capped(slug_of(text::to_nfc(text::to_lower(title)), text::is_letter_mark_or_digit));
  if (unicode.empty()) return std::string(kFallbackSlug);
  // Digits alone ("№ 10", "2024") would name the file by a bare number.
  if (!has_letter(unicode)) return capped(std::string(kFallbackSlug) + "-" + unicode);
  return unicode;
}

PlanResult<std::string> unique_path(Connection& conn, std::string_view title) {
  auto probe = conn.prepare(kPathCount);
  if (!probe) return std::unexpected(PlanError::sqlite(probe.error()));
  return free_path(*probe, title);
}

store::WriteResult<void> ensure_hub_page(Connection& conn) {
  auto hubs = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_class = 'hub'");
  if (!hubs) return std::unexpected(WriteError::sqlite(hubs.error()));
  if (*hubs > 0) return {};
  const std::int64_t now = store::now_secs();
  Page hub;
  hub.page_id = store::fingerprint::page_id_hash(kHubLabel, static_cast<std::uint64_t>(now));
  hub.title = kHubTitle;
  hub.page_class = kPageClassHub;
  hub.path = kHubPath;
  hub.status = kPageStatusCandidate;
  hub.created_at = now;
  hub.updated_at = now;
  return tables::page_manifest::upsert(conn, hub, std::nullopt);
}

// ---------------------------------------------------------------------------
// PageIndex

DbResult<PageIndex> PageIndex::load(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen, rowid FROM page_manifest");
  if (!stmt) return std::unexpected(stmt.error());
  PageIndex index;
  auto read = stmt->for_each(
      [&](const store::Statement& row) { index.put(tables::page_manifest::page_from_row(row), row.int64(8)); });
  if (!read) return std::unexpected(read.error());
  return index;
}

const Page* PageIndex::by_id(std::string_view page_id) const {
  const auto it = by_id_.find(std::string(page_id));
  return it == by_id_.end() ? nullptr : &it->second.page;
}

const Page* PageIndex::by_normalized_label(std::string_view normalized_label) const {
  const auto it = by_label_.find(std::string(normalized_label));
  if (it == by_label_.end() || it->second.empty()) return nullptr;
  return by_id(it->second.begin()->second);
}

void PageIndex::put(const Page& page, std::int64_t rowid) {
  std::string normalized = normalize_label(page.title);
  auto it = by_id_.find(page.page_id);
  if (it != by_id_.end()) {
    rowid = it->second.rowid;
    if (auto bucket = by_label_.find(it->second.normalized_title); bucket != by_label_.end()) {
      bucket->second.erase(rowid);
      if (bucket->second.empty()) by_label_.erase(bucket);
    }
    it->second = Entry{page, rowid, normalized};
  } else {
    by_id_.emplace(page.page_id, Entry{page, rowid, normalized});
  }
  by_label_[std::move(normalized)][rowid] = page.page_id;
}

// ---------------------------------------------------------------------------
// plan

PlanResult<protocol::PlanResponse> plan(Connection& conn, const protocol::PlanRequest& request) {
  const std::int64_t now = store::now_secs();
  const auto db_failure = [](store::DbError e) { return std::unexpected(PlanError::sqlite(std::move(e))); };
  protocol::PlanResponse response;
  Writer writer(conn);
  Normalizer norm;

  // 1. Changed windows, ascending.
  std::vector<std::string> changed_windows;
  {
    std::vector<std::string> notes = request.changed_note_ids;
    sort_unique(notes);
    auto read = for_each_slice(notes, [&](std::span<const std::string> slice) {
      return read_ids(conn, "SELECT window_id FROM window_manifest WHERE note_id IN " + in_list(slice.size(), 1),
                      slice, changed_windows);
    });
    if (!read) return db_failure(read.error());
    sort_unique(changed_windows);
  }
  const std::unordered_set<std::string> changed_notes(request.changed_note_ids.begin(),
                                                      request.changed_note_ids.end());

  // 2. Their sketches; every changed window must have one. Sketches are
  // taken in window order so the first raw form of a label is stable.
  auto sketches = sketch_cache::sketches_of_windows(conn, changed_windows, request.model_id,
                                                    request.prompt_version, request.schema_version);
  if (!sketches) return db_failure(sketches.error());
  std::ranges::stable_sort(*sketches, {}, &Sketch::window_id);
  {
    std::unordered_set<std::string_view> sketched;
    for (const auto& s : *sketches) sketched.insert(s.window_id);
    for (const auto& w : changed_windows) {
      if (!sketched.contains(w)) return std::unexpected(PlanError::sketch_missing(w));
    }
  }
  // window id -> its sketches, for re-titling (every window it counts is a
  // changed window, whose sketches were loaded above).
  std::unordered_map<std::string_view, std::vector<const Sketch*>> sketches_of_window;
  for (const auto& s : *sketches) sketches_of_window[s.window_id].push_back(&s);

  // The hub exists before labels are matched to pages.
  if (auto hub = writer.unit([&conn] { return ensure_hub_page(conn); }); !hub) return std::unexpected(hub.error());
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());

  // 3. Label supports, by normalised label.
  LabelSupports supports;
  for (const auto& s : *sketches) {
    const text::SharedStrings terms(s.important_terms);  // one list for all of the sketch's labels
    for (const auto& label : s.possible_page_labels) {
      supports[norm(label)].push_back(TentativeLabelSupport{s.window_id, s.note_id, label, terms, s.confidence});
    }
  }

  // 4. The page that already carries each label, frozen pages included.
  auto loaded = PageIndex::load(conn);
  if (!loaded) return db_failure(loaded.error());
  PageIndex& pages = *loaded;
  std::map<std::string, std::string> label_page;  // normalised label -> page id
  for (const auto& [label, _] : supports) {
    if (const Page* p = pages.by_normalized_label(label)) label_page.emplace(label, p->page_id);
  }

  // 5. Affected pages and the windows they are judged on.
  std::map<std::string, std::set<std::string>> affected;
  for (const auto& [label, page_id] : label_page) {
    if (pages.by_id(page_id)->frozen) continue;
    auto& windows = affected[page_id];
    for (const auto& s : supports.at(label)) windows.insert(s.window_id);
  }
  std::set<std::string> evidence_pages;  // pages holding a changed window
  {
    auto read = for_each_slice(changed_windows, [&](std::span<const std::string> slice) -> DbResult<void> {
      auto stmt = conn.prepare("SELECT page_id, window_id FROM page_evidence WHERE window_id IN " +
                               in_list(slice.size(), 1));
      if (!stmt) return std::unexpected(stmt.error());
      int i = 0;
      for (const auto& w : slice) stmt->bind(++i, w);
      return stmt->for_each([&](const store::Statement& row) {
        std::string page_id = row.text(0);
        const Page* p = pages.by_id(page_id);
        if (p == nullptr) return;
        if (!p->frozen) affected[page_id].insert(row.text(1));
        evidence_pages.insert(std::move(page_id));
      });
    });
    if (!read) return db_failure(read.error());
  }

  // 6. Re-titling, ascending page id.
  std::map<std::string, std::string> taken;  // label -> page re-titled to it
  std::set<std::string> retitled;
  for (const auto& [page_id, windows] : affected) {
    const Page* page = pages.by_id(page_id);
    if (page == nullptr || page->frozen || windows.empty()) continue;
    std::map<std::string, std::pair<std::int64_t, std::string>> counts;  // label -> (count, first raw form)
    for (const auto& w : windows) {
      const auto found = sketches_of_window.find(w);
      if (found == sketches_of_window.end()) continue;
      for (const Sketch* s : found->second) {
        for (const auto& label : s->possible_page_labels) {
          ++counts.try_emplace(norm(label), 0, label).first->second.first;
        }
      }
    }
    const std::string current = normalize_label(page->title);
    const std::int64_t current_count = counts.contains(current) ? counts.at(current).first : 0;
    const std::string* best = nullptr;
    std::int64_t best_count = 0;
    for (const auto& [label, entry] : counts) {  // ascending: the smallest of equals comes first
      if (best == nullptr || entry.first > best_count) {
        best = &label;
        best_count = entry.first;
      }
    }
    if (best == nullptr) continue;
    if (current_count == best_count) continue;  // the current label is among the tied
    if (best_count < 2 || *best == current) continue;
    if (const auto owner = label_page.find(*best); owner != label_page.end() && owner->second != page_id) continue;
    if (taken.contains(*best)) continue;

    Page renamed = *page;
    renamed.title = counts.at(*best).second;
    renamed.updated_at = now;
    if (auto w = writer.unit([&conn, renamed] { return tables::page_manifest::upsert(conn, renamed, std::nullopt); });
        !w) {
      return std::unexpected(w.error());
    }
    response.renamed.push_back(protocol::RenameEntry{page_id, page->title, renamed.title});
    pages.put(renamed, 0);
    taken.emplace(*best, page_id);
    retitled.insert(page_id);
  }
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());
  // The sketches have served: the supports hold copies of what is used below.
  sketches_of_window = {};
  std::vector<Sketch>().swap(*sketches);

  // 7. Ownership of labels, and identity resolution of the rest.
  std::map<std::string, std::string> owner = label_page;  // normalised label -> owning page id
  for (const auto& [label, page_id] : taken) owner.insert_or_assign(label, page_id);
  std::set<std::string> owned_pages;
  for (const auto& [_, page_id] : owner) owned_pages.insert(page_id);

  std::vector<std::string> owned_labels;
  for (const auto& [label, _] : owner) owned_labels.push_back(label);
  std::vector<std::string> new_labels;
  for (const auto& [label, _] : supports) {
    if (!owner.contains(label)) new_labels.push_back(label);
  }
  // Each label's supports move into its scored label, which holds them from
  // here on.
  LabelSupports owned_supports;
  for (const auto& label : owned_labels) {
    if (auto node = supports.extract(label)) owned_supports.insert(std::move(node));
  }
  auto owned_scored = build_tentative_labels(conn, std::move(owned_supports), owned_labels);
  if (!owned_scored) return db_failure(owned_scored.error());
  auto new_scored = build_tentative_labels(conn, std::move(supports), new_labels);
  if (!new_scored) return db_failure(new_scored.error());

  // The resolver's copies of the labels live only as long as it runs.
  const IdentityResolution resolution = [&] {
    std::vector<IdentityCandidate> existing_candidates;
    existing_candidates.reserve(owned_scored->size());
    for (const auto& label : *owned_scored) {
      const Page* p = pages.by_id(owner.at(label.normalized_label));
      existing_candidates.push_back(
          to_identity_candidate(label, p != nullptr ? std::optional<Page>(*p) : std::optional<Page>()));
    }
    std::vector<IdentityCandidate> new_candidates;
    new_candidates.reserve(new_scored->size());
    for (const auto& label : *new_scored) new_candidates.push_back(to_identity_candidate(label));
    return resolve_identity(new_candidates, existing_candidates);
  }();

  std::unordered_map<std::string_view, const TentativeLabel*> scored_new;
  for (const auto& label : *new_scored) scored_new.emplace(label.normalized_label, &label);
  std::unordered_map<std::string_view, const TentativeLabel*> scored_owned;
  for (const auto& label : *owned_scored) scored_owned.emplace(label.normalized_label, &label);

  const auto supports_of = [&](const std::string& label) -> std::span<const TentativeLabelSupport> {
    for (const auto* scored : {&scored_owned, &scored_new}) {
      if (const auto it = scored->find(label); it != scored->end()) return it->second->supports;
    }
    return {};
  };

  // 8. Admitted labels, ascending: owned by the surviving page of a
  // tombstoned title, or given a new page.
  {
    auto tombstones = store::query_int(conn, "SELECT COUNT(*) FROM page_identity_tombstone");
    if (!tombstones) return db_failure(tombstones.error());
    auto probe = conn.prepare(kPathCount);
    if (!probe) return db_failure(probe.error());
    auto rowid_of = conn.prepare("SELECT rowid FROM page_manifest WHERE page_id = ?1");
    if (!rowid_of) return db_failure(rowid_of.error());

    for (const auto& label : resolution.admitted) {
      const std::string title = display_label_for_supports(label, supports_of(label));
      if (*tombstones > 0) {
        auto target = tables::page_identity::resolve_tombstone_target(conn, title);
        if (!target) return db_failure(target.error());
        if (*target && (*target)->page) {
          owner.insert_or_assign(label, (*target)->page->page_id);
          owned_pages.insert((*target)->page->page_id);
          continue;
        }
      }
      Page page;
      page.page_id = store::fingerprint::page_id_hash(label, static_cast<std::uint64_t>(now));
      page.title = title;
      page.page_class = scored_new.at(label)->page_class;
      page.status = kPageStatusCandidate;
      page.created_at = now;
      page.updated_at = now;
      auto path = free_path(*probe, title);
      if (!path) {
        (void)writer.commit();  // the pages created before it stay
        return std::unexpected(path.error());
      }
      page.path = std::move(*path);
      auto written = writer.unit([&conn, page] { return tables::page_manifest::upsert(conn, page, std::nullopt); });
      if (!written) return std::unexpected(written.error());
      rowid_of->reset();
      rowid_of->bind(1, page.page_id);
      auto row = rowid_of->step();
      if (!row) return db_failure(row.error());
      pages.put(page, *row ? rowid_of->int64(0) : 0);
      rowid_of->reset();
      response.created.push_back(protocol::PageEntry{page.page_id, page.title, page.page_class});
      owner.insert_or_assign(label, page.page_id);
      owned_pages.insert(page.page_id);
    }
  }
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());

  // 9. The labels of a diagnostic go to the owner of its canonical label.
  for (const auto& d : resolution.diagnostics) {
    if (!d.canonical_label) continue;
    const auto canonical = owner.find(*d.canonical_label);
    if (canonical == owner.end()) continue;
    const std::string page_id = canonical->second;
    for (const auto& label : d.normalized_labels) owner.insert_or_assign(label, page_id);
  }

  // 10. Labels reported as not admitted.
  for (const auto& d : resolution.diagnostics) {
    const auto reason = not_admitted_reason(d.reason);
    if (!reason) continue;
    const Page* admitted = nullptr;
    if (d.canonical_label) {
      if (const auto it = owner.find(*d.canonical_label); it != owner.end()) admitted = pages.by_id(it->second);
    }
    for (const auto& label : d.normalized_labels) {
      const TentativeLabel* scored = nullptr;
      if (const auto it = scored_new.find(label); it != scored_new.end()) {
        scored = it->second;
      } else if (const auto owned = scored_owned.find(label); owned != scored_owned.end()) {
        scored = owned->second;
      }
      protocol::NotAdmittedTentativeLabel entry;
      entry.title = scored != nullptr ? scored->title : label;
      entry.normalized_label = label;
      entry.reason = *reason;
      if (scored != nullptr) {
        entry.support_window_count = scored->support_window_count;
        entry.support_note_count = scored->support_note_count;
        entry.confidence = scored->confidence;
      }
      if (admitted != nullptr) {
        entry.admitted_page_id = admitted->page_id;
        entry.admitted_title = admitted->title;
      }
      response.not_admitted_tentative_labels.push_back(std::move(entry));
    }
  }
  std::ranges::stable_sort(response.not_admitted_tentative_labels, {},
                           &protocol::NotAdmittedTentativeLabel::normalized_label);
  response.identity_diagnostics = resolution.diagnostics;

  // 11. Diagnostics touching the changed windows are superseded; this
  // call's are recorded as active.
  {
    std::vector<IdentityDiagnosticRow> touched;
    if (!changed_windows.empty()) {
      auto active = tables::identity_diagnostic::active(conn);
      if (!active) return db_failure(active.error());
      const std::unordered_set<std::string_view> windows(changed_windows.begin(), changed_windows.end());
      for (auto& row : *active) {
        if (std::ranges::any_of(row.support_window_ids, [&](const std::string& w) { return windows.contains(w); })) {
          touched.push_back(std::move(row));
        }
      }
    }
    std::vector<IdentityDiagnosticRow> rows;
    rows.reserve(resolution.diagnostics.size());
    for (const auto& d : resolution.diagnostics) rows.push_back(diagnostic_row(d, now));
    for (const auto* batch : {&touched, &rows}) {
      const bool supersede = batch == &touched;
      for (std::size_t at = 0; at < batch->size(); at += kBatchRows) {
        const std::span<const IdentityDiagnosticRow> slice(batch->data() + at,
                                                           std::min(kBatchRows, batch->size() - at));
        auto w = writer.unit([&conn, supersede, slice, now] {
          return supersede ? tables::identity_diagnostic::supersede(conn, slice, now)
                           : tables::identity_diagnostic::upsert(conn, slice);
        });
        if (!w) return std::unexpected(w.error());
      }
    }
  }
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());

  // 12. Ownership rows of every page owning one of this call's labels.
  std::map<std::string, std::vector<std::string>> labels_of_page;  // page id -> owned labels, ascending
  for (const auto& [label, page_id] : owner) labels_of_page[page_id].push_back(label);
  {
    std::map<std::string, std::vector<std::string>> exclusions;  // canonical label -> excluded titles
    for (const auto& d : resolution.diagnostics) {
      if (!d.canonical_label) continue;
      auto& list = exclusions[*d.canonical_label];
      list.insert(list.end(), d.candidate_labels.begin(), d.candidate_labels.end());
    }
    std::vector<tables::PageOwnershipRow> rows;
    for (const auto& [page_id, labels] : labels_of_page) {
      const Page* page = pages.by_id(page_id);
      if (page == nullptr) continue;
      tables::PageOwnershipRow row;
      row.page_id = page_id;
      row.owned_labels.push_back(page->title);
      for (const auto& label : labels) {
        row.owned_labels.push_back(display_label_for_supports(label, supports_of(label)));
        if (const auto it = exclusions.find(label); it != exclusions.end()) {
          row.excluded_labels.insert(row.excluded_labels.end(), it->second.begin(), it->second.end());
        }
      }
      sort_unique(row.owned_labels);
      sort_unique(row.excluded_labels);
      row.updated_at = now;
      response.page_ownership.push_back(protocol::PageOwnershipSummary{
          row.page_id, row.owned_labels, row.excluded_labels, row.allowed_overlap_notes, row.boundary_notes});
      rows.push_back(std::move(row));
    }
    for (std::size_t at = 0; at < rows.size(); at += kBatchRows) {
      const std::span<const tables::PageOwnershipRow> slice(rows.data() + at, std::min(kBatchRows, rows.size() - at));
      auto w = writer.unit([&conn, slice] { return tables::page_ownership::upsert(conn, slice); });
      if (!w) return std::unexpected(w.error());
    }
  }
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());

  // 13. Evidence refresh.
  std::set<std::string> refresh = evidence_pages;
  refresh.insert(owned_pages.begin(), owned_pages.end());
  {
    auto stmt = conn.prepare(
        "SELECT page_id FROM evidence_pack_fingerprint WHERE page_id NOT IN (SELECT DISTINCT page_id FROM "
        "page_evidence)");
    if (!stmt) return db_failure(stmt.error());
    auto read = stmt->for_each([&](const store::Statement& row) {
      if (auto id = row.checked_text(0)) refresh.insert(std::move(*id));  // unreadable rows are skipped
    });
    if (!read) return db_failure(read.error());
  }
  std::set<std::string> created;
  for (const auto& entry : response.created) created.insert(entry.page_id);

  auto stored_evidence = conn.prepare(
      "SELECT pe.window_id, pe.support_kind, pe.support_score, pe.added_at, wm.note_id FROM page_evidence pe "
      "JOIN window_manifest wm ON wm.window_id = pe.window_id WHERE pe.page_id = ?1");
  if (!stored_evidence) return db_failure(stored_evidence.error());

  // Support is refreshed for all pages together: every page reclassified,
  // then shared items settled once (evidence/evidence_support.h).
  evidence::SupportRefresh support(conn, now);
  for (const auto& page_id : refresh) {
    const Page* page = pages.by_id(page_id);
    if (page == nullptr) continue;
    if (!created.contains(page_id) && !retitled.contains(page_id)) response.unchanged.push_back(page_id);
    if (page->frozen) continue;

    // Windows of notes this call does not name are kept as stored.
    std::map<std::string, tables::PageEvidenceRow> rows;  // window id -> row
    stored_evidence->reset();
    stored_evidence->bind(1, page_id);
    auto read = stored_evidence->for_each([&](const store::Statement& row) -> DbResult<void> {
      if (changed_notes.contains(row.text(4))) return {};
      auto window_id = row.checked_text(0);
      if (!window_id) return std::unexpected(window_id.error());
      auto kind = row.checked_text(1);
      if (!kind) return std::unexpected(kind.error());
      rows.emplace(*window_id,
                   tables::PageEvidenceRow{page_id, *window_id, std::move(*kind), row.real(2), row.int64(3)});
      return {};
    });
    stored_evidence->reset();
    if (!read) return db_failure(read.error());
    // Windows of the named notes come from this call's supports of the
    // labels the page owns, each scored with its sketch's confidence.
    if (const auto owned = labels_of_page.find(page_id); owned != labels_of_page.end()) {
      for (const auto& label : owned->second) {
        for (const auto& s : supports_of(label)) {
          rows.try_emplace(s.window_id, tables::PageEvidenceRow{page_id, s.window_id,
                                                               std::string(kSupportKindSketchLabel), s.confidence,
                                                               now});
        }
      }
    }
    std::vector<tables::PageEvidenceRow> list;
    list.reserve(rows.size());
    for (auto& [_, row] : rows) list.push_back(std::move(row));

    auto replaced = writer.unit([&conn, page_id, list = std::move(list)] {
      return tables::page_evidence::replace(conn, page_id, list);
    });
    if (!replaced) return std::unexpected(replaced.error());
    // Reads only; what it learns is kept by `support` for the settling below.
    if (auto reclassified = support.reclassify(*page); !reclassified) {
      (void)writer.commit();
      return std::unexpected(PlanError::from_write(reclassified.error()));
    }
  }
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());
  auto to_settle = support.pages_to_settle();
  if (!to_settle) return std::unexpected(PlanError::from_write(to_settle.error()));
  for (const auto& page_id : *to_settle) {
    auto settled = writer.unit([&support, page_id] { return support.settle(page_id); });
    if (!settled) return std::unexpected(settled.error());
  }
  if (auto c = writer.commit(); !c) return std::unexpected(c.error());

  return response;
}

}  // namespace vellicord::planning
