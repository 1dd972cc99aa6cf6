/*
 * Checks how cached synthesis state is read for a page and when a synthesis write is accepted.
 * Reads go through state, which asks for the kelp page unless told otherwise; writes are built by
 * stitched and sections_of from a contract that contract_for obtains by validating a proposal. A
 * contract must therefore be current for the page before a write can succeed. Refused writes are
 * compared by error text and by row counts taken before and after.
 */
#include "evidence/synthesis.h"

#include <gtest/gtest.h>

#include <functional>

#include "evidence/coverage_fixture.h"
#include "tables/synthesis_cache.h"

namespace vellicord::evidence::synthesis {
namespace {

using testing::kCoverageNow;

// Rows are cached under these five values, and a read finds those stored with the same ones. The
// partition row in the first test spells them out again in SQL, so the two must stay equal. The
// "p1" here is a prompt version, not a page.
const tables::SynthesisIdentity kIdentity{"model", "provider", "p1", "s1", "t1"};

class SynthesisTest : public testing::CoverageFixture {
 protected:
  protocol::ReadSynthesisStateResponse state(const std::string& page = "kelp") {
    // The clock value is fixed, so no result depends on when the test runs. A failed read marks
    // the test failed and yields an empty response.
    auto r = read_synthesis_state(conn, {page, kIdentity}, kCoverageNow);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail + r.error().db.message);
    return r.value_or(protocol::ReadSynthesisStateResponse{});
  }

  // A section row written straight into the cache.
  void seed_section(const std::string& section_id, const std::string& contract_fp, const std::string& evidence_fp,
                    const std::string& markdown) {
    // The insert names no columns, so the thirteen values must follow the table's own order. There
    // the evidence fingerprint comes before the contract fingerprint, the reverse of this
    // function's parameters.
    sql("INSERT INTO section_cache VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, '[]', '[]', 5)", "kelp",
        section_id, evidence_fp, contract_fp, kIdentity.model_id, kIdentity.provider_id, kIdentity.prompt_version,
        kIdentity.schema_version, kIdentity.template_version, markdown);
  }

  // The write the host makes for a contract: every section of it.
  tables::SynthesisCacheRow stitched(const protocol::ClaimCoverageContract& contract) {
    // The evidence fingerprint "ev-fp" must equal the one in the page's pack row, or a later read
    // will not offer this synthesis.
    return {0, "kelp", "ev-fp", contract.coverage_contract_fingerprint, kIdentity, "# Kelp\n\nText [^1]", "[]", "[]", 0};
  }
  // Keeps the order of the contract, so row i belongs to contract.sections[i]; the tests below
  // index both by the same number.
  std::vector<tables::SectionCacheRow> sections_of(const protocol::ClaimCoverageContract& contract) {
    std::vector<tables::SectionCacheRow> rows;
    for (const auto& s : contract.sections) {
      rows.push_back({"kelp", s.section_id, "sec-ev", s.section_contract_fingerprint, kIdentity, "## " + s.title, "[]",
                      "[]", 0});
    }
    return rows;
  }

  // Sends a single proposal, so its result is the first one. Tests that call this then find the
  // contract current for the page; the first test does not call it and so sees none.
  protocol::ClaimCoverageContract contract_for(testing::ClaimCoverageProposal proposal) {
    auto result = validate({std::move(proposal)}).results.at(0);
    EXPECT_TRUE(result.contract);
    return result.contract.value_or(protocol::ClaimCoverageContract{});
  }

  // Sections, stitched pages and journal rows, in that order. Comparing the tuple before and after
  // a call shows whether it added rows to any of the three.
  std::tuple<std::int64_t, std::int64_t, std::int64_t> written() {
    return {count("SELECT COUNT(*) FROM section_cache"), count("SELECT COUNT(*) FROM synthesis_cache"),
            count("SELECT COUNT(*) FROM vc")};
  }
};

TEST_F(SynthesisTest, WithoutAContractEverySectionIsOfferedAndNoSynthesis) {
  // Three rows for two sections. The two s-a rows differ in contract fingerprint, and with no
  // contract to filter by, both are offered.
  seed_section("s-a", "cf-1", "ev-1", "A");
  seed_section("s-a", "cf-2", "ev-1", "A again");
  seed_section("s-b", "cf-1", "ev-2", "B");
  sql("INSERT INTO partition_cache VALUES ('kelp', '', 'model', 'provider', 'p1', 's1', 't1', '{\"parts\":1}', 3)");
  // Shows that the readiness row found after the read was made by the read itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness"), 0);

  const auto got = state();
  EXPECT_EQ(got.sections.size(), 3u);
  EXPECT_FALSE(got.synthesis);
  EXPECT_FALSE(got.claim_coverage_contract);
  EXPECT_FALSE(got.current_coverage);
  // No pack fingerprint yet: the empty text, which also keys the partition.
  EXPECT_EQ(got.evidence_fingerprint, "");
  ASSERT_TRUE(got.partition);
  EXPECT_EQ(got.partition->partition_json, "{\"parts\":1}");
  // The readiness row is created once, then left alone.
  EXPECT_TRUE(got.readiness.ready);
  // A read is not free of writes: it creates the missing readiness row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness"), 1);
  std::vector<std::string> ids;
  for (const auto& item : got.evidence_items) ids.push_back(item.evidence_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(got.current_page.title, "Kelp");

  // The expected keys are not in alphabetical order, so the JSON keeps the order in which they
  // were added. An absent synthesis still has its key, while the absent contract and coverage have
  // none.
  const auto json = protocol::to_json(got);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"partition", "sections", "synthesis", "evidence_items",
                                            "evidence_fingerprint", "readiness", "current_page",
                                            "ownership_constraints", "neighbors"}));
  EXPECT_TRUE(json["evidence_items"][0]["heading"].is_null());

  auto missing = read_synthesis_state(conn, {"nope", kIdentity}, kCoverageNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SynthesisError::Kind::PageNotFound);
}

TEST_F(SynthesisTest, WithAContractOnlyItsSectionsAndItsSynthesisAreOffered) {
  const auto contract = contract_for(base());
  const auto& section = contract.sections.at(0);
  // Both the section id and the contract fingerprint must match. The first two rows do and are
  // offered though their evidence differs; the third has an old contract and the fourth a section
  // the contract does not have.
  seed_section(section.section_id, section.section_contract_fingerprint, "ev-1", "current");
  seed_section(section.section_id, section.section_contract_fingerprint, "ev-2", "current, other evidence");
  seed_section(section.section_id, "older-contract", "ev-1", "stale");
  seed_section("section:elsewhere", section.section_contract_fingerprint, "ev-1", "foreign");
  sql("INSERT INTO evidence_pack_fingerprint VALUES ('kelp', 'ev-fp', 'v1', 1)");
  // The section list may be empty: the stitched page is stored alone, and the section rows seeded
  // above are left as they are.
  ASSERT_TRUE(evidence::synthesis::write_synthesis_result(conn, stitched(contract), {}));

  const auto got = state();
  std::vector<std::string> texts;
  for (const auto& s : got.sections) texts.push_back(s.generated_markdown);
  // Sorted because the test makes no claim about the order in which sections come back.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"current", "current, other evidence"}));
  ASSERT_TRUE(got.claim_coverage_contract);
  EXPECT_EQ(*got.claim_coverage_contract, contract);
  ASSERT_TRUE(got.current_coverage);
  EXPECT_EQ(got.current_coverage->gate_state, testing::CoverageGateState::Ready);
  EXPECT_EQ(got.evidence_fingerprint, "ev-fp");
  ASSERT_TRUE(got.synthesis);
  EXPECT_EQ(got.synthesis->generated_markdown, "# Kelp\n\nText [^1]");

  // Once the pack moves on, the stored synthesis is no longer offered.
  sql("UPDATE evidence_pack_fingerprint SET evidence_fingerprint = 'ev-fp-2'");
  EXPECT_FALSE(state().synthesis);
}

TEST_F(SynthesisTest, EveryRefusedWriteLeavesNothingBehind) {
  const auto contract = contract_for(base());
  struct Case {
    const char* name;
    // A case can spoil the write through change, or the stored coverage state through prepare.
    // Splitting them lets the loop build a correct write for each case and then break one thing.
    std::function<void(tables::SynthesisCacheRow&, std::vector<tables::SectionCacheRow>&)> change;
    std::function<void()> prepare;
    std::string message;
  };
  const std::string fp = contract.coverage_contract_fingerprint;
  // The order of the cases matters, since what prepare does is not undone. The first four leave
  // the database alone; the last three change the same state row, each starting from what the one
  // before left. A new case that needs the original state belongs above the blocked gate.
  const std::vector<Case> cases = {
      {"unknown page", [](auto& s, auto&) { s.page_id = "nope"; }, [] {},
       "foreign key violation: write_synthesis_result: page_id 'nope' not in page_manifest"},
      {"page without a coverage state", [](auto& s, auto&) { s.page_id = "otter"; }, [] {},
       "coverage contract violation: missing current coverage contract for page otter"},
      {"stale contract", [](auto& s, auto&) { s.coverage_contract_fingerprint = "older"; }, [] {},
       "coverage contract violation: stale coverage contract for page kelp: expected Some(\"" + fp +
           "\"), got older"},
      {"section of another contract", [](auto&, auto& sections) { sections[1].section_contract_fingerprint = "x"; },
       [] {},
       "coverage contract violation: section " + contract.sections[1].section_id +
           " does not belong to current coverage contract for page kelp"},
      {"blocked gate",
       [](auto&, auto&) {},
       [this] { sql("UPDATE page_claim_coverage_state SET gate_state = 'coverage_blocked'"); },
       "coverage contract violation: coverage contract for page kelp is not draft eligible: coverage_blocked"},
      {"no stored contract fingerprint",
       [](auto&, auto&) {},
       [this] {
         // Sets the gate back to ready after the blocked case, so the missing fingerprint is the
         // one cause of refusal. A NULL shows as None in the message, a stored value as Some with
         // quotes.
         sql("UPDATE page_claim_coverage_state SET gate_state = 'ready', coverage_contract_fingerprint = NULL");
       },
       "coverage contract violation: stale coverage contract for page kelp: expected None, got " + fp},
      {"no current contract id",
       [](auto&, auto&) {},
       [this, fp] {
         // Puts the fingerprint back, so the write matches the contract again and is refused for
         // the missing id alone. The gate is still ready from the case before.
         sql("UPDATE page_claim_coverage_state SET current_contract_id = NULL, coverage_contract_fingerprint = ?1",
             fp);
       },
       "coverage contract violation: missing current contract id for page kelp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the rows are counted, so that its own statements are not taken for effects
    // of the write.
    c.prepare();
    auto synthesis = stitched(contract);
    auto sections = sections_of(contract);
    c.change(synthesis, sections);
    const auto before = written();
    auto r = evidence::synthesis::write_synthesis_result(conn, synthesis, sections);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(written(), before);
  }
}

TEST_F(SynthesisTest, AcceptedWritesOverwriteTheirRowsAndJournalEachTime) {
  const auto contract = contract_for(base());
  const auto sections = sections_of(contract);
  ASSERT_EQ(sections.size(), 2u);
  // Taken after the contract is made, so whatever that journalled is left out of the count.
  const auto journal_before = journal().size();
  ASSERT_TRUE(evidence::synthesis::write_synthesis_result(conn, stitched(contract), sections));
  ASSERT_TRUE(evidence::synthesis::write_synthesis_result(conn, stitched(contract), sections));
  EXPECT_EQ(count("SELECT COUNT(*) FROM section_cache"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM synthesis_cache"), 1);
  const auto all = journal();
  // Each write journals two sections and one stitched page, so two writes add six rows, although
  // the second only overwrites.
  ASSERT_EQ(all.size(), journal_before + 6);
  const auto& last = all.back();
  // The op stays "insert" even when the row was there already.
  EXPECT_EQ(std::tie(last.target_kind, last.target_id, last.op),
            std::make_tuple(std::string("synthesis_cache"), std::string("kelp"), std::string("insert")));
  // The journal keeps the markdown as a JSON string, hence the outer quotes and the escaped line
  // breaks.
  EXPECT_EQ(last.after, "\"# Kelp\\n\\nText [^1]\"");
  // The row before the last is the second section: sections are journalled in the order given and
  // the stitched page comes after them.
  const auto& section = all[all.size() - 2];
  EXPECT_EQ(section.target_id, "kelp:" + sections[1].section_id);
  EXPECT_FALSE(section.before);

  // Zero sections: only the stitched page.
  auto other = stitched(contract);
  // The model is part of the key, so this write adds a second stitched row instead of replacing
  // the first, and the section rows stay at two.
  other.identity.model_id = "other-model";
  ASSERT_TRUE(evidence::synthesis::write_synthesis_result(conn, other, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM section_cache"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM synthesis_cache"), 2);
}

}  // namespace
}  // namespace vellicord::evidence::synthesis
