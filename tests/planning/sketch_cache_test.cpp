/*
 * Runs the sketch cache's paging query and its write against a store database, then checks the
 * pages returned and the rows and journal entries left behind. The fixture seeds one note, and the
 * tests attach windows to it before they record sketches. A window counts as cached when a sketch
 * row carries its fingerprint together with the model, prompt and schema strings asked for, so
 * windows with equal fingerprints share one sketch. The last test reads the window table directly
 * and leaves the cache out.
 */
#include "planning/sketch_cache.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/store_fixture.h"

namespace vellicord::planning {
namespace {

using protocol::RecordSketchRequest;
using protocol::SketchPayload;
using testing::JournalRow;

// sketch_of() and needing() both use these three strings, so a sketch recorded with the helper is
// found by the default query. Changing one in only one of the helpers would make every window look
// uncached.
const std::string kModel = "m1";
const std::string kPrompt = "p1";
const std::string kSchema = "s1";

class SketchCacheTest : public testing::StoreTest {
 protected:
  // The base set-up has to run first because seeding writes to the store. Each row that window()
  // inserts names note n1.
  void SetUp() override {
    StoreTest::SetUp();
    seed_note("n1", "raw/n1.md");
  }

  // The stored text is built from the id, so windows given the same fingerprint still differ in
  // their text column. What makes them share a sketch is the fingerprint alone.
  void window(const std::string& window_id, const std::string& fingerprint) {
    sql("INSERT INTO window_manifest(window_id, note_id, fingerprint, text, window_version) "
        "VALUES (?1, 'n1', ?2, 'text of ' || ?1, 1)",
        window_id, fingerprint);
  }

  // The terms and labels are out of alphabetical order and the snippet contains quotes, so exact
  // comparisons show that list order survives and that quotes are escaped. As a double, 0.1 + 0.2
  // prints as 0.30000000000000004, which shows whether any digits are lost on the way to the
  // journal.
  static RecordSketchRequest sketch_of(const std::string& window_id, const std::string& fingerprint,
                                       const std::string& summary = "a summary") {
    return RecordSketchRequest{.window_id = window_id,
                               .fingerprint = fingerprint,
                               .model_id = kModel,
                               .prompt_version = kPrompt,
                               .schema_version = kSchema,
                               .sketch = SketchPayload{.summary = summary,
                                                       .important_terms = {"zeta", "alpha"},
                                                       .possible_page_labels = {"Topic B", "Topic A"},
                                                       .support_snippets = {"quoted \"passage\""},
                                                       .confidence = 0.1 + 0.2}};
  }

  // Uses EXPECT because ASSERT macros need a void function. On an error the test is marked failed
  // and goes on with an empty page instead of dereferencing a missing value.
  protocol::WindowsNeedingSketchResponse needing(std::uint64_t limit,
                                                 const std::optional<std::string>& after = std::nullopt,
                                                 const std::string& prompt = kPrompt) {
    auto page = sketch_cache::windows_needing_sketch(conn, kModel, prompt, kSchema, after, limit);
    EXPECT_TRUE(page) << page.error().text();
    return page.value_or(protocol::WindowsNeedingSketchResponse{});
  }

  // Keeps the order of the page, so comparing the result with a list checks the sorting as well as
  // the content.
  static std::vector<std::string> ids(const protocol::WindowsNeedingSketchResponse& page) {
    std::vector<std::string> out;
    for (const auto& w : page.windows) out.push_back(w.window_id);
    return out;
  }
};

TEST_F(SketchCacheTest, PagingFollowsTheCursorAndTheEffectiveLimit) {
  // Inserted out of order, so the ascending ids expected below have to come from the query and not
  // from insertion order.
  for (const char* id : {"w3", "w1", "w5", "w2", "w4"}) window(id, std::string("fp-") + id);
  struct Case {
    std::uint64_t limit;
    std::optional<std::string> after;
    std::vector<std::string> expect;
    bool has_more;
  };
  // Ids compare as strings: "w25" sorts after "w2" and before "w3", so that cursor resumes at w3.
  // The largest limit guards the look-ahead arithmetic, since limit + 1 on an uncapped uint64
  // maximum would wrap to 0 and could yield an empty page.
  const std::vector<Case> cases = {
      {0, std::nullopt, {"w1"}, true},  // 0 behaves as 1
      {1, std::nullopt, {"w1"}, true},
      {4, std::nullopt, {"w1", "w2", "w3", "w4"}, true},  // limit + 1 remaining
      {5, std::nullopt, {"w1", "w2", "w3", "w4", "w5"}, false},  // exactly limit remaining
      {2, "w2", {"w3", "w4"}, true},  // strictly after the cursor
      {3, "w2", {"w3", "w4", "w5"}, false},
      {9, "w25", {"w3", "w4", "w5"}, false},  // a cursor need not be a stored id
      {9, "w5", {}, false},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, {"w1", "w2", "w3", "w4", "w5"}, false},
  };
  for (const auto& c : cases) {
    const auto page = needing(c.limit, c.after);
    EXPECT_EQ(ids(page), c.expect) << "limit " << c.limit << " after " << c.after.value_or("null");
    EXPECT_EQ(page.has_more, c.has_more) << "limit " << c.limit << " after " << c.after.value_or("null");
    // The totals cover all windows and ignore cursor and limit: they stay at 5 even for the empty
    // page after w5.
    EXPECT_EQ(page.total_windows, 5u);
    EXPECT_EQ(page.total_cached, 0u);
  }
}

TEST_F(SketchCacheTest, PagesAreCappedAtOneThousand) {
  {
    // One transaction groups the 1001 inserts into a single commit. It is committed and out of
    // scope before the paging calls read the rows.
    auto tx = store::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1001; ++i) {
      char id[16];
      // Zero padding makes string order agree with numeric order. Without it "w1000" would sort
      // before "w999", and the cursors below would land elsewhere.
      std::snprintf(id, sizeof id, "w%04d", i);
      window(id, std::string("fp-") + id);
    }
    ASSERT_TRUE(tx->commit());
  }
  const auto first = needing(5000);
  // Fatal on a mismatch, because front() and back() are used on this page and need it to be
  // non-empty.
  ASSERT_EQ(first.windows.size(), 1000u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.windows.front().window_id, "w0000");
  EXPECT_EQ(first.total_windows, 1001u);

  // After w0000 the rows w0001 to w1000 remain, which is 1000. The page is full, yet nothing
  // follows it, so a full page alone must not set has_more.
  const auto from_second = needing(1000, "w0000");
  EXPECT_EQ(from_second.windows.size(), 1000u);
  EXPECT_FALSE(from_second.has_more) << "exactly the cap remains";

  // The first page ended at w0999, so resuming from its last id leaves just w1000, with no row
  // skipped or repeated.
  const auto last = needing(5000, first.windows.back().window_id);
  EXPECT_EQ(ids(last), std::vector<std::string>{"w1000"});
  EXPECT_FALSE(last.has_more);
}

TEST_F(SketchCacheTest, ASketchCoversEveryWindowOfItsTextUnderItsIdentityOnly) {
  window("wa", "F");
  window("wb", "F");  // same text as wa
  window("wc", "G");
  // Recorded for wa only, but wb has the same fingerprint and must drop out of the listing too.
  ASSERT_TRUE(sketch_cache::insert_sketch(conn, sketch_of("wa", "F")));

  const auto page = needing(10);
  EXPECT_EQ(ids(page), std::vector<std::string>{"wc"});
  EXPECT_EQ(page.total_windows, 3u);
  // Counts windows that are covered, not sketch rows: the single row accounts for both wa and wb.
  EXPECT_EQ(page.total_cached, 2u);

  // Any one of the identity strings differing makes every window uncached.
  struct Identity {
    std::string model, prompt, schema;
  };
  for (const Identity& other : {Identity{"m2", kPrompt, kSchema}, Identity{kModel, "p2", kSchema},
                                Identity{kModel, kPrompt, "s2"}}) {
    // Calls the query directly because needing() lets a test vary the prompt but fixes the model
    // and schema.
    auto other_page = sketch_cache::windows_needing_sketch(conn, other.model, other.prompt, other.schema,
                                                           std::nullopt, 10);
    ASSERT_TRUE(other_page);
    EXPECT_EQ(other_page->windows.size(), 3u) << other.model << other.prompt << other.schema;
    EXPECT_EQ(other_page->total_cached, 0u);
  }

  // The shared row follows the window that recorded it last.
  ASSERT_TRUE(sketch_cache::insert_sketch(conn, sketch_of("wb", "F")));
  // The second record replaces the row instead of adding one, since fingerprint and identity are
  // equal. The window id is not part of that key and is overwritten with wb.
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_sketch"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_sketch WHERE window_id = 'wb'"), 1);
}

// The write does not compare the request's fingerprint with the window's own. The row is kept
// under "stale", while the listing looks for "F" and so still returns wa.
TEST_F(SketchCacheTest, AFingerprintOtherThanTheWindowsIsStoredButLeavesTheWindowUncached) {
  window("wa", "F");
  ASSERT_TRUE(sketch_cache::insert_sketch(conn, sketch_of("wa", "stale")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM window_sketch WHERE fingerprint = 'stale' AND window_id = 'wa'"), 1);
  const auto page = needing(10);
  EXPECT_EQ(ids(page), std::vector<std::string>{"wa"});
  EXPECT_EQ(page.total_cached, 0u);
}

TEST_F(SketchCacheTest, RecordingTwiceReplacesTheRowAndJournalsInsertThenUpdate) {
  window("wa", "F");
  ASSERT_TRUE(sketch_cache::insert_sketch(conn, sketch_of("wa", "F", "first")));
  auto second = sketch_of("wa", "F", "second");
  second.sketch.important_terms = {"only"};
  second.sketch.confidence = 7.5;  // out of any nominal range: stored as sent
  ASSERT_TRUE(sketch_cache::insert_sketch(conn, second));

  auto stmt = conn.prepare(
      "SELECT summary, possible_page_labels, important_terms, support_snippets, confidence, created_at "
      "FROM window_sketch");
  ASSERT_TRUE(stmt);
  // The outer ASSERT tests the row flag inside the step result: true means a row is ready to read,
  // and false further down means the rows have run out.
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "second");
  // The list columns hold JSON text, so order and escaping are compared character by character.
  EXPECT_EQ(stmt->text(1), R"(["Topic B","Topic A"])");
  EXPECT_EQ(stmt->text(2), R"(["only"])");
  EXPECT_EQ(stmt->text(3), R"(["quoted \"passage\""])");
  EXPECT_EQ(stmt->real(4), 7.5);
  EXPECT_GT(stmt->int64(5), 1'600'000'000);
  EXPECT_FALSE(*stmt->step()) << "one row per identity";

  const std::string first_after =
      R"({"summary":"first","important_terms":["zeta","alpha"],"possible_page_labels":["Topic B","Topic A"],)"
      R"("support_snippets":["quoted \"passage\""],"confidence":0.30000000000000004})";
  const std::string second_after =
      R"({"summary":"second","important_terms":["only"],"possible_page_labels":["Topic B","Topic A"],)"
      R"("support_snippets":["quoted \"passage\""],"confidence":7.5})";
  // Both entries are keyed by the fingerprint. An insert has no earlier value; the update's
  // earlier value is just the old summary as a JSON string, quotes included, while its later value
  // is the whole new payload. Comparing vectors also fixes the order, insert before update.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"window_sketch", "F", "insert", std::nullopt, first_after, std::nullopt},
                           {"window_sketch", "F", "update", R"("first")", second_after, std::nullopt},
                       }));
}

// Each case fails at a different point of the write, and the same checks follow: no open
// transaction, no sketch row and no journal entry. The cases share one database, so anything left
// by one would also fail the next.
TEST_F(SketchCacheTest, AFailedRecordStoresNothing) {
  window("wa", "F");
  struct Case {
    std::string name;
    RecordSketchRequest request;
    std::string setup_sql;  // run before the write, dropped after
    store::WriteError::Kind kind;
    std::string text;  // expected text, or "" to skip
  };
  auto unknown = sketch_of("w9", "F");
  auto bad_term = sketch_of("wa", "F");
  // The byte 0xff cannot occur in valid UTF-8, so the list cannot be written as JSON text.
  bad_term.sketch.important_terms = {std::string("\xff")};
  // In the last case the request itself is valid and the trigger aborts the journal insert. The
  // sketch row must go as well, which holds only if both writes belong to one transaction.
  const std::vector<Case> cases = {
      {"unknown window", unknown, "", store::WriteError::Kind::ForeignKey,
       "foreign key violation: record_sketch_write: window_id 'w9' not in window_manifest"},
      {"list not serialisable", bad_term, "", store::WriteError::Kind::Json, ""},
      {"journal refused", sketch_of("wa", "F"),
       "CREATE TRIGGER refuse_journal BEFORE INSERT ON vc BEGIN SELECT RAISE(ABORT, 'journal down'); END",
       store::WriteError::Kind::Sqlite, "journal down"},
  };
  for (const auto& c : cases) {
    if (!c.setup_sql.empty()) sql(c.setup_sql);
    auto r = sketch_cache::insert_sketch(conn, c.request);
    // Dropped before any assertion, so the trigger is gone whatever the checks below decide.
    if (!c.setup_sql.empty()) sql("DROP TRIGGER refuse_journal");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    EXPECT_FALSE(conn.in_transaction()) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM window_sketch"), 0) << c.name;
    EXPECT_TRUE(journal().empty()) << c.name;
  }
}

TEST_F(SketchCacheTest, WindowsForNoteReturnsEveryColumn) {
  const std::string insert =
      "INSERT INTO window_manifest(window_id, note_id, fingerprint, start_hint, end_hint, text, context_before, "
      "context_after, window_version) VALUES ";
  // Between them the two rows put NULL in each nullable column read here and a value in the same
  // column of the other row. The start hint 0 also has to stay distinct from NULL.
  sql(insert + "('wa', 'n1', 'F', 0, 40, 'body', NULL, 'after', 3)");
  sql(insert + "('wb', 'n1', 'G', NULL, NULL, 'more', 'before', NULL, 1)");
  seed_note("n2", "raw/n2.md");
  window("wz", "H");  // n1 as well; n2 stays empty

  auto windows = tables::window_manifest::windows_of_note(conn, "n1");
  ASSERT_TRUE(windows);
  // The test sorts the result itself, so it does not depend on the order in which windows_of_note
  // returns rows.
  std::sort(windows->begin(), windows->end(),
            [](const auto& a, const auto& b) { return a.window_id < b.window_id; });
  ASSERT_EQ(windows->size(), 3u);
  EXPECT_EQ((*windows)[0], (tables::WindowEntry{"wa", "n1", "F", 0, 40, "body", std::nullopt, "after", 3}));
  EXPECT_EQ((*windows)[1], (tables::WindowEntry{"wb", "n1", "G", std::nullopt, std::nullopt, "more", "before",
                                               std::nullopt, 1}));

  // A note without windows and a note that does not exist give the same result: success with an
  // empty list, not an error.
  for (const char* empty : {"n2", "no-such-note"}) {
    auto none = tables::window_manifest::windows_of_note(conn, empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << empty;
  }
}

}  // namespace
}  // namespace vellicord::planning
