// The reports: selector resolution, the current-proposal snapshot, the
// state of pages without one, the candidate list and the status counts.

#include "reports/reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "planning/plan_labels.h"
#include "publishing/publish.h"
#include "publishing/publish_fixture.h"
#include "publishing/validate.h"
#include "store/file_write.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_manifest.h"
#include "tables/synthesis_cache.h"

namespace vellicord::reports {
namespace {

namespace fs = std::filesystem;
using protocol::PublishCandidateState;
using State = protocol::PublishCandidateState;

// Builds pages in chosen states in a real vault and database, then reads them back through the
// reports. The helpers form a ladder: bare_page adds just a row, evidence_page adds assembled
// evidence, cover adds a coverage contract, and ready_page adds a stored text that cites the
// evidence. Tests then freeze, publish or alter rows by SQL and compare the snapshot, the
// missing-state rule, the candidate list and the status counts with each other and with
// publishing. The last test checks that the reports leave files and database as they were.
std::string read(const fs::path& path) { return store::file_write::read_file(path).value_or("<missing>"); }

// The connection, the seed and the vault come from the base fixture, which also starts each test
// with the pages kelp and otter. They show up in the lists and counts below even where a test
// never mentions them.
class ReportsTest : public testing::PublishFixture {
 protected:
  const fs::path& root() const { return vault.root(); }

  // Reads the row anew on each call, so a status changed by publishing or by SQL is seen by the
  // next snapshot.
  tables::Page page(const std::string& id) {
    auto p = tables::page_manifest::fetch_by_id(conn, id);
    EXPECT_TRUE(p && *p) << id;
    return p && *p ? **p : tables::Page{};
  }

  // A page row with its own path and title.
  void bare_page(const std::string& id, const std::string& title, const std::string& path,
                 const std::string& status = "candidate", const std::string& page_class = "anchored") {
    // The values are bound by position in the column order, which differs from the order of the
    // helper's parameters: the class comes third here but last in the signature.
    seed.sql("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
             "VALUES (?1, ?2, ?3, ?4, ?5, 1, 1, 0)",
             id, title, page_class, path, status);
  }

  // An empty result can mean "no snapshot" or "the call failed"; the expectation inside tells them
  // apart, since just the second one records a failure.
  std::optional<ProposalSnapshot> snapshot(const std::string& id) {
    auto s = load_current_proposal_snapshot(conn, root(), page(id));
    EXPECT_TRUE(s) << (s ? "" : s.error().db.message);
    return s ? *s : std::nullopt;
  }

  std::pair<State, std::string> missing(const std::string& id) {
    auto m = missing_candidate_state(conn, id);
    EXPECT_TRUE(m);
    // The fallback pairs Ready with "<error>", which no test expects, so a failed call cannot pass
    // for a real answer.
    return m.value_or(std::pair{State::Ready, std::string("<error>")});
  }

  protocol::PublishCandidatesResponse candidates() {
    auto c = publish_candidates(conn, root());
    EXPECT_TRUE(c) << (c ? "" : c.error().db.message);
    return c.value_or(protocol::PublishCandidatesResponse{});
  }

  // page id -> state of every listed candidate, in list order.
  std::vector<std::pair<std::string, State>> listed() {
    std::vector<std::pair<std::string, State>> out;
    // The response is a temporary, but the loop's range refers to a direct member of it, which
    // keeps the whole response alive until the loop ends.
    for (const auto& c : candidates().candidates) out.emplace_back(c.page.page_id, c.state);
    return out;
  }

  // The pointer leads into the given list and is null if the page is not listed. The list must
  // outlive it: callers that use the pointer in later statements keep the list in a variable,
  // while one-line uses rely on the temporary lasting to the end of the full expression.
  const protocol::PublishCandidateEntry* candidate(const protocol::PublishCandidatesResponse& list,
                                                   const std::string& id) {
    for (const auto& c : list.candidates) {
      if (c.page.page_id == id) return &c;
    }
    return nullptr;
  }

  // A page of its own: one item of a window of its own, with the given
  // support role, and its evidence assembled (pack fingerprint and
  // readiness stored).
  std::string evidence_page(const std::string& id, const std::string& title, const std::string& role = "primary") {
    // The citeable flag is derived from the role, so pages built here cannot have the two
    // disagree. A role such as "background" or "weak" gives a page whose evidence is assembled but
    // not ready.
    const bool citeable = role == "primary" || role == "shared_primary";
    // Every row id is built from the page id, so several pages can be made in one test without
    // clashing: page "frozen" gets n-frozen, w-frozen and e-frozen.
    seed.note("n-" + id);
    seed.window("w-" + id, "n-" + id, "notes on " + title);
    seed.page(id, title);
    seed.item("e-" + id, "w-" + id, 0, "a fact about " + id, "f-" + id);
    seed.support(id, "e-" + id, role, citeable ? "direct_owned_label" : "background_context", 0.9, citeable);
    return assemble(id);
  }

  // A ready coverage contract for an evidence_page: one claim, one section.
  protocol::ClaimCoverageContract cover(const std::string& id) {
    // The evidence must already be assembled. The fingerprint read here goes back in the proposal,
    // tying the contract to exactly this evidence, and the same "pv" and "sv" are used for reading
    // and for validating.
    auto input = evidence::claim_coverage::read_planning_input(conn, {id, "pv", "sv"}, 1700000000);
    EXPECT_TRUE(input);
    protocol::ClaimCoverageProposal p;
    p.page_id = id;
    p.coverage_input_fingerprint = input ? input->coverage_input_fingerprint : "";
    p.claims = {{"c1", id + " claim", protocol::CoverageClaimRole::Primary, "A claim.", {}, "page"}};
    // The page's one item is required and backed by c1, and the section below lists both the claim
    // and the item, so nothing is left uncovered.
    p.source_coverage = {{"e-" + id, protocol::CoverageRole::Required, {"c1"}, ""}};
    p.sections = {{"s1", 1, "Body", "all of it", protocol::CoverageSectionKind::ClaimCluster, {"c1"}, {"e-" + id}, {}}};
    auto r = evidence::claim_coverage::validate_and_persist(conn, {"pv", "sv", {p}}, 1700000000);
    // Success of the call is not enough: a proposal can be processed without producing a contract,
    // so both are checked before the contract is taken.
    EXPECT_TRUE(r && r->results.at(0).contract) << id;
    return r && r->results.at(0).contract ? *r->results.at(0).contract : protocol::ClaimCoverageContract{};
  }

  // An evidence_page made ready: covered, with a stored text citing its item.
  std::int64_t ready_page(const std::string& id, const std::string& title, const std::string& body = "A fact.[^1]") {
    // This has to be a statement of its own. cover() needs the assembled evidence, and C++ does
    // not fix the order in which the arguments of the call below are evaluated.
    const std::string fp = evidence_page(id, title);
    // The stored citation uses marker 1, so a body without [^1] fails the page check. Tests pass
    // such a body to get a validation failure.
    return store_synthesis(fp, cover(id), "# " + title + "\n\n" + body + "\n",
                           R"([{"marker":"1","evidence_id":"e-)" + id + R"("}])");
  }

  // ASSERT leaves just this helper, not the calling test, which goes on after a failed freeze with
  // the failure recorded.
  void freeze(const std::string& id) { ASSERT_TRUE(authority::freeze_page(conn, id)); }
};

// --- Selectors -------------------------------------------------------------------------

TEST_F(ReportsTest, SelectorStagesIdThenPathThenTitleThenNormalisedTitle) {
  // The rows collide on purpose: one title equals another page's id, another title equals a path,
  // two titles differ in case alone and two are identical. Each collision shows which lookup stage
  // is tried first.
  bare_page("p-beta", "Beta Page", "wiki/beta.md");
  bare_page("p-alpha", "p-beta", "wiki/alpha.md");  // its title is the other page's id
  bare_page("k1", "Kelp Forest", "wiki/k1.md");
  bare_page("k2", "kelp forest", "wiki/k2.md");
  bare_page("x", "wiki/k2.md", "wiki/x.md");  // its title is another page's path
  bare_page("t1", "Twin", "wiki/t1.md");
  bare_page("t2", "Twin", "wiki/t2.md");
  // The title holds "e" followed by the combining accent U+0301, while the selector below uses the
  // single capital letter U+00C9. They are equal only after composing and lower-casing.
  bare_page("cafe", "Cafe\xcc\x81 Society", "wiki/cafe.md");  // decomposed é

  struct Case {
    std::string selector;
    std::string page_id;  // empty: an error
    // Rows that expect a page put {} here, and the value is then not read, because the check
    // branches on whether page_id is empty.
    ReportError::Kind error = ReportError::Kind::PageNotFound;
    std::string detail;
  };
  // A later stage runs only if the earlier ones found nothing. "Kelp Forest" is settled by the
  // exact title, but "KELP FOREST" matches no title exactly and its normalised form fits both k1
  // and k2. "Twin" is ambiguous at the exact stage already. The error detail is the trimmed
  // selector with its case and inner spaces kept, so "  Kelp   forest " is reported as "Kelp
  // forest".
  const std::vector<Case> cases = {
      {"p-beta", "p-beta", {}, ""},                              // an id wins over another page's title
      {" \tk1\n", "k1", {}, ""},                                 // trimmed before the id lookup
      {"wiki/k2.md", "k2", {}, ""},                              // a path wins over another page's title
      {"wiki/k2", "", ReportError::Kind::PageNotFound, "wiki/k2"},  // no ".md" completion
      {"Kelp Forest", "k1", {}, ""},                             // exact titles differing only in case
      {"kelp forest", "k2", {}, ""},
      {"KELP FOREST", "", ReportError::Kind::AmbiguousSelector, "KELP FOREST"},
      {"  Kelp   forest ", "", ReportError::Kind::AmbiguousSelector, "Kelp   forest"},
      {"Twin", "", ReportError::Kind::AmbiguousSelector, "Twin"},  // two exact titles
      {"TWIN", "", ReportError::Kind::AmbiguousSelector, "TWIN"},
      {"beta   PAGE", "p-beta", {}, ""},                         // normalised title
      {"CAF\xc3\x89 society", "cafe", {}, ""},                   // composed and lower-cased
      {"nothing here ", "", ReportError::Kind::PageNotFound, "nothing here"},
      {"", "", ReportError::Kind::PageNotFound, ""},
      {"   ", "", ReportError::Kind::PageNotFound, ""},
      {"\xe3\x80\x80\xc2\xa0\n", "", ReportError::Kind::PageNotFound, ""},  // U+3000, U+00A0
  };
  for (const auto& c : cases) {
    // The brackets make leading and trailing white space visible in a failure.
    SCOPED_TRACE("selector [" + c.selector + "]");
    auto found = resolve_selector(conn, c.selector);
    if (!c.page_id.empty()) {
      // The streamed text is evaluated only if the assertion fails, so error() is not called on a
      // result that holds a page. The other branch relies on the same rule the other way round.
      ASSERT_TRUE(found) << found.error().detail;
      EXPECT_EQ(found->page_id, c.page_id);
    } else {
      ASSERT_FALSE(found) << found->page_id;
      EXPECT_EQ(found.error().kind, c.error);
      EXPECT_EQ(found.error().detail, c.detail);
    }
  }
}

TEST_F(ReportsTest, LookupCarriesTheSnapshotOnlyWhenThereIsOne) {
  evidence_page("bare", "Bare Page");  // evidence, no synthesis
  auto bare = page_lookup(conn, root(), "Bare Page");
  ASSERT_TRUE(bare);
  // The entry is compared with one converted from the stored row, so a lookup that drops or alters
  // a field fails here.
  EXPECT_EQ(bare->page, protocol::page_lookup_entry_from_page(page("bare")));
  EXPECT_FALSE(bare->current_proposal);

  const auto ready = make_ready();
  auto kelp = page_lookup(conn, root(), "wiki/kelp.md");
  ASSERT_TRUE(kelp);
  EXPECT_EQ(kelp->page.page_id, "kelp");
  ASSERT_TRUE(kelp->current_proposal);
  // The lookup and a separately loaded snapshot must give the same entry, whichever way a caller
  // asks for the proposal.
  EXPECT_EQ(kelp->current_proposal, snapshot("kelp")->entry);
  EXPECT_EQ(kelp->current_proposal->synthesis_cache_rowid, ready.rowid);
  EXPECT_EQ(kelp->current_proposal->evidence_fingerprint, ready.evidence_fp);
}

// --- Snapshots ---------------------------------------------------------------------------

TEST_F(ReportsTest, ReadySnapshotDescribesTheProposalAndItsPendingChange) {
  const auto ready = make_ready();
  auto s = snapshot("kelp");
  ASSERT_TRUE(s);
  const auto& e = s->entry;
  EXPECT_EQ(e.state, State::Ready);
  EXPECT_EQ(e.proposal_kind, "page-create");
  EXPECT_TRUE(e.merge_page_ids.empty());
  EXPECT_EQ(e.synthesis_cache_rowid, ready.rowid);
  EXPECT_EQ(e.evidence_fingerprint, ready.evidence_fp);
  // The generation time is that of the stored synthesis row, not the time of the report.
  EXPECT_EQ(e.generated_at, *store::query_int(conn, "SELECT created_at FROM synthesis_cache WHERE rowid = ?1",
                                              ready.rowid));
  EXPECT_TRUE(e.validation_errors.empty());
  EXPECT_FALSE(e.blocking_action_id);
  // The assessment is the page check's.
  auto checked = publishing::validate::validate_page_publish_with_current(
      conn, page("kelp"), std::string(testing::kKelpMarkdown), testing::kKelpCitations, std::nullopt);
  // The same text and citations are checked again with no current file, as the page has none yet.
  // Passing a current text would add a churn ratio and the metrics would no longer agree.
  ASSERT_TRUE(checked);
  EXPECT_EQ(e.risk_class, checked->assessment.risk_class);
  EXPECT_EQ(e.metrics, checked->assessment.metrics);
  EXPECT_TRUE(s->pending_change) << "no page file yet";

  // Published: the file holds the rendered text and the page is no longer
  // a candidate, so it is not listed; the proposal is now an update.
  auto published = publishing::publish::publish(conn, root(), {"kelp", std::nullopt, std::nullopt});
  // The first test is for an error, the second for a refusal: publishing can return normally
  // without having published.
  ASSERT_TRUE(published && published->published);
  const fs::path file = root() / "wiki" / "kelp.md";
  EXPECT_EQ(read(file), std::string(testing::kKelpPublished));
  // The earlier snapshot is a copy from before publishing, so it has to be loaded again to see the
  // new status and file.
  s = snapshot("kelp");
  EXPECT_EQ(s->entry.state, State::Ready);
  EXPECT_EQ(s->entry.proposal_kind, "page-update");
  EXPECT_FALSE(s->pending_change);
  EXPECT_EQ(candidate(candidates(), "kelp"), nullptr);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool pending;
  };
  // The file is compared with the rendered text apart from trailing white space, so added blank
  // lines are no change. An edited text, a removed file or a directory under the file's name each
  // leave a change pending.
  const std::vector<Case> cases = {
      {"trailing white space added", [&] { vault.write("wiki/kelp.md", std::string(testing::kKelpPublished) + " \n\n"); },
       false},
      {"text edited", [&] { vault.write("wiki/kelp.md", "# Kelp\n\nEdited by hand.\n"); }, true},
      {"file removed", [&] { fs::remove(file); }, true},
      {"a directory in its place",
       [&] {
         fs::remove(file);
         fs::create_directories(file);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the published text. remove_all also clears a directory and accepts a
    // missing path, so the cases do not depend on their order.
    fs::remove_all(file);
    vault.write("wiki/kelp.md", std::string(testing::kKelpPublished));
    c.change();
    s = snapshot("kelp");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->entry.state, State::Ready);
    EXPECT_EQ(s->pending_change, c.pending);
    const auto list = candidates();
    const auto* listed_kelp = candidate(list, "kelp");
    // The state stays Ready in all four cases; for a published page the pending change alone
    // decides whether it is listed.
    ASSERT_EQ(listed_kelp != nullptr, c.pending) << "a published page is listed only with a pending change";
    if (listed_kelp) {
      EXPECT_EQ(listed_kelp->state, State::Ready);
      EXPECT_FALSE(listed_kelp->reason);
      EXPECT_EQ(listed_kelp->current_proposal, s->entry);
    }
  }
}

TEST_F(ReportsTest, InterruptedPublicationIsComparedAgainstItsBackupAndLeftAlone) {
  make_ready();
  ASSERT_TRUE(publishing::publish::publish(conn, root(), {"kelp", std::nullopt, std::nullopt}));
  const fs::path file = root() / "wiki" / "kelp.md";
  // The names come from publishing's own helper and tag, so the test sets up the same files that
  // an interrupted publication leaves behind.
  const auto siblings = store::file_write::siblings(file, publishing::publish::kFileTag);
  // Killed between moving the old file aside and moving the new one in.
  fs::rename(file, siblings.backup);
  // The temporary file gets a text that differs from the rendered one. Were it taken for the
  // current page, a change would be pending and the check below would fail.
  vault.write("wiki/" + siblings.temporary.filename().string(), "new text");

  auto s = snapshot("kelp");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->pending_change) << "the backup holds the rendered text";
  EXPECT_TRUE(s->entry.metrics.block_churn_ratio) << "assessed against the backup";
  // The report may read the backup but must not move it back or finish the publication, so all
  // three paths are checked: the page is still absent and the two siblings keep their text.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read(siblings.backup), std::string(testing::kKelpPublished));
  EXPECT_EQ(read(siblings.temporary), "new text");
}

TEST_F(ReportsTest, FrozenPageThatPassesEveryCheckIsAuthorityBlocked) {
  make_ready();
  freeze("kelp");
  auto s = snapshot("kelp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entry.state, State::AuthorityBlocked);
  // There is no page file, which for a Ready page means a pending change. A blocked one reports
  // none.
  EXPECT_FALSE(s->pending_change);
  EXPECT_EQ(s->entry.primary_reason, "frozen_page");
  EXPECT_EQ(s->entry.risk_class, protocol::RiskClass::High);
  EXPECT_TRUE(s->entry.attention_required);
  EXPECT_TRUE(s->entry.validation_errors.empty());
  const auto list = candidates();
  ASSERT_NE(candidate(list, "kelp"), nullptr);
  EXPECT_EQ(candidate(list, "kelp")->reason, "frozen_page");
}

TEST_F(ReportsTest, TheSnapshotRunsThePageCheckAlone) {
  const auto ready = make_ready();
  // A refusal by publishing is a normal result that carries messages, while a real failure gives
  // "<error>", which matches none of the messages compared below.
  const auto publish_errors = [&] {
    auto r = publishing::publish::publish(conn, root(), {"kelp", std::nullopt, std::nullopt});
    EXPECT_TRUE(r);
    return r ? r->validation_errors : std::vector<std::string>{"<error>"};
  };

  // The page check: an uncited paragraph, as publishing reports it.
  store_synthesis(ready.evidence_fp, ready.contract, std::string(testing::kKelpMarkdown) + "\nNo marker here.\n");
  auto s = snapshot("kelp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entry.state, State::ValidationFailed);
  EXPECT_EQ(s->entry.validation_errors, std::vector<std::string>{"uncited substantive block: No marker here."});
  // Here both run the page check on the same text, so the lists must be identical. The refused
  // attempt also leaves the page a candidate, as the next line relies on.
  EXPECT_EQ(s->entry.validation_errors, publish_errors());
  EXPECT_EQ(candidate(candidates(), "kelp")->reason, "validation_failed");

  // Claim references that disagree with the contract are publishing's own
  // check: the report does not run it, so the page is ready, or blocked by
  // its freeze alone.
  store_synthesis(ready.evidence_fp, ready.contract, testing::kKelpMarkdown, testing::kKelpCitations, "[]");
  // This shows that publishing does refuse the text, so the Ready state below is a real difference
  // between the two and not a valid proposal.
  ASSERT_EQ(publish_errors().at(0).rfind("missing_claim_refs_for_section: ", 0), 0u);
  s = snapshot("kelp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entry.state, State::Ready);
  EXPECT_TRUE(s->entry.validation_errors.empty());
  freeze("kelp");
  s = snapshot("kelp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entry.state, State::AuthorityBlocked);
  EXPECT_TRUE(s->entry.validation_errors.empty());
}

TEST_F(ReportsTest, CoverageGateDecidesFirstAndHidesTheOtherMessages) {
  const auto ready = make_ready();
  // Stored text that fails the page check, on a frozen page.
  store_synthesis(ready.evidence_fp, ready.contract, std::string(testing::kKelpMarkdown) + "\nUncited.\n");
  freeze("kelp");
  // Even before the contract changes, two problems compete: the failed page check outranks the
  // freeze. The coverage gate then has to outrank both.
  EXPECT_EQ(snapshot("kelp")->entry.state, State::ValidationFailed);

  // A new contract for the same evidence: the text was written under the
  // old one.
  auto input = evidence::claim_coverage::read_planning_input(conn, {"kelp", "pv", "sv"}, 1700000000);
  ASSERT_TRUE(input);
  protocol::ClaimCoverageProposal p;
  p.page_id = "kelp";
  p.coverage_input_fingerprint = input->coverage_input_fingerprint;
  p.claims = {{"c1", "kelp grows fast", protocol::CoverageClaimRole::Primary, "Kelp grows very fast.", {}, "page"}};
  // All three items stay required but now hang on a single claim and a single section, which makes
  // the contract differ from the one the text was written under.
  p.source_coverage = {{"e1", protocol::CoverageRole::Required, {"c1"}, ""},
                       {"e2", protocol::CoverageRole::Required, {"c1"}, ""},
                       {"e3", protocol::CoverageRole::Required, {"c1"}, ""}};
  p.sections = {{"s1", 1, "All", "all", protocol::CoverageSectionKind::ClaimCluster, {"c1"}, {"e1", "e2", "e3"}, {}}};
  auto validated = evidence::claim_coverage::validate_and_persist(conn, {"pv", "sv", {p}}, 1700000000);
  ASSERT_TRUE(validated && validated->results.at(0).contract);
  // If both contracts had the same fingerprint, nothing would be stale and the rest of the test
  // would prove nothing, so this is asserted first.
  ASSERT_NE(validated->results[0].contract->coverage_contract_fingerprint, ready.contract.coverage_contract_fingerprint);

  auto s = snapshot("kelp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entry.state, State::CoverageBlocked);
  // The list holds the gate's message alone; the uncited block that was reported before the new
  // contract is no longer mentioned.
  EXPECT_EQ(s->entry.validation_errors, std::vector<std::string>{"stale_coverage_contract"});
  EXPECT_EQ(s->entry.synthesis_cache_rowid, *store::query_int(conn, "SELECT MAX(rowid) FROM synthesis_cache"));
  EXPECT_EQ(s->entry.primary_reason, "frozen_page") << "the assessment is still reported";
  EXPECT_EQ(candidate(candidates(), "kelp")->reason, "coverage_blocked");
}

// The gate is the stored row as it stands: its coverage input fingerprint
// is not checked against the page's evidence (here it matches nothing), so
// the reports answer by the row, and by the page check and the freeze.
TEST_F(ReportsTest, TheStoredGateDecidesAsItStands) {
  ready_page("frozen", "Frozen");
  freeze("frozen");
  ready_page("older", "Older contract");
  // Just the synthesis row is changed, so it names a contract other than the page's current one,
  // which is what makes it stale.
  seed.sql("UPDATE synthesis_cache SET coverage_contract_fingerprint = 'an-older-contract' WHERE page_id = 'older'");
  ready_page("published", "Published");
  ASSERT_TRUE(publishing::publish::publish(conn, root(), {"published", std::nullopt, std::nullopt}));
  // With the file gone, the published page has a pending change and therefore stays in the
  // candidate list.
  fs::remove(root() / "wiki" / "published.md");
  evidence_page("unsynth", "Unsynthesized");
  cover("unsynth");
  evidence_page("background", "Background", "background");
  // There is no WHERE clause, so this hits the coverage row of every page. It must follow the
  // publication above, because publishing compares the stored input with a recomputed one and
  // would have refused.
  seed.sql("UPDATE page_claim_coverage_state SET coverage_input_fingerprint = 'not-the-current-input'");
  // Publishing itself recomputes the input, and refuses.
  auto published = publishing::publish::publish(conn, root(), {"older", std::nullopt, std::nullopt});
  ASSERT_TRUE(published);
  // Page "older" also has a stale contract, but publishing reports the stale input instead. The
  // reports, which skip that comparison, show the contract.
  EXPECT_EQ(published->validation_errors, std::vector<std::string>{"stale_coverage_input"});

  struct Case {
    std::string id;
    std::optional<State> snapshot_state;  // nullopt: no snapshot
    std::vector<std::string> validation_errors;
    bool pending_change;
  };
  const std::vector<Case> cases = {
      {"frozen", State::AuthorityBlocked, {}, false},
      {"older", State::CoverageBlocked, {"stale_coverage_contract"}, false},
      {"published", State::Ready, {}, true},
      {"unsynth", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto s = snapshot(c.id);
    ASSERT_EQ(s.has_value(), c.snapshot_state.has_value());
    // The assertion above has already matched presence with the expectation, so a page without a
    // snapshot has nothing more to compare.
    if (!s) continue;
    EXPECT_EQ(s->entry.state, *c.snapshot_state);
    EXPECT_EQ(s->entry.validation_errors, c.validation_errors);
    EXPECT_EQ(s->pending_change, c.pending_change);
  }
  EXPECT_EQ(missing("unsynth"), std::pair(State::MissingSynthesis, std::string("missing_current_synthesis")));

  std::vector<std::tuple<std::string, State, std::optional<std::string>>> list;
  for (const auto& c : candidates().candidates) list.emplace_back(c.page.page_id, c.state, c.reason);
  EXPECT_EQ(list, (std::vector<std::tuple<std::string, State, std::optional<std::string>>>{
                      {"published", State::Ready, std::nullopt},
                      {"frozen", State::AuthorityBlocked, "frozen_page"},
                      {"older", State::CoverageBlocked, "coverage_blocked"},
                      {"background", State::EvidenceNotReady, "background_only"},
                      {"unsynth", State::MissingSynthesis, "missing_current_synthesis"},
                      {"kelp", State::MissingEvidence, "missing_current_evidence"},
                      {"otter", State::MissingEvidence, "missing_current_evidence"},
                  }));

  auto report = status_report(conn, root());
  ASSERT_TRUE(report) << report.error().db.message;
  EXPECT_EQ(report->authority_blocked_count, 1);
  EXPECT_EQ(report->validation_failure_count, 0);
  // "published" is Ready and listed, but its status is no longer candidate, so it is in neither
  // the ready nor the blocked count. That leaves six of the seven listed pages as blocked.
  EXPECT_EQ(report->ready_to_publish_count, 0);
  EXPECT_EQ(report->publication_blocked_count, 6) << "every candidate but the published page";
  EXPECT_EQ(report->coverage_ready_count, 3) << "older, published and unsynth (frozen is not counted)";
  // This is "background". kelp and otter have no assembled evidence and so no readiness row, and
  // they are missing evidence, not unready.
  EXPECT_EQ(report->evidence_not_ready_count, 1);
}

TEST_F(ReportsTest, NewestSynthesisOfTheCurrentEvidenceWinsWhateverItsIdentity) {
  const auto ready = make_ready();
  // A newer row under another model identity, then one for other evidence.
  const tables::SynthesisCacheRow other{0, "kelp", ready.evidence_fp, ready.contract.coverage_contract_fingerprint,
                                       {"other-model", "provider", "p1", "s1", "t1"}, "# Kelp\n\nOther.[^1]\n",
                                       R"([{"marker":"1","evidence_id":"e1"}])", claim_refs_of(ready.contract), 0};
  ASSERT_TRUE(evidence::synthesis::write_synthesis_result(conn, other, sections_of(ready.contract)));
  // Taken before the next row is written, so it names the row of the other model and not the one
  // for old evidence.
  const auto newest = *store::query_int(conn, "SELECT MAX(rowid) FROM synthesis_cache");
  auto stale = other;
  // This row is written last but belongs to other evidence, so being newest must not help it.
  stale.evidence_fingerprint = "old-evidence";
  stale.identity.model_id = "third";
  ASSERT_TRUE(evidence::synthesis::write_synthesis_result(conn, stale, sections_of(ready.contract)));
  // created_at ties (same second): the greater rowid wins.
  seed.sql("UPDATE synthesis_cache SET created_at = 5 WHERE page_id = 'kelp'");
  EXPECT_EQ(snapshot("kelp")->entry.synthesis_cache_rowid, newest);
  // With a later time the older row wins despite its smaller rowid, so the time is compared first
  // and the rowid merely breaks ties.
  seed.sql("UPDATE synthesis_cache SET created_at = 6 WHERE rowid = ?1", ready.rowid);
  EXPECT_EQ(snapshot("kelp")->entry.synthesis_cache_rowid, ready.rowid);
}

// --- Pages without a snapshot ------------------------------------------------------------

TEST_F(ReportsTest, MissingCandidateStateByTheFirstRuleThatApplies) {
  evidence_page("background", "Background", "background");  // readiness row, not ready
  evidence_page("uncovered", "Uncovered");                   // evidence, no coverage row
  evidence_page("blocked", "Blocked");
  {
    auto input = evidence::claim_coverage::read_planning_input(conn, {"blocked", "pv", "sv"}, 1700000000);
    ASSERT_TRUE(input);
    protocol::ClaimCoverageProposal p;
    p.page_id = "blocked";
    p.coverage_input_fingerprint = input->coverage_input_fingerprint;
    p.claims = {{"c1", "blocked claim", protocol::CoverageClaimRole::Primary, "A claim.", {}, "page"}};
    // The page's one item is marked irrelevant although the page depends on it. The call still
    // succeeds, but it stores a blocked gate with the reason "required_evidence_excluded".
    p.source_coverage = {{"e-blocked", protocol::CoverageRole::Irrelevant, {"c1"}, "not needed"}};
    p.sections = {{"s1", 1, "Body", "p", protocol::CoverageSectionKind::ClaimCluster, {"c1"}, {"e-blocked"}, {}}};
    ASSERT_TRUE(evidence::claim_coverage::validate_and_persist(conn, {"pv", "sv", {p}}, 1700000000));
  }
  evidence_page("invalid", "Invalid");
  cover("invalid");
  // With no reason stored, the gate state itself is reported, which is why "coverage_invalid"
  // appears as the reason below.
  seed.sql("UPDATE page_claim_coverage_state SET gate_state = 'coverage_invalid', reason_code = NULL "
           "WHERE page_id = 'invalid'");
  evidence_page("unsynthesized", "Unsynthesized");
  cover("unsynthesized");
  bare_page("nothing", "Nothing", "wiki/nothing.md");  // no readiness row, no evidence
  bare_page("ready-row", "Ready row", "wiki/ready-row.md");
  // Copies the readiness of "uncovered", so that page must be assembled first or nothing would be
  // inserted. The row claims to be ready while the page has no evidence, and the missing evidence
  // must still be reported.
  seed.sql("INSERT INTO page_evidence_readiness SELECT 'ready-row', 1, candidate_count, citeable_count, "
           "primary_count, shared_primary_count, background_count, boundary_count, weak_count, ambiguous_count, "
           "'ready', readiness_fingerprint, verifier_version, updated_at FROM page_evidence_readiness "
           "WHERE page_id = 'uncovered'");

  // The order of the rules shows in the cases: a readiness row that is not ready, then missing
  // evidence, then a missing or closed coverage gate, and last the missing synthesis. A page that
  // fails several gets the first: "uncovered" has no synthesis either, but is reported for its
  // coverage.
  const std::vector<std::tuple<std::string, State, std::string>> cases = {
      {"background", State::EvidenceNotReady, "background_only"},
      {"nothing", State::MissingEvidence, "missing_current_evidence"},
      {"ready-row", State::MissingEvidence, "missing_current_evidence"},
      {"uncovered", State::CoverageBlocked, "missing_claim_coverage"},
      {"blocked", State::CoverageBlocked, "required_evidence_excluded"},
      {"invalid", State::CoverageBlocked, "coverage_invalid"},
      {"unsynthesized", State::MissingSynthesis, "missing_current_synthesis"},
  };
  // Loaded once and kept in a variable, because the pointers taken in the loop lead into it.
  const auto list = candidates();
  for (const auto& [id, state, reason] : cases) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(snapshot(id));
    EXPECT_EQ(missing(id), std::pair(state, reason));
    const auto* c = candidate(list, id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, state);
    EXPECT_EQ(c->reason, reason);
    EXPECT_FALSE(c->current_proposal);
  }
  // Only a synthesis's contract can be stale.
  EXPECT_EQ(*coverage_gate_errors(conn, "unsynthesized", std::string_view("x")),
            std::vector<std::string>{"stale_coverage_contract"});
  EXPECT_TRUE(coverage_gate_errors(conn, "unsynthesized", std::nullopt)->empty());
}

// --- The candidate list ------------------------------------------------------------------

TEST_F(ReportsTest, CandidatesAreSortedByStateRankThenTitleThenId) {
  // The pages are created out of their expected order, here Beta before Alpha, so a list in stored
  // order would fail.
  ready_page("r-b", "Beta");
  ready_page("r-a", "Alpha");
  ready_page("frozen", "Frozen");
  freeze("frozen");
  ready_page("failed", "Failed", "No marker at all.");
  evidence_page("uncovered", "Uncovered");
  evidence_page("background", "Background", "background");
  evidence_page("unsynth", "Unsynthesized");
  cover("unsynth");
  // The two pages titled "Same" can be told apart by id alone and are created in reverse. "Zed"
  // has the smallest id of the m- pages but comes last, and "Apple" has a larger one but comes
  // first, so the title counts before the id.
  bare_page("m-b", "Same", "wiki/m-b.md");
  bare_page("m-a", "Same", "wiki/m-a.md");
  bare_page("m-0", "Zed", "wiki/m-0.md");
  bare_page("m-1", "Apple", "wiki/m-1.md");
  // Not listed: a hub, and a published page with nothing pending.
  bare_page("hub", "Index", "wiki/index.md", "candidate", "hub");
  bare_page("done", "Done", "wiki/done.md", "published");

  // The fixture's pages: kelp and otter have support but no evidence pack.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, State>>{
                          {"r-a", State::Ready},
                          {"r-b", State::Ready},
                          {"frozen", State::AuthorityBlocked},
                          {"uncovered", State::CoverageBlocked},
                          {"failed", State::ValidationFailed},
                          {"background", State::EvidenceNotReady},
                          {"unsynth", State::MissingSynthesis},
                          {"m-1", State::MissingEvidence},
                          {"kelp", State::MissingEvidence},
                          {"otter", State::MissingEvidence},
                          {"m-a", State::MissingEvidence},
                          {"m-b", State::MissingEvidence},
                          {"m-0", State::MissingEvidence},
                      }));
  // These ranks are the positions of the two states in the order above, counted from zero. A new
  // state placed earlier would shift them.
  EXPECT_EQ(protocol::publish_candidate_rank(State::MissingSynthesis), 5);
  EXPECT_EQ(protocol::publish_candidate_rank(State::MissingEvidence), 6);
}

// --- The status report --------------------------------------------------------------------

TEST_F(ReportsTest, StatusReportOnAnEmptyDatabaseIsAllZero) {
  // The fixture's own vault already holds pages, so an empty one is needed. The connection is
  // declared after it and is therefore destroyed before it.
  testing::TestVault empty;
  auto empty_conn = empty.open_db();
  auto report = status_report(empty_conn, empty.root());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, protocol::StatusReportResponse{});
}

TEST_F(ReportsTest, StatusCountsAgreeWithTheRowsOfEveryKind) {
  // Pages in every state, of every class, frozen and not.
  ready_page("r-a", "Alpha");
  ready_page("r-pub", "Published ready");
  ASSERT_TRUE(publishing::publish::publish(conn, root(), {"r-pub", std::nullopt, std::nullopt}));
  ready_page("frozen", "Frozen");
  freeze("frozen");
  ready_page("failed", "Failed", "No marker at all.");
  ready_page("failed-pub", "Failed published", "No marker either.");
  // The status is set by SQL because publishing would refuse this text. The result is a live page
  // whose stored proposal fails the check.
  seed.sql("UPDATE page_manifest SET status = 'published' WHERE page_id = 'failed-pub'");
  evidence_page("uncovered", "Uncovered");
  evidence_page("background", "Background", "background");
  evidence_page("weak", "Weak", "weak");
  evidence_page("frozen-weak", "Frozen weak", "weak");
  freeze("frozen-weak");
  evidence_page("unsynth", "Unsynthesized");
  cover("unsynth");
  bare_page("topic", "Topic", "wiki/topic.md", "candidate", "synthetic_topic");
  bare_page("hub", "Index", "wiki/index.md", "candidate", "hub");
  // The frozen total takes in hubs, so this page adds to it although the evidence and coverage
  // counts leave it out.
  freeze("hub");
  // The hub's own evidence rows are never counted.
  seed.sql("INSERT INTO page_evidence_readiness SELECT 'hub', ready, candidate_count, citeable_count, "
           "primary_count, shared_primary_count, background_count, boundary_count, weak_count, ambiguous_count, "
           "dominant_reason, readiness_fingerprint, verifier_version, updated_at FROM page_evidence_readiness "
           "WHERE page_id = 'background'");
  // Coverage rows with more than five reasons, ties included, on counted,
  // frozen and hub pages alike.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> gates = {
      {"g1", "coverage_blocked", "reason_b"}, {"g2", "coverage_blocked", "reason_b"},
      {"g3", "coverage_blocked", "reason_a"}, {"g4", "coverage_blocked", "reason_a"},
      {"g5", "coverage_invalid", "reason_c"}, {"g6", "coverage_invalid", std::nullopt},
      {"g7", "coverage_blocked", std::nullopt}, {"g8", "coverage_blocked", "reason_d"},
      {"g9", "coverage_invalid", "reason_e"}, {"g10", "coverage_blocked", "reason_f"},
      {"g11", "coverage_blocked", "reason_f"}, {"g12", "ready", std::nullopt},
      {"g13", "coverage_blocked", "reason_z"}, {"g14", "coverage_blocked", "reason_z"},
      {"g15", "coverage_blocked", "reason_z"},
  };
  for (const auto& [id, gate, reason] : gates) {
    // The status "draft" keeps these pages out of the candidate counts, so they affect just the
    // coverage figures.
    bare_page(id, "Gate " + id, "wiki/" + id + ".md", "draft");
    seed.sql("INSERT INTO page_claim_coverage_state(page_id, gate_state, coverage_input_fingerprint, "
             "draft_eligible, reason_code, planner_version, schema_version, updated_at) "
             "VALUES (?1, ?2, 'in', 0, ?3, 'pv', 'sv', 0)",
             id, gate, reason);
  }
  // Together with the freeze of g15 below, this takes all three "reason_z" rows out of the count.
  // If any filter slipped, the reason would gain rows, and with all three it would lead the list.
  seed.sql("UPDATE page_manifest SET page_class = 'hub' WHERE page_id IN ('g13', 'g14')");
  freeze("g15");
  // g12 is the one gate page whose gate is ready; freezing it must lower the ready count in the
  // same way.
  freeze("g12");

  // Blocked actions of every status, identity diagnostics of both.
  for (const char* fp : {"fp-1", "fp-2", "fp-3", "fp-4"}) {
    nlohmann::json payload = {{"n", fp}};
    ASSERT_TRUE(authority::upsert_current_blocked_action(conn, {"page_update", "policy", fp, payload}));
  }
  // Of the four actions one is applied and one expired, which leaves fp-3 and fp-4 current.
  ASSERT_TRUE(authority::apply_current_action(conn, authority::action_id("page_update", "fp-1")));
  seed.sql("UPDATE blocked_action SET status = 'expired' WHERE fingerprint = 'fp-2'");
  std::vector<tables::IdentityDiagnosticRow> diagnostics;
  for (const char* cluster : {"c-1", "c-2", "c-3"}) {
    diagnostics.push_back({cluster, "reject_candidate", "weak_support", std::nullopt, std::nullopt, {"X"}, {"x"}, {},
                           {std::string("w-") + cluster}, "efp", "active", 1, 1});
  }
  ASSERT_TRUE(tables::identity_diagnostic::upsert(conn, diagnostics));
  // Supersedes c-3 alone, so two of the three diagnostics stay active.
  ASSERT_TRUE(tables::identity_diagnostic::supersede(conn, std::vector{diagnostics[2]}, 2));

  auto report = status_report(conn, root());
  ASSERT_TRUE(report) << report.error().db.message;

  // The expected counts, from the rows themselves.
  const std::string counted = "page_id IN (SELECT page_id FROM page_manifest WHERE page_class <> 'hub' AND frozen = 0)";
  EXPECT_EQ(report->evidence_not_ready_count,
            count("SELECT COUNT(*) FROM page_evidence_readiness WHERE ready = 0 AND " + counted));
  EXPECT_EQ(report->evidence_not_ready_count, 2) << "background and weak";
  for (const auto& [gate, got] : std::vector<std::pair<std::string, std::int64_t>>{
           {"ready", report->coverage_ready_count},
           {"coverage_blocked", report->coverage_blocked_count},
           {"coverage_invalid", report->coverage_invalid_count}}) {
    EXPECT_EQ(got, count("SELECT COUNT(*) FROM page_claim_coverage_state WHERE gate_state = '" + gate + "' AND " +
                         counted))
        << gate;
  }
  // An ordered map keeps the reasons in alphabetical order, which the sort below relies on for
  // ties.
  std::map<std::string, std::int64_t> by_reason;
  {
    auto stmt = conn.prepare("SELECT IFNULL(reason_code, gate_state) FROM page_claim_coverage_state "
                             "WHERE gate_state <> 'ready' AND " + counted);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->for_each([&](store::Statement& row) { ++by_reason[row.text(0)]; }));
  }
  std::vector<protocol::CoverageReasonCount> reasons;
  for (const auto& [reason, n] : by_reason) reasons.push_back({reason, n});
  // The stable sort leaves reasons with equal counts in alphabetical order. An unstable one could
  // put "reason_b" before "reason_a", since both have two rows.
  std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  // The minimum matters when there are fewer than five reasons: resize would otherwise pad the
  // list with empty entries.
  reasons.resize(std::min<std::size_t>(reasons.size(), 5));
  EXPECT_EQ(report->coverage_blocked_reasons, reasons);
  // The literal list backs up the computed one. Three reasons have two rows; five more have one
  // each, and of these the first two by name fill the list, so reason_c, reason_d and reason_e are
  // cut. g7 and g6 have no reason and count under their gate state.
  EXPECT_EQ(report->coverage_blocked_reasons,
            (std::vector<protocol::CoverageReasonCount>{{"reason_a", 2}, {"reason_b", 2}, {"reason_f", 2},
                                                         {"coverage_blocked", 1}, {"coverage_invalid", 1}}));
  EXPECT_EQ(report->frozen_count, count("SELECT COUNT(*) FROM page_manifest WHERE frozen = 1"));
  EXPECT_EQ(report->current_blocked_action_count,
            count("SELECT COUNT(*) FROM blocked_action WHERE status = 'current'"));
  EXPECT_EQ(report->current_blocked_action_count, 2);
  EXPECT_EQ(report->active_identity_diagnostic_count,
            count("SELECT COUNT(*) FROM identity_diagnostic WHERE status = 'active'"));
  EXPECT_EQ(report->active_identity_diagnostic_count, 2);

  // Candidate non-hub pages are each ready or blocked.
  EXPECT_EQ(report->ready_to_publish_count + report->publication_blocked_count,
            count("SELECT COUNT(*) FROM page_manifest WHERE status = 'candidate' AND page_class <> 'hub'"));
  EXPECT_EQ(report->ready_to_publish_count, 1) << "r-a";
  // Snapshot states of any page: the failed ones published or not.
  EXPECT_EQ(report->authority_blocked_count, 1) << "frozen";
  // Unlike the two publication counts, this one ignores the page's status, so the published page
  // is included.
  EXPECT_EQ(report->validation_failure_count, 2) << "failed, failed-pub";
}

TEST_F(ReportsTest, StatusCountsFollowTheFullSnapshotWhateverTheCoverageGate) {
  // Every combination of status, freezing, page check and coverage gate.
  struct Case {
    std::string id;
    bool candidate, frozen, checks_pass, gate_ready;
  };
  // Four yes-or-no properties give 16 pages. The id spells out the combination, for example
  // "cand-frozen-pass-shut", so a failure names the case.
  std::vector<Case> cases;
  for (const bool candidate : {true, false}) {
    for (const bool frozen : {true, false}) {
      for (const bool checks_pass : {true, false}) {
        for (const bool gate_ready : {true, false}) {
          const std::string id = std::string(candidate ? "cand" : "pub") + (frozen ? "-frozen" : "") +
                                 (checks_pass ? "-pass" : "-fail") + (gate_ready ? "-open" : "-shut");
          cases.push_back({id, candidate, frozen, checks_pass, gate_ready});
        }
      }
    }
  }
  for (const auto& c : cases) {
    // The page is first made ready in full and then altered. The gate has to be closed afterwards,
    // because ready_page needs a contract to store the text under.
    ready_page(c.id, "Title " + c.id, c.checks_pass ? "A fact.[^1]" : "No marker at all.");
    if (!c.candidate) seed.sql("UPDATE page_manifest SET status = 'published' WHERE page_id = ?1", c.id);
    if (c.frozen) freeze(c.id);
    if (!c.gate_ready) {
      // The text still names the page's current contract, so here the gate is closed by its stored
      // state and not by a stale contract.
      seed.sql("UPDATE page_claim_coverage_state SET gate_state = 'coverage_blocked', reason_code = 'held' "
               "WHERE page_id = ?1",
               c.id);
    }
  }

  // The counts as the whole snapshot of every page gives them (the
  // fixture's own pages included).
  protocol::StatusReportResponse expected;
  auto pages = tables::page_manifest::all(conn, tables::page_manifest::PageOrder::Stored);
  ASSERT_TRUE(pages);
  for (const auto& p : *pages) {
    const auto s = snapshot(p.page_id);
    // A page without a snapshot still has a state, from the missing-state rule, and a candidate
    // among them counts as blocked.
    const State state = s ? s->entry.state : missing(p.page_id).first;
    if (s && state == State::AuthorityBlocked) ++expected.authority_blocked_count;
    if (s && state == State::ValidationFailed) ++expected.validation_failure_count;
    if (p.status == "candidate" && p.page_class != "hub") {
      // The conditional picks one of two counters and the increment applies to it, so each
      // candidate is counted exactly once.
      ++(state == State::Ready ? expected.ready_to_publish_count : expected.publication_blocked_count);
    }
  }
  // The expected totals are pinned too, so an error shared by the snapshot and the report cannot
  // go unnoticed. Two of the 16 pages are frozen with checks passing and gate open, one a
  // candidate and one published. The failing pages with an open gate number four, as neither
  // status nor freeze matters there.
  EXPECT_EQ(expected.authority_blocked_count, 2) << "frozen, passing, gate open";
  EXPECT_EQ(expected.validation_failure_count, 4) << "failing, gate open";
  EXPECT_EQ(expected.ready_to_publish_count, 1);

  auto report = status_report(conn, root());
  ASSERT_TRUE(report) << report.error().db.message;
  EXPECT_EQ(report->authority_blocked_count, expected.authority_blocked_count);
  EXPECT_EQ(report->validation_failure_count, expected.validation_failure_count);
  EXPECT_EQ(report->ready_to_publish_count, expected.ready_to_publish_count);
  // Seven of the eight candidates made here are blocked, and the fixture's kelp and otter, which
  // have no assembled evidence, add two more.
  EXPECT_EQ(report->publication_blocked_count, expected.publication_blocked_count);
}

// --- Nothing is written -------------------------------------------------------------------

TEST_F(ReportsTest, ReportsWriteNothing) {
  ready_page("r-a", "Alpha");
  ASSERT_TRUE(publishing::publish::publish(conn, root(), {"r-a", std::nullopt, std::nullopt}));
  // The edit gives the published page a pending change, so the reports have a differing file that
  // they must leave alone.
  vault.write("wiki/r-a.md", "edited");
  make_ready();
  bare_page("nothing", "Nothing", "wiki/nothing.md");
  // A publication of kelp interrupted with its old file set aside.
  vault.write("wiki/.kelp.md.publish.bak", "old text");
  vault.write("wiki/.kelp.md.publish.tmp", "new text");

  // Taken after the last setup step; any write later in the test would make the comparison at the
  // end fail.
  const auto db_bytes = read(vault.db_path());
  const auto files = [&] {
    std::map<std::string, std::string> out;
    // Maps each path to its content, so an added, removed or altered file shows up as a
    // difference. Hidden files are included, which covers the backup and the temporary file.
    for (const auto& e : fs::recursive_directory_iterator(root() / "wiki")) out[e.path().string()] = read(e.path());
    return out;
  };
  const auto before = files();
  ASSERT_TRUE(status_report(conn, root()));
  ASSERT_TRUE(publish_candidates(conn, root()));
  // The lookups reach a page with an interrupted publication, one with an edited file and one with
  // no evidence at all.
  for (const char* selector : {"kelp", "Alpha", "nothing"}) ASSERT_TRUE(page_lookup(conn, root(), selector));
  EXPECT_EQ(files(), before);
  // Reporting on a page without a readiness row must not create one as a side effect.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness WHERE page_id = 'nothing'"), 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files' bytes on failure.
  EXPECT_TRUE(read(vault.db_path()) == db_bytes) << "the database file is unchanged";
}

}  // namespace
}  // namespace vellicord::reports
