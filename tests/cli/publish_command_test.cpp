// `publish` as a host runs it: the response line, the error mapping, the
// policy round trip through `apply-blocked-action`, and a process killed at
// every step of a publication.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/error_mapping.h"
#include "publishing/publish.h"
#include "publishing/publish_fixture.h"
#include "store/file_write.h"

namespace vellicord {
namespace {

using publishing::publish::PublishError;

class PublishCommand : public testing::PublishFixture {
 protected:
  // The entry for the crash variable is set even when no step is given, and then holds an empty
  // optional.
  testing::RunResult publish(const std::string& input, std::optional<std::string> crash_at = std::nullopt) {
    testing::RunOptions options;
    options.cwd = vault.root();
    options.input = input;
    options.env[std::string(store::file_write::kCrashVariable)] = std::move(crash_at);
    return testing::run_core({"publish"}, options);
  }
  // The marker also serves as the old text when there is no page yet, so the kill test can compare
  // it like any other text.
  std::string page_text() { return store::file_write::read_file(wiki() / "kelp.md").value_or("<missing>"); }
  std::int64_t publications() { return count("SELECT COUNT(*) FROM vc WHERE target_kind = 'publication'"); }

  // Despite the name, five of the six structural actions stay at "block"; the allow flags and
  // large rewrites are open. It is kept as text so that a test can splice it into a request or
  // change one flag.
  static constexpr const char* kAllowAll =
      R"({"allow":{"create_pages":true,"rename_pages":true,"refresh_evidence":true,"publish_page_updates":true,)"
      R"("repair_links":true},"structural":{"merge_existing_pages":"block","delete_pages":"block",)"
      R"("split_pages":"block","large_rewrites":"allow","validation_failures":"block","frozen_pages":"block"}})";
};

// A page that fails validation is an answer with status 0 and published false, while an unknown
// page or a malformed request ends with status 1. The refusals must run before make_ready, since
// one of them needs a page without evidence.
TEST_F(PublishCommand, AnswersOneLineForEveryOutcome) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out;
  };
  // Refusals first (nothing ready yet), then the page made ready.
  const std::vector<Case> refusals = {
      {"unknown page", R"({"page_id":"nope"})", 1, R"({"error_code":"not_found","message":"page not found: nope"})"},
      {"no evidence", R"({"page_id":"kelp","expected_synthesis_cache_rowid":null,"authority_policy":null})", 0,
       R"({"status":"validation_failed","published":false,"path":null,)"
       R"("validation_errors":["page has no current evidence fingerprint"]})"},
      {"bad row id", R"({"page_id":"kelp","expected_synthesis_cache_rowid":1.5})", 1, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto r = publish(c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // An empty expectation means that the status alone is checked for that row.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out + "\n");
    }
  }
  // A row id given as a string is refused as well, not converted to a number.
  EXPECT_NE(publish(R"({"page_id":"kelp","expected_synthesis_cache_rowid":"1"})").out.find("schema_validation_failed"),
            std::string::npos);

  const auto ready = make_ready();
  // Names the row that make_ready stored, so the expected row id matches and the page is
  // published.
  const auto pinned = publish(R"({"page_id":"kelp","expected_synthesis_cache_rowid":)" + std::to_string(ready.rowid) +
                              R"(,"authority_policy":)" + kAllowAll + "}");
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(pinned.out, R"({"status":"published","published":true,"path":"wiki/kelp.md","validation_errors":[]})"
                        "\n");
  EXPECT_EQ(page_text(), testing::kKelpPublished);

  // The path is changed in the database itself, so the request is valid and the refusal has to
  // come from checking the stored path.
  seed.sql("UPDATE page_manifest SET path = '../outside.md' WHERE page_id = 'kelp'");
  const auto unsafe = publish(R"({"page_id":"kelp"})");
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_EQ(unsafe.out, R"({"error_code":"write_error","message":"unsafe page path: ../outside.md"})"
                        "\n");
  // "../" climbs from the vault root to its parent, so this is where the file would land.
  EXPECT_FALSE(std::filesystem::exists(vault.root().parent_path() / "outside.md"));
}

TEST_F(PublishCommand, PolicyBlockThenApplyThenPublish) {
  // The page is made ready first, so that the policy is what stands in its way.
  make_ready();
  std::string policy = kAllowAll;
  // 19 is the length of "create_pages":true with its quotes, 14 + 1 + 4. Another count would leave
  // part of the old value or cut into the next flag.
  policy.replace(policy.find("\"create_pages\":true"), 19, "\"create_pages\":false");
  const std::string request = R"({"page_id":"kelp","authority_policy":)" + policy + "}";

  const auto blocked = publish(request);
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  const auto doc = nlohmann::ordered_json::parse(blocked.out);
  // The id is not known in advance, so it is read from the answer and then put into the exact text
  // expected.
  const std::string action = doc.at("blocking_action_id");
  EXPECT_EQ(blocked.out, R"({"status":"authority_blocked","published":false,"path":null,)"
                         R"("validation_errors":["page_create"],"blocking_action_id":")" +
                             action + "\"}\n");
  EXPECT_EQ(page_text(), "<missing>");

  const auto listed = vault.run("list-blocked-actions", "{}");
  EXPECT_NE(listed.out.find(action), std::string::npos);

  const auto applied = vault.run("apply-blocked-action", R"({"action_id":")" + action + "\"}");
  ASSERT_EQ(applied.status, 0) << applied.out;
  // The request is unchanged and its policy still forbids creating pages; the applied action is
  // what lets it through.
  EXPECT_EQ(publish(request).out,
            R"({"status":"published","published":true,"path":"wiki/kelp.md","validation_errors":[]})"
            "\n");
  EXPECT_EQ(page_text(), testing::kKelpPublished);

  // The action has been used up by now, so applying it a second time is a conflict.
  const auto again = vault.run("apply-blocked-action", R"({"action_id":")" + action + "\"}");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, R"({"error_code":"conflict","message":"stale action: )" + action + "\"}\n");
}

TEST(PublishErrorMapping, EachKindHasItsCode) {
  // 5 is SQLITE_BUSY and 19 below is SQLITE_CONSTRAINT. The busy case is checked after the table,
  // by the code name in its details.
  store::DbError busy{store::DbError::Kind::Sqlite, 5, "database is locked"};
  store::DbError constraint{store::DbError::Kind::Sqlite, 19, "UNIQUE constraint failed"};
  struct Case {
    PublishError error;
    std::string json;
  };
  // Errors from the authority step are first turned into publish errors, which drops a
  // distinction: a stale action is write_error here, though apply-blocked-action answers conflict
  // for it. A missing page stays not_found on this way too.
  const std::vector<Case> cases = {
      {PublishError::not_found("p"), R"({"error_code":"not_found","message":"page not found: p"})"},
      {PublishError::io("cannot rename x: No space left on device"),
       R"({"error_code":"write_error","message":"cannot rename x: No space left on device"})"},
      {PublishError::sqlite(constraint), R"({"error_code":"db_error","message":"UNIQUE constraint failed"})"},
      {PublishError::from_write(store::WriteError::frozen("page p")),
       R"({"error_code":"write_error","message":"frozen: page p"})"},
      {PublishError::from_write(store::WriteError::sqlite(constraint)),
       R"({"error_code":"db_error","message":"UNIQUE constraint failed"})"},
      {PublishError::json("bad text"), R"({"error_code":"db_error","message":"bad text"})"},
      {PublishError::conflict("expected a, found b"), R"({"error_code":"conflict","message":"expected a, found b"})"},
      {PublishError::unsafe_path("/etc/x.md"),
       R"({"error_code":"write_error","message":"unsafe page path: /etc/x.md"})"},
      {publishing::publish::map_authority_error(authority::AuthorityError::stale_action("act-1")),
       R"({"error_code":"write_error","message":"stale action: act-1"})"},
      {publishing::publish::map_authority_error(authority::AuthorityError::action_not_found("act-2")),
       R"({"error_code":"write_error","message":"action not found: act-2"})"},
      {publishing::publish::map_authority_error(authority::AuthorityError::json("not UTF-8")),
       R"({"error_code":"write_error","message":"not UTF-8"})"},
      {publishing::publish::map_authority_error(authority::AuthorityError::page_not_found("q")),
       R"({"error_code":"not_found","message":"page not found: q"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::map_publish_error(c.error).to_json(), c.json);
  const auto locked = nlohmann::json::parse(cli::map_publish_error(PublishError::sqlite(busy)).to_json());
  EXPECT_EQ(locked.at("details").at("sqlite_code"), "DatabaseBusy");
}

// A process killed at each step of a publication leaves the page file
// holding the old or the new text (or the old text in its backup, before
// the new one moved in); the next publish brings file and database into
// agreement and leaves no sibling behind. Each step is tried on a page
// that has a file and on one that has none.
TEST_F(PublishCommand, AKillAtEveryStepIsRepairedByTheNextPublish) {
  // Done once for all rounds, which store their new synthesis under the same evidence fingerprint
  // and contract.
  const auto ready = make_ready();
  const std::vector<std::string> steps = {"publish:temp_written", "publish:backup_renamed", "publish:target_renamed",
                                          "publish:before_commit", "publish:after_commit"};
  // The number goes up in each of the ten rounds, so the new text always differs from the old and
  // the two can be told apart after a kill.
  int version = 0;
  for (const bool had_file : {true, false}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step + (had_file ? " over a file" : " without a file"));
      // A round ends with the page published, so the file has to be removed again for each step.
      if (!had_file) std::filesystem::remove(wiki() / "kelp.md");
      const std::string old_text = page_text();
      const std::string markdown = std::string(testing::kKelpMarkdown) + "\nVersion " + std::to_string(++version) +
                                   ".[^1]\n";
      store_synthesis(ready.evidence_fp, ready.contract, markdown);
      std::string new_text(testing::kKelpPublished);
      // The published page ends with its footnote definition, so the new paragraph belongs before
      // it. In round 1 "Version 1.[^1]" goes between the body and the line that starts with "[^1]:
      // ".
      new_text.insert(new_text.find("\n\n[^1]: "), "\n\nVersion " + std::to_string(version) + ".[^1]");
      const auto before = publications();

      const auto killed = publish(R"({"page_id":"kelp"})", step);
      const auto backup = store::file_write::read_file(wiki() / ".kelp.md.publish.bak");
      if (!had_file && step == "publish:backup_renamed") {
        // Nothing to move aside: the step is never reached.
        EXPECT_EQ(killed.status, 0) << killed.out;
      } else {
        // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137, which tells
        // the kill from an ordinary failure with status 1.
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
        const std::string now = page_text();
        // Where there was a page, a missing one is accepted only if the backup holds the old text.
        // Without a backup file the optional is empty and equals no string.
        EXPECT_TRUE(now == old_text || now == new_text || (now == "<missing>" && backup == old_text)) << now;
        // The row appears with the commit: a kill at publish:before_commit leaves the count as it
        // was, one at publish:after_commit leaves it one higher.
        EXPECT_EQ(publications(), before + (step == "publish:after_commit" ? 1 : 0));
      }

      // No step is named, so this run goes through to the end, starting from whatever the kill
      // left behind.
      const auto next = publish(R"({"page_id":"kelp"})");
      ASSERT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_EQ(nlohmann::json::parse(next.out).at("status"), "published");
      EXPECT_EQ(page_text(), new_text);
      // More than before, not exactly one more, because a run killed at publish:after_commit has
      // already added its row.
      EXPECT_GT(publications(), before);
      EXPECT_EQ(count("SELECT COUNT(*) FROM page_manifest WHERE page_id = 'kelp' AND status = 'published'"), 1);
      // Comparing the whole set of files shows that neither a temporary file nor a backup remains.
      EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});
    }
  }
}

}  // namespace
}  // namespace vellicord
