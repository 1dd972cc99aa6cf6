/*
 * Drives publishing against a real vault and database and checks what it answers, what it leaves
 * in the files and what it records. The fixture's make_ready stores the evidence fingerprint, the
 * contract and the texts; a test then changes one thing and calls publish, which refuses with a
 * status or replaces the page file and writes its rows together. Rendering and the claim-reference
 * rules are tested by direct calls, and the hub, which needs no evidence or contract, comes last.
 * The claim-reference and refusal cases share one database within their test and undo their
 * changes with savepoints.
 */
#include "publishing/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "evidence/coverage_tables.h"
#include "evidence/dirty.h"
#include "publishing/publish_fixture.h"
#include "store/file_write.h"
#include "support/temp_dir.h"
#include "tables/page_manifest.h"

namespace vellicord::publishing::publish {
namespace {

namespace fs = std::filesystem;
using protocol::PublishRequest;
using protocol::PublishResponse;
using protocol::PublishStatus;
using testing::kKelpMarkdown;
using testing::kKelpNote;
using testing::kKelpPublished;

std::string read(const fs::path& path) { return store::file_write::read_file(path).value_or("<missing>"); }

// --- Rendering -----------------------------------------------------------------------

TEST(ParseHeadingTest, AcceptsOneToSixHashesAndASpace) {
  // Spaces may stand before the hashes, but one must follow them: a tab does not count, and
  // neither does a title that is empty once trimmed. Seven hashes are plain text. The trailing
  // carriage return is dropped, so notes with CRLF line ends give the same link.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"# Title", "Title"},
      {"   ## Indented  ", "Indented"},
      {"###### Six", "Six"},
      {"####### Seven", std::nullopt},
      {"#NoSpace", std::nullopt},
      {"#", std::nullopt},
      {"##   ", std::nullopt},
      {"#\tTab", std::nullopt},
      {"## Line with CR\r", "Line with CR"},
      {"text # not", std::nullopt},
  };
  for (const auto& [line, heading] : cases) EXPECT_EQ(parse_heading(line), heading) << line;
}

protocol::ValidatedCitation cite(std::string marker, std::string note_path, std::optional<std::int64_t> hint) {
  // The braces fix the order from left to right, so the item id is built from note_path before the
  // last member takes its text by move. As arguments of a plain call, the string might already
  // have been moved from.
  return {hint, std::move(marker), "e-" + note_path, "w", std::move(note_path)};
}

TEST(RenderTest, FootnotesLinkTheNoteAndTheHeadingTheHintFallsUnder) {
  testing::TempDir root;
  const std::string note(kKelpNote);
  root.write("raw/n1.md", note);
  root.write("raw/last.md", "intro\n## Last heading");  // no final newline
  // The heading itself is readable, but the bytes after it make the note as a whole invalid UTF-8,
  // and such a note gets a link without a heading.
  root.write("raw/bytes.md", "## Heading\n\xff\xfe");
  // Both kinds of fence hold a line that looks like a heading, and the last fence, indented by two
  // spaces, is not closed.
  const std::string code_note =
      "# Install\n\n```sh\n# a shell comment\nmake\n```\n\n~~~python\n# a Python comment\n~~~\nafter code\n"
      "  ```\n# still code, unclosed";
  root.write("raw/code.md", code_note);
  // Hints are byte offsets, looked up in the text instead of counted by hand. They are signed,
  // which is why a negative one needs a case.
  const auto after_code = static_cast<std::int64_t>(code_note.find("after code"));
  const auto in_code = static_cast<std::int64_t>(code_note.find("make"));
  const auto growth = static_cast<std::int64_t>(note.find("kelp grows"));
  const auto at_growth = static_cast<std::int64_t>(note.find("## Growth"));

  struct Case {
    const char* name;
    protocol::ValidatedCitation citation;
    std::string footnote;
  };
  // The search starts on the hint's own line and goes up to the nearest heading outside a fence.
  // In last.md the heading starts at byte 6: hint 8 lies on it, hint 2 on the line before and
  // finds none. Past the end only the last line is tried, so 500 finds "Last heading" there while
  // 5000 in n1.md meets plain text and finds none. When the note cannot be read, the link to it is
  // still written.
  const std::vector<Case> cases = {
      {"heading found", cite("1", "raw/n1.md", growth), "[^1]: [[raw/n1.md#Growth]]"},
      {"hint on the heading line itself", cite("1", "raw/n1.md", at_growth), "[^1]: [[raw/n1.md#Growth]]"},
      {"hint at the start: the first line is the heading", cite("1", "raw/n1.md", 0),
       "[^1]: [[raw/n1.md#Kelp notes]]"},
      {"hint in the last line of a note without final newline", cite("1", "raw/last.md", 8),
       "[^1]: [[raw/last.md#Last heading]]"},
      {"hint past the end: only the last line is tried", cite("1", "raw/last.md", 500),
       "[^1]: [[raw/last.md#Last heading]]"},
      {"hint past the end of a note ending in text", cite("1", "raw/n1.md", 5000), "[^1]: [[raw/n1.md]]"},
      {"no heading before the hint", cite("1", "raw/last.md", 2), "[^1]: [[raw/last.md]]"},
      {"no start hint", cite("1", "raw/n1.md", std::nullopt), "[^1]: [[raw/n1.md]]"},
      {"comments in fenced code are not headings", cite("1", "raw/code.md", after_code),
       "[^1]: [[raw/code.md#Install]]"},
      {"a hint inside fenced code", cite("1", "raw/code.md", in_code), "[^1]: [[raw/code.md#Install]]"},
      {"past the end, the last line inside an unclosed fence", cite("1", "raw/code.md", 5000),
       "[^1]: [[raw/code.md]]"},
      {"negative start hint", cite("1", "raw/n1.md", -1), "[^1]: [[raw/n1.md]]"},
      {"missing note", cite("1", "raw/gone.md", 0), "[^1]: [[raw/gone.md]]"},
      {"note that is not UTF-8", cite("1", "raw/bytes.md", 0), "[^1]: [[raw/bytes.md]]"},
      {"note path leading out of the vault", cite("1", "../n1.md", 0), "[^1]: [[../n1.md]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<protocol::ValidatedCitation> citations{c.citation};
    EXPECT_EQ(render_published_markdown(root.path(), "Body.[^1]  \n\n", citations), "Body.[^1]\n\n" + c.footnote);
  }

  // A directory where the note should be is unreadable too.
  fs::create_directories(root.path() / "raw" / "dir.md");
  const std::vector<protocol::ValidatedCitation> dir{cite("1", "raw/dir.md", 0)};
  EXPECT_EQ(render_published_markdown(root.path(), "Body.[^1]", dir), "Body.[^1]\n\n[^1]: [[raw/dir.md]]");
}

TEST(RenderTest, TwoCitationsOfOneItemGetTwoFootnotesAndNoFinalNewline) {
  testing::TempDir root;
  const std::string note(kKelpNote);
  root.write("raw/n1.md", note);
  const auto growth = static_cast<std::int64_t>(note.find("kelp grows"));
  // Both citations carry the same item id; the footnotes follow the markers, not the items, so
  // both markers in the text have a target.
  const std::vector<protocol::ValidatedCitation> two{cite("a", "raw/n1.md", growth), cite("b", "raw/n1.md", growth)};
  EXPECT_EQ(render_published_markdown(root.path(), "One.[^a] Two.[^b]\n", two),
            "One.[^a] Two.[^b]\n\n[^a]: [[raw/n1.md#Growth]]\n[^b]: [[raw/n1.md#Growth]]");
  // Without citations the text is only trimmed at its end.
  EXPECT_EQ(render_published_markdown(root.path(), "  Text\n\n \t\n", {}), "  Text");
}

// --- Claim references ---------------------------------------------------------------

class ClaimRefsTest : public testing::PublishFixture {};

TEST_F(ClaimRefsTest, MessagesAreSortedAndEachRuleHasItsText) {
  // The empty entry is enough: with no contract for the page there is nothing to compare it with,
  // and that message stands alone.
  EXPECT_EQ(validate_synthesis_claim_refs(conn, "otter", {}).value(),
            std::vector<std::string>{"missing_claim_coverage_contract"});

  const auto ready = make_ready();
  const auto& contract = ready.contract;
  const std::string s1 = contract.sections.at(0).section_id;
  const std::string s2 = contract.sections.at(1).section_id;
  const std::string c1 = contract.sections.at(0).claim_ids.at(0);
  const std::string c2 = contract.sections.at(1).claim_ids.at(0);
  const std::string f1 = contract.sections.at(0).section_contract_fingerprint;
  tables::SynthesisCacheRow entry{ready.rowid, "kelp", ready.evidence_fp, contract.coverage_contract_fingerprint,
                                 testing::kPublishIdentity, std::string(kKelpMarkdown), testing::kKelpCitations,
                                 testing::PublishFixture::claim_refs_of(contract), 0};
  // The unchanged entry gives no message, so the messages below come from the changes their cases
  // make.
  EXPECT_EQ(validate_synthesis_claim_refs(conn, "kelp", entry).value(), std::vector<std::string>{});

  // Each case changes the entry or a stored section text, then restores.
  const auto set_section = [&](const std::string& section, const std::string& markdown, const std::string& citations,
                               const std::string& claims, const std::string& fingerprint) {
    // The fingerprint parameter decides whether the text counts: f1 keeps it a text of the current
    // contract, another value makes it one of an older contract.
    seed.sql("UPDATE section_cache SET generated_markdown = ?2, citations_json = ?3, claim_refs_json = ?4, "
             "section_contract_fingerprint = ?5 WHERE section_id = ?1",
             section, markdown, citations, claims, fingerprint);
  };
  const std::string s1_citations = R"([{"marker":"1","evidence_id":"e1"},{"marker":"2","evidence_id":"e3"}])";
  struct Case {
    const char* name;
    std::function<void(tables::SynthesisCacheRow&)> change;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"stale contract fingerprint: that message alone",
       [&](auto& e) {
         // Both members are broken, yet only the fingerprint is reported: the check stops there,
         // since refs written for another contract cannot be judged by this one.
         e.coverage_contract_fingerprint = "older";
         e.claim_refs_json = "not json";
       },
       {"coverage_contract_mismatch: expected " + contract.coverage_contract_fingerprint + ", found older"}},
      {"page-level refs omit a section and name a claim it was not given",
       [&](auto& e) {
         // The one element names c2, which belongs to s2, and no element stands for s2, so a
         // single wrong list gives two messages.
         e.claim_refs_json = nlohmann::json::array({{{"section_id", s1}, {"claim_refs", {c1, c2}}}}).dump();
       },
       {"claim_ref_not_assigned: section " + s1 + " references " + c2, "missing_claim_refs_for_section: " + s2}},
      {"the last element for a section counts; unknown sections are not reported here",
       [&](auto& e) {
         // The empty list for s1 would leave c1 out; the later element replaces it, so nothing is
         // reported.
         e.claim_refs_json = nlohmann::json::array({{{"section_id", s1}, {"claim_refs", nlohmann::json::array()}},
                                                    {{"section_id", s1}, {"claim_refs", {c1}}},
                                                    {{"section_id", s2}, {"claim_refs", {c2}}},
                                                    {{"section_id", "elsewhere"}, {"claim_refs", {"x"}}}})
                                 .dump();
       },
       {}},
      {"page-level refs of the wrong shape",
       [&](auto& e) { e.claim_refs_json = R"([{"section_id":1}])"; },
       {"synthesis_cache.claim_refs_json: element 0: member \"section_id\" must be a string, got number"}},
      {"section text with an empty claim list: once, with every assigned claim",
       [&](auto& e) {
         e.claim_refs_json = nlohmann::json::array({{{"section_id", s2}, {"claim_refs", {c2}}}}).dump();
         // Section s1 is now absent from the page-level refs, and its own text lists no claims.
         // Both lead to the same missing-refs message, which must appear once.
         set_section(s1, "## Growth\n\nText.[^1]", s1_citations, "[]", f1);
       },
       {"assigned_claim_not_referenced: section " + s1 + " missing " + c1, "missing_claim_refs_for_section: " + s1}},
      {"section claim list that is not JSON",
       [&](auto&) { set_section(s1, "## Growth\n\nText.[^1]", s1_citations, "{", f1); },
       {"assigned_claim_not_referenced: section " + s1 + " missing " + c1, "missing_claim_refs_for_section: " + s1,
        "section_claim_refs_json_invalid: " + s1 + ": " +
            protocol::parse_claim_id_list_json("{").error()}},
      {"empty section text with claims",
       [&](auto&) { set_section(s1, "  \n", "[]", nlohmann::json({c1}).dump(), f1); },
       {"empty_section_has_claim_refs: " + s1}},
      {"empty section text without claims is accepted",
       [&](auto&) { set_section(s1, "", "[]", "[]", f1); },
       {}},
      {"section citations that are not JSON",
       [&](auto&) { set_section(s1, "Text", "[", nlohmann::json({c1}).dump(), f1); },
       {"section_citations_json_invalid: " + s1 + ": " + protocol::parse_citations_json("[").error()}},
      {"assigned item not cited, cited item not assigned",
       [&](auto&) {
         // s1 is assigned e1 and e3 and cites e1 and e2: one message for the item left out, one
         // for the item that is not its own.
         set_section(s1, "Text", R"([{"marker":"1","evidence_id":"e1"},{"marker":"2","evidence_id":"e2"}])",
                     nlohmann::json({c1}).dump(), f1);
       },
       {"assigned_evidence_not_cited: section " + s1 + " missing e3",
        "section_citation_not_assigned: section " + s1 + " references e2"}},
      {"a section text of an older contract is passed over; the section has none",
       [&](auto&) { set_section(s2, "## Old", "[]", "[]", "older-section-fingerprint"); },
       {"missing_section_cache_for_contract_section: " + s2}},
      {"a section outside the contract under one of its fingerprints",
       [&](auto&) {
         // The copy keeps s2's contract fingerprint, so it counts as a text of the current
         // contract although no section of the contract has that id.
         seed.sql("INSERT INTO section_cache SELECT page_id, 'stray', section_evidence_fingerprint, "
                  "section_contract_fingerprint, model_id, provider_id, prompt_version, schema_version, "
                  "template_version, generated_markdown, citations_json, claim_refs_json, created_at FROM "
                  "section_cache WHERE section_id = ?1",
                  s2);
       },
       {"unknown_claim_refs_section: stray"}},
      {"texts of another model identity do not count",
       [&](auto& e) { e.identity.template_version = "t2"; },
       {"missing_section_cache_for_contract_section: " + s1, "missing_section_cache_for_contract_section: " + s2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = entry;
    // The savepoint undoes what the case did to section_cache. The rollback comes before the first
    // ASSERT, so a failing case cannot leave its rows behind, and RELEASE follows because ROLLBACK
    // TO leaves the savepoint open.
    seed.sql("SAVEPOINT claim_case");
    c.change(changed);
    auto got = validate_synthesis_claim_refs(conn, "kelp", changed);
    seed.sql("ROLLBACK TO claim_case");
    seed.sql("RELEASE claim_case");
    ASSERT_TRUE(got);
    auto expected = c.messages;
    // Section ids are part of the messages, so their sorted order is not known when the table is
    // written.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*got, expected);
  }
}

// --- Publishing a page -------------------------------------------------------------

class PublishTest : public testing::PublishFixture {
 protected:
  PublishResult<PublishResponse> run(PublishRequest request) { return publish(conn, vault.root(), request); }
  // For requests that must get an answer: a refusal is a PublishResponse too, and only an error
  // fails here. The failure text joins the places where an error may keep its message.
  PublishResponse ok(PublishRequest request) {
    auto r = run(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().detail + r.error().db.message + r.error().write.text());
    return r.value_or(PublishResponse{});
  }
  static PublishRequest kelp() { return PublishRequest{"kelp", std::nullopt, std::nullopt}; }
  static protocol::AuthorityPolicy allow_all() {
    protocol::AuthorityPolicy policy;
    policy.allow = {true, true, true, true, true};
    policy.structural.large_rewrites = protocol::AuthorityDecision::Allow;
    return policy;
  }
  std::int64_t journal_rows() { return count("SELECT COUNT(*) FROM vc"); }
  std::string page_status(const std::string& id) {
    auto page = tables::page_manifest::fetch_by_id(conn, id);
    return page && *page ? (*page)->status : "<none>";
  }
};

TEST_F(PublishTest, PublishesTheRenderedPageAndRecordsIt) {
  const auto ready = make_ready();
  // Taken after make_ready, so that rows it may have recorded do not count. It serves below as the
  // highest vc_id so far, which relies on ids that count up from 1 without gaps.
  const auto vc_before = journal_rows();
  const auto response = ok(kelp());
  EXPECT_EQ(response, (PublishResponse{PublishStatus::Published, true, "wiki/kelp.md", {}, std::nullopt}));
  EXPECT_EQ(protocol::to_json(response).dump(),
            R"({"status":"published","published":true,"path":"wiki/kelp.md","validation_errors":[]})");
  EXPECT_EQ(read(wiki() / "kelp.md"), kKelpPublished);
  EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});
  EXPECT_EQ(page_status("kelp"), "published");

  // One transaction: the page row and the publication row.
  auto rows = conn.prepare("SELECT target_kind, op, after FROM vc WHERE vc_id > ?1 ORDER BY vc_id");
  ASSERT_TRUE(rows);
  rows->bind(1, vc_before);
  std::vector<std::string> got;
  ASSERT_TRUE(rows->for_each([&](const store::Statement& s) {
    // The page row's text is left out of the comparison. The publication row's text is compared in
    // full, with its members in alphabetical order.
    got.push_back(s.text(0) + " " + s.text(1) + " " + (s.text(0) == "publication" ? s.text(2) : ""));
  }));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "page update ",
                     "publication insert {\"evidence_fingerprint\":\"" + ready.evidence_fp +
                         "\",\"page_id\":\"kelp\",\"status\":\"published\",\"wiki_path\":\"wiki/kelp.md\"}"}));

  // Publishing again replaces the file; an "active" page keeps its status.
  seed.sql("UPDATE page_manifest SET status = 'active' WHERE page_id = 'kelp'");
  vault.write("wiki/kelp.md", "edited by hand");
  EXPECT_EQ(ok(kelp()).status, PublishStatus::Published);
  EXPECT_EQ(read(wiki() / "kelp.md"), kKelpPublished);
  EXPECT_EQ(page_status("kelp"), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE target_kind = 'publication'"), 2);
  EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});
}

// Every refusal answers its status and messages and writes nothing: no
// file, no sibling, no journal row.
TEST_F(PublishTest, EveryRefusalHasItsStatusAndWritesNothing) {
  // Messages come from a function because some depend on what prepare stored; it runs before the
  // rollback, while the contract can still be read.
  struct Case {
    const char* name;
    std::function<PublishRequest()> prepare;
    PublishStatus status;
    std::function<std::vector<std::string>()> messages;
  };
  const auto no_row = std::vector<std::string>{"no synthesis_cache row matches the current evidence and coverage "
                                               "fingerprints"};
  // The cases go through the checks in turn: evidence fingerprint, coverage gate, coverage input,
  // cached text, page check, claim references, authority. The first that fails decides: with
  // neither fingerprint nor coverage stored, the answer is about the fingerprint.
  const std::vector<Case> cases = {
      {"no evidence fingerprint", [] { return kelp(); }, PublishStatus::ValidationFailed,
       [] { return std::vector<std::string>{"page has no current evidence fingerprint"}; }},
      {"no coverage row",
       [&] {
         assemble("kelp");
         return kelp();
       },
       PublishStatus::CoverageBlocked, [] { return std::vector<std::string>{"missing_claim_coverage"}; }},
      {"gate blocked with its reason",
       [&] {
         make_ready();
         seed.sql("UPDATE page_claim_coverage_state SET gate_state = 'coverage_blocked', reason_code = 'gap'");
         return kelp();
       },
       PublishStatus::CoverageBlocked, [] { return std::vector<std::string>{"gap"}; }},
      {"gate invalid without a reason: the gate state",
       [&] {
         make_ready();
         // With a reason code, the code is the message; without one the gate state stands in, so
         // the answer still says why.
         seed.sql("UPDATE page_claim_coverage_state SET gate_state = 'coverage_invalid', reason_code = NULL");
         return kelp();
       },
       PublishStatus::CoverageBlocked, [] { return std::vector<std::string>{"coverage_invalid"}; }},
      {"ready without a contract fingerprint",
       [&] {
         make_ready();
         seed.sql("UPDATE page_claim_coverage_state SET coverage_contract_fingerprint = NULL");
         return kelp();
       },
       PublishStatus::CoverageBlocked,
       [] { return std::vector<std::string>{"missing_coverage_contract_fingerprint"}; }},
      {"support changed since the contract",
       [&] {
         make_ready();
         // The gate still says ready. The change shows because the input fingerprint is computed
         // anew from the current rows and no longer equals the one the contract was made from.
         seed.sql("UPDATE page_evidence_support SET support_score = 0.1 WHERE evidence_id = 'e2'");
         return kelp();
       },
       PublishStatus::CoverageBlocked, [] { return std::vector<std::string>{"stale_coverage_input"}; }},
      {"coverage input that cannot be computed",
       [&] {
         make_ready();
         // The cast stores a text value whose byte is not UTF-8. The row can be read but not
         // fingerprinted, which is a refusal; a read that fails is an error, as a later test
         // shows.
         seed.sql("UPDATE evidence_item SET text = CAST(x'ff' AS TEXT) WHERE evidence_id = 'e2'");
         return kelp();
       },
       PublishStatus::CoverageBlocked,
       [] { return std::vector<std::string>{"coverage_input_unavailable: evidence text is not valid UTF-8"}; }},
      {"no synthesis for the current evidence",
       [&] {
         make_ready();
         seed.sql("UPDATE evidence_pack_fingerprint SET evidence_fingerprint = 'newer'");
         return kelp();
       },
       PublishStatus::ValidationFailed, [&] { return no_row; }},
      {"pinned row of another page",
       [&] {
         make_ready();
         // kelp keeps its own matching row. The refusal shows that publishing does not fall back
         // to that row when the pinned one belongs to another page.
         seed.sql("INSERT INTO synthesis_cache SELECT 'otter', evidence_fingerprint, coverage_contract_fingerprint, "
                  "model_id, 'other', prompt_version, schema_version, template_version, generated_markdown, "
                  "citations_json, claim_refs_json, created_at FROM synthesis_cache");
         auto r = kelp();
         r.expected_synthesis_cache_rowid = count("SELECT rowid FROM synthesis_cache WHERE page_id = 'otter'");
         return r;
       },
       PublishStatus::ValidationFailed, [&] { return no_row; }},
      {"pinned row of an older evidence fingerprint",
       [&] {
         const auto ready = make_ready();
         seed.sql("UPDATE evidence_pack_fingerprint SET evidence_fingerprint = 'newer'");
         // Without the pin this newer row would match. Pinned to the older text, the request is
         // refused instead of publishing a text the caller did not name.
         store_synthesis("newer", ready.contract);
         auto r = kelp();
         r.expected_synthesis_cache_rowid = ready.rowid;
         return r;
       },
       PublishStatus::ValidationFailed, [&] { return no_row; }},
      {"page check messages, in their order",
       [&] {
         // e9 supports otter, not kelp, so the citation is rejected, and marker 1 is then left
         // without an entry: one wrong citation gives two messages. The uncited paragraph and the
         // broken link add one each.
         make_ready("Uncited paragraph.\n\nSee [[Nowhere]].[^1]", R"([{"marker":"1","evidence_id":"e9"}])");
         return kelp();
       },
       PublishStatus::ValidationFailed,
       [] {
         return std::vector<std::string>{
             "citation 1 references evidence_id e9 outside the page citeable evidence pack",
             "markdown contains citation marker 1 with no matching citations_json entry",
             "uncited substantive block: Uncited paragraph.", "broken internal wikilink: [[Nowhere]]"};
       }},
      {"claim references that do not match",
       [&] {
         const auto ready = make_ready();
         // The text is stored again with empty claim references, and this later entry is the one
         // checked.
         store_synthesis(ready.evidence_fp, ready.contract, kKelpMarkdown, testing::kKelpCitations, "[]");
         return kelp();
       },
       PublishStatus::ValidationFailed,
       [&] {
         auto contract = evidence::claim_coverage::current_contract_for_page(conn, "kelp").value().value();
         std::vector<std::string> messages{"missing_claim_refs_for_section: " + contract.sections[0].section_id,
                                           "missing_claim_refs_for_section: " + contract.sections[1].section_id};
         std::sort(messages.begin(), messages.end());
         return messages;
       }},
      {"frozen page, without a policy",
       [&] {
         make_ready();
         EXPECT_TRUE(authority::freeze_page(conn, "kelp"));
         return kelp();
       },
       PublishStatus::AuthorityBlocked, [] { return std::vector<std::string>{"frozen_page"}; }},
      {"frozen page, everything allowed",
       [&] {
         make_ready();
         EXPECT_TRUE(authority::freeze_page(conn, "kelp"));
         auto r = kelp();
         // A policy can permit actions, but it does not lift a freeze.
         r.authority_policy = allow_all();
         return r;
       },
       PublishStatus::AuthorityBlocked, [] { return std::vector<std::string>{"frozen_page"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint is opened before prepare, so the rollback also removes what make_ready stored
    // and each case starts from the plain fixture. Publishing must therefore work inside an open
    // savepoint.
    seed.sql("SAVEPOINT refusal");
    const auto request = c.prepare();
    const auto vc_before = journal_rows();
    const auto response = ok(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.published);
    EXPECT_EQ(response.path, std::nullopt);
    EXPECT_EQ(response.validation_errors, c.messages());
    // Not even the frozen page records an action here, in contrast to a policy block.
    EXPECT_EQ(response.blocking_action_id, std::nullopt);
    EXPECT_EQ(journal_rows(), vc_before);
    EXPECT_TRUE(wiki_files().empty());
    seed.sql("ROLLBACK TO refusal");
    seed.sql("RELEASE refusal");
  }
}

TEST_F(PublishTest, UnknownPageIsNotFound) {
  // An unknown page has no state to judge, so the answer is an error instead of a refusal.
  auto r = run({"nope", std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PublishError::Kind::NotFound);
  EXPECT_EQ(r.error().detail, "nope");
}

TEST_F(PublishTest, ADatabaseFailureWhileCheckingCoverageIsAnErrorNotAReason) {
  make_ready();
  seed.sql("UPDATE evidence_item SET text = x'00' WHERE evidence_id = 'e2'");  // not text: the read fails
  auto r = run(kelp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PublishError::Kind::Sqlite);
  EXPECT_TRUE(wiki_files().empty());
}

TEST_F(PublishTest, PolicyBlockRecordsAnActionThatLiftsItOnceApplied) {
  make_ready();
  auto request = kelp();
  request.authority_policy = allow_all();
  // kelp is still a candidate, so its publication is a page-create, and this one flag denies it.
  request.authority_policy->allow.create_pages = false;

  const auto blocked = ok(request);
  EXPECT_EQ(blocked.status, PublishStatus::AuthorityBlocked);
  EXPECT_EQ(blocked.validation_errors, std::vector<std::string>{"page_create"});
  ASSERT_TRUE(blocked.blocking_action_id);
  EXPECT_TRUE(wiki_files().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE target_kind = 'publication'"), 0);

  auto action = authority::blocked_action_by_id(conn, *blocked.blocking_action_id).value().value();
  EXPECT_EQ(action.action_kind, "page_create");
  EXPECT_EQ(action.reason, "policy");
  EXPECT_EQ(action.status, "current");
  // The payload holds the row id of the text, so the action stands for this text and not for later
  // ones.
  const auto rowid = count("SELECT rowid FROM synthesis_cache WHERE page_id = 'kelp'");
  EXPECT_EQ(action.payload_json, R"({"merge_page_ids":[],"page_id":"kelp","path":"wiki/kelp.md",)"
                                 R"("proposal_kind":"page-create","synthesis_cache_rowid":)" +
                                     std::to_string(rowid) + R"(,"title":"Kelp"})");
  // The id is derived from the kind and the fingerprint, not drawn anew, which is what lets a
  // repeated request find the same action.
  EXPECT_EQ(*blocked.blocking_action_id, authority::action_id("page_create", action.fingerprint));

  // The same request again finds the same action.
  EXPECT_EQ(ok(request).blocking_action_id, blocked.blocking_action_id);

  ASSERT_TRUE(authority::apply_current_action(conn, *blocked.blocking_action_id));
  // The policy still denies creation; the applied action alone lets this request through.
  const auto published = ok(request);
  EXPECT_EQ(published.status, PublishStatus::Published);
  EXPECT_EQ(read(wiki() / "kelp.md"), kKelpPublished);

  // Now an update: blocked under its own kind; a newer text supersedes the
  // block, and applying the superseded action is refused as stale.
  request.authority_policy->allow.publish_page_updates = false;
  const auto update = ok(request);
  EXPECT_EQ(update.validation_errors, std::vector<std::string>{"page_update"});
  const auto ready = testing::PublishFixture::Ready{
      assemble("kelp"), evidence::claim_coverage::current_contract_for_page(conn, "kelp").value().value(), 0};
  // The added line gives a new cache row and so a new action, which leaves the earlier one stale.
  store_synthesis(ready.evidence_fp, ready.contract, std::string(kKelpMarkdown) + "\nMore.[^1]\n");
  const auto newer = ok(request);
  ASSERT_TRUE(newer.blocking_action_id);
  EXPECT_NE(newer.blocking_action_id, update.blocking_action_id);
  auto stale = authority::apply_current_action(conn, *update.blocking_action_id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(map_authority_error(stale.error()).kind, PublishError::Kind::Io);
  EXPECT_EQ(map_authority_error(stale.error()).detail, "stale action: " + *update.blocking_action_id);
  EXPECT_EQ(read(wiki() / "kelp.md"), kKelpPublished);
}

TEST_F(PublishTest, LargeRewritesAreBlockedOnlyWhenThePolicySaysSo) {
  make_ready();
  seed.sql("UPDATE page_manifest SET status = 'published' WHERE page_id = 'kelp'");
  // No heading or block is shared with the new text. Three headings go and three come: six changes
  // on a published page, well over the two that make a large rewrite.
  vault.write("wiki/kelp.md", "# Old\n\n## One\n\nFirst.\n\n## Two\n\nSecond.\n");
  auto request = kelp();
  request.authority_policy = allow_all();
  request.authority_policy->structural.large_rewrites = protocol::AuthorityDecision::Block;
  const auto blocked = ok(request);
  EXPECT_EQ(blocked.validation_errors, std::vector<std::string>{"large_rewrite"});
  EXPECT_TRUE(blocked.blocking_action_id);
  EXPECT_EQ(read(wiki() / "kelp.md"), "# Old\n\n## One\n\nFirst.\n\n## Two\n\nSecond.\n");

  request.authority_policy->structural.large_rewrites = protocol::AuthorityDecision::Allow;
  EXPECT_EQ(ok(request).status, PublishStatus::Published);
}

TEST(PolicyReasonTest, EachProposalKindHasItsReason) {
  protocol::AuthorityPolicy policy;
  policy.allow = {true, true, true, true, true};
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "page-create"), std::nullopt);
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "page-update"), std::nullopt);
  // Even with all five flags set, merge, split and delete have a reason, so no flag can permit
  // them here.
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "merge"), "merge_existing_pages");
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "split"), "split_pages");
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "delete"), "delete_pages");
  policy.allow = {};
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "page-create"), "page_create");
  EXPECT_EQ(proposal_kind_policy_block_reason(policy, "page-update"), "page_update");
}

// --- Files ------------------------------------------------------------------------------

TEST_F(PublishTest, LeftoversOfAnInterruptedPublicationAreRepairedFirst) {
  make_ready();
  // Killed after the old file moved aside: the backup is moved back before
  // anything reads the page file, even when the publication is refused.
  vault.write("wiki/.kelp.md.publish.bak", "old text");
  // The temporary file holds a half-written text; it is dropped, not moved in.
  vault.write("wiki/.kelp.md.publish.tmp", "half");
  auto request = kelp();
  request.authority_policy = allow_all();
  request.authority_policy->allow.create_pages = false;
  // The request is refused on purpose: otherwise the new text would cover the restored file and
  // the repair could not be seen.
  EXPECT_EQ(ok(request).status, PublishStatus::AuthorityBlocked);
  EXPECT_EQ(read(wiki() / "kelp.md"), "old text");
  EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});

  // Killed after the new file moved in: the backup is dropped.
  vault.write("wiki/.kelp.md.publish.bak", "older text");
  // kelp.md exists now, so the backup is the older of the two and must not replace it.
  EXPECT_EQ(ok(kelp()).status, PublishStatus::Published);
  EXPECT_EQ(read(wiki() / "kelp.md"), kKelpPublished);
  EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});
}

TEST_F(PublishTest, AFailedCommitPutsThePreviousFileBack) {
  make_ready();
  // A fault inside the publication's transaction, after the file moved in.
  seed.sql("CREATE TEMP TRIGGER fail_publication BEFORE INSERT ON vc WHEN NEW.target_kind = 'publication' "
           "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  const auto vc_before = journal_rows();

  auto first = run(kelp());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, PublishError::Kind::Sqlite);
  EXPECT_EQ(first.error().db.message, "injected fault");
  EXPECT_TRUE(wiki_files().empty()) << "there was no previous file";

  vault.write("wiki/kelp.md", "previous");
  ASSERT_FALSE(run(kelp()));
  EXPECT_EQ(read(wiki() / "kelp.md"), "previous");
  EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});
  // The page row is written before the publication row that fails, so the unchanged count and the
  // candidate status show that it was rolled back too.
  EXPECT_EQ(journal_rows(), vc_before);
  EXPECT_EQ(page_status("kelp"), "candidate");

  seed.sql("DROP TRIGGER temp.fail_publication");
  EXPECT_EQ(ok(kelp()).status, PublishStatus::Published);
  EXPECT_EQ(read(wiki() / "kelp.md"), kKelpPublished);
}

TEST_F(PublishTest, CoverageThatMovedBeforeTheCommitIsAConflict) {
  const auto ready = make_ready();
  auto page = tables::page_manifest::fetch_by_id(conn, "kelp").value().value();
  vault.write("wiki/kelp.md", "previous");
  // The write step is called directly with an entry that carries just a contract fingerprint. It
  // stands for coverage that changed between validation and commit; through publish, the earlier
  // checks would refuse first.
  tables::SynthesisCacheRow entry;
  entry.coverage_contract_fingerprint = "what-validation-saw";
  auto changed = write_markdown_with_db_commit(conn, vault.root(), page, entry, ready.evidence_fp, "new text");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, PublishError::Kind::Conflict);
  EXPECT_EQ(changed.error().detail,
            "expected what-validation-saw, found " + ready.contract.coverage_contract_fingerprint);
  EXPECT_EQ(read(wiki() / "kelp.md"), "previous");

  // The entry's fingerprint still differs, but the detail names the gate: the gate is checked
  // before the fingerprints are compared, and without a reason code its state is the message.
  seed.sql("UPDATE page_claim_coverage_state SET gate_state = 'coverage_blocked', reason_code = NULL");
  auto blocked = write_markdown_with_db_commit(conn, vault.root(), page, entry, ready.evidence_fp, "new text");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, PublishError::Kind::Conflict);
  EXPECT_EQ(blocked.error().detail, "coverage_blocked");
  EXPECT_EQ(read(wiki() / "kelp.md"), "previous");
  EXPECT_EQ(wiki_files(), std::set<std::string>{"kelp.md"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE target_kind = 'publication'"), 0);
}

TEST_F(PublishTest, PathsOutsideTheVaultAreRefusedAndNeverTouched) {
  make_ready();
  testing::TempDir outside;
  outside.write("x.md", "outside");
  // The link lies inside wiki/ but leads out of the vault, so looking at the path's text alone
  // would not catch it.
  fs::create_symlink(outside.path(), wiki() / "link");
  // An absolute path, one that climbs out, and an existing and a new file behind the link. The
  // last stays inside the vault but is not in its plain form, and that is enough to refuse it.
  const std::vector<std::string> paths = {(outside.path() / "x.md").string(), "wiki/../../x.md", "wiki/link/x.md",
                                          "wiki/link/new.md", "wiki/./kelp.md"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    seed.sql("UPDATE page_manifest SET path = ?1 WHERE page_id = 'kelp'", path);
    // The repair of leftovers would move a backup beside the target into place or drop it. This
    // one must stay as it is, which shows that the path is checked before the repair.
    outside.write(".x.md.publish.bak", "planted backup");
    auto r = run(kelp());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PublishError::Kind::UnsafePath);
    EXPECT_EQ(r.error().detail, path);
    EXPECT_EQ(read(outside.path() / "x.md"), "outside");
    EXPECT_EQ(read(outside.path() / ".x.md.publish.bak"), "planted backup");
    // Listing the directory also catches files that the checks above do not name, such as new.md
    // or a temporary sibling.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"x.md", ".x.md.publish.bak"}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE target_kind = 'publication'"), 0);
}

// --- The hub -----------------------------------------------------------------------------

class HubTest : public PublishTest {
 protected:
  // The base set-up fills the vault and the tables first; the hub is one more page row, of kind
  // 'hub', still a candidate and not frozen.
  void SetUp() override {
    PublishTest::SetUp();
    seed.sql("INSERT INTO page_manifest VALUES ('hub', 'Index', 'hub', 'wiki/index.md', 'candidate', 1, 1, 0)");
  }
  // No make_ready is needed: the hub's text is made from the page list, without an evidence pack
  // or a contract.
  PublishResponse publish_hub(std::optional<protocol::AuthorityPolicy> policy = std::nullopt) {
    return ok({"hub", std::nullopt, std::move(policy)});
  }
};

// kelp and otter exist as candidates, which are not listed, and the hub does not list itself, so
// the title is all that is left.
TEST_F(HubTest, AnEmptyHubIsOneLine) {
  const auto response = publish_hub();
  EXPECT_EQ(response.status, PublishStatus::Published);
  EXPECT_EQ(response.path, "wiki/index.md");
  EXPECT_EQ(read(wiki() / "index.md"), "# Index");
  EXPECT_EQ(page_status("hub"), "published");
}

TEST_F(HubTest, ListsPublishedPagesByTitleAndRecordsItsText) {
  // Pages that are published, active or draft are listed, in order of title. 'new' is a candidate,
  // and 'cold' is published but frozen, its last value being 1, so both stay out.
  seed.sql("UPDATE page_manifest SET status = 'published', title = 'Sea otters' WHERE page_id = 'otter'");
  seed.sql("UPDATE page_manifest SET status = 'active' WHERE page_id = 'kelp'");
  seed.sql("INSERT INTO page_manifest VALUES ('a2', 'Abalone', 'anchored', 'wiki/abalone.md', 'draft', 1, 1, 0)");
  seed.sql("INSERT INTO page_manifest VALUES ('cold', 'Cold', 'anchored', 'wiki/cold.md', 'published', 1, 1, 1)");
  seed.sql("INSERT INTO page_manifest VALUES ('new', 'New', 'anchored', 'wiki/new.md', 'candidate', 1, 1, 0)");
  EXPECT_EQ(publish_hub().status, PublishStatus::Published);
  EXPECT_EQ(read(wiki() / "index.md"),
            "# Index\n\n- [[wiki/abalone.md|Abalone]]\n- [[wiki/kelp.md|Kelp]]\n- [[wiki/otter.md|Sea otters]]");
  EXPECT_EQ(wiki_files(), std::set<std::string>{"index.md"});

  auto dirty = evidence::dirty::check_hub_impl(conn).value().value();
  EXPECT_FALSE(dirty.dirty) << "the recorded text is current";
  auto row = conn.prepare(
      "SELECT evidence_fingerprint, model_id, provider_id, prompt_version, schema_version, template_version, "
      "generated_markdown, citations_json, claim_refs_json FROM synthesis_cache WHERE page_id = 'hub'");
  ASSERT_TRUE(row && row->step().value_or(false));
  // The recorded fingerprint must be the one the dirty check computes, or the hub would count as
  // changed right after publishing.
  EXPECT_EQ(row->text(0), *dirty.evidence_fingerprint);
  EXPECT_EQ(row->text(1), "deterministic-hub");
  EXPECT_EQ(row->text(3) + row->text(4) + row->text(5), "stage8stage8stage8");
  EXPECT_EQ(row->text(6), read(wiki() / "index.md"));
  EXPECT_EQ(row->text(7) + row->text(8), "[][]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE target_kind = 'publication' AND target_id = 'hub' AND after = "
                  "'{\"evidence_fingerprint\":\"" +
                  *dirty.evidence_fingerprint +
                  "\",\"page_id\":\"hub\",\"status\":\"published\",\"wiki_path\":\"wiki/index.md\"}'"),
            1);
  // Another page appears: the hub is dirty until published again. (The
  // earlier text is dated back: the dirty check orders by second only.)
  seed.sql("UPDATE synthesis_cache SET created_at = created_at - 10 WHERE page_id = 'hub'");
  seed.sql("UPDATE page_manifest SET status = 'published' WHERE page_id = 'new'");
  EXPECT_TRUE(evidence::dirty::check_hub_impl(conn).value().value().dirty);
  publish_hub();
  EXPECT_FALSE(evidence::dirty::check_hub_impl(conn).value().value().dirty);
}

TEST_F(HubTest, FrozenHubAndPolicyBlocks) {
  protocol::AuthorityPolicy policy;
  // The first flag is create_pages; the hub is subject to it until its first publication, as kelp
  // is.
  policy.allow = {false, true, true, true, true};
  const auto blocked = publish_hub(policy);
  EXPECT_EQ(blocked.validation_errors, std::vector<std::string>{"page_create"});
  ASSERT_TRUE(blocked.blocking_action_id);
  EXPECT_TRUE(wiki_files().empty());
  ASSERT_TRUE(authority::apply_current_action(conn, *blocked.blocking_action_id));
  EXPECT_EQ(publish_hub(policy).status, PublishStatus::Published);

  ASSERT_TRUE(authority::freeze_page(conn, "hub"));
  const auto frozen = publish_hub();
  EXPECT_EQ(frozen.status, PublishStatus::AuthorityBlocked);
  EXPECT_EQ(frozen.validation_errors, std::vector<std::string>{"frozen_page"});
  // A freeze gives no action id, so applying an action cannot lift it as it does a policy block.
  EXPECT_EQ(frozen.blocking_action_id, std::nullopt);
}

}  // namespace
}  // namespace vellicord::publishing::publish
