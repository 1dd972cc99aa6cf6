// `dirty` and `dirty-pages` as a host runs them, and how dirty detection's
// errors reach the wire.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/error_mapping.h"
#include "planning/dirty_seed.h"
#include "store/store.h"
#include "support/run_core.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;

// A vault with a hub, a page "p1" with evidence never synthesized, a page
// "p2" without evidence and a frozen page.
class DirtyVault : public ::testing::Test {
 protected:
  // Page f is seeded as frozen through the last argument. The connection ends with this function,
  // before a test takes its first snapshot of the database file.
  void SetUp() override {
    auto conn = vault.open_db();
    testing::DirtySeed seed(conn);
    seed.hub("h");
    seed.page("p1", "Query Planner", "published");
    seed.evidence("p1", "E1");
    seed.page("p2", "Plans");
    seed.page("f", "Frozen", "published", true);
  }

  std::string db_path() const { return vault.db_path(); }

  // Reads the file in binary mode so that no byte is translated. Tests compare a snapshot from
  // before the commands with one from after.
  std::string db_bytes() const {
    std::ifstream in(db_path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  testing::RunResult run(const std::string& subcommand, const std::string& input) {
    return vault.run(subcommand, input);
  }

  testing::TestVault vault;
};

constexpr const char* kIdentity =
    R"({"model_id":"m","provider_id":"prov","prompt_version":"p1","schema_version":"s1","template_version":"t1"})";

TEST_F(DirtyVault, DirtyAnswersOnePageAndWritesNothing) {
  struct Case {
    std::string input;
    int status;
    std::string out;
  };
  // Page p2 is dirty although it has no evidence, and its fingerprint is then null. The frozen
  // page is reported as not dirty, and the unknown key in the second request is ignored.
  const std::vector<Case> cases = {
      {R"({"page_id":"p1"})", 0, R"({"page_id":"p1","is_dirty":true,"evidence_fingerprint":"E1"})"},
      {R"({"page_id":"p2","extra":1})", 0, R"({"page_id":"p2","is_dirty":true,"evidence_fingerprint":null})"},
      {R"({"page_id":"f"})", 0, R"({"page_id":"f","is_dirty":false,"evidence_fingerprint":null})"},
      {R"({"page_id":"nope"})", 1, R"({"error_code":"not_found","message":"page not found: nope"})"},
  };
  // Taken before the loop and compared after it, so one comparison covers all four requests,
  // including the one that fails.
  const std::string before = db_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = run("dirty", c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
  }
  EXPECT_EQ(db_bytes(), before);

  const auto bad = run("dirty", R"({"page_id":7})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(nlohmann::json::parse(bad.out)["error_code"], "schema_validation_failed");
}

TEST_F(DirtyVault, DirtyPagesListsPagesThenHub) {
  const std::string before = db_bytes();
  const auto r = run("dirty-pages", kIdentity);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(db_bytes(), before);

  const auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.size(), 1u);
  const auto& pages = doc.at("dirty_pages");
  // Four pages are seeded, but the frozen one is left out, which leaves p1, p2 and the hub. The
  // check is fatal because the lines below index up to 2.
  ASSERT_EQ(pages.size(), 3u) << r.out;
  // The non-hub pages come in no defined order.
  std::map<std::string, std::string> by_id;
  // Keyed by page id so that the order of the first two entries does not matter. The hub is left
  // out here because its place at the end is fixed.
  for (std::size_t i = 0; i < 2; ++i) by_id[pages[i]["page_id"]] = pages[i].dump();
  EXPECT_EQ(by_id["p1"],
            R"({"page_id":"p1","title":"Query Planner","page_class":"anchored","evidence_fingerprint":"E1"})");
  EXPECT_EQ(by_id["p2"], R"({"page_id":"p2","title":"Plans","page_class":"anchored","evidence_fingerprint":""})");
  const auto& hub = pages[2];
  EXPECT_EQ(hub["page_id"], "h");
  EXPECT_EQ(hub["page_class"], "hub");
  // The hub's fingerprint is not known beforehand, so only its length is checked.
  EXPECT_EQ(hub["evidence_fingerprint"].get<std::string>().size(), 64u);
}

TEST_F(DirtyVault, DirtyPagesNeedsTheWholeIdentity) {
  const auto r = run("dirty-pages", R"({"model_id":"m","provider_id":"prov"})");
  EXPECT_EQ(r.status, 1);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error_code"], "schema_validation_failed");
  // The request gives two of the five identity fields, and each of the three missing ones gets its
  // own error instead of validation stopping at the first.
  EXPECT_EQ(doc["details"]["errors"].size(), 3u) << r.out;
}

TEST(DirtyErrorMapping, EachKind) {
  using evidence::dirty::DirtyError;
  EXPECT_EQ(cli::map_dirty_error(DirtyError::page_not_found("p9")).to_json(),
            R"({"error_code":"not_found","message":"page not found: p9"})");
  EXPECT_EQ(cli::map_dirty_error(DirtyError::sqlite({store::DbError::Kind::Sqlite, 1, "disk I/O error"})).to_json(),
            R"({"error_code":"db_error","message":"disk I/O error"})");
  // Code 5 is SQLITE_BUSY. Unlike code 1 above, which keeps its own message, it is answered with
  // the fixed busy text and a named code in the details, so a host can recognise it.
  const auto busy = cli::map_dirty_error(DirtyError::sqlite({store::DbError::Kind::Sqlite, 5, "database is locked"}));
  EXPECT_EQ(busy.message, protocol::kBusyMessage);
  EXPECT_EQ(busy.details["sqlite_code"], "DatabaseBusy");
}

}  // namespace
}  // namespace vellicord
