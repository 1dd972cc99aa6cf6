// Dirty detection: the page rule, the hub rule, identity filtering and the
// listing of every dirty page.

#include "evidence/dirty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "planning/dirty_seed.h"
#include "store/store.h"
#include "support/b3sum.h"

namespace vellicord {
namespace {

namespace dirty = evidence::dirty;
using testing::DirtySeed;
using testing::SeedIdentity;

// Gives each test an empty in-memory database and wraps the calls to dirty detection. A failed
// read is recorded as a test failure with the database message, and the wrapper then returns an
// empty value instead of unwrapping the error.
class DirtyTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A fresh empty database, for tables of cases that each need their own.
  void reopen() {
    auto opened = store::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
  }

  dirty::DirtyReport check(const std::string& page_id,
                           const std::optional<dirty::SynthesisIdentity>& identity = std::nullopt) {
    auto report = dirty::check_impl(conn, page_id, identity);
    EXPECT_TRUE(report) << (report ? "" : report.error().db.message);
    return report.value_or(dirty::DirtyReport{});
  }

  std::optional<dirty::DirtyReport> hub() {
    auto report = dirty::check_hub_impl(conn);
    EXPECT_TRUE(report) << (report ? "" : report.error().db.message);
    // An empty value also stands for a database without a hub page; only the EXPECT above tells
    // that apart from a failed read.
    return report.value_or(std::nullopt);
  }

  std::vector<dirty::DirtyReport> listed(const dirty::SynthesisIdentity& identity) {
    auto reports = dirty::dirty_pages(conn, identity);
    EXPECT_TRUE(reports) << (reports ? "" : reports.error().db.message);
    return reports.value_or(std::vector<dirty::DirtyReport>{});
  }

  store::Connection conn;
};

// The fields are set by position and are all strings, so a swapped pair would still compile. The
// order here must follow the declaration of SynthesisIdentity.
dirty::SynthesisIdentity identity_of(const SeedIdentity& s) {
  return {s.model_id, s.provider_id, s.prompt_version, s.schema_version, s.template_version};
}

// One anchored page "p" judged by `check` (no identity); each case seeds
// the rows it needs on top of the page.
TEST_F(DirtyTest, PageRule) {
  // The fingerprint is the page's current evidence fingerprint, which the report carries for clean
  // and frozen pages too, and not the one of the last synthesis: with evidence E2 and a record
  // under E1, E2 is expected.
  struct Case {
    std::string name;
    std::function<void(DirtySeed&)> seed;
    bool frozen = false;
    bool dirty;
    std::optional<std::string> fingerprint;
  };
  // The rule as the cases pin it down: a frozen or unready page is clean whatever else holds, even
  // without an evidence fingerprint. Otherwise a missing fingerprint or a missing synthesis record
  // makes it dirty. With both present, the newest record must carry the current evidence
  // fingerprint and, where a usable coverage contract exists, that contract's fingerprint too.
  const std::vector<Case> cases = {
      {"no evidence fingerprint", [](DirtySeed&) {}, false, true, std::nullopt},
      {"never synthesized", [](DirtySeed& s) { s.evidence("p", "E1"); }, false, true, "E1"},
      {"ready row, never synthesized",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.readiness("p", true);
       },
       false, true, "E1"},
      {"not ready, never synthesized",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.readiness("p", false);
       },
       false, false, "E1"},
      {"not ready beats a missing fingerprint", [](DirtySeed& s) { s.readiness("p", false); }, false, false,
       std::nullopt},
      {"frozen, never synthesized", [](DirtySeed& s) { s.evidence("p", "E1"); }, true, false, "E1"},
      {"frozen without a fingerprint", [](DirtySeed&) {}, true, false, std::nullopt},
      {"synthesized under the current fingerprint",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         // No coverage state is stored for the page, so C0 has nothing to be compared with and the
         // matching E1 alone makes the page clean.
         s.synthesis("p", "E1", "C0", 10);
       },
       false, false, "E1"},
      {"synthesized under an older fingerprint",
       [](DirtySeed& s) {
         s.evidence("p", "E2");
         s.synthesis("p", "E1", "C0", 10);
       },
       false, true, "E2"},
      {"only the newest record counts: stale newest",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.synthesis("p", "E1", "C0", 10);
         // The record at 20 hides the one at 10, although the older one matches E1. A search for
         // just any matching record would call this page clean.
         s.synthesis("p", "E0", "C0", 20);
       },
       false, true, "E1"},
      {"only the newest record counts: current newest",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.synthesis("p", "E0", "C0", 10);
         s.synthesis("p", "E1", "C0", 20);
       },
       false, false, "E1"},
      // Records written in the same second: the one written last counts,
      // whichever way their keys sort.
      {"same second: stale written last",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.synthesis("p", "E1", "C0", 10);
         s.synthesis("p", "E0", "C0", 10);
       },
       false, true, "E1"},
      {"same second: current written last",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.synthesis("p", "E0", "C0", 10);
         s.synthesis("p", "E1", "C0", 10);
       },
       false, false, "E1"},
      {"same second: stale written last, sorting after",
       [](DirtySeed& s) {
         // This case and the one with E0 cover both sort directions. If ties went to the greatest
         // key, E1 would win over E0 there; if they went to the least, E1 would win over E2 here.
         // Either way a dirty page would be reported as clean.
         s.evidence("p", "E1");
         s.synthesis("p", "E1", "C0", 10);
         s.synthesis("p", "E2", "C0", 10);
       },
       false, true, "E1"},
      {"same second: current written last, sorting first",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.synthesis("p", "E2", "C0", 10);
         s.synthesis("p", "E1", "C0", 10);
       },
       false, false, "E1"},
      {"newest record of any identity counts without one",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.synthesis("p", "E0", "C0", 10);
         s.synthesis("p", "E1", "C0", 20, SeedIdentity{.model_id = "other"});
       },
       false, false, "E1"},
      {"ready contract matched",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.coverage("p", "ready", "C1", true);
         s.synthesis("p", "E1", "C1", 10);
       },
       false, false, "E1"},
      {"ready contract, record under another contract",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.coverage("p", "ready", "C1", true);
         // The evidence matches, but the record was made under C0 while the state names C1, and
         // that difference alone makes the page dirty.
         s.synthesis("p", "E1", "C0", 10);
       },
       false, true, "E1"},
      {"blocked contract, record under another contract",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.coverage("p", "coverage_blocked", "C1", true);
         s.synthesis("p", "E1", "C0", 10);
       },
       false, true, "E1"},
      {"ready but not draft-eligible: contract ignored",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.coverage("p", "ready", "C1", false);
         s.synthesis("p", "E1", "C0", 10);
       },
       false, false, "E1"},
      {"invalid gate: contract ignored",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.coverage("p", "coverage_invalid", "C1", true);
         // The same mismatch of C0 and C1 does not count here: an invalid gate takes the contract
         // out of the comparison even though the eligible flag is set.
         s.synthesis("p", "E1", "C0", 10);
       },
       false, false, "E1"},
      {"ready gate without a contract fingerprint: nothing to match",
       [](DirtySeed& s) {
         s.evidence("p", "E1");
         s.coverage("p", "ready", std::nullopt, true);
         s.synthesis("p", "E1", "C0", 10);
       },
       false, false, "E1"},
      {"matching contract does not rescue stale evidence",
       [](DirtySeed& s) {
         s.evidence("p", "E2");
         s.coverage("p", "ready", "C1", true);
         s.synthesis("p", "E1", "C1", 10);
       },
       false, true, "E2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the page id p, so each needs a database of its own. The seed is built after
    // this call so that it writes into the new one.
    reopen();
    DirtySeed seed(conn);
    seed.page("p", "Page", "candidate", c.frozen);
    c.seed(seed);
    auto report = dirty::check(conn, "p");
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (dirty::DirtyReport{"p", "Page", "anchored", c.fingerprint, c.dirty}));
  }
}

// A contract fingerprint is returned only when the gate is ready or coverage_blocked and the state
// is draft eligible. In the other cases the result is empty, which the page rule takes as nothing
// to match. A page without a coverage state gives the same empty value and no error.
TEST_F(DirtyTest, CurrentCoverageFingerprint) {
  struct Case {
    std::string gate;
    std::optional<std::string> fingerprint;
    bool eligible;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ready", "C1", true, "C1"},
      {"coverage_blocked", "C1", true, "C1"},
      {"ready", "C1", false, std::nullopt},
      {"coverage_blocked", "C1", false, std::nullopt},
      {"coverage_invalid", "C1", true, std::nullopt},
      {"ready", std::nullopt, true, std::nullopt},
  };
  DirtySeed seed(conn);
  seed.page("none", "No state");
  auto absent = dirty::current_synthesis_coverage_fingerprint(conn, "none");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.gate + (c.eligible ? " eligible" : " not eligible"));
    // One page per case, p0 to p5, lets the cases share a single database.
    const std::string id = "p" + std::to_string(i);
    seed.page(id, id);
    seed.coverage(id, c.gate, c.fingerprint, c.eligible);
    auto got = dirty::current_synthesis_coverage_fingerprint(conn, id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// With an identity, only rows written under all five of its strings count.
TEST_F(DirtyTest, IdentityFiltersSynthesisRecords) {
  const SeedIdentity mine;
  // Each copy differs from mine in exactly one field. If the filter overlooked a field, the record
  // written under that copy would count for mine, and the first check below would find the page
  // clean.
  std::vector<SeedIdentity> others(5, mine);
  others[0].model_id = "x";
  others[1].provider_id = "x";
  others[2].prompt_version = "x";
  others[3].schema_version = "x";
  others[4].template_version = "x";

  DirtySeed seed(conn);
  seed.page("p", "Page");
  seed.evidence("p", "E1");
  for (std::size_t i = 0; i < others.size(); ++i) {
    seed.synthesis("p", "E1", "C0", 10 + static_cast<std::int64_t>(i), others[i]);
  }
  EXPECT_TRUE(check("p", identity_of(mine)).dirty);
  EXPECT_FALSE(check("p").dirty) << "without an identity any identity's record counts";
  for (const auto& other : others) EXPECT_FALSE(check("p", identity_of(other)).dirty);

  // The identity's own newest record decides even when another identity
  // wrote a stale one later.
  seed.synthesis("p", "E1", "C0", 5, mine);
  // Mine was written at 5, before the others' records at 10 to 14, and still decides for its own
  // identity. This stale record at 50 is the newest of all, so it decides only when no identity is
  // given.
  seed.synthesis("p", "E0", "C0", 50, others[0]);
  EXPECT_FALSE(check("p", identity_of(mine)).dirty);
  EXPECT_TRUE(check("p").dirty);
}

TEST_F(DirtyTest, UnknownPageIsNotFound) {
  auto report = dirty::check(conn, "nope");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, dirty::DirtyError::Kind::PageNotFound);
  EXPECT_EQ(report.error().page_id, "nope");
}

TEST_F(DirtyTest, HubPageByIdUsesThePageRule) {
  DirtySeed seed(conn);
  seed.hub();
  seed.page("a", "Alpha", "published");
  seed.evidence("hub", "E1");
  // The record matches the hub's own evidence row E1, which is what a lookup by page id compares.
  // The hub rule leaves that row aside and compares the record with a fingerprint made from the
  // listed pages, so the same record is out of date there.
  seed.synthesis("hub", "E1", "C0", 10);
  EXPECT_EQ(check("hub"), (dirty::DirtyReport{"hub", "Index", "hub", "E1", false}));
  EXPECT_TRUE(hub()->dirty) << "under the hub rule the same row is stale";
}

// The hub's fingerprint framed and hashed by hand: entries sorted by
// (page_id, title, status), each text as its u64 little-endian byte length
// and its bytes.
std::string expected_hub_fingerprint(std::vector<std::array<std::string, 3>> entries) {
  std::sort(entries.begin(), entries.end());
  std::string bytes;
  for (const auto& entry : entries) {
    for (const auto& text : entry) {
      // The length in front of each text keeps neighbouring texts apart: without it, ab followed
      // by c would hash like a followed by bc. Alpha becomes the byte 05, seven zero bytes and
      // then its five letters. The length counts bytes, not letters, which matters for the
      // accented title below. Shifting the value gives little-endian order on any machine.
      std::uint64_t n = text.size();
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      bytes += text;
    }
  }
  return testing::b3sum_hex(bytes);
}

TEST_F(DirtyTest, HubFingerprintCoversListedPagesOnly) {
  EXPECT_EQ(hub(), std::nullopt) << "no hub page, no report";

  DirtySeed seed(conn);
  seed.hub();
  // Pages a, b and e make up the listing. The candidate c, the frozen d and the hub itself stay
  // out, while a draft counts. Beta is seeded before Alpha, so the order of insertion differs from
  // the sorted order that the fingerprint needs.
  seed.page("b", "Beta", "active");
  seed.page("a", "Alpha", "published");
  seed.page("c", "Gamma", "candidate");
  seed.page("d", "Delta", "published", true);
  seed.page("e", "Épsilon", "draft");
  const std::string expected =
      expected_hub_fingerprint({{"a", "Alpha", "published"}, {"b", "Beta", "active"}, {"e", "Épsilon", "draft"}});
  ASSERT_EQ(expected.size(), 64u) << "b3sum unavailable";

  EXPECT_EQ(hub(), (dirty::DirtyReport{"hub", "Index", "hub", expected, true})) << "never synthesized";
  seed.synthesis("hub", expected, "C0", 10, SeedIdentity{.model_id = "deterministic-hub"});
  EXPECT_EQ(hub(), (dirty::DirtyReport{"hub", "Index", "hub", expected, false}));
  // From here three rows share the time 20: a stale one, the current one and another stale one.
  // The answer flips with each write, so a rule that ignored the order of writing would fail one
  // of the checks.
  seed.synthesis("hub", "stale", "C0", 20);
  EXPECT_TRUE(hub()->dirty) << "the newest row decides, whatever its identity";
  seed.synthesis("hub", expected, "C0", 20, SeedIdentity{.model_id = "again"});
  EXPECT_FALSE(hub()->dirty) << "of rows written in the same second, the last one decides";
  seed.synthesis("hub", "another stale", "C0", 20);
  EXPECT_TRUE(hub()->dirty) << "of rows written in the same second, the last one decides";
}

TEST_F(DirtyTest, FrozenHubIsCleanWithoutFingerprint) {
  DirtySeed seed(conn);
  seed.hub("hub", true);
  seed.page("a", "Alpha", "published");
  EXPECT_EQ(hub(), (dirty::DirtyReport{"hub", "Index", "hub", std::nullopt, false}));
  // Page a has no evidence fingerprint and is therefore dirty, which gives the list one entry and
  // shows that the hub alone was left out.
  const auto reports = listed(identity_of({}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].page_id, "a") << "the frozen hub is not listed";
}

// From a hub synthesized under the current listing, each change either
// moves the fingerprint (dirty) or leaves it alone (clean).
TEST_F(DirtyTest, HubTurnsDirtyOnListedPageChanges) {
  struct Case {
    std::string name;
    std::string change;
    bool dirty;
  };
  // The fingerprint covers the id, title and status of listed pages. Freezing or deleting such a
  // page removes its entry and publishing a candidate adds one, so these turn the hub dirty. Edits
  // to unlisted pages, to the hub's own title or to a path or time do not reach it. In the INSERT
  // rows the last value is the frozen flag.
  const std::vector<Case> cases = {
      {"published page added",
       "INSERT INTO page_manifest VALUES ('n', 'New', 'anchored', 'wiki/n.md', 'published', 1, 1, 0)", true},
      {"published page re-titled", "UPDATE page_manifest SET title = 'Alpha 2' WHERE page_id = 'a'", true},
      {"status changed", "UPDATE page_manifest SET status = 'active' WHERE page_id = 'a'", true},
      {"candidate published", "UPDATE page_manifest SET status = 'published' WHERE page_id = 'c'", true},
      {"listed page frozen", "UPDATE page_manifest SET frozen = 1 WHERE page_id = 'a'", true},
      {"listed page deleted", "DELETE FROM page_manifest WHERE page_id = 'a'", true},
      {"candidate added",
       "INSERT INTO page_manifest VALUES ('n', 'New', 'anchored', 'wiki/n.md', 'candidate', 1, 1, 0)", false},
      {"frozen published page added",
       "INSERT INTO page_manifest VALUES ('n', 'New', 'anchored', 'wiki/n.md', 'published', 1, 1, 1)", false},
      {"candidate re-titled", "UPDATE page_manifest SET title = 'Other' WHERE page_id = 'c'", false},
      {"frozen page re-titled", "UPDATE page_manifest SET title = 'Other' WHERE page_id = 'f'", false},
      {"hub re-titled", "UPDATE page_manifest SET title = 'Home' WHERE page_id = 'hub'", false},
      {"listed page's path and time changed",
       "UPDATE page_manifest SET path = 'wiki/alpha.md', updated_at = 9 WHERE page_id = 'a'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    DirtySeed seed(conn);
    seed.hub();
    seed.page("a", "Alpha", "published");
    seed.page("c", "Cand", "candidate");
    seed.page("f", "Frozen", "published", true);
    const auto before = hub();
    ASSERT_TRUE(before && before->evidence_fingerprint);
    seed.synthesis("hub", *before->evidence_fingerprint, "C0", 10);
    // The hub was just synthesized under the fingerprint of its own report, so it must be clean
    // here. From a dirty start, the cases that expect dirty would pass whatever the change did.
    ASSERT_FALSE(hub()->dirty);
    seed.sql(c.change);
    EXPECT_EQ(hub()->dirty, c.dirty);
  }
}

TEST_F(DirtyTest, DirtyPagesListsDirtyUnfrozenPagesThenTheHub) {
  const SeedIdentity mine;
  DirtySeed seed(conn);
  seed.hub();
  seed.page("never", "Never synthesized", "published");
  seed.evidence("never", "E1");
  seed.page("nofp", "No fingerprint");
  seed.page("clean", "Clean", "published");
  seed.evidence("clean", "E1");
  seed.synthesis("clean", "E1", "C0", 10, mine);
  seed.page("other", "Other identity only");
  seed.evidence("other", "E1");
  seed.synthesis("other", "E1", "C0", 10, SeedIdentity{.model_id = "other"});
  // This page and unready were never synthesized; only the frozen flag and the readiness row keep
  // them off the list.
  seed.page("frozen", "Frozen", "published", true);
  seed.evidence("frozen", "E1");
  seed.page("unready", "Not ready");
  seed.evidence("unready", "E1");
  seed.readiness("unready", false);

  auto reports = listed(identity_of(mine));
  // These are never, nofp and other plus the hub, 3 + 1 = 4. The hub is dirty because nothing has
  // been synthesized for it yet.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.back().page_id, "hub") << "the hub comes last";
  std::vector<std::string> ids;
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].dirty);
    ids.push_back(reports[i].page_id);
  }
  // The test leaves the order among the ordinary pages open and fixes only the hub's place, so the
  // ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"never", "nofp", "other"}));
  EXPECT_FALSE(check("other").dirty) << "`dirty` counts the other identity's row";

  // Once synthesized under its listing, the hub drops out.
  seed.synthesis("hub", *reports.back().evidence_fingerprint, "C0", 10);
  reports = listed(identity_of(mine));
  EXPECT_TRUE(std::none_of(reports.begin(), reports.end(), [](const auto& r) { return r.page_class == "hub"; }));
  EXPECT_EQ(reports.size(), 3u);
}

// The dumped text is compared, so the order of the keys counts as well as their values. A missing
// evidence fingerprint is null in the answer for a single page but an empty string in a list
// entry, so a reader of the list has to test for empty text.
TEST_F(DirtyTest, WireForms) {
  const dirty::DirtyReport with{"p", "Page", "anchored", "E1", true};
  const dirty::DirtyReport without{"q", "Q", "synthetic_topic", std::nullopt, true};
  EXPECT_EQ(protocol::to_json(dirty::to_response(with)).dump(),
            R"({"page_id":"p","is_dirty":true,"evidence_fingerprint":"E1"})");
  EXPECT_EQ(protocol::to_json(dirty::to_response(without)).dump(),
            R"({"page_id":"q","is_dirty":true,"evidence_fingerprint":null})");
  EXPECT_EQ(protocol::to_json(protocol::DirtyPagesResponse{{dirty::to_entry(with), dirty::to_entry(without)}}).dump(),
            R"({"dirty_pages":[{"page_id":"p","title":"Page","page_class":"anchored","evidence_fingerprint":"E1"},)"
            R"({"page_id":"q","title":"Q","page_class":"synthetic_topic","evidence_fingerprint":""}]})");
}

}  // namespace
}  // namespace vellicord
