#pragma once
// A vault with one page, "kelp", that can be published: three citeable
// items of one note, a current evidence pack, a ready coverage contract of
// two sections, and the section and page texts stored against it. Tests
// change one thing and watch publishing refuse, or publish it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "evidence/coverage_planning_input.h"
#include "evidence/coverage_validation.h"
#include "evidence/evidence.h"
#include "evidence/evidence_seed.h"
#include "evidence/synthesis.h"
#include "support/test_vault.h"
#include "tables/synthesis_cache.h"

namespace vellicord::testing {

inline const tables::SynthesisIdentity kPublishIdentity{"model", "provider", "p1", "s1", "t1"};

// The note the citations point into: e1 lies under "Growth", e2 under
// "Shelter"; e3 has no start hint.
inline constexpr std::string_view kKelpNote =
    "# Kelp notes\n\nIntro about the forest.\n\n## Growth\n\nkelp grows half a metre a day\n\n"
    "## Shelter\n\nkelp shelters young fish\n";

inline constexpr std::string_view kKelpMarkdown =
    "# Kelp\n\n## Growth\n\nKelp grows half a metre a day.[^1] Urchins eat it.[^3]\n\n"
    "## Shelter\n\nYoung fish shelter in kelp.[^2]\n";

inline const std::string kKelpCitations =
    R"([{"marker":"1","evidence_id":"e1"},{"marker":"2","evidence_id":"e2"},{"marker":"3","evidence_id":"e3"}])";

// What publishing kelp with the texts above writes.
inline constexpr std::string_view kKelpPublished =
    "# Kelp\n\n## Growth\n\nKelp grows half a metre a day.[^1] Urchins eat it.[^3]\n\n"
    "## Shelter\n\nYoung fish shelter in kelp.[^2]\n\n"
    "[^1]: [[raw/n1.md#Growth]]\n[^2]: [[raw/n1.md#Shelter]]\n[^3]: [[raw/n1.md]]";

class PublishFixture : public ::testing::Test {
 protected:
  TestVault vault;
  store::Connection conn = vault.open_db();
  EvidenceSeed seed{conn};

  void SetUp() override {
    vault.write("raw/n1.md", std::string(kKelpNote));
    seed.note("n1");
    seed.window("w1", "n1", std::string(kKelpNote));
    seed.page("kelp", "Kelp");
    seed.page("otter", "Otters");
    seed.item("e1", "w1", 0, "kelp grows half a metre a day", "f1");
    seed.item("e2", "w1", 1, "kelp shelters young fish", "f2");
    seed.item("e3", "w1", 2, "kelp is eaten by urchins", "f3");
    seed.item("e9", "w1", 3, "otters eat urchins", "f9");
    const std::string note(kKelpNote);
    seed.sql("UPDATE evidence_item SET start_hint = ?1 WHERE evidence_id = 'e1'",
             static_cast<std::int64_t>(note.find("kelp grows")));
    seed.sql("UPDATE evidence_item SET start_hint = ?1 WHERE evidence_id = 'e2'",
             static_cast<std::int64_t>(note.find("kelp shelters")));
    seed.support("kelp", "e1", "primary", "direct_owned_label", 0.9, true);
    seed.support("kelp", "e2", "primary", "direct_owned_label", 0.8, true);
    seed.support("kelp", "e3", "shared_primary", "shared_direct_support", 0.7, true);
    seed.support("otter", "e9", "primary", "direct_owned_label", 0.9, true);
  }

  // Stores the page's evidence pack fingerprint, as evidence-for does.
  std::string assemble(const std::string& page) {
    auto r = evidence::assemble(conn, evidence::EvidenceConfig{}, page);
    EXPECT_TRUE(r);
    return r ? r->evidence_fingerprint : std::string();
  }

  // A complete contract for kelp: claim c1 on e1 and e3 (section "Growth"),
  // claim c2 on e2 (section "Shelter").
  protocol::ClaimCoverageContract validate_contract(const std::string& page = "kelp") {
    auto input = evidence::claim_coverage::read_planning_input(conn, {page, "pv", "sv"}, 1700000000);
    EXPECT_TRUE(input);
    protocol::ClaimCoverageProposal p;
    p.page_id = page;
    p.coverage_input_fingerprint = input ? input->coverage_input_fingerprint : "";
    p.claims = {{"c1", "kelp grows fast", protocol::CoverageClaimRole::Primary, "Kelp grows fast.", {}, "page"},
                {"c2", "kelp shelters fish", protocol::CoverageClaimRole::Supporting, "Kelp shelters fish.", {}, "page"}};
    p.source_coverage = {{"e1", protocol::CoverageRole::Required, {"c1"}, "growth"},
                         {"e2", protocol::CoverageRole::Supporting, {"c2"}, ""},
                         {"e3", protocol::CoverageRole::Required, {"c1"}, ""}};
    p.sections = {
        {"s1", 1, "Growth", "how fast", protocol::CoverageSectionKind::ClaimCluster, {"c1"}, {"e1", "e3"}, {}},
        {"s2", 2, "Shelter", "who lives there", protocol::CoverageSectionKind::SourceShaped, {"c2"}, {"e2"}, {}}};
    auto r = evidence::claim_coverage::validate_and_persist(conn, {"pv", "sv", {p}}, 1700000000);
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && r->results.at(0).contract) << "the fixture's proposal is complete";
    return r && r->results.at(0).contract ? *r->results.at(0).contract : protocol::ClaimCoverageContract{};
  }

  // The page-level claim refs that match `contract` exactly.
  static std::string claim_refs_of(const protocol::ClaimCoverageContract& contract) {
    nlohmann::json refs = nlohmann::json::array();
    for (const auto& s : contract.sections) refs.push_back({{"section_id", s.section_id}, {"claim_refs", s.claim_ids}});
    return refs.dump();
  }

  // Section texts that cite exactly their assigned items.
  static std::vector<tables::SectionCacheRow> sections_of(const protocol::ClaimCoverageContract& contract,
                                                         const std::string& page = "kelp") {
    std::vector<tables::SectionCacheRow> rows;
    for (const auto& s : contract.sections) {
      nlohmann::json citations = nlohmann::json::array();
      for (std::size_t i = 0; i < s.evidence_ids.size(); ++i) {
        citations.push_back({{"marker", std::to_string(i + 1)}, {"evidence_id", s.evidence_ids[i]}});
      }
      rows.push_back({page, s.section_id, "sec-ev", s.section_contract_fingerprint, kPublishIdentity,
                      "## " + s.title + "\n\nText.[^1]", citations.dump(), nlohmann::json(s.claim_ids).dump(), 0});
    }
    return rows;
  }

  // Stores a stitched text for the page's current evidence and contract,
  // and returns its synthesis_cache rowid.
  std::int64_t store_synthesis(const std::string& evidence_fp, const protocol::ClaimCoverageContract& contract,
                               std::string_view markdown = kKelpMarkdown,
                               const std::string& citations = kKelpCitations,
                               std::optional<std::string> claim_refs = std::nullopt) {
    const tables::SynthesisCacheRow stitched{0,
                                            contract.page_id,
                                            evidence_fp,
                                            contract.coverage_contract_fingerprint,
                                            kPublishIdentity,
                                            std::string(markdown),
                                            citations,
                                            claim_refs.value_or(claim_refs_of(contract)),
                                            0};
    auto r = evidence::synthesis::write_synthesis_result(conn, stitched, sections_of(contract, contract.page_id));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    auto rowid = store::query_int(conn, "SELECT MAX(rowid) FROM synthesis_cache WHERE page_id = ?1", contract.page_id);
    return rowid.value_or(-1);
  }

  // kelp made ready to publish with the fixture's texts.
  struct Ready {
    std::string evidence_fp;
    protocol::ClaimCoverageContract contract;
    std::int64_t rowid = 0;
  };
  Ready make_ready(std::string_view markdown = kKelpMarkdown, const std::string& citations = kKelpCitations) {
    Ready ready;
    ready.evidence_fp = assemble("kelp");
    ready.contract = validate_contract("kelp");
    ready.rowid = store_synthesis(ready.evidence_fp, ready.contract, markdown, citations);
    return ready;
  }

  std::int64_t count(const std::string& sql) {
    auto n = store::query_int(conn, sql);
    EXPECT_TRUE(n) << sql;
    return n.value_or(-1);
  }

  std::filesystem::path wiki() const { return vault.root() / "wiki"; }

  // Every file name in wiki/ (siblings included: they start with '.').
  std::set<std::string> wiki_files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(wiki())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

}  // namespace vellicord::testing
