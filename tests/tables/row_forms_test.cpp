// Every table row's forms come from its owner's one field list: the streamed
// journal text is the tree's dump(), and a row written by its owner reads
// back as the record it was written from.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"
#include "tables/identity_diagnostic.h"
#include "tables/note_annotation.h"
#include "tables/note_manifest.h"
#include "tables/page_evidence.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_evidence_support.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "tables/synthesis_cache.h"
#include "tables/window_manifest.h"
#include "text/json_text.h"

namespace vellicord::tables {
namespace {

// Escaped characters, a control character and non-ASCII text in one value.
const std::string kAwkward = "say \"hi\" \\ to\tthem\x01 — über 日本";

// Writes the row with the write_json overload chosen by its type. The writer keeps its own error
// state, so w.ok() is checked afterwards; on failure the partial text is still returned and the
// comparison still runs.
template <class Row>
std::string streamed(const Row& row) {
  std::string out;
  text::JsonWriter w(out);
  write_json(w, row);
  EXPECT_TRUE(w.ok());
  return out;
}

// Seeds the rows that the cases refer to: page p1, window w1 and evidence item e1, with note n1
// owning the last two. Note n2 gets no window, so a test can store one there and expect exactly
// that one back.
class RowFormsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    seed_note("n1", "raw/n1.md");
    seed_note("n2", "raw/n2.md");
    seed_window("w1", "n1");
    seed_page("p1", "wiki/p1.md", "P1");
    // e1 refers to w1 and n1, so it goes in after them; the support row in the first test names
    // it.
    sql("INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, normalized_text, start_hint, "
        "end_hint, fingerprint, evidence_item_version, created_at) VALUES ('e1', 'w1', 'n1', 0, 't', 't', NULL, NULL, "
        "'f', 1, 0)");
  }

  // Unwraps a read. A failed one is reported with its message and yields a default T, so the
  // caller's comparison still runs; T must therefore be default constructible. The ternary keeps
  // error() from being called on a successful result.
  template <class T>
  T read(store::DbResult<T> result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::move(*result) : T{};
  }
  // Checks a write and drops its value. The failure is not fatal, so the read that follows it
  // still runs.
  template <class T>
  void write(const store::WriteResult<T>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
  }
};

// A row type: its streamed text (absent when it only has a tree), its tree's
// dump, and a write through its owner that checks the row read back.
struct RowCase {
  std::string name;
  std::function<std::optional<std::string>()> streamed;
  std::function<std::string()> tree;
  std::function<void()> write_and_read_back;
};

// Runs its cases in list order against one database. What a case writes stays there for the later
// ones, so a read either names its key or uses a table that no other case has filled.
TEST_F(RowFormsTest, StreamedFormIsTheTreesDumpAndAStoredRowReadsBack) {
  // Neighbouring numbers differ, here 5 and 6 for the two times, so swapping them on the way in or
  // out would break the equality.
  const Page page{"p2", kAwkward, "anchored", "wiki/p2.md", "candidate", 5, 6, true};
  const Note note{"n3", "raw/n3.md", "hash", 1, 2, 3, kAwkward, std::nullopt, std::nullopt};
  const WindowEntry window{"w2", "n2", "fp", 0, 10, kAwkward, std::nullopt, "after", 1};
  const PageEvidenceRow evidence{"p1", "w1", "sketch_label", 0.35, 7};
  // 0.1 + 0.2 is 0.30000000000000004 as a double, not 0.3, so a text form or a column that rounds
  // to fewer digits fails the comparison.
  const PageEvidenceSupportRow support{"p1", "e1", "w1", "primary", "direct_owned_label", 0.1 + 0.2, true, 2, 9};
  const PageEvidenceReadinessRow readiness{"p1", true, 1, 2, 3, 4, 5, 6, 7, 8, "weak_support", kAwkward, 3, 11};
  // Empty lists alternate with filled ones, so a list stored in its neighbour's place would show.
  const PageOwnershipRow ownership{"p1", {"a", kAwkward}, {}, {"n1"}, {}, 12};
  const PageIdentityTombstone tombstone{"old", kAwkward, "wiki/old.md", "p1", "merged", "exact", "pf", 13};
  const IdentityDiagnosticRow diagnostic{"c1",  "merge", kAwkward, "exact", std::nullopt, {"A"}, {"a"},
                                         {"p1"}, {"w1"}, "efp",    "active", 14,          15};
  const SynthesisIdentity identity{"model", "provider", "prompt", "schema", "template"};
  const SynthesisCacheRow synthesis{0, "p1", "efp", "cfp", identity, kAwkward, "[1]", "[2]", 0};
  const SectionCacheRow section{"p1", "s1", "sefp", "scfp", identity, kAwkward, "[3]", "[4]", 0};
  const PartitionCacheRow partition{"p1", "efp", identity, R"({"sections":[]})", 16};
  const Annotation annotation{{"H"}, {kAwkward}, {}, {"item"}, {{std::nullopt, "code"}, {"cpp", kAwkward}}, "fm"};

  const std::vector<RowCase> cases = {
      {"page", [] { return std::nullopt; }, [&] { return to_json(page).dump(); },
       [&] {
         write(page_manifest::upsert(conn, page, std::nullopt));
         EXPECT_EQ(read(page_manifest::fetch_by_id(conn, page.page_id)), page);
       }},
      {"note", [] { return std::nullopt; }, [&] { return to_json(note).dump(); },
       [&] {
         write(note_manifest::upsert_note(conn, note));
         EXPECT_EQ(read(note_manifest::fetch_note(conn, note.note_id)), note);
       }},
      {"window", [&] { return streamed(window); }, [&] { return to_json(window).dump(); },
       [&] {
         // The version passed has to equal the record's own window_version, 1. A newly stored
         // window takes the version of the call, so passing 2 here would make the row read back
         // unequal.
         write(window_manifest::diff_and_persist(conn, "n2", {window}, 1));
         EXPECT_EQ(read(window_manifest::windows_of_note(conn, "n2")), std::vector<WindowEntry>{window});
       }},
      {"page evidence", [&] { return streamed(evidence); }, [&] { return to_json(evidence).dump(); },
       [&] {
         write(page_evidence::replace(conn, "p1", std::span(&evidence, 1)));
         EXPECT_EQ(read(page_evidence::rows_of_page(conn, "p1")), std::vector<PageEvidenceRow>{evidence});
         auto rows_by_page = page_evidence::RowsByPage::prepare(conn);
         // A failed ASSERT returns from this lambda only; the loop below then goes on with the
         // next case.
         ASSERT_TRUE(rows_by_page);
         std::vector<PageEvidenceRow> outside;
         // The list of notes is empty, so n1, the note of window w1, is not in it and the row
         // counts as outside. This second read path must build the same record as rows_of_page.
         EXPECT_TRUE(rows_by_page->outside_notes("p1", {}, [&](PageEvidenceRow row) { outside.push_back(row); }));
         EXPECT_EQ(outside, std::vector<PageEvidenceRow>{evidence});
       }},
      {"support", [&] { return streamed(support); }, [&] { return to_json(support).dump(); },
       [&] {
         write(page_evidence_support::replace(conn, "p1", std::span(&support, 1)));
         EXPECT_EQ(read(page_evidence_support::rows_of_page(conn, "p1")),
                   std::vector<PageEvidenceSupportRow>{support});
       }},
      {"readiness", [&] { return streamed(readiness); }, [&] { return to_json(readiness).dump(); },
       [&] {
         write(page_evidence_readiness::replace(conn, readiness));
         EXPECT_EQ(read(page_evidence_readiness::fetch(conn, "p1")), readiness);
       }},
      {"ownership", [] { return std::nullopt; }, [&] { return to_json(ownership).dump(); },
       [&] {
         write(page_ownership::upsert(conn, ownership));
         EXPECT_EQ(read(page_ownership::fetch(conn, "p1")), ownership);
       }},
      {"tombstone", [] { return std::nullopt; }, [&] { return to_json(tombstone).dump(); },
       [&] {
         write(page_identity::insert_tombstone(conn, tombstone));
         EXPECT_EQ(read(page_identity::fetch_tombstone(conn, "old")), tombstone);
         EXPECT_EQ(read(page_identity::all_by_age(conn)), std::vector<PageIdentityTombstone>{tombstone});
       }},
      {"identity diagnostic", [] { return std::nullopt; }, [&] { return to_json(diagnostic).dump(); },
       [&] {
         write(identity_diagnostic::upsert(conn, std::span(&diagnostic, 1)));
         EXPECT_EQ(read(identity_diagnostic::active(conn)), std::vector<IdentityDiagnosticRow>{diagnostic});
       }},
      // The stored list columns are the streamed form of the annotation's
      // lists; the annotation itself is not read back.
      {"annotation",
       [&] {
         const AnnotationColumns columns = annotation_columns(annotation);
         EXPECT_FALSE(columns.error);
         std::string lists = "[";
         // The opening bracket alone has length 1, so a greater length means that a list was
         // already added and a comma is due. With the first list the text becomes [["H"], and the
         // second one then gets its comma.
         for (const auto& list : columns.texts) lists += (lists.size() > 1 ? "," : "") + list;
         return std::optional<std::string>(lists + "]");
       },
       [&] {
         const auto tree = to_json(annotation);
         nlohmann::ordered_json lists = nlohmann::ordered_json::array();
         // The comparison is on text, so these keys have to stand in the order of columns.texts.
         // ordered_json also keeps the key order inside the code fences, where a sorting tree
         // could differ from the streamed text.
         for (const char* key : {"headings", "links", "tags", "lists", "code_fences"}) lists.push_back(tree[key]);
         return lists.dump();
       },
       [] {}},
      // The caches have no JSON form; the database sets a row's rowid and
      // created_at when it is written.
      {"synthesis", [] { return std::nullopt; }, [] { return std::string(); },
       [&] {
         write(synthesis_cache::record_synthesis_in_tx(conn, synthesis));
         auto stored = read(synthesis_cache::lookup(conn, "p1", "efp", "cfp", identity));
         // read() has already unwrapped the database result; what is left is still empty when the
         // lookup found no row, so it is checked before it is dereferenced.
         ASSERT_TRUE(stored);
         EXPECT_GT(stored->rowid, 0);
         // The expected record borrows the two values set by the database, which leaves every
         // other member to be compared with what was recorded.
         SynthesisCacheRow expected = synthesis;
         expected.rowid = stored->rowid;
         expected.created_at = stored->created_at;
         EXPECT_EQ(*stored, expected);
       }},
      {"section", [] { return std::nullopt; }, [] { return std::string(); },
       [&] {
         write(synthesis_cache::record_section_in_tx(conn, section));
         auto stored = read(synthesis_cache::sections_for_page(conn, "p1", identity));
         ASSERT_EQ(stored.size(), 1u);
         SectionCacheRow expected = section;
         expected.created_at = stored[0].created_at;
         EXPECT_EQ(stored[0], expected);
       }},
      {"partition", [] { return std::nullopt; }, [] { return std::string(); },
       [&] {
         // Plain SQL stores the record's own created_at, 16, so this row can be compared whole,
         // with nothing copied from the stored one.
         sql("INSERT INTO partition_cache(page_id, evidence_fingerprint, model_id, provider_id, prompt_version, "
             "schema_version, template_version, partition_json, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
             partition.page_id, partition.evidence_fingerprint, identity.model_id, identity.provider_id,
             identity.prompt_version, identity.schema_version, identity.template_version, partition.partition_json,
             partition.created_at);
         EXPECT_EQ(read(synthesis_cache::lookup_partition(conn, "p1", "efp", identity)), partition);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without streamed text there is nothing to compare, so the empty tree text of the cache cases
    // is never used. Where there is text, it must match byte for byte, key order included.
    if (auto text = c.streamed()) {
      EXPECT_EQ(*text, c.tree());
    }
    c.write_and_read_back();
  }
}

// A TEXT PRIMARY KEY without NOT NULL may hold NULL; such a row reads with
// an empty key, as it always has, instead of failing the whole read.
TEST_F(RowFormsTest, ANullKeyReadsAsEmpty) {
  // The three rows are inserted with plain SQL because the records hold their key as a string,
  // which has no way to express NULL.
  sql("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
      "VALUES (NULL, 'T', 'anchored', 'wiki/null.md', 'candidate', 1, 1, 0)");
  sql("INSERT INTO window_manifest(window_id, note_id, fingerprint, text, window_version) "
      "VALUES (NULL, 'n2', 'fp', 'text', 1)");
  sql("INSERT INTO page_identity_tombstone(old_page_id, old_title, old_path, canonical_page_id, reason, "
      "proof_level, proof_fingerprint, created_at) VALUES (NULL, 'Old', 'wiki/old.md', 'p1', 'r', 'l', 'f', 0)");

  const auto pages = read(page_manifest::all(conn, page_manifest::PageOrder::ById));
  // The other page is p1 from SetUp. SQLite sorts NULL before text in ascending order, so the row
  // without a key comes first.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].page_id, "");
  EXPECT_EQ(pages[0].path, "wiki/null.md");
  const auto windows = read(window_manifest::windows_of_note(conn, "n2"));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].window_id, "");
  const auto tombstones = read(page_identity::all_by_age(conn));
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0].old_page_id, "");
  EXPECT_EQ(tombstones[0].old_path, "wiki/old.md");
}

}  // namespace
}  // namespace vellicord::tables
