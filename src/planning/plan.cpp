#include "planning/plan.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "evidence/evidence_support.h"
#include "planning/identity_resolution.h"
#include "planning/sketch_cache.h"
#include "store/clock.h"
#include "store/fingerprint.h"
#include "store/transaction_group.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_evidence.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "tables/window_manifest.h"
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

PlanError plan_error(WriteError e) { return PlanError::from_write(std::move(e)); }

std::unexpected<PlanError> db_failure(store::DbError e) { return std::unexpected(PlanError::sqlite(std::move(e))); }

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

// "wiki/{slug}.md", else the first free "wiki/{slug}-{n}.md" for n = 2 …
// 1000, judged by page_manifest alone; SlugExhausted with the title when
// all are taken.
PlanResult<std::string> free_path(tables::page_manifest::Lookup& lookup, std::string_view title) {
  const std::string s = slug(title);
  for (int n = 1; n <= kMaxPathCounter; ++n) {
    std::string path = n == 1 ? "wiki/" + s + ".md" : "wiki/" + s + "-" + std::to_string(n) + ".md";
    auto count = lookup.count_by_path(path);
    if (!count) return db_failure(count.error());
    if (*count == 0) return path;
  }
  return std::unexpected(PlanError::slug_exhausted(std::string(title)));
}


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

store::WriteResult<void> ensure_hub_page(Connection& conn) {
  auto hubs = tables::page_manifest::count_hubs(conn);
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
  PageIndex index;
  auto read = tables::page_manifest::for_each_with_rowid(
      conn, [&](const Page& page, std::int64_t rowid) { index.put(page, rowid); });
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
// plan: the steps over one plan state

namespace {

// What the steps of one plan call share, grouped by the step that adds
// each member. Each step's comment says what it reads and what it adds;
// `pages`, `owner`, `owned_pages` and the response also grow in later
// steps, each of which says so.
struct PlanState {
  PlanState(Connection& conn, const protocol::PlanRequest& plan_request)
      : request(plan_request), now(store::now_secs()), writer(conn) {}

  const protocol::PlanRequest& request;
  const std::int64_t now;
  Writer writer;
  Normalizer norm;
  protocol::PlanResponse response;

  // load_changed_sketches
  std::vector<std::string> changed_windows;       // ascending, distinct
  std::unordered_set<std::string> changed_notes;  // the request's note ids
  std::vector<Sketch> sketches;                   // ascending window id; released by retitle_pages
  // window id -> its sketches, for re-titling (every window it counts is a
  // changed window, whose sketches were loaded)
  std::unordered_map<std::string_view, std::vector<const Sketch*>> sketches_of_window;

  // collect_supports
  LabelSupports supports;  // by normalised label; moved into the scored labels by resolve_identities

  // match_pages
  PageIndex pages;                                        // every page, as written so far
  std::map<std::string, std::string> label_page;          // normalised label -> page id
  std::map<std::string, std::set<std::string>> affected;  // page id -> windows it is judged on
  std::set<std::string> evidence_pages;                   // pages holding a changed window

  // retitle_pages
  std::map<std::string, std::string> taken;  // label -> page re-titled to it
  std::set<std::string> retitled;

  // resolve_identities
  std::map<std::string, std::string> owner;  // normalised label -> owning page id
  std::set<std::string> owned_pages;
  std::vector<TentativeLabel> owned_scored;
  std::vector<TentativeLabel> new_scored;
  IdentityResolution resolution;
  std::unordered_map<std::string_view, const TentativeLabel*> scored_owned;
  std::unordered_map<std::string_view, const TentativeLabel*> scored_new;

  // write_ownership
  std::map<std::string, std::vector<std::string>> labels_of_page;  // page id -> owned labels, ascending

  // This call's supports of a normalised label, once the labels are scored.
  std::span<const TentativeLabelSupport> supports_of(const std::string& label) const {
    for (const auto* scored : {&scored_owned, &scored_new}) {
      if (const auto it = scored->find(label); it != scored->end()) return it->second->supports;
    }
    return {};
  }
};

// 1-2. The changed windows, ascending, and their sketches under the
// request's identity, in window order so the first raw form of a label is
// stable. Reads the request; adds changed_windows, changed_notes, sketches
// and sketches_of_window. SketchMissing names the smallest changed window
// without a sketch; nothing is written.
PlanResult<void> load_changed_sketches(Connection& conn, PlanState& s) {
  std::vector<std::string> notes = s.request.changed_note_ids;
  sort_unique(notes);
  auto windows = tables::window_manifest::window_ids_of_notes(conn, notes);
  if (!windows) return db_failure(windows.error());
  s.changed_windows = std::move(*windows);
  sort_unique(s.changed_windows);
  s.changed_notes = std::unordered_set<std::string>(s.request.changed_note_ids.begin(),
                                                    s.request.changed_note_ids.end());

  auto sketches = sketch_cache::sketches_of_windows(conn, s.changed_windows, s.request.model_id,
                                                    s.request.prompt_version, s.request.schema_version);
  if (!sketches) return db_failure(sketches.error());
  s.sketches = std::move(*sketches);
  std::ranges::stable_sort(s.sketches, {}, &Sketch::window_id);
  {
    std::unordered_set<std::string_view> sketched;
    for (const auto& sketch : s.sketches) sketched.insert(sketch.window_id);
    for (const auto& w : s.changed_windows) {
      if (!sketched.contains(w)) return std::unexpected(PlanError::sketch_missing(w));
    }
  }
  for (const auto& sketch : s.sketches) s.sketches_of_window[sketch.window_id].push_back(&sketch);
  return {};
}

// The hub page, written (unless it exists) and committed before any label
// is matched to a page. Reads and adds nothing.
PlanResult<void> write_hub(Connection& conn, PlanState& s) {
  if (auto hub = s.writer.unit([&conn] { return ensure_hub_page(conn); }); !hub) return hub;
  return s.writer.commit();
}

// 3. Label supports, by normalised label. Reads sketches; adds supports.
void collect_supports(PlanState& s) {
  for (const auto& sketch : s.sketches) {
    const text::SharedStrings terms(sketch.important_terms);  // one list for all of the sketch's labels
    for (const auto& label : sketch.possible_page_labels) {
      s.supports[s.norm(label)].push_back(
          TentativeLabelSupport{sketch.window_id, sketch.note_id, label, terms, sketch.confidence});
    }
  }
}

// 4-5. The page that already carries each label, frozen pages included,
// and the pages affected: those carrying a label (unless frozen) and those
// whose evidence holds a changed window. Reads supports and
// changed_windows; adds pages, label_page, affected (page -> the windows it
// is judged on, none for a frozen page) and evidence_pages.
PlanResult<void> match_pages(Connection& conn, PlanState& s) {
  auto loaded = PageIndex::load(conn);
  if (!loaded) return db_failure(loaded.error());
  s.pages = std::move(*loaded);
  for (const auto& [label, _] : s.supports) {
    if (const Page* p = s.pages.by_normalized_label(label)) s.label_page.emplace(label, p->page_id);
  }

  for (const auto& [label, page_id] : s.label_page) {
    if (s.pages.by_id(page_id)->frozen) continue;
    auto& windows = s.affected[page_id];
    for (const auto& support : s.supports.at(label)) windows.insert(support.window_id);
  }
  auto read = tables::page_evidence::pages_of_windows(
      conn, s.changed_windows, [&](std::string_view evidence_page, std::string_view window_id) {
        std::string page_id(evidence_page);
        const Page* p = s.pages.by_id(page_id);
        if (p == nullptr) return;
        if (!p->frozen) s.affected[page_id].insert(std::string(window_id));
        s.evidence_pages.insert(std::move(page_id));
      });
  if (!read) return db_failure(read.error());
  return {};
}

// 6. Re-titling, ascending page id: a page takes the label most of its
// windows' sketches propose when at least two do, more than propose its
// current title, and no other page carries or took that label. Reads
// affected, pages, label_page and sketches_of_window; writes each re-titled
// page and commits; adds taken, retitled and response.renamed, and records
// the new titles in pages. Releases the sketches: the supports hold copies
// of what the later steps use.
PlanResult<void> retitle_pages(Connection& conn, PlanState& s) {
  for (const auto& [page_id, windows] : s.affected) {
    const Page* page = s.pages.by_id(page_id);
    if (page == nullptr || page->frozen || windows.empty()) continue;
    std::map<std::string, std::pair<std::int64_t, std::string>> counts;  // label -> (count, first raw form)
    for (const auto& w : windows) {
      const auto found = s.sketches_of_window.find(w);
      if (found == s.sketches_of_window.end()) continue;
      for (const Sketch* sketch : found->second) {
        for (const auto& label : sketch->possible_page_labels) {
          ++counts.try_emplace(s.norm(label), 0, label).first->second.first;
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
    if (const auto owner = s.label_page.find(*best); owner != s.label_page.end() && owner->second != page_id) {
      continue;
    }
    if (s.taken.contains(*best)) continue;

    Page renamed = *page;
    renamed.title = counts.at(*best).second;
    renamed.updated_at = s.now;
    if (auto w = s.writer.unit([&conn, renamed] { return tables::page_manifest::upsert(conn, renamed, std::nullopt); });
        !w) {
      return w;
    }
    s.response.renamed.push_back(protocol::RenameEntry{page_id, page->title, renamed.title});
    s.pages.put(renamed, 0);
    s.taken.emplace(*best, page_id);
    s.retitled.insert(page_id);
  }
  if (auto c = s.writer.commit(); !c) return c;
  s.sketches_of_window = {};
  std::vector<Sketch>().swap(s.sketches);
  return {};
}

// 7. Ownership of labels, then identity resolution of the rest. Reads
// label_page, taken and pages; adds owner, owned_pages, the scored labels
// (each taking its supports out of `supports`), resolution and the
// scored_owned / scored_new lookups. Reads the note title hints.
PlanResult<void> resolve_identities(Connection& conn, PlanState& s) {
  s.owner = s.label_page;
  for (const auto& [label, page_id] : s.taken) s.owner.insert_or_assign(label, page_id);
  for (const auto& [_, page_id] : s.owner) s.owned_pages.insert(page_id);

  std::vector<std::string> owned_labels;
  for (const auto& [label, _] : s.owner) owned_labels.push_back(label);
  std::vector<std::string> new_labels;
  for (const auto& [label, _] : s.supports) {
    if (!s.owner.contains(label)) new_labels.push_back(label);
  }
  // Each label's supports move into its scored label, which holds them from
  // here on.
  LabelSupports owned_supports;
  for (const auto& label : owned_labels) {
    if (auto node = s.supports.extract(label)) owned_supports.insert(std::move(node));
  }
  auto owned_scored = build_tentative_labels(conn, std::move(owned_supports), owned_labels);
  if (!owned_scored) return db_failure(owned_scored.error());
  s.owned_scored = std::move(*owned_scored);
  auto new_scored = build_tentative_labels(conn, std::move(s.supports), new_labels);
  if (!new_scored) return db_failure(new_scored.error());
  s.new_scored = std::move(*new_scored);

  // The resolver's copies of the labels live only as long as it runs.
  s.resolution = [&] {
    std::vector<IdentityCandidate> existing_candidates;
    existing_candidates.reserve(s.owned_scored.size());
    for (const auto& label : s.owned_scored) {
      const Page* p = s.pages.by_id(s.owner.at(label.normalized_label));
      existing_candidates.push_back(
          to_identity_candidate(label, p != nullptr ? std::optional<Page>(*p) : std::optional<Page>()));
    }
    std::vector<IdentityCandidate> new_candidates;
    new_candidates.reserve(s.new_scored.size());
    for (const auto& label : s.new_scored) new_candidates.push_back(to_identity_candidate(label));
    return resolve_identity(new_candidates, existing_candidates);
  }();

  for (const auto& label : s.new_scored) s.scored_new.emplace(label.normalized_label, &label);
  for (const auto& label : s.owned_scored) s.scored_owned.emplace(label.normalized_label, &label);
  return {};
}

// 8. Admitted labels, ascending: each owned by the surviving page of a
// tombstoned title, or given a new page at the first free path of its
// display label, and committed. Reads resolution.admitted, scored_new and
// the supports; adds to owner, owned_pages, pages and response.created.
// SlugExhausted keeps the pages created before it.
PlanResult<void> admit_labels(Connection& conn, PlanState& s) {
  auto tombstones = tables::page_identity::count_tombstones(conn);
  if (!tombstones) return db_failure(tombstones.error());
  auto lookup = tables::page_manifest::Lookup::prepare(conn);
  if (!lookup) return db_failure(lookup.error());

  for (const auto& label : s.resolution.admitted) {
    const std::string title = display_label_for_supports(label, s.supports_of(label));
    if (*tombstones > 0) {
      auto target = tables::page_identity::resolve_tombstone_target(conn, title);
      if (!target) return db_failure(target.error());
      if (*target && (*target)->page) {
        s.owner.insert_or_assign(label, (*target)->page->page_id);
        s.owned_pages.insert((*target)->page->page_id);
        continue;
      }
    }
    Page page;
    page.page_id = store::fingerprint::page_id_hash(label, static_cast<std::uint64_t>(s.now));
    page.title = title;
    page.page_class = s.scored_new.at(label)->page_class;
    page.status = kPageStatusCandidate;
    page.created_at = s.now;
    page.updated_at = s.now;
    auto path = free_path(*lookup, title);
    if (!path) {
      (void)s.writer.commit();  // the pages created before it stay
      return std::unexpected(path.error());
    }
    page.path = std::move(*path);
    auto written = s.writer.unit([&conn, page] { return tables::page_manifest::upsert(conn, page, std::nullopt); });
    if (!written) return written;
    auto rowid = lookup->rowid_of(page.page_id);
    if (!rowid) return db_failure(rowid.error());
    s.pages.put(page, *rowid);
    s.response.created.push_back(protocol::PageEntry{page.page_id, page.title, page.page_class});
    s.owner.insert_or_assign(label, page.page_id);
    s.owned_pages.insert(page.page_id);
  }
  return s.writer.commit();
}

// 9. The labels of a diagnostic go to the owner of its canonical label.
// Reads resolution.diagnostics; adds to owner.
void assign_diagnostic_labels(PlanState& s) {
  for (const auto& d : s.resolution.diagnostics) {
    if (!d.canonical_label) continue;
    const auto canonical = s.owner.find(*d.canonical_label);
    if (canonical == s.owner.end()) continue;
    const std::string page_id = canonical->second;
    for (const auto& label : d.normalized_labels) s.owner.insert_or_assign(label, page_id);
  }
}

// 10. Labels reported as not admitted, and the diagnostics. Reads
// resolution, owner, pages, scored_new and scored_owned; adds
// response.not_admitted_tentative_labels and response.identity_diagnostics.
void report_not_admitted(PlanState& s) {
  for (const auto& d : s.resolution.diagnostics) {
    const auto reason = not_admitted_reason(d.reason);
    if (!reason) continue;
    const Page* admitted = nullptr;
    if (d.canonical_label) {
      if (const auto it = s.owner.find(*d.canonical_label); it != s.owner.end()) admitted = s.pages.by_id(it->second);
    }
    for (const auto& label : d.normalized_labels) {
      const TentativeLabel* scored = nullptr;
      if (const auto it = s.scored_new.find(label); it != s.scored_new.end()) {
        scored = it->second;
      } else if (const auto owned = s.scored_owned.find(label); owned != s.scored_owned.end()) {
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
      s.response.not_admitted_tentative_labels.push_back(std::move(entry));
    }
  }
  std::ranges::stable_sort(s.response.not_admitted_tentative_labels, {},
                           &protocol::NotAdmittedTentativeLabel::normalized_label);
  s.response.identity_diagnostics = s.resolution.diagnostics;
}

// 11. Diagnostics touching the changed windows are superseded, then this
// call's are recorded as active, in batches of kBatchRows, and committed.
// Reads changed_windows and resolution.diagnostics; adds nothing.
PlanResult<void> record_diagnostics(Connection& conn, PlanState& s) {
  std::vector<IdentityDiagnosticRow> touched;
  if (!s.changed_windows.empty()) {
    auto active = tables::identity_diagnostic::active(conn);
    if (!active) return db_failure(active.error());
    const std::unordered_set<std::string_view> windows(s.changed_windows.begin(), s.changed_windows.end());
    for (auto& row : *active) {
      if (std::ranges::any_of(row.support_window_ids, [&](const std::string& w) { return windows.contains(w); })) {
        touched.push_back(std::move(row));
      }
    }
  }
  std::vector<IdentityDiagnosticRow> rows;
  rows.reserve(s.resolution.diagnostics.size());
  for (const auto& d : s.resolution.diagnostics) rows.push_back(diagnostic_row(d, s.now));
  const std::int64_t now = s.now;
  for (const auto* batch : {&touched, &rows}) {
    const bool supersede = batch == &touched;
    for (std::size_t at = 0; at < batch->size(); at += kBatchRows) {
      const std::span<const IdentityDiagnosticRow> slice(batch->data() + at, std::min(kBatchRows, batch->size() - at));
      auto w = s.writer.unit([&conn, supersede, slice, now] {
        return supersede ? tables::identity_diagnostic::supersede(conn, slice, now)
                         : tables::identity_diagnostic::upsert(conn, slice);
      });
      if (!w) return w;
    }
  }
  return s.writer.commit();
}

// 12. One ownership row per page owning one of this call's labels: its
// title and the display labels it owns, excluding the candidates of the
// diagnostics whose canonical label it owns; written in batches of
// kBatchRows and committed. Reads owner, pages, resolution.diagnostics and
// the supports; adds labels_of_page and response.page_ownership.
PlanResult<void> write_ownership(Connection& conn, PlanState& s) {
  for (const auto& [label, page_id] : s.owner) s.labels_of_page[page_id].push_back(label);
  std::map<std::string, std::vector<std::string>> exclusions;  // canonical label -> excluded titles
  for (const auto& d : s.resolution.diagnostics) {
    if (!d.canonical_label) continue;
    auto& list = exclusions[*d.canonical_label];
    list.insert(list.end(), d.candidate_labels.begin(), d.candidate_labels.end());
  }
  std::vector<tables::PageOwnershipRow> rows;
  for (const auto& [page_id, labels] : s.labels_of_page) {
    const Page* page = s.pages.by_id(page_id);
    if (page == nullptr) continue;
    tables::PageOwnershipRow row;
    row.page_id = page_id;
    row.owned_labels.push_back(page->title);
    for (const auto& label : labels) {
      row.owned_labels.push_back(display_label_for_supports(label, s.supports_of(label)));
      if (const auto it = exclusions.find(label); it != exclusions.end()) {
        row.excluded_labels.insert(row.excluded_labels.end(), it->second.begin(), it->second.end());
      }
    }
    sort_unique(row.owned_labels);
    sort_unique(row.excluded_labels);
    row.updated_at = s.now;
    s.response.page_ownership.push_back(protocol::PageOwnershipSummary{
        row.page_id, row.owned_labels, row.excluded_labels, row.allowed_overlap_notes, row.boundary_notes});
    rows.push_back(std::move(row));
  }
  for (std::size_t at = 0; at < rows.size(); at += kBatchRows) {
    const std::span<const tables::PageOwnershipRow> slice(rows.data() + at, std::min(kBatchRows, rows.size() - at));
    auto w = s.writer.unit([&conn, slice] { return tables::page_ownership::upsert(conn, slice); });
    if (!w) return w;
  }
  return s.writer.commit();
}

// 13. Evidence refresh, ascending page id, of the pages holding a changed
// window, the pages owning one of this call's labels and the fingerprinted
// pages without evidence. A page keeps its evidence windows of notes the
// request does not name; the windows of the named notes come from this
// call's supports of the labels it owns, each scored with its sketch's
// confidence. Support is then refreshed for all those pages together:
// every page reclassified, then shared items settled once
// (evidence/evidence_support.h), each page's settled rows one unit. Reads
// evidence_pages, owned_pages, response.created, retitled, pages,
// changed_notes, labels_of_page and the supports; adds response.unchanged.
PlanResult<void> refresh_evidence(Connection& conn, PlanState& s) {
  std::set<std::string> refresh = s.evidence_pages;
  refresh.insert(s.owned_pages.begin(), s.owned_pages.end());
  {
    auto fingerprinted = tables::page_evidence::fingerprinted_pages_without_evidence(conn);
    if (!fingerprinted) return db_failure(fingerprinted.error());
    for (auto& page_id : *fingerprinted) refresh.insert(std::move(page_id));
  }
  std::set<std::string> created;
  for (const auto& entry : s.response.created) created.insert(entry.page_id);

  auto stored_evidence = tables::page_evidence::RowsByPage::prepare(conn);
  if (!stored_evidence) return db_failure(stored_evidence.error());

  evidence::SupportRefresh support(conn, s.now);
  for (const auto& page_id : refresh) {
    const Page* page = s.pages.by_id(page_id);
    if (page == nullptr) continue;
    if (!created.contains(page_id) && !s.retitled.contains(page_id)) s.response.unchanged.push_back(page_id);
    if (page->frozen) continue;

    std::map<std::string, tables::PageEvidenceRow> rows;  // window id -> row
    auto read = stored_evidence->outside_notes(page_id, s.changed_notes, [&](tables::PageEvidenceRow row) {
      std::string window_id = row.window_id;
      rows.emplace(std::move(window_id), std::move(row));
    });
    if (!read) return db_failure(read.error());
    if (const auto owned = s.labels_of_page.find(page_id); owned != s.labels_of_page.end()) {
      for (const auto& label : owned->second) {
        for (const auto& support_of_label : s.supports_of(label)) {
          rows.try_emplace(support_of_label.window_id,
                           tables::PageEvidenceRow{page_id, support_of_label.window_id,
                                                   std::string(kSupportKindSketchLabel), support_of_label.confidence,
                                                   s.now});
        }
      }
    }
    std::vector<tables::PageEvidenceRow> list;
    list.reserve(rows.size());
    for (auto& [_, row] : rows) list.push_back(std::move(row));

    auto replaced = s.writer.unit([&conn, page_id, list = std::move(list)] {
      return tables::page_evidence::replace(conn, page_id, list);
    });
    if (!replaced) return replaced;
    // Reads only; what it learns is kept by `support` for the settling below.
    if (auto reclassified = support.reclassify(*page); !reclassified) {
      (void)s.writer.commit();
      return std::unexpected(PlanError::from_write(reclassified.error()));
    }
  }
  if (auto c = s.writer.commit(); !c) return c;
  auto to_settle = support.pages_to_settle();
  if (!to_settle) return std::unexpected(PlanError::from_write(to_settle.error()));
  for (const auto& page_id : *to_settle) {
    auto settled = s.writer.unit([&support, page_id] { return support.settle(page_id); });
    if (!settled) return settled;
  }
  return s.writer.commit();
}

}  // namespace

PlanResult<protocol::PlanResponse> plan(Connection& conn, const protocol::PlanRequest& request) {
  PlanState s(conn, request);
  if (auto done = load_changed_sketches(conn, s); !done) return std::unexpected(done.error());
  if (auto done = write_hub(conn, s); !done) return std::unexpected(done.error());
  collect_supports(s);
  if (auto done = match_pages(conn, s); !done) return std::unexpected(done.error());
  if (auto done = retitle_pages(conn, s); !done) return std::unexpected(done.error());
  if (auto done = resolve_identities(conn, s); !done) return std::unexpected(done.error());
  if (auto done = admit_labels(conn, s); !done) return std::unexpected(done.error());
  assign_diagnostic_labels(s);
  report_not_admitted(s);
  if (auto done = record_diagnostics(conn, s); !done) return std::unexpected(done.error());
  if (auto done = write_ownership(conn, s); !done) return std::unexpected(done.error());
  if (auto done = refresh_evidence(conn, s); !done) return std::unexpected(done.error());
  return std::move(s.response);
}

}  // namespace vellicord::planning
