// `interlink-analyze` and `interlink-apply` as a host runs them, on a vault
// whose published pages are seeded directly, and how interlinking's errors
// reach the wire.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/error_mapping.h"
#include "links/interlink_seed.h"
#include "protocol/interlink_records.h"
#include "store/file_write.h"
#include "support/run_core.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

// filler(300) gives 300 words in 1501 characters, filler(0) just the newline. "cost" is not part
// of a seeded title, so the padding lowers the link density without adding a mention.
std::string filler(std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) out += "cost ";
  return out + "\n";
}

// 14 words and 2 links, then 300 words: the links are sparse enough for the
// page to be listed.
const std::string kPlanner =
    "# Query Planner\n\nThe planner weighs the hash join costs. See [[Old Scan]] and [[nowhere|Nowhere]].\n\n" +
    filler(300);

// Three published pages, one of which was re-titled, and a hub.
class InterlinkCommands : public ::testing::Test {
 protected:
  // The connection and the seed are local, so both are gone before a test starts its first process
  // on this database.
  void SetUp() override {
    auto conn = vault.open_db();
    testing::InterlinkSeed seed(conn, vault.root());
    seed.page({"qp", "Query Planner", "wiki/query-planner.md"}, kPlanner);
    seed.page({"is", "Index Scan", "wiki/index-scan.md"}, "# Index Scan\n\nScans an index.\n");
    seed.page({"hj", "Hash Join", "wiki/hash-join.md"}, "# Hash Join\n\nJoins by hashing.\n");
    // The hub's link runs from 2 to 19, after the two characters "- ". This is the page that
    // analysis skips and apply refuses as not eligible.
    seed.page({"hub", "Index", "wiki/index.md", "published", "hub"}, "- [[Query Planner]]\n");
    // The rename gives [[Old Scan]] a page to be repaired to. "nowhere" has no such record, so its
    // link can merely be degraded to plain text.
    seed.retitle("is", "Old Scan", "wiki/old-scan.md", "Index Scan", "wiki/index-scan.md");
  }
  // A missing file reads as a marker string, so a comparison with page text fails visibly instead
  // of ending the test.
  std::string file(const std::string& rel) const {
    return store::file_write::read_file(vault.root() / rel).value_or("<missing>");
  }

  testing::TestVault vault;
};

// Of the four seeded pages three are checked, the hub is skipped, and the planner page alone is
// listed. Both of its links are dead under the current titles, so it has 0 unique targets, yet the
// two lead to different patches.
TEST_F(InterlinkCommands, AnalyzeReportsPagesAndPatches) {
  const auto r = vault.run("interlink-analyze", "{}");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The spans are half-open offsets into the page: [[Old Scan]] lies at 61 to 73, the nowhere link
  // at 78 to 97 and the mention at 40 to 49. The region ids repeat them, as in l:61:73.
  const std::size_t old_scan = kPlanner.find("[[Old Scan]]");
  const std::size_t nowhere = kPlanner.find("[[nowhere|");
  const std::size_t mention = kPlanner.find("hash join");
  // This must be an ordered_json, because its key order is the expected order on the wire. A brace
  // list of pairs that begin with a string becomes an object, and the extra brace level around the
  // page makes an array of one. The density is 2 links in 314 words, about 6.37 per thousand.
  const nlohmann::ordered_json expected = {
      {"pages",
       {{{"page",
          {{"page_id", "qp"}, {"title", "Query Planner"}, {"path", "wiki/query-planner.md"},
           {"page_class", "anchored"}, {"status", "published"}, {"frozen", false}}},
         {"health",
          {{"outgoing_link_count", 2}, {"unique_target_count", 0}, {"dead_link_count", 2}, {"self_link_count", 0},
           {"duplicate_target_count", 0}, {"link_density_per_1000_words", 2.0 / 314 * 1000.0},
           {"unlinked_mention_count", 1}}},
         {"mention_candidates",
          {{{"region_id", "m:" + std::to_string(mention) + ":" + std::to_string(mention + 9) + ":hj"},
            {"start", mention},
            {"end", mention + 9},
            {"surface_text", "hash join"},
            {"target_page_id", "hj"},
            {"target_title", "Hash Join"}}}},
         {"append_region_id", "append:end"}}}},
      {"deterministic_patches",
       {{{"operation", "replace_stale_link"},
         {"page_id", "qp"},
         {"region_id", "l:" + std::to_string(old_scan) + ":" + std::to_string(old_scan + 12)},
         {"start", old_scan},
         {"end", old_scan + 12},
         {"target_page_id", "is"},
         {"display_text", "Index Scan"}},
        {{"operation", "degrade_stale_link"},
         {"page_id", "qp"},
         {"region_id", "l:" + std::to_string(nowhere) + ":" + std::to_string(nowhere + 19)},
         {"start", nowhere},
         {"end", nowhere + 19},
         {"replacement_text", "Nowhere"}}}},
      {"summary",
       {{"pages_checked", 3}, {"pages_eligible", 1}, {"deterministic_patch_count", 2}, {"skipped_page_count", 1}}},
  };
  // Comparing the text instead of parsed values also pins key order, number format and the closing
  // newline.
  EXPECT_EQ(r.out, expected.dump() + "\n");
  EXPECT_EQ(file("wiki/query-planner.md"), kPlanner) << "analysis writes nothing";
}

TEST_F(InterlinkCommands, ApplyWritesTheAnalysedPatchesOnce) {
  const auto analysed = nlohmann::json::parse(vault.run("interlink-analyze", "{}").out);
  // A copy, since analysed is const and two patches are added. nlohmann::json sorts keys by name,
  // so the request also shows that apply does not depend on their order.
  nlohmann::json patches = analysed["deterministic_patches"];
  const auto& mention = analysed["pages"][0]["mention_candidates"][0];
  patches.push_back({{"operation", "wrap_mention"},
                     {"page_id", "qp"},
                     {"region_id", mention["region_id"]},
                     {"start", mention["start"]},
                     {"end", mention["end"]},
                     {"target_page_id", mention["target_page_id"]},
                     {"surface_text", mention["surface_text"]}});
  // An append has no start or end. Its sentence names the target by title, and the written page
  // has a link by path instead.
  patches.push_back({{"operation", "append_sentence"},
                     {"page_id", "is"},
                     {"region_id", "append:end"},
                     {"target_page_id", "qp"},
                     {"sentence", "The [[Query Planner]] chooses scans."}});
  const std::string request = nlohmann::json{{"patches", patches}}.dump();

  const auto r = vault.run("interlink-apply", request);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The wrap and the append are the two inserted links; the patches from the analysis count as one
  // repair and one degrade.
  EXPECT_EQ(r.out,
            R"({"pages_checked":2,"pages_touched":2,"touched_page_ids":["qp","is"],"links_inserted":2,)"
            R"("stale_links_repaired":1,"stale_links_degraded":1,"skipped_unsafe_patches":0,"errors":[]})"
            "\n");
  // The spans are offsets into the text as analysed. Wrapping the mention turns 9 characters into
  // 31 and moves the rest by 22, yet the links at 61 and 78 must still be hit. The wrapped link
  // keeps the lower case of the text, while the repaired one shows the new title.
  EXPECT_EQ(file("wiki/query-planner.md"),
            "# Query Planner\n\nThe planner weighs the [[wiki/hash-join.md|hash join]] costs. See "
            "[[wiki/index-scan.md|Index Scan]] and Nowhere.\n\n" +
                filler(300));
  // The sentence becomes a paragraph of its own after a blank line.
  EXPECT_EQ(file("wiki/index-scan.md"),
            "# Index Scan\n\nScans an index.\n\nThe [[wiki/query-planner.md|Query Planner]] chooses scans.\n");

  // Applying the same request again changes nothing.
  const auto again = vault.run("interlink-apply", request);
  // Skipped patches do not fail the command; the status stays 0 and the refusals are listed in the
  // errors.
  ASSERT_EQ(again.status, 0) << again.out;
  const auto doc = nlohmann::json::parse(again.out);
  EXPECT_EQ(doc["pages_touched"], 0);
  EXPECT_EQ(doc["skipped_unsafe_patches"], 4);
  // The first patch still points at 61 to 73, which now covers "ash join]] c", the tail of the new
  // link, so it is refused instead of overwriting that text.
  EXPECT_EQ(doc["errors"][0], (nlohmann::json{{"page_id", "qp"},
                                             {"reason", "span is not an existing wikilink"},
                                             {"region_id", patches[0]["region_id"]}}));
  // An append has no span that could go stale. The link added by the first run is what stops the
  // sentence from being added twice.
  EXPECT_EQ(doc["errors"][3]["reason"], "page already links to target");
}

// Killed between moving the old page aside and moving the new text in: the
// page reads as its backup, and the next apply puts it back first.
TEST_F(InterlinkCommands, AnInterruptedWriteIsRecoveredByTheNextApply) {
  const std::size_t nowhere = kPlanner.find("[[nowhere|");
  const std::string request =
      nlohmann::json{{"patches",
                      {{{"operation", "degrade_stale_link"},
                        {"page_id", "qp"},
                        {"region_id", "l:" + std::to_string(nowhere) + ":" + std::to_string(nowhere + 19)},
                        {"start", nowhere},
                        {"end", nowhere + 19},
                        {"replacement_text", "Nowhere"}}}}}
          .dump();
  // run_core is called directly because the crash point goes in through the environment.
  testing::RunOptions crash{.cwd = vault.root(), .input = request};
  crash.env["VELLICORD_CRASH_AT"] = "interlink:backup_renamed";
  const auto killed = testing::run_core({"interlink-apply"}, crash);
  EXPECT_NE(killed.status, 0);
  EXPECT_EQ(killed.out, "");
  // In the gap between the two renames there is nothing under the page's own name, and the full
  // old text under a hidden name beside it.
  EXPECT_FALSE(std::filesystem::exists(vault.root() / "wiki" / "query-planner.md"));
  EXPECT_EQ(file("wiki/.query-planner.md.interlink.bak"), kPlanner);

  // Both stale links are still found, as in an intact vault, so the analysis has read the backup's
  // text.
  const auto analysed = nlohmann::json::parse(vault.run("interlink-analyze", "{}").out);
  EXPECT_EQ(analysed["summary"]["deterministic_patch_count"], 2) << analysed.dump();

  // The same request still fits, because the backup holds the text its offsets were taken from.
  const auto r = vault.run("interlink-apply", request);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["stale_links_degraded"], 1) << r.out;
  // Just the 19 characters at 78 change. The [[Old Scan]] link stays, since the request has no
  // patch for it.
  std::string expected = kPlanner;
  expected.replace(nowhere, 19, "Nowhere");
  EXPECT_EQ(file("wiki/query-planner.md"), expected);
  EXPECT_FALSE(std::filesystem::exists(vault.root() / "wiki" / ".query-planner.md.interlink.bak"));
}

// Both refusals concern a whole page, so the errors carry no region_id and the status is still 0.
// An unknown page counts as checked too.
TEST_F(InterlinkCommands, ApplyReportsPageErrorsWithoutRegion) {
  // The span 2 to 19 is the hub's real link, so the refusal comes from the page and not from the
  // offsets.
  const auto r = vault.run("interlink-apply",
                           R"({"patches":[{"operation":"degrade_stale_link","page_id":"hub","region_id":"l:2:19",)"
                           R"("start":2,"end":19,"replacement_text":"x"},{"operation":"append_sentence",)"
                           R"("page_id":"nope","region_id":"append:end","target_page_id":"qp","sentence":"s"}]})");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            R"({"pages_checked":2,"pages_touched":0,"touched_page_ids":[],"links_inserted":0,)"
            R"("stale_links_repaired":0,"stale_links_degraded":0,"skipped_unsafe_patches":2,"errors":[)"
            R"({"page_id":"hub","reason":"page is not eligible for interlink"},)"
            R"({"page_id":"nope","reason":"page not found"}]})"
            "\n");
}

TEST_F(InterlinkCommands, RequestsAreCheckedAgainstTheirSchemas) {
  struct Case {
    std::string subcommand;
    std::string input;
  };
  // The rows go from the outside in: the type of the request, a missing list, a list of the wrong
  // type, an unknown operation, a negative offset, a missing sentence, and 1.0 where an integer is
  // needed. The last equals 1 in value but is parsed as a floating-point number.
  const std::vector<Case> cases = {
      {"interlink-analyze", "[]"},
      {"interlink-apply", "{}"},
      {"interlink-apply", R"({"patches":{}})"},
      {"interlink-apply", R"({"patches":[{"operation":"rename_page","page_id":"qp"}]})"},
      {"interlink-apply", R"({"patches":[{"operation":"degrade_stale_link","page_id":"qp","region_id":"l:0:1",)"
                          R"("start":-1,"end":1,"replacement_text":"x"}]})"},
      {"interlink-apply", R"({"patches":[{"operation":"append_sentence","page_id":"qp","region_id":"append:end",)"
                          R"("target_page_id":"is"}]})"},
      {"interlink-apply", R"({"patches":[{"operation":"wrap_mention","page_id":"qp","region_id":"m:0:1:is",)"
                          R"("start":0,"end":1.0,"target_page_id":"is","surface_text":"x"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = vault.run(c.subcommand, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error_code"], "schema_validation_failed") << r.out;
  }
  // An empty list is a valid request that does nothing, unlike {} above, which lacks the list.
  EXPECT_EQ(vault.run("interlink-apply", R"({"patches":[]})").out,
            R"({"pages_checked":0,"pages_touched":0,"touched_page_ids":[],"links_inserted":0,)"
            R"("stale_links_repaired":0,"stale_links_degraded":0,"skipped_unsafe_patches":0,"errors":[]})"
            "\n");
}

TEST_F(InterlinkCommands, BrokenJournalRowIsADatabaseError) {
  {
    // The inner scope ends the connection before the command opens the database in its own
    // process.
    auto conn = vault.open_db();
    // One of the two stored values is not JSON. The fault lies in the stored data, so a valid
    // request gets db_error and not schema_validation_failed.
    testing::InterlinkSeed(conn, vault.root()).journal("qp", "not json", "{}");
  }
  const auto r = vault.run("interlink-analyze", "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error_code"], "db_error") << r.out;
}

TEST(InterlinkErrorMapping, EachKind) {
  using interlink::InterlinkError;
  // The reason appears twice, in the message and as a detail that a host can read without parsing
  // the message.
  EXPECT_EQ(cli::map_interlink_error(InterlinkError::unsafe_patch("overlap")).to_json(),
            R"({"error_code":"conflict","message":"unsafe interlink patch: overlap","details":{"reason":"overlap"}})");
  EXPECT_EQ(cli::map_interlink_error(InterlinkError::file_system("cannot rename x: No space left")).to_json(),
            R"({"error_code":"write_error","message":"cannot rename x: No space left"})");
  EXPECT_EQ(cli::map_interlink_error(InterlinkError::json("bad journal row")).to_json(),
            R"({"error_code":"db_error","message":"bad journal row"})");
  const store::DbError missing_table{store::DbError::Kind::Sqlite, 1, "no such table: vc"};
  EXPECT_EQ(cli::map_interlink_error(InterlinkError::sqlite(missing_table)).to_json(),
            R"({"error_code":"db_error","message":"no such table: vc"})");
  // 5 is SQLITE_BUSY. Its own text, here "locked", is replaced by a fixed message, and the details
  // name the code. Code 1 above keeps its text.
  const auto busy = cli::map_interlink_error(InterlinkError::sqlite({store::DbError::Kind::Sqlite, 5, "locked"}));
  EXPECT_EQ(busy.message, protocol::kBusyMessage);
  EXPECT_EQ(busy.details["sqlite_code"], "DatabaseBusy");
}

TEST(InterlinkRecords, PatchesRoundTripThroughJson) {
  // The replace and degrade patches share page, region and span, so the operation and the last
  // fields are what tells them apart on the way back.
  const std::vector<protocol::InterlinkPatchOperation> patches = {
      protocol::WrapMentionPatch{"p", "m:1:3:t", 1, 3, "t", "ab"},
      protocol::ReplaceStaleLinkPatch{"p", "l:1:9", 1, 9, "t", "d"},
      protocol::DegradeStaleLinkPatch{"p", "l:1:9", 1, 9, "r"},
      protocol::AppendSentencePatch{"p", "append:end", "t", "s"},
  };
  for (const auto& patch : patches) {
    const auto j = protocol::to_json(patch);
    EXPECT_EQ(j.begin().key(), "operation");
    // The patch goes through text, so the test covers what a reader of the wire gets and not just
    // the tree in memory.
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<protocol::InterlinkPatchOperation>(), patch) << j.dump();
  }
  EXPECT_EQ(protocol::to_json(patches[2]).dump(),
            R"({"operation":"degrade_stale_link","page_id":"p","region_id":"l:1:9","start":1,"end":9,)"
            R"("replacement_text":"r"})");
}

// dump_compact must give the same bytes as dumping the tree from to_json, so the values are ones
// where two writers could differ: empty lists first, then a non-ASCII letter, quotes and a newline
// to escape.
TEST(InterlinkRecords, CompactDumpIsTheDumpOfTheWholeTree) {
  protocol::InterlinkAnalyzeResponse response;
  EXPECT_EQ(protocol::dump_compact(response), protocol::to_json(response).dump());
  protocol::InterlinkPageContext page;
  page.page = {"p", "Tïtle \"q\"", "wiki/p.md", "anchored", "published", false};
  // A third has no finite decimal form, so both sides must round it to the same digits.
  page.health.link_density_per_1000_words = 1.0 / 3.0;
  // Two candidates, like the two pages below, need a comma between them and none after the last.
  page.mention_candidates = {{"m:0:4:t", 0, 4, "t\u00e9xt\n", "t", "T"}, {"m:5:9:u", 5, 9, "u", "u", "U"}};
  response.pages = {page, page};
  response.deterministic_patches = {protocol::DegradeStaleLinkPatch{"p", "l:1:9", 1, 9, "r"},
                                    protocol::AppendSentencePatch{"p", "append:end", "t", "s"}};
  response.summary = {4, 2, 2, 1};
  EXPECT_EQ(protocol::dump_compact(response), protocol::to_json(response).dump());
}

}  // namespace
}  // namespace vellicord
