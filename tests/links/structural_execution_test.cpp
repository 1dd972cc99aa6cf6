/*
 * Runs repair_existing_duplicate on seeded vaults, where it merges the loser page l into the
 * canonical page c, and reads the result back from files, tables and journal. Each merge goes
 * through a request that describes the vault as it was when planned, so whether a test changes the
 * vault before or after planning decides what it checks. The refusal and failure tests plan,
 * disturb the vault, take a snapshot, attempt the merge and compare a second snapshot. The last
 * test ties the plan's canonical JSON, its digest and the example printed in docs/protocol.md
 * together.
 */
#include "links/structural_execution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "links/interlink_resolve.h"
#include "links/structural_seed.h"
#include "store/fingerprint.h"
#include "support/b3sum.h"
#include "support/vault_snapshot.h"

namespace vellicord::structural_execution {
namespace {

using Kind = StructuralExecutionError::Kind;

// Runs a query without bound values and returns one string per row. Callers join several columns
// with || to compare a whole row at once; in SQL a NULL in one of them would make the joined value
// NULL. A failed query is recorded as a non-fatal failure, and the caller goes on with whatever
// was read.
std::vector<std::string> strings(store::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto r = store::read_ids(conn, sql, {}, out);
  EXPECT_TRUE(r) << sql;
  return out;
}

// GoogleTest builds a new fixture for each test, so no merge sees the effects of another. The
// vault is declared before the connection, and members are destroyed in reverse order, so the
// connection goes before the vault it was opened from.
class MergeVault : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = vault.open_db();
    testing::seed_merge_vault(conn, root());
  }
  const std::filesystem::path& root() const { return vault.root(); }
  std::string file(const std::string& rel) const { return testing::file_text(root(), rel); }
  // Plans against the vault as it is at the time of the call, with c as canonical page and l as
  // loser. A test that changes rows first and then calls this gets a request for the changed
  // state.
  protocol::StructuralExecuteRequest request() { return testing::planned_request(conn, root(), "c", "l"); }

  testing::TestVault vault;
  store::Connection conn;
};

TEST_F(MergeVault, MergeMovesEvidenceAndOwnershipAndRewritesEveryLink) {
  // Marks the end of the journal before the merge, so that rows written by the seeding stay out of
  // the later comparison. COALESCE turns the NULL that MAX gives for an empty table into 0.
  const auto before_journal = store::query_int(conn, "SELECT COALESCE(MAX(vc_id), 0) FROM vc");
  auto merged = repair_existing_duplicate(conn, root(), request());
  ASSERT_TRUE(merged) << merged.error().text();
  // The five repaired links can be counted in the files checked below: one in query-planner.md,
  // three in hash-join.md and one in index-scan.md, 1 + 3 + 1 = 5.
  EXPECT_EQ(*merged,
            (protocol::StructuralExecuteResponse{.canonical_page_id = "c",
                                                 .deleted_page_id = "l",
                                                 .tombstones_written = 1,
                                                 .evidence_transferred = 1,  // w2 was the canonical page's already
                                                 .ownership_transferred = true,
                                                 .markdown_deleted = true,
                                                 .links_repaired = 5}));

  // Files: the loser's is gone, with nothing left beside it; links point at
  // the canonical page, anchors dropped and display texts kept.
  EXPECT_FALSE(std::filesystem::exists(root() / "wiki" / "query-planning.md"));
  // Compares the whole directory listing, so a temporary or backup sibling left behind would fail
  // the test as well. The iteration order of a directory is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root() / "wiki")) names.push_back(e.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"hash-join.md", "index-scan.md", "query-planner.md", "sort.md"}));
  // The canonical page linked to the loser itself; after the merge that link points at its own
  // page and is not removed.
  EXPECT_EQ(file("wiki/query-planner.md"), "# Query Planner\n\nPlans queries. See [[wiki/query-planner.md|Query Planner]].\n");
  EXPECT_EQ(file("wiki/hash-join.md"),
            "Joins feed the [[wiki/query-planner.md|Query Planner]] step; see "
            "[[wiki/query-planner.md|the planning page]] and [[wiki/query-planner.md|Query Planner]].\n");
  EXPECT_EQ(file("wiki/index-scan.md"), "Scans. [[wiki/query-planner.md|planning]]\n");

  // Database: the loser's rows are gone, its evidence and ownership moved.
  EXPECT_EQ(strings(conn, "SELECT page_id FROM page_manifest ORDER BY page_id"),
            (std::vector<std::string>{"c", "p1", "p2", "s"}));
  // The three windows end up under c without a duplicate for w2. The journal check further down
  // has a single evidence insert, c:w1, so w1 is the row that counts as transferred.
  EXPECT_EQ(strings(conn, "SELECT page_id || ':' || window_id || ':' || support_score FROM page_evidence "
                          "ORDER BY page_id, window_id"),
            (std::vector<std::string>{"c:w1:0.5", "c:w2:0.75", "c:w3:1.0"}));
  // When both pages have ownership, the label lists are joined and come out sorted: zeta and query
  // planning from the loser stand among the canonical page's own labels. The trailing 1700000000
  // is updated_at, the same value the new tombstone carries as created_at.
  EXPECT_EQ(strings(conn, "SELECT page_id || owned_labels || excluded_labels || updated_at FROM page_ownership"),
            (std::vector<std::string>{R"(c["alpha","query planner","query planning","zeta"]["x"]1700000000)"}));
  EXPECT_EQ(*store::query_int(conn, "SELECT COUNT(*) FROM evidence_pack_fingerprint"), 0);
  // The tombstone that pointed at the loser went with it; the new one
  // points at the canonical page.
  EXPECT_EQ(strings(conn, "SELECT old_page_id || '|' || old_title || '|' || old_path || '|' || canonical_page_id || "
                          "'|' || reason || '|' || proof_level || '|' || proof_fingerprint || '|' || created_at "
                          "FROM page_identity_tombstone"),
            (std::vector<std::string>{
                "l|Query Planning|wiki/query-planning.md|c|duplicate_identity|p1|proof-1|1700000000"}));
  // One journal row per change, in the order made.
  EXPECT_EQ(strings(conn, "SELECT target_kind || ' ' || target_id || ' ' || op FROM vc WHERE vc_id > " +
                              std::to_string(*before_journal) + " ORDER BY vc_id"),
            (std::vector<std::string>{"page_evidence c:w1 insert", "page_ownership c update",
                                      "page_ownership l delete", "evidence_pack_fingerprint c delete",
                                      "page_identity_tombstone l insert", "page l delete"}));

  // A link to the merged page now resolves to the canonical page, by its
  // old title and by its old path.
  auto graph = interlink::load_link_graph(conn);
  // The graph is loaded after the merge, so it holds the new tombstone. The check has to be fatal
  // because the loop dereferences the graph.
  ASSERT_TRUE(graph);
  // The three spellings are the old title, the full old path and the bare file name without folder
  // and extension. The page row of l is gone by now, so none of them can be found through the
  // manifest entry of the loser.
  for (const char* target : {"Query Planning", "wiki/query-planning.md", "query-planning"}) {
    SCOPED_TRACE(target);
    const interlink::WikiLink link{target, std::nullopt, 0, 1};
    EXPECT_EQ(interlink::resolve_repair_wikilink_target(link, graph->index, graph->renames, graph->tombstones),
              std::optional<std::string>("c"));
  }

  // The same request again finds no loser.
  auto again = repair_existing_duplicate(conn, root(), request());
  // request() was called again after the merge, so this also shows that planning for a missing
  // loser still yields a request, and that the refusal comes from the merge itself.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::PageNotFound);
  EXPECT_EQ(again.error().detail, "l");
}

// Contrast with the merge of two ownership rows: with nothing to join, the loser's list keeps its
// own order, zeta before query planning, where the joined list is sorted.
TEST_F(MergeVault, CanonicalPageWithoutOwnershipInheritsTheLosersListsUnchanged) {
  ASSERT_TRUE(store::execute(conn, "DELETE FROM page_ownership WHERE page_id = 'c'"));
  ASSERT_TRUE(repair_existing_duplicate(conn, root(), request()));
  EXPECT_EQ(strings(conn, "SELECT page_id || owned_labels || excluded_labels FROM page_ownership"),
            (std::vector<std::string>{R"(c["zeta","query planning"]["x"])"}));
}

// Every refusal, before or inside the transaction, leaves files and
// database exactly as they were.
TEST_F(MergeVault, RefusalsChangeNothing) {
  // prepare runs after planning and may change the database, the files or the request itself,
  // which it gets by reference.
  struct Case {
    const char* name;
    std::function<void(store::Connection&, const std::filesystem::path&, protocol::StructuralExecuteRequest&)> prepare;
    Kind kind;
    std::string text;  // StructuralExecutionError::text(), or its start for file errors
  };
  // Builds a prepare step from one SQL statement. The lambda keeps just the pointer, which is fine
  // for string literals because they live as long as the program. A failing ASSERT_TRUE leaves
  // this lambda only; the loop that called it carries on with the failure recorded.
  const auto sql = [](const char* statement) {
    return [statement](store::Connection& c, const std::filesystem::path&, protocol::StructuralExecuteRequest&) {
      ASSERT_TRUE(store::execute(c, statement));
    };
  };
  const std::string long_display(250, 'd');
  const std::vector<Case> cases = {
      {"identical ids", [](auto&, auto&, auto& r) { r.loser_page_id = "c"; }, Kind::Conflict,
       "canonical and loser page ids are identical"},
      {"blank plan fingerprint", [](auto&, auto&, auto& r) { r.repair_plan_fingerprint = " \t"; }, Kind::Blocked,
       "structural repair blocked: missing_repair_plan_fingerprint"},
      {"blank proof", [](auto&, auto&, auto& r) { r.proof_fingerprint = "\n"; }, Kind::Conflict,
       "proof fingerprint is required"},
      {"unknown loser", [](auto&, auto&, auto& r) { r.loser_page_id = "zz"; }, Kind::PageNotFound,
       "page not found: zz"},
      {"path leaving the vault", sql("UPDATE page_manifest SET path = 'wiki/../../x.md' WHERE page_id = 'l'"),
       Kind::UnsafePagePath, "unsafe page path: wiki/../../x.md"},
      {"absolute path", sql("UPDATE page_manifest SET path = '/tmp/x.md' WHERE page_id = 'l'"), Kind::UnsafePagePath,
       "unsafe page path: /tmp/x.md"},
      {"loser without a file", [](auto&, auto& root, auto&) { std::filesystem::remove(root / "wiki/query-planning.md"); },
       Kind::FileSystem, ""},
      {"stale fingerprint", [](auto&, auto&, auto& r) { r.repair_plan_fingerprint = std::string(64, '0'); },
       Kind::Blocked, "structural repair blocked: stale_repair_plan"},
      {"patches differ", [](auto&, auto&, auto& r) { r.link_patches.pop_back(); }, Kind::Blocked,
       "structural repair blocked: stale_repair_plan"},
      {"link added after planning",
       [](auto&, auto& root, auto&) { testing::write_file(root / "wiki/sort.md", "# Sort\n\n[[Query Planning]]\n"); },
       Kind::Blocked, "structural repair blocked: stale_repair_plan"},
      {"link in a frozen page", sql("UPDATE page_manifest SET frozen = 1 WHERE page_id = 'p2'"), Kind::Blocked,
       "structural repair blocked: link_rewrite_unpatchable"},
      {"link too large to rewrite",
       [&](auto& c, auto& root, auto& r) {
         // "See " puts the link at offset 4. Its length is 2 + 14 + 1 + 250 + 2 = 269 bytes for
         // brackets, title, bar, display text and brackets, so it ends at 273, the end named in
         // the expected message.
         testing::write_file(root / "wiki/sort.md", "See [[Query Planning|" + long_display + "]].\n");
         // Plans again after the write, so the request knows the long link. Without this the case
         // would resemble "link added after planning", which ends in stale_repair_plan.
         r = testing::planned_request(c, root, "c", "l");
       },
       Kind::Blocked,
       "structural repair blocked: link_rewrite_unpatchable:s:l:4:" + std::to_string(4 + 2 + 14 + 1 + 250 + 2) +
           " stale link span is too large"},
      {"frozen canonical",
       [](auto& c, auto& root, auto& r) {
         // Removes the canonical page's own link to the loser before it is frozen. A link inside a
         // frozen page is refused as link_rewrite_unpatchable, as the p2 case shows, and would get
         // in the way of the frozen_canonical reason wanted here.
         testing::write_file(root / "wiki/query-planner.md", "# Query Planner\n");
         r = testing::planned_request(c, root, "c", "l");
         ASSERT_TRUE(store::execute(c, "UPDATE page_manifest SET frozen = 1 WHERE page_id = 'c'"));
       },
       Kind::Blocked, "structural repair blocked: frozen_canonical"},
      {"frozen loser", sql("UPDATE page_manifest SET frozen = 1 WHERE page_id = 'l'"), Kind::Blocked,
       "structural repair blocked: frozen_loser"},
      {"class mismatch", sql("UPDATE page_manifest SET page_class = 'synthetic_topic' WHERE page_id = 'l'"),
       Kind::Conflict, "page class mismatch: canonical=anchored loser=synthetic_topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestVault v;
    auto db = v.open_db();
    testing::seed_merge_vault(db, v.root());
    // Planning comes before prepare on purpose: changes made by prepare then count as changes
    // since the plan, which the stale cases depend on.
    protocol::StructuralExecuteRequest r = testing::planned_request(db, v.root(), "c", "l");
    c.prepare(db, v.root(), r);
    // Taken after prepare, so the comparison covers what the merge attempt does and not the
    // disturbance itself.
    const auto before = testing::snapshot_vault(db, v.root());
    auto merged = repair_existing_duplicate(db, v.root(), r);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, c.kind);
    // The file error continues with text that is not fixed by the table, so only its start,
    // including the path in this vault, is compared. The other cases compare the full text.
    if (c.kind == Kind::FileSystem) {
      EXPECT_TRUE(merged.error().text().starts_with("cannot read " + (v.root() / "wiki/query-planning.md").string()))
          << merged.error().text();
    } else {
      EXPECT_EQ(merged.error().text(), c.text);
    }
    const auto after = testing::snapshot_vault(db, v.root());
    EXPECT_EQ(before, after) << testing::describe_difference(before, after);
  }
}

// A failure after the database work has begun: the files patched so far get
// their previous text back, the loser's file stays, the transaction rolls
// back.
TEST_F(MergeVault, FailedFileStepsAndFailedCommitUndoEverything) {
  struct Case {
    const char* name;
    std::function<void(store::Connection&, const std::filesystem::path&)> inject;
    Kind kind;
    std::string message_part;  // shows which step failed
  };
  // Both file cases put a directory with a child x where the merge wants to place a file. It
  // cannot be opened for writing or replaced by a renamed file, and the child keeps a plain remove
  // from clearing it away.
  const std::vector<Case> cases = {
      // The files are written in page id order (c, p1, p2): the third one's
      // temporary sibling cannot be created.
      {"patched file", [](auto&, auto& root) { std::filesystem::create_directories(root / "wiki/.index-scan.md.interlink.tmp/x"); },
       Kind::FileSystem, ".index-scan.md.interlink.tmp"},
      {"setting the loser aside",
       [](auto&, auto& root) { std::filesystem::create_directories(root / "wiki/.query-planning.md.structural.bak/x"); },
       Kind::FileSystem, "cannot rename"},
      // A deferred foreign key that the deletion of the loser violates: the
      // commit, and only the commit, fails.
      {"commit",
       [](auto& c, auto&) {
         // Deleting l makes the trigger insert l into commit_guard, which refers to a page row
         // that no longer exists. Being deferred, the violation is not reported at the delete but
         // when the transaction commits. SQLite checks this only with foreign keys enabled on the
         // connection.
         ASSERT_TRUE(c.exec(
             "CREATE TABLE commit_guard(page_id TEXT REFERENCES page_manifest(page_id) DEFERRABLE INITIALLY DEFERRED);"
             "CREATE TRIGGER commit_guard_on_delete AFTER DELETE ON page_manifest "
             "BEGIN INSERT INTO commit_guard VALUES (OLD.page_id); END;"));
       },
       Kind::Sqlite, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestVault v;
    auto db = v.open_db();
    testing::seed_merge_vault(db, v.root());
    const protocol::StructuralExecuteRequest r = testing::planned_request(db, v.root(), "c", "l");
    c.inject(db, v.root());
    // The injected directories, table and trigger already exist at this point, so they belong to
    // both snapshots and do not show up as a difference.
    const auto before = testing::snapshot_vault(db, v.root());
    auto merged = repair_existing_duplicate(db, v.root(), r);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, c.kind) << merged.error().text();
    EXPECT_NE(merged.error().text().find(c.message_part), std::string::npos) << merged.error().text();
    const auto after = testing::snapshot_vault(db, v.root());
    EXPECT_EQ(before, after) << testing::describe_difference(before, after);
  }
}

// The code blocks that follow the marker line in `document`, in order.
std::vector<std::string> code_blocks_after(const std::string& document, const std::string& marker) {
  // Returns at most three blocks, and fewer when the marker is missing or a fence is not closed;
  // the caller checks the count before indexing.
  std::vector<std::string> blocks;
  std::size_t at = document.find(marker);
  if (at == std::string::npos) return blocks;
  // Matches only a bare fence on a line of its own, so a block opened with a language name is not
  // recognised as an opening. The newlines belong to the fence, which leaves the block text
  // without a trailing newline.
  const std::string fence = "\n```\n";
  while (blocks.size() < 3) {
    const std::size_t open = document.find(fence, at);
    if (open == std::string::npos) break;
    const std::size_t close = document.find(fence, open + fence.size());
    if (close == std::string::npos) break;
    blocks.push_back(document.substr(open + fence.size(), close - open - fence.size()));
    // The closing fence's newline is consumed here, and the next opening fence needs a newline of
    // its own in front. Two blocks therefore need at least an empty line between them.
    at = close + fence.size();
  }
  return blocks;
}

// The worked example hosts follow to compute the fingerprint themselves, as
// docs/protocol.md prints it: the plan's canonical JSON (keys sorted at every
// depth, compact), its digest (also checked against b3sum when installed),
// and the request, which merges the pages it describes.
TEST(RepairPlanFingerprint, TheDocumentedWorkedExampleHolds) {
  testing::TestVault v;
  auto db = v.open_db();
  testing::InterlinkSeed seed(db, v.root());
  seed.page({"c", "Canonical", "wiki/canonical.md"}, "# Canonical\n");
  seed.page({"l", "Loser", "wiki/loser.md"}, "# Loser\n");
  // "See " takes bytes 0 to 3 and [[Loser]] is 2 + 5 + 2 = 9 bytes long, so the link covers 4 to
  // 13. This gives the start, end and region_id l:4:13 in the expected JSON.
  seed.page({"p", "Page", "wiki/page.md"}, "See [[Loser]].\n");
  // Takes the loser first and the canonical page second, the reverse of planned_request.
  auto plan = interlink::generated_wiki_link_rewrite_plan(db, v.root(), "l", "c");
  ASSERT_TRUE(plan);
  // The fingerprint and patches can stay empty because the patches in the document come from the
  // plan, and the fingerprint is what is being computed. reason and created_at do not appear in
  // the canonical JSON, so they do not affect the digest.
  const protocol::StructuralExecuteRequest planned{.canonical_page_id = "c",
                                                   .loser_page_id = "l",
                                                   .proof_level = protocol::StructuralExecuteProofLevel::P1,
                                                   .proof_fingerprint = "proof",
                                                   .reason = "duplicate_identity",
                                                   .created_at = 0,
                                                   .repair_plan_fingerprint = {},
                                                   .link_patches = {}};
  // The bytes must match exactly, including key order and the absence of spaces, since the digest
  // is taken over this text. A change here also needs a new digest and a new example in the
  // document.
  const std::string canonical_text =
      R"({"block_reasons":[],"canonical_page_id":"c","kind":"structural_repair_plan","loser_page_id":"l",)"
      R"("patches":[{"display_text":"Canonical","end":13,"operation":"replace_stale_link","page_id":"p",)"
      R"("region_id":"l:4:13","start":4,"target_page_id":"c"}],"proof_fingerprint":"proof","proof_level":"p1",)"
      R"("references":[{"editable":true,"end":13,"page_id":"p","page_path":"wiki/page.md","region_id":"l:4:13",)"
      R"("start":4,"target":"Loser"}]})";
  const std::string digest = "c45a463f411020c24dff39739e51734cf4ac9abcd9465b58a72af9d7a212ceb5";
  EXPECT_EQ(store::fingerprint::canonical_json(repair_plan_document(planned, *plan)).value(), canonical_text);
  auto fingerprint = repair_plan_fingerprint(planned, *plan);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, digest);
  if (const std::string independent = testing::b3sum_hex(canonical_text); !independent.empty()) {
    EXPECT_EQ(*fingerprint, independent);
  }

  const std::string document =
      testing::file_text(std::filesystem::path(VELLICORD_SOURCE_DIR) / "docs", "protocol.md");
  const std::vector<std::string> blocks = code_blocks_after(document, "Worked example.");
  ASSERT_EQ(blocks.size(), 3u) << "docs/protocol.md lost its worked example";
  EXPECT_EQ(blocks[0], canonical_text);
  EXPECT_EQ(blocks[1], digest);
  // The request is read from the printed document, not built in code, so a field that no longer
  // parses or a patch that differs from the real plan fails here.
  const auto request = nlohmann::json::parse(blocks[2]).get<protocol::StructuralExecuteRequest>();
  EXPECT_EQ(request.link_patches, plan->patches);
  // Nothing has changed in the vault since it was planned, so the printed fingerprint has to be
  // accepted as current.
  auto merged = repair_existing_duplicate(db, v.root(), request);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->links_repaired, 1u);
  // Only the bytes 4 to 13 are replaced; the text around the link stays. The link had no display
  // text, so the canonical title is used.
  EXPECT_EQ(testing::file_text(v.root(), "wiki/page.md"), "See [[wiki/canonical.md|Canonical]].\n");
}

}  // namespace
}  // namespace vellicord::structural_execution
