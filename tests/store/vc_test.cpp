/*
 * Runs the journal writers vc::append and vc::append_json against a real database and reads the
 * rows back through the fixture's journal(). Whole journals are compared, so a surplus row fails a
 * test as surely as a missing one. The two failing calls share one database, and the single check
 * after them covers both.
 */
#include "store/vc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"

namespace vellicord::store {
namespace {

using testing::JournalRow;
using VcTest = testing::StoreTest;

TEST_F(VcTest, AppendBindsTextOrNullAndStampsTheTime) {
  ASSERT_TRUE(vc::append(conn, "window", "w1", vc::kDelete, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(vc::append(conn, "note", "n1", vc::kInsert, std::nullopt, std::string("{\"a\":1}"), std::nullopt));
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"window", "w1", "delete", std::nullopt, std::nullopt, std::nullopt},
                           {"note", "n1", "insert", std::nullopt, "{\"a\":1}", std::nullopt},
                       }));
  // Five seconds of slack let the clock tick between the appends and this query.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE at >= strftime('%s','now') - 5 AND at <= strftime('%s','now')"), 2);
  // The calls above pass no action id, so the column stays NULL in both rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE authorizing_action_id IS NULL"), 2);
}

TEST_F(VcTest, AppendJsonWritesCompactJsonInTheRecordsKeyOrder) {
  nlohmann::ordered_json after;
  after["zeta"] = "z";
  after["alpha"] = nlohmann::ordered_json::array({1, "two"});
  after["mid"] = nullptr;
  ASSERT_TRUE(vc::append_json(conn, "page", "p1", vc::kUpdate, nlohmann::ordered_json::object(), after));
  // The default nlohmann::json would sort these keys as alpha, mid, zeta. The empty object is
  // stored as the text {}, whereas nullopt gives NULL.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"page", "p1", "update", "{}", R"({"zeta":"z","alpha":[1,"two"],"mid":null})",
                            std::nullopt},
                       }));
}

TEST_F(VcTest, AppendJsonFailures) {
  // Text that is not UTF-8 cannot be serialised: a Json error, nothing written.
  nlohmann::ordered_json bad;
  // The assignment takes the bytes unchecked; they are rejected only when the value is dumped.
  bad["title"] = std::string("\xff\xfe");
  auto json_failure = vc::append_json(conn, "page", "p1", vc::kInsert, std::nullopt, bad);
  ASSERT_FALSE(json_failure);
  EXPECT_EQ(json_failure.error().kind, WriteError::Kind::Json);

  // The freeze event column references freeze_event.
  auto fk = vc::append_json(conn, "page", "p1", vc::kInsert, std::nullopt, nlohmann::ordered_json::object(),
                            std::string("no-such-event"));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind, WriteError::Kind::ForeignKey);
  EXPECT_TRUE(journal().empty());
}

}  // namespace
}  // namespace vellicord::store
