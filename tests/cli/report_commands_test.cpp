// `page-lookup`, `publish-candidates` and `status-report` as a host runs
// them: the response lines, the errors and their mapping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority/authority.h"
#include "cli/error_mapping.h"
#include "publishing/publish_fixture.h"
#include "reports/reports.h"
#include "support/json_keys.h"

namespace vellicord {
namespace {

using reports::ReportError;

// Runs report commands in the seeded vault and keeps the raw result beside the parsed one, because
// some checks need the exact bytes and others the fields.
class ReportCommands : public testing::PublishFixture {
 protected:
  // Runs a subcommand that must succeed and returns its output parsed. ordered_json keeps members
  // in the order they were written, so callers can check key order. The expectations are
  // non-fatal, so a failing command still returns a value.
  nlohmann::ordered_json ok(const std::string& subcommand, const std::string& input) {
    last = vault.run(subcommand, input);
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(last.out.find('\n'), last.out.size() - 1) << "one line";
    // With exceptions off, text that is not JSON parses to a discarded value instead of throwing
    // out of the test.
    return nlohmann::ordered_json::parse(last.out, nullptr, false);
  }


  // Overwritten by the next ok() call; direct vault.run calls leave it alone.
  testing::RunResult last;
};

TEST_F(ReportCommands, EmptyVaultAnswersZeroesAndNoCandidates) {
  seed.sql("DELETE FROM page_manifest");
  ok("status-report", "{}");
  // Comparing the whole line fixes the order of the fields and shows that zero counts and the
  // empty reason list are written, not left out.
  EXPECT_EQ(last.out,
            R"({"authority_blocked_count":0,"current_blocked_action_count":0,"validation_failure_count":0,)"
            R"("evidence_not_ready_count":0,"coverage_ready_count":0,"coverage_blocked_count":0,)"
            R"("coverage_invalid_count":0,"coverage_blocked_reasons":[],"ready_to_publish_count":0,)"
            R"("publication_blocked_count":0,"frozen_count":0,"active_identity_diagnostic_count":0})"
            "\n");
  // The request's fields are ignored; it must be an object.
  ok("publish-candidates", R"({"unused":1})");
  EXPECT_EQ(last.out, "{\"candidates\":[]}\n");
  // Goes straight to vault.run because ok() expects status 0.
  const auto not_object = vault.run("status-report", "[]");
  EXPECT_EQ(not_object.status, 1);
  EXPECT_EQ(nlohmann::json::parse(not_object.out)["error_code"], "schema_validation_failed");
}

TEST_F(ReportCommands, LookupLinesWithAndWithoutAProposal) {
  // Otters: no snapshot, so only the page.
  ok("page-lookup", R"({"selector":" otters "})");
  // The padded lower-case selector reaches the title Otters, not the id otter, so matching trims
  // blanks and ignores case. Without a proposal the current_proposal member is absent rather than
  // null.
  EXPECT_EQ(last.out,
            R"({"page":{"page_id":"otter","title":"Otters","path":"wiki/otter.md","page_class":"anchored",)"
            R"("status":"candidate","frozen":false}})"
            "\n");

  const auto ready = make_ready();
  auto doc = ok("page-lookup", R"({"selector":"kelp"})");
  // A reference into doc, so it must not be used once doc is assigned again for the frozen lookup
  // below.
  const auto& proposal = doc["current_proposal"];
  EXPECT_EQ(testing::keys(doc), (std::vector<std::string>{"page", "current_proposal"}));
  EXPECT_EQ(testing::keys(proposal), (std::vector<std::string>{"proposal_kind", "synthesis_cache_rowid", "state",
                                                      "attention_required", "risk_class", "evidence_fingerprint",
                                                      "generated_at", "metrics"}));
  EXPECT_EQ(proposal["proposal_kind"], "page-create");
  EXPECT_EQ(proposal["synthesis_cache_rowid"], ready.rowid);
  EXPECT_EQ(proposal["state"], "ready");
  EXPECT_EQ(proposal["risk_class"], "low");
  EXPECT_EQ(proposal["evidence_fingerprint"], ready.evidence_fp);
  EXPECT_EQ(proposal["metrics"]["cited_evidence_count"], 3);

  // Frozen, with a text that fails the page check: the messages and the
  // assessment's reason are written, the empty lists are not.
  store_synthesis(ready.evidence_fp, ready.contract, std::string(testing::kKelpMarkdown) + "\nUncited.\n");
  ASSERT_TRUE(authority::freeze_page(conn, "kelp"));
  doc = ok("page-lookup", R"({"selector":"Kelp"})");
  EXPECT_EQ(testing::keys(doc["current_proposal"]),
            (std::vector<std::string>{"proposal_kind", "synthesis_cache_rowid", "state", "attention_required",
                                      "risk_class", "primary_reason", "validation_errors", "evidence_fingerprint",
                                      "generated_at", "metrics"}));
  EXPECT_EQ(doc["page"]["frozen"], true);
  // Two obstacles hold at once and land in different fields: state reports the failed page check,
  // while primary_reason names the freeze.
  EXPECT_EQ(doc["current_proposal"]["state"], "validation_failed");
  EXPECT_EQ(doc["current_proposal"]["primary_reason"], "frozen_page");
  EXPECT_EQ(doc["current_proposal"]["validation_errors"],
            nlohmann::json::array({"uncited substantive block: Uncited."}));
}

TEST_F(ReportCommands, LookupErrors) {
  // The ambiguity case needs two pages with one title, so otter is renamed to match the page added
  // here.
  seed.page("t2", "Twin");
  seed.sql("UPDATE page_manifest SET title = 'Twin' WHERE page_id = 'otter'");
  struct Case {
    std::string input;
    std::string out;
  };
  // Blanks are trimmed before the selector goes into the message: three spaces leave nothing after
  // the colon, and " nowhere " becomes "nowhere". Letter case is kept, since "twin" is echoed in
  // lower case although both titles read Twin.
  const std::vector<Case> cases = {
      {R"({"selector":"   "})", R"({"error_code":"not_found","message":"page not found: "})"},
      {R"({"selector":" nowhere "})", R"({"error_code":"not_found","message":"page not found: nowhere"})"},
      {R"({"selector":"twin"})", R"({"error_code":"conflict","message":"ambiguous page selector: twin"})"},
  };
  for (const auto& c : cases) {
    const auto r = vault.run("page-lookup", c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.out, c.out + "\n");
  }
  // A missing selector and a numeric one are refused as malformed requests, unlike the blank
  // string above, which is a valid request that finds no page.
  for (const char* bad : {"{}", R"({"selector":5})"}) {
    const auto r = vault.run("page-lookup", bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error_code"], "schema_validation_failed") << bad;
  }
}

TEST_F(ReportCommands, CandidatesAndCountsOverTheWire) {
  make_ready();
  // Written straight to the table, so otter gets a coverage state without a proposal being
  // validated for it.
  seed.sql("INSERT INTO page_claim_coverage_state(page_id, gate_state, coverage_input_fingerprint, draft_eligible, "
           "reason_code, planner_version, schema_version, updated_at) "
           "VALUES ('otter', 'coverage_invalid', 'in', 0, 'stale_coverage_input', 'pv', 'sv', 0)");
  auto doc = ok("publish-candidates", "{}");
  ASSERT_EQ(doc["candidates"].size(), 2u);
  const auto& kelp = doc["candidates"][0];
  EXPECT_EQ(testing::keys(kelp), (std::vector<std::string>{"page", "state", "current_proposal"}));
  EXPECT_EQ(kelp["state"], "ready");
  EXPECT_EQ(kelp["page"]["page_id"], "kelp");
  // Otter's candidate state is missing_evidence even though its coverage row says
  // coverage_invalid, and a reason stands where kelp has current_proposal.
  EXPECT_EQ(doc["candidates"][1].dump(),
            R"({"page":{"page_id":"otter","title":"Otters","path":"wiki/otter.md","page_class":"anchored",)"
            R"("status":"candidate","frozen":false},"state":"missing_evidence",)"
            R"("reason":"missing_current_evidence"})");

  doc = ok("status-report", "{}");
  EXPECT_EQ(doc["ready_to_publish_count"], 1);
  EXPECT_EQ(doc["publication_blocked_count"], 1);
  EXPECT_EQ(doc["coverage_ready_count"], 1);
  EXPECT_EQ(doc["coverage_invalid_count"], 1);
  EXPECT_EQ(doc["coverage_blocked_reasons"].dump(), R"([{"reason_code":"stale_coverage_input","count":1}])");
}

TEST(ReportErrorMapping, EachKindHasItsCode) {
  // Code 5 is SQLITE_BUSY and 19 is SQLITE_CONSTRAINT. Both map to db_error, but the busy one also
  // carries details.
  const store::DbError busy{store::DbError::Kind::Sqlite, 5, "database is locked"};
  const store::DbError constraint{store::DbError::Kind::Sqlite, 19, "UNIQUE constraint failed"};
  struct Case {
    ReportError error;
    std::string json;
  };
  // Authority errors split by origin: a JSON failure becomes db_error with its text unchanged,
  // while a wrapped write error becomes write_error and shows its kind as a prefix, as in "frozen:
  // page q".
  const std::vector<Case> cases = {
      {ReportError::page_not_found(""), R"({"error_code":"not_found","message":"page not found: "})"},
      {ReportError::page_not_found("Kelp"), R"({"error_code":"not_found","message":"page not found: Kelp"})"},
      {ReportError::ambiguous("Twin"), R"({"error_code":"conflict","message":"ambiguous page selector: Twin"})"},
      {ReportError::sqlite(constraint), R"({"error_code":"db_error","message":"UNIQUE constraint failed"})"},
      {ReportError::from_authority(authority::AuthorityError::json("bad payload")),
       R"({"error_code":"db_error","message":"bad payload"})"},
      {ReportError::from_authority(authority::AuthorityError::from_write(store::WriteError::frozen("page q"))),
       R"({"error_code":"write_error","message":"frozen: page q"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::map_report_error(c.error).to_json(), c.json);
  const auto locked = nlohmann::json::parse(cli::map_report_error(ReportError::sqlite(busy)).to_json());
  EXPECT_EQ(locked.at("error_code"), "db_error");
  EXPECT_EQ(locked.at("details").at("sqlite_code"), "DatabaseBusy");
}

}  // namespace
}  // namespace vellicord
