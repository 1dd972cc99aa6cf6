// Page planning against a real, small vault: notes are scanned from a
// scratch raw/ directory and their windows sketched through the sketch
// cache, so every plan reads exactly what the host's cycle would leave.

#include "planning/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/scan.h"
#include "planning/sketch_cache.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_evidence.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "tables/window_manifest.h"
#include "text/utf8.h"

namespace vellicord::planning {
namespace {

using protocol::PlanRequest;
using protocol::PlanResponse;
using tables::Page;

// A vault with a raw/ directory, its database, and helpers that name notes
// by file stem. Every note is short, so it is one window.
class PlanVault {
 public:
  PlanVault() {
    std::filesystem::create_directories(dir_.path() / "raw");
    std::filesystem::create_directories(dir_.path() / "wiki");
    auto opened = store::open((dir_.path() / "vellicord.db").string());
    EXPECT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
  }

  // This writes only the file. The note has no id or window until scan() has run, so note_id(),
  // window(), sketch() and plan() all depend on a scan made after this call.
  void note(const std::string& name, const std::string& text) { dir_.write("raw/" + name + ".md", text); }

  // Scans and returns the changed note ids.
  std::vector<std::string> scan() {
    // A failed scan records a test failure and gives an empty list, so the caller carries on
    // instead of dereferencing an error.
    auto r = ingest::scan(conn, ingest::ScanConfig{dir_.path()});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->changed_note_ids : std::vector<std::string>{};
  }

  // Looks the id up through the path that note() wrote. The step must yield a row: a misspelt
  // name, or a note not yet scanned, fails here with the name in the message.
  std::string note_id(const std::string& name) {
    auto stmt = conn.prepare("SELECT note_id FROM note_manifest WHERE path = ?1");
    stmt->bind(1, "raw/" + name + ".md");
    EXPECT_TRUE(*stmt->step()) << name;
    return stmt->text(0);
  }

  // The note's one window.
  tables::WindowEntry window(const std::string& name) {
    // Tests treat a note and its window as one thing, so the size check guards that. A text long
    // enough to split would leave front() standing for only part of the note.
    auto windows = tables::window_manifest::windows_of_note(conn, note_id(name));
    EXPECT_TRUE(windows);
    EXPECT_EQ(windows->size(), 1u) << name;
    return windows->front();
  }

  // Records (or re-records) the sketch of the note's window.
  void sketch(const std::string& name, std::vector<std::string> labels, double confidence = 0.9,
              std::vector<std::string> terms = {}) {
    // The window id and fingerprint are read afresh from the manifest, so the sketch belongs to
    // the text as last scanned. Calling this again for the same note is how the tests change what
    // a window proposes without touching the note.
    const auto w = window(name);
    // The strings "m", "p" and "s" must match those in plan() below. They are part of the sketch
    // lookup, so a plan made with other values would not find what is recorded here.
    protocol::RecordSketchRequest request{w.window_id, w.fingerprint, "m", "p", "s", {}};
    request.sketch.summary = "summary";
    request.sketch.possible_page_labels = std::move(labels);
    request.sketch.important_terms = std::move(terms);
    request.sketch.confidence = confidence;
    auto r = sketch_cache::insert_sketch(conn, request);
    EXPECT_TRUE(r) << r.error().text();
  }

  // Returns the raw result so that failure tests can inspect the error. Names are turned into ids
  // in the order given, and an empty list makes a request that names no notes.
  PlanResult<PlanResponse> plan(std::vector<std::string> note_names) {
    PlanRequest request{{}, "m", "p", "s"};
    for (const auto& n : note_names) request.changed_note_ids.push_back(note_id(n));
    return planning::plan(conn, request);
  }

  // For tests that expect success. A failure is recorded with its text and an empty response comes
  // back, so later checks fail too but the test does not crash.
  PlanResponse plan_ok(std::vector<std::string> note_names) {
    auto r = plan(std::move(note_names));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : PlanResponse{};
  }

  // The title is normalised before the lookup, so this finds a page by label and not by exact
  // spelling. An absent page is an empty optional; only a failed query counts as a test failure.
  std::optional<Page> page_titled(const std::string& title) {
    auto p = tables::page_manifest::fetch_by_normalized_label(conn, normalize_label(title));
    EXPECT_TRUE(p);
    return *p;
  }

  std::vector<Page> all_pages() {
    std::vector<Page> out;
    auto stmt = conn.prepare(
        "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen FROM page_manifest "
        "ORDER BY page_id");
    EXPECT_TRUE(
        stmt->for_each([&](store::Statement& s) { out.push_back(tables::page_manifest::page_from_row(s).value()); }));
    return out;
  }

  // The page's evidence rows by window id.
  std::map<std::string, tables::PageEvidenceRow> evidence(const std::string& page_id) {
    // Keyed by window id so that tests can ask whether one window is held, compare whole snapshots
    // with ==, and not depend on the row order of the query.
    std::map<std::string, tables::PageEvidenceRow> out;
    auto stmt = conn.prepare(
        "SELECT page_id, window_id, support_kind, support_score, added_at FROM page_evidence WHERE page_id = ?1");
    stmt->bind(1, page_id);
    // The row is built by position, so the SELECT's column order has to follow the field order of
    // PageEvidenceRow. Column 1, the window id, is also the map key.
    EXPECT_TRUE(stmt->for_each([&](store::Statement& s) {
      out[s.text(1)] = tables::PageEvidenceRow{s.text(0), s.text(1), s.text(2), s.real(3), s.int64(4)};
    }));
    return out;
  }

  // Runs a query that yields one integer. On failure it gives -1, which no COUNT(*) can return, so
  // a broken query cannot pass as an expected count of 0.
  std::int64_t count(const std::string& sql) {
    auto n = store::query_int(conn, sql);
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(-1);
  }

  store::Connection conn;

 private:
  testing::TempDir dir_;
};

// Keeps the response order, so comparing the result with a literal list checks the sorting as well
// as the set of titles.
std::vector<std::string> titles(const std::vector<protocol::PageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.title);
  return out;
}

// A title with an ASCII letter keeps its ASCII slug; one in another script
// (or bare digits) keeps its letters, marks and digits; nothing is empty,
// hidden or a bare number, and no file name passes 255 bytes.
TEST(PlanSlug, ReadableInEveryScript) {
  struct Case {
    std::string title, slug;
  };
  // Each pass adds four two-byte letters and a space, 9 bytes, so 40 passes give 360 bytes. That
  // is over the limit for a file name, and a cut at an arbitrary byte could split a letter.
  const std::string long_arabic = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "كلمة ";  // 40 five-letter words, 400 bytes
    return t;
  }();
  // One ASCII letter decides which rule applies. "Заметки: a/b" has some, so all its Cyrillic is
  // dropped and "a-b" is left; "Ан/на#^[1]" has only an ASCII digit, so its letters stay and it
  // becomes "ан-на-1". In both cases a run of other characters becomes one hyphen and the ends are
  // trimmed, as in "--C++  & B-Trees--" to "c-b-trees".
  for (const Case& c : std::vector<Case>{
           {"Déjà Vu: 2nd Edition", "d-j-vu-2nd-edition"},
           {"Query Planner", "query-planner"},
           {"query planner!", "query-planner"},
           {"--C++  & B-Trees--", "c-b-trees"},
           {"Заметки: a/b", "a-b"},  // an ASCII letter: the ASCII slug
           {"تمكين إضافة مجتمعية", "تمكين-إضافة-مجتمعية"},
           {"Видалення віддаленого сховища", "видалення-віддаленого-сховища"},
           {"日本語", "日本語"},
           {"第2章", "第2章"},                          // bare digits are not a name
           {"ひらがなとカタカナ、漢字", "ひらがなとカタカナ-漢字"},
           {"สวัสดีครับ", "สวัสดีครับ"},                // Thai vowel signs are marks
           {"हिन्दी भाषा", "हिन्दी-भाषा"},                // Devanagari virama and vowel signs
           {"বাংলা লিপি", "বাংলা-লিপি"},
           {"שלום עולם", "שלום-עולם"},
           {"Ελληνικά Γράμματα", "ελληνικά-γράμματα"},
           {"ΟΔΟΣ", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // lower-cased, a final sigma
           {"Cafe\xcc\x81 \xc3\xa9t\xc3\xa9", "cafe-t"},  // ASCII letters: the ASCII slug
           {"Ан/на: \"x\"?", "x"},
           {"Ан/на#^[1]", "ан-на-1"},
           {"2024", "page-2024"},                     // never a bare number
           {"№ 10", "page-10"},
           {"الفصل ٣", "الفصل-٣"},
           {"❤️", "page"},                              // the variation selector alone is nothing to see
           {"\xcc\x81жук \xcc\x81", "жук"},          // marks without a base: never kept
           {"🙂 ✓ → ★", "page"},
           {"", "page"},
       }) {
    EXPECT_EQ(slug(c.title), c.slug) << c.title;
  }
  const std::string cut = slug(long_arabic);
  // The slug must leave room for a collision counter and the extension. "-1000.md" takes 8 bytes,
  // so the slug itself may have at most 255 - 8 = 247.
  EXPECT_LE(cut.size() + std::string_view("-1000.md").size(), 255u);
  // The lower bound catches a cut that throws away too much. Going back to a word end still
  // passes: 27 words of 8 bytes joined by 26 hyphens make 242 bytes.
  EXPECT_GT(cut.size(), 230u);
  EXPECT_TRUE(text::is_valid_utf8(cut));
  // Cutting straight after a separator would leave a dangling hyphen, and the counter would then
  // follow it as a double one.
  EXPECT_NE(cut.back(), '-');
  // The ASCII rule needs the same limit. This title has no separator at all, so the cut cannot
  // rely on finding a word end.
  EXPECT_LE(slug(std::string(400, 'a')).size(), 247u);
}

// A stored sketch is read leniently: list text that is not an array of
// strings counts as an empty list, but a row whose columns are not even of
// the right kind is skipped (so planning then reports the sketch missing).
TEST(PlanSketches, UnreadableRowsAreSkippedAndBadListTextIsEmpty) {
  struct Case {
    std::string name;
    // Spliced into the UPDATE as it stands, so it must be a complete SQL assignment with its own
    // quoting. "confidence = confidence" changes nothing and serves as the control case.
    std::string set;  // an assignment for the stored sketch row
    bool kept;
    std::vector<std::string> labels;
  };
  // The first four rows hold values of the right storage type, so at worst one list is lost: bad
  // terms still leave the label "Alpha" readable. The last three hold a value of the wrong type in
  // a column, and that drops the whole row.
  const std::vector<Case> cases = {
      {"as recorded", "confidence = confidence", true, {"Alpha"}},
      {"labels not JSON", "possible_page_labels = 'not json'", true, {}},
      {"labels not all strings", "possible_page_labels = '[\"Alpha\", 3]'", true, {}},
      {"terms not an array", "important_terms = '{}'", true, {"Alpha"}},
      {"labels a blob", "possible_page_labels = X'5B5D'", false, {}},
      {"terms a blob", "important_terms = X'00'", false, {}},
      {"confidence text", "confidence = 'high'", false, {}},
  };
  // Each case gets its own vault, so the UPDATE needs no WHERE clause: the table holds the single
  // sketch recorded just before it.
  for (const auto& c : cases) {
    PlanVault v;
    v.note("a", "# Alpha\n\nAlpha text.\n");
    v.scan();
    v.sketch("a", {"Alpha"});
    ASSERT_TRUE(v.conn.exec("UPDATE window_sketch SET " + c.set)) << c.name;
    const std::vector<std::string> ids = {v.window("a").window_id};
    auto sketches = sketch_cache::sketches_of_windows(v.conn, ids, "m", "p", "s");
    ASSERT_TRUE(sketches) << c.name;
    // The read itself succeeds in every case. A rejected row shows only as a shorter result, so
    // callers have to notice the absent window themselves.
    ASSERT_EQ(sketches->size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_EQ(sketches->front().possible_page_labels, c.labels) << c.name;
    }
  }
}

TEST(Plan, CreatesAdmittedPagesWithUniquePaths) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.note("b", "Beta note.\n");
  v.note("c", "Gamma note.\n");
  v.note("d", "Delta note.\n");
  v.scan();
  v.sketch("a", {"Query Planner"});
  v.sketch("b", {"query planner!"});
  v.sketch("c", {"Déjà Vu: 2nd Edition"});
  v.sketch("d", {"日本語"});
  // The labels "Query Planner" and "query planner!" normalise differently, so they stay two pages,
  // yet both slug to "query-planner". That makes the pair a test of path collisions and not of
  // label merging.
  const auto r = v.plan_ok({"a", "b", "c", "d"});

  // Ascending by normalised label.
  EXPECT_EQ(titles(r.created),
            (std::vector<std::string>{"Déjà Vu: 2nd Edition", "Query Planner", "query planner!", "日本語"}));
  // The counter starts at 2 and goes to the page created later. Pages are created in label order,
  // so "Query Planner" takes the bare path and "query planner!" gets "query-planner-2".
  const std::map<std::string, std::string> want_paths = {{"Déjà Vu: 2nd Edition", "wiki/d-j-vu-2nd-edition.md"},
                                                         {"Query Planner", "wiki/query-planner.md"},
                                                         {"query planner!", "wiki/query-planner-2.md"},
                                                         {"日本語", "wiki/日本語.md"}};
  for (const auto& entry : r.created) {
    auto page = tables::page_manifest::fetch_by_id(v.conn, entry.page_id);
    ASSERT_TRUE(page && *page) << entry.title;
    EXPECT_EQ((*page)->path, want_paths.at(entry.title));
    EXPECT_EQ((*page)->status, "candidate");
    EXPECT_EQ((*page)->page_class, "synthetic_topic");
    EXPECT_EQ(entry.page_class, "synthetic_topic");
    // A page that was just inserted has one timestamp in both columns; a difference would mean
    // that the same plan wrote it a second time.
    EXPECT_EQ((*page)->created_at, (*page)->updated_at);
    EXPECT_FALSE((*page)->frozen);
    // Each new page owns its label and holds its window as evidence.
    EXPECT_EQ(v.evidence(entry.page_id).size(), 1u) << entry.title;
  }
  EXPECT_TRUE(r.renamed.empty());
  EXPECT_TRUE(r.unchanged.empty());
  ASSERT_EQ(r.page_ownership.size(), 4u);
  // Ownership is ordered by page id, unlike the created list, which follows the labels. The two
  // lists therefore cannot be matched by position.
  EXPECT_TRUE(std::ranges::is_sorted(r.page_ownership, {}, &protocol::PageOwnershipSummary::page_id));
}

TEST(Plan, SlugExhaustedKeepsThePagesCreatedBefore) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.note("b", "Beta note.\n");
  v.scan();
  v.sketch("a", {"Alpha Engine"});
  v.sketch("b", {"X"});
  // One transaction around the seeding avoids a separate commit for every inserted row.
  auto seeding = store::Transaction::begin(v.conn);
  ASSERT_TRUE(seeding);
  // Takes every path the planner may try for the label "X": the bare "wiki/x.md" for 1, then
  // "wiki/x-2.md" and so on up to the limit, inclusive. One gap would let the plan succeed.
  for (int n = 1; n <= kMaxPathCounter; ++n) {
    const std::string path = n == 1 ? "wiki/x.md" : "wiki/x-" + std::to_string(n) + ".md";
    // The id doubles as the title, so the seeded pages are called "seed-1" and so on. None of them
    // answers to the label "x", which leaves the paths as the only thing in conflict.
    ASSERT_TRUE(store::execute(v.conn,
                               "INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, "
                               "updated_at) VALUES (?1, ?1, 'synthetic_topic', ?2, 'candidate', 0, 0)",
                               "seed-" + std::to_string(n), path));
  }
  // The seeds must be committed before planning. An open transaction here would also make the
  // in_transaction check at the end report the test's own work.
  ASSERT_TRUE(seeding->commit());
  const auto r = v.plan({"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlanError::Kind::SlugExhausted);
  EXPECT_EQ(r.error().text(), "slug exhausted for X");
  // "alpha engine" sorts before "x", so its page was already stored when the second label failed.
  // The error does not undo it: a failed plan can leave pages behind.
  EXPECT_TRUE(v.page_titled("Alpha Engine").has_value());
  // The failing path must close its transaction, or the next use of this connection would run
  // inside it.
  EXPECT_FALSE(v.conn.in_transaction());
}

TEST(Plan, UnresolvedClusterIsDeferredAndNotReported) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.scan();
  // Both labels come from the same single window, so the evidence gives no ground for choosing
  // between them or for treating them as separate topics.
  v.sketch("a", {"Query Planner", "Query Optimizer"});
  const auto r = v.plan_ok({"a"});
  EXPECT_TRUE(r.created.empty());
  // A deferred cluster is not a rejected label. It appears only as a diagnostic, which lists all
  // its normalised labels in ascending order.
  EXPECT_TRUE(r.not_admitted_tentative_labels.empty());
  ASSERT_EQ(r.identity_diagnostics.size(), 1u);
  const auto& d = r.identity_diagnostics[0];
  EXPECT_EQ(d.reason, IdentityResolutionReason::UnresolvedBoundary);
  EXPECT_EQ(d.normalized_labels, (std::vector<std::string>{"query optimizer", "query planner"}));
  auto stored = tables::identity_diagnostic::active(v.conn);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The creation time is taken from the stored row itself, so the comparison covers every other
  // column without having to predict the clock.
  EXPECT_EQ((*stored)[0], diagnostic_row(d, (*stored)[0].created_at));
}

TEST(Plan, ReportsEveryNotAdmittedReason) {
  PlanVault v;
  for (const char* n : {"weak", "broad", "dup1", "dup2", "wal", "tuning"}) v.note(n, std::string(n) + " note.\n");
  v.scan();
  // Each rejected label is set up to hit one reason. "Vacuum" has low confidence, "Storage
  // Systems" is confident but comes from one note, and "Database Systems" is proposed by exactly
  // the two windows that support "Buffer Pool". "Write Ahead Log" shares its window with "WAL",
  // and "Checkpoint Tuning" at 0.69 does better than "Vacuum" at 0.4 but is still not admitted.
  v.sketch("weak", {"Vacuum"}, 0.4);
  v.sketch("broad", {"Storage Systems"}, 0.9);
  v.sketch("dup1", {"Buffer Pool", "Database Systems"}, 0.9);
  v.sketch("dup2", {"Buffer Pool", "Database Systems"}, 0.9);
  v.sketch("wal", {"WAL", "Write Ahead Log"}, 0.9);
  v.sketch("tuning", {"Checkpoint Tuning"}, 0.69);
  const auto r = v.plan_ok({"weak", "broad", "dup1", "dup2", "wal", "tuning"});

  EXPECT_EQ(titles(r.created), (std::vector<std::string>{"Buffer Pool", "WAL"}));
  const auto buffer_pool = v.page_titled("Buffer Pool");
  const auto wal = v.page_titled("WAL");
  ASSERT_TRUE(buffer_pool && wal);

  // One expected report entry. The admitted page is set only where the label lost to a page that
  // was created, and is empty where the label failed on its own support.
  struct Want {
    std::string label;
    TentativeLabelNotAdmittedReason reason;
    std::uint64_t windows, notes;
    double confidence;
    std::optional<Page> admitted;
  };
  // Listed by ascending normalised label, because the loop below compares by position.
  const std::vector<Want> want = {
      {"checkpoint tuning", TentativeLabelNotAdmittedReason::BelowSyntheticThreshold, 1, 1, 0.69, std::nullopt},
      {"database systems", TentativeLabelNotAdmittedReason::DuplicateEvidence, 2, 2, 0.9, buffer_pool},
      {"storage systems", TentativeLabelNotAdmittedReason::BroadSingleNote, 1, 1, 0.9, std::nullopt},
      {"vacuum", TentativeLabelNotAdmittedReason::WeakSupport, 1, 1, 0.4, std::nullopt},
      {"write ahead log", TentativeLabelNotAdmittedReason::LessSpecificVariant, 1, 1, 0.9, wal},
  };
  ASSERT_EQ(r.not_admitted_tentative_labels.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = r.not_admitted_tentative_labels[i];
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(got.normalized_label, want[i].label);
    EXPECT_EQ(got.reason, want[i].reason);
    EXPECT_EQ(got.support_window_count, want[i].windows);
    EXPECT_EQ(got.support_note_count, want[i].notes);
    EXPECT_DOUBLE_EQ(got.confidence, want[i].confidence);
    EXPECT_EQ(got.admitted_page_id, want[i].admitted ? std::optional(want[i].admitted->page_id) : std::nullopt);
    EXPECT_EQ(got.admitted_title, want[i].admitted ? std::optional(want[i].admitted->title) : std::nullopt);
  }

  // A rejected variant is owned, and excluded, by the winner's page.
  auto ownership = tables::page_ownership::fetch(v.conn, wal->page_id);
  ASSERT_TRUE(ownership && *ownership);
  // The losing variant appears in both lists: owning it sends its evidence to the "WAL" page, and
  // excluding it marks it as a label that gets no page of its own.
  EXPECT_EQ((*ownership)->owned_labels, (std::vector<std::string>{"WAL", "Write Ahead Log"}));
  EXPECT_EQ((*ownership)->excluded_labels, (std::vector<std::string>{"Write Ahead Log"}));
  EXPECT_TRUE(std::ranges::is_sorted(r.identity_diagnostics, {}, &IdentityDiagnosticDecision::cluster_id));
}

// Pages "Log Writer" (notes n1, n2) and "Page Cache" (n3, n4) exist; the
// notes' windows are then re-sketched and planned again.
TEST(Plan, RetitlesOnlyWhenTheEvidenceClearlyFavoursAnotherLabel) {
  const std::string lw = "Log Writer", wal = "Write-Ahead Logging", pc = "Page Cache";
  struct Case {
    std::string name;
    // The new labels per note. Notes left out are neither sketched again nor named in the second
    // plan, so their first sketches stand.
    std::map<std::string, std::vector<std::string>> votes;
    bool freeze_log_writer = false;
    std::vector<std::string> renamed_from;  // old titles, in response order
  };
  // Counting the notes that propose each label explains the outcomes. In "win" the new label has 2
  // against 1 for the current title; in the tie both have 2, and in "own title wins" it is 1
  // against 2. "frozen" repeats the votes of "win", so the flag alone makes the difference.
  const std::vector<Case> cases = {
      {"win", {{"n1", {lw, wal}}, {"n2", {wal}}}, false, {lw}},
      {"tie keeps the title", {{"n1", {lw, wal}}, {"n2", {wal, lw}}}, false, {}},
      {"own title wins", {{"n1", {lw, wal}}, {"n2", {lw}}}, false, {}},
      {"frozen", {{"n1", {lw, wal}}, {"n2", {wal}}}, true, {}},
      {"two pages want one title", {{"n1", {wal}}, {"n2", {wal}}, {"n3", {wal}}, {"n4", {wal}}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanVault v;
    for (const char* n : {"n1", "n2", "n3", "n4"}) v.note(n, std::string(n) + " text.\n");
    v.scan();
    for (const char* n : {"n1", "n2"}) v.sketch(n, {lw});
    for (const char* n : {"n3", "n4"}) v.sketch(n, {pc});
    v.plan_ok({"n1", "n2", "n3", "n4"});
    const Page log_writer = *v.page_titled(lw);
    const Page page_cache = *v.page_titled(pc);
    if (c.freeze_log_writer) {
      // Set directly in the table after the first plan, since the page must exist before it can be
      // frozen.
      ASSERT_TRUE(store::execute(v.conn, "UPDATE page_manifest SET frozen = 1 WHERE page_id = ?1", log_writer.page_id));
    }
    // Taken before the notes are sketched again, so the frozen case can show that the second plan
    // left the page's rows alone.
    const auto evidence_before = v.evidence(log_writer.page_id);

    std::vector<std::string> named;
    for (const auto& [note, labels] : c.votes) {
      v.sketch(note, labels);
      named.push_back(note);
    }
    const auto r = v.plan_ok(named);

    std::vector<std::string> expect_renamed = c.renamed_from;
    // Page ids are known only at run time, so the table cannot say which page wins. Its empty list
    // for this case is replaced here by the title of the page with the smaller id.
    if (c.name == "two pages want one title") {
      // The smaller page id is re-titled; the other keeps its title.
      expect_renamed = {std::min(log_writer, page_cache, [](const Page& a, const Page& b) {
                          return a.page_id < b.page_id;
                        }).title};
    }
    std::vector<std::string> old_titles;
    for (const auto& e : r.renamed) {
      old_titles.push_back(e.old_title);
      EXPECT_EQ(e.new_title, wal);
      auto stored = tables::page_manifest::fetch_by_id(v.conn, e.page_id);
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->title, wal);
      // The path stays.
      EXPECT_EQ((*stored)->path, e.page_id == log_writer.page_id ? log_writer.path : page_cache.path);
      // A page is reported as renamed or as unchanged, not both.
      EXPECT_TRUE(std::ranges::find(r.unchanged, e.page_id) == r.unchanged.end());
    }
    EXPECT_EQ(old_titles, expect_renamed);
    if (c.freeze_log_writer) {
      // Frozen means more than keeping the title: the evidence rows stay exactly as they were,
      // although both notes now propose other labels, and the page is still reported as unchanged.
      EXPECT_EQ(v.page_titled(lw)->page_id, log_writer.page_id);
      EXPECT_EQ(v.evidence(log_writer.page_id), evidence_before);
      EXPECT_TRUE(std::ranges::find(r.unchanged, log_writer.page_id) != r.unchanged.end());
    }
  }
}

TEST(Plan, TombstonedTitleIsOwnedByTheSurvivingPage) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.note("b", "Beta note.\n");
  v.scan();
  v.sketch("a", {"Storage Engine"});
  v.plan_ok({"a"});
  const Page survivor = *v.page_titled("Storage Engine");
  // The tombstone ties the title "Old Engine" to the surviving page's id. The id "gone" has no row
  // in page_manifest here, so the redirect has to work from the tombstone alone.
  ASSERT_TRUE(tables::page_identity::insert_tombstone(
      v.conn, tables::PageIdentityTombstone{"gone", "Old Engine", "wiki/old-engine.md", survivor.page_id, "merge",
                                           "p1", "fp", 0}));

  v.sketch("b", {"Old Engine"});
  const auto r = v.plan_ok({"b"});
  EXPECT_TRUE(r.created.empty());
  EXPECT_FALSE(v.page_titled("Old Engine").has_value());
  ASSERT_EQ(r.page_ownership.size(), 1u);
  EXPECT_EQ(r.page_ownership[0].page_id, survivor.page_id);
  // The retired title joins the survivor's own one in its owned labels. This is what keeps "Old
  // Engine" from being created again when a note proposes it.
  EXPECT_EQ(r.page_ownership[0].owned_labels, (std::vector<std::string>{"Old Engine", "Storage Engine"}));
  EXPECT_EQ(r.unchanged, std::vector<std::string>{survivor.page_id});
  // The surviving page now also holds the new note's window.
  EXPECT_TRUE(v.evidence(survivor.page_id).contains(v.window("b").window_id));
  // Only note b was named in this plan, so a's window has to survive from the earlier one.
  EXPECT_TRUE(v.evidence(survivor.page_id).contains(v.window("a").window_id));
}

TEST(Plan, EmptyRequestMakesTheHubAndRefreshesFingerprintedPagesWithoutEvidence) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.scan();
  v.sketch("a", {"Storage Engine"});
  v.plan_ok({"a"});
  const Page page = *v.page_titled("Storage Engine");
  // The first plan already made a hub and evidence. Clearing them, and the readiness rows, leaves
  // the pack fingerprint written below as the only sign that this page needs a refresh.
  ASSERT_TRUE(store::execute(v.conn, "DELETE FROM page_manifest WHERE page_class = 'hub'"));
  ASSERT_TRUE(store::execute(v.conn, "DELETE FROM page_evidence"));
  ASSERT_TRUE(store::execute(v.conn, "DELETE FROM page_evidence_readiness"));
  ASSERT_TRUE(tables::page_evidence::replace_pack_fingerprint(v.conn, page.page_id, "fp", "v1", 1));

  const auto r = v.plan_ok({});
  EXPECT_TRUE(r.created.empty());
  // The page comes back although the request named no note and the page has no evidence: its
  // stored fingerprint is enough to select it.
  EXPECT_EQ(r.unchanged, std::vector<std::string>{page.page_id});
  EXPECT_TRUE(r.page_ownership.empty());
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_evidence_readiness WHERE page_id IN (SELECT page_id FROM "
                    "page_manifest WHERE title = 'Storage Engine')"),
            1);
  auto hub = tables::page_manifest::fetch_by_path(v.conn, kHubPath);
  ASSERT_TRUE(hub && *hub);
  EXPECT_EQ((*hub)->title, "Index");
  EXPECT_EQ((*hub)->page_class, "hub");
  EXPECT_EQ((*hub)->status, "candidate");

  v.plan_ok({});
  // Planning again must find the hub that is there and not add a second one.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_manifest WHERE page_class = 'hub'"), 1);
}

TEST(Plan, SketchMissingWritesNothing) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.note("b", "Beta note.\n");
  v.note("c", "Gamma note.\n");
  v.scan();
  // Only b has a sketch, so a and c are both missing. With two candidates the test can tell which
  // one the error names.
  v.sketch("b", {"Storage Engine"});
  // The row count of vc is taken before the plan, so that any journalled write by the failing plan
  // would show as a difference.
  const std::int64_t journal = v.count("SELECT COUNT(*) FROM vc");
  const auto r = v.plan({"a", "b", "c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlanError::Kind::SketchMissing);
  // The error names the smallest missing window id, which makes it independent of the order of
  // notes in the request.
  EXPECT_EQ(r.error().detail, std::min(v.window("a").window_id, v.window("c").window_id));
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM vc"), journal);
  // Not even the hub exists, nor a page for b, whose sketch was present. Missing sketches are
  // found before anything is written.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_manifest"), 0);
}

TEST(Plan, DiagnosticsAreSupersededAndReactivated) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.scan();
  const auto status_of = [&](const std::string& cluster) {
    auto stmt = v.conn.prepare("SELECT status, created_at FROM identity_diagnostic WHERE cluster_id = ?1");
    stmt->bind(1, cluster);
    EXPECT_TRUE(*stmt->step());
    return std::pair{stmt->text(0), stmt->int64(1)};
  };
  // Gives the journal of one diagnostic as "op:status" strings in the order written, such as
  // "update:superseded". The final status alone could not show that a row was superseded in
  // between.
  const auto journal_ops = [&](const std::string& cluster) {
    std::vector<std::string> ops;
    auto stmt = v.conn.prepare(
        "SELECT op || ':' || json_extract(after, '$.status') FROM vc WHERE target_kind = 'identity_diagnostic' "
        "AND target_id = ?1 ORDER BY vc_id");
    stmt->bind(1, cluster);
    EXPECT_TRUE(stmt->for_each([&](store::Statement& s) { ops.push_back(s.text(0)); }));
    return ops;
  };

  v.sketch("a", {"Vacuum"}, 0.4);
  const auto first = v.plan_ok({"a"});
  ASSERT_EQ(first.identity_diagnostics.size(), 1u);
  const std::string cluster = first.identity_diagnostics[0].cluster_id;
  // Stamps a recognisable creation time, so a later plan that replaced the row or reset its time
  // would be caught by the comparison with 5.
  ASSERT_TRUE(store::execute(v.conn, "UPDATE identity_diagnostic SET created_at = 5"));

  // The same plan again: superseded, then recorded again as active.
  v.plan_ok({"a"});
  EXPECT_EQ(status_of(cluster), (std::pair<std::string, std::int64_t>{"active", 5}));

  // The window now proposes something else: the old diagnostic is
  // superseded and stays so.
  v.sketch("a", {"Vacuum Tuning"}, 0.4);
  v.plan_ok({"a"});
  EXPECT_EQ(status_of(cluster).first, "superseded");
  auto active = tables::identity_diagnostic::active(v.conn);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  // The cluster id follows from what was proposed: a different label gives a different id, and the
  // same label later gives the first id back.
  EXPECT_NE((*active)[0].cluster_id, cluster);

  // Back to the first proposal: the same cluster is active again and keeps
  // its first creation time.
  v.sketch("a", {"Vacuum"}, 0.4);
  v.plan_ok({"a"});
  EXPECT_EQ(status_of(cluster), (std::pair<std::string, std::int64_t>{"active", 5}));
  // The five entries follow the four plans: the first inserts, the repeat supersedes and
  // reactivates, the third only supersedes, and the last reactivates. A row that is already
  // superseded is not journalled as superseded again.
  EXPECT_EQ(journal_ops(cluster), (std::vector<std::string>{"insert:active", "update:superseded", "update:active",
                                                            "update:superseded", "update:active"}));
}

// A page fed by notes a and b keeps b's windows when a later plan names
// only a; naming every note gives the full recomputation.
TEST(Plan, IncrementalPlanKeepsEvidenceOfNotesItDoesNotName) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.note("b", "Beta note.\n");
  v.scan();
  // A window's confidence becomes its support score, so the different values show whose sketch a
  // stored row was computed from.
  v.sketch("a", {"Query Planner"}, 0.9);
  v.sketch("b", {"Query Planner"}, 0.8);
  v.plan_ok({"a", "b"});
  const Page page = *v.page_titled("Query Planner");
  const std::string wa = v.window("a").window_id, wb = v.window("b").window_id;
  ASSERT_EQ(v.evidence(page.page_id).size(), 2u);
  // Mark b's row so a rewrite would show.
  ASSERT_TRUE(store::execute(v.conn, "UPDATE page_evidence SET added_at = 7, support_score = 0.75 WHERE window_id = ?1",
                             wb));

  v.sketch("a", {"Query Planner"}, 0.6);
  const auto r = v.plan_ok({"a"});
  EXPECT_EQ(r.unchanged, std::vector<std::string>{page.page_id});
  auto rows = v.evidence(page.page_id);
  ASSERT_EQ(rows.size(), 2u);
  // The marked values 0.75 and 7 are still there, so b's row was not touched. A recomputation
  // would have put back 0.8 from b's sketch.
  EXPECT_EQ(rows.at(wb), (tables::PageEvidenceRow{page.page_id, wb, "sketch_label", 0.75, 7}));
  EXPECT_DOUBLE_EQ(rows.at(wa).support_score, 0.6);
  EXPECT_NE(rows.at(wa).added_at, 7);

  // a stops proposing the label: its window goes, b's stays.
  v.sketch("a", {"Cost Model"}, 0.9);
  // Note a is named, so its windows are judged anew and its row is removed from a page it no
  // longer supports. The page itself lives on through b.
  v.plan_ok({"a"});
  rows = v.evidence(page.page_id);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(wb));

  // Naming both notes recomputes every window from the supports.
  v.sketch("a", {"Query Planner"}, 0.9);
  v.plan_ok({"a", "b"});
  rows = v.evidence(page.page_id);
  ASSERT_EQ(rows.size(), 2u);
  // With b named again, the score returns to the 0.8 of its sketch and the marked time is gone, so
  // the row was rewritten from its support.
  EXPECT_DOUBLE_EQ(rows.at(wb).support_score, 0.8);
  EXPECT_NE(rows.at(wb).added_at, 7);
}

TEST(Plan, LabelIndexIsOwnedByTheHub) {
  PlanVault v;
  v.note("a", "Alpha note.\n");
  v.note("b", "Beta note.\n");
  v.scan();
  v.sketch("a", {"Index", "Storage Engine"});
  v.sketch("b", {"Index"});
  // The first run has to create the hub and assign the label to it in the same plan; the second
  // finds the hub already stored. Both must end in the same state.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto r = v.plan({"a", "b"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(titles(r->created), run == 0 ? std::vector<std::string>{"Storage Engine"} : std::vector<std::string>{});
    auto hub = tables::page_manifest::fetch_by_path(v.conn, kHubPath);
    ASSERT_TRUE(hub && *hub);
    EXPECT_EQ((*hub)->page_class, "hub");
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_manifest WHERE title IN ('Index', 'index')"), 1);
    // Two pages in all, the hub and "Storage Engine". A separate topic page for the label "Index"
    // would make it three.
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_manifest"), 2);
    // The hub owns the label and holds the windows that propose it.
    auto ownership = tables::page_ownership::fetch(v.conn, (*hub)->page_id);
    ASSERT_TRUE(ownership && *ownership);
    EXPECT_EQ((*ownership)->owned_labels, (std::vector<std::string>{"Index"}));
    EXPECT_EQ(v.evidence((*hub)->page_id).size(), 2u);
  }
}

// Several titles normalise alike; the index must name the same page as the
// literal scan of page_manifest, also after updates and inserts.
TEST(PlanPageIndex, AgreesWithTheLiteralLabelLookup) {
  auto opened = store::open(":memory:");
  ASSERT_TRUE(opened);
  store::Connection& conn = *opened;
  const auto page = [](std::string id, std::string title) {
    return Page{id, title, "synthetic_topic", "wiki/" + id + ".md", "candidate", 1, 1, false};
  };
  // The insertion order deliberately differs from the id order: p3 comes before p1, and p5 before
  // p4. An index that broke ties by id where the table scan uses another order would name a
  // different page.
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"p3", "Query  Planner"}, {"p1", "query planner"}, {"p2", " QUERY PLANNER "}, {"p5", "Cost Model"},
           {"p4", "cost model"}, {"p6", "Ünïcode"}, {"p0", "ünïcode"}}) {
    ASSERT_TRUE(tables::page_manifest::upsert(conn, page(id, title), std::nullopt));
  }
  // The last three cover lookups outside the usual path: a label that no page has, an empty one,
  // and one with two spaces that is not in normalised form. The test fixes no answer for them,
  // only that both lookups agree.
  const std::vector<std::string> labels = {"query planner", "cost model", "ünïcode", "missing", "", "query  planner"};
  auto index = PageIndex::load(conn);
  ASSERT_TRUE(index);
  // An ASSERT inside this lambda leaves only the lambda, so a failed literal lookup ends this
  // round of comparisons but not the test.
  const auto agree = [&](const std::string& step) {
    for (const auto& label : labels) {
      auto literal = tables::page_manifest::fetch_by_normalized_label(conn, label);
      ASSERT_TRUE(literal);
      const Page* indexed = index->by_normalized_label(label);
      EXPECT_EQ(indexed ? std::optional<Page>(*indexed) : std::nullopt, *literal) << step << ": " << label;
    }
  };
  agree("loaded");

  // p3 moves away and comes back: an update keeps its place in the table.
  for (const std::string title : {"Cost Model Two", "query planner"}) {
    Page moved = page("p3", title);
    ASSERT_TRUE(tables::page_manifest::upsert(conn, moved, std::nullopt));
    // The rowid given is 0 because p3 is already in the index and an update creates no new row.
    // The table and the index must be changed in step, or the comparison would be against stale
    // data.
    index->put(moved, 0);
    agree("p3 titled " + title);
  }
  // A new page goes after every stored one.
  Page fresh = page("p9", "COST MODEL");
  ASSERT_TRUE(tables::page_manifest::upsert(conn, fresh, std::nullopt));
  // An inserted page needs its real rowid, read back from the table, so that the index can place
  // it as the scan does. "COST MODEL" competes with p5 and p4 for one label, so a wrong place
  // could change the answer.
  auto rowid = store::query_int(conn, "SELECT rowid FROM page_manifest WHERE page_id = 'p9'");
  ASSERT_TRUE(rowid);
  index->put(fresh, *rowid);
  agree("after an insert");
}

}  // namespace
}  // namespace vellicord::planning
