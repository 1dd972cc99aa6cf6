// Freezing pages and the life of blocked actions: event ids, the journal row
// a freeze leaves, payload scopes, expiry, listing order and applying.

#include "authority/authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/b3sum.h"
#include "support/store_fixture.h"
#include "tables/page_manifest.h"

namespace vellicord {
namespace {

using authority::AuthorityError;
using protocol::BlockedActionEntry;
using testing::JournalRow;

// Each helper wraps one authority or page call, records a test failure if the call fails, and then
// hands back a plain value, so the tests read results without unwrapping them. After a failure
// that value is empty or default-constructed and the test runs on. Tests that expect a refusal
// call the authority functions directly instead.
class AuthorityTest : public testing::StoreTest {
 protected:
  // Two layers are folded here: the outer result says whether the query ran, the inner optional
  // whether the page exists. A failed query is reported and then looks like an absent page.
  std::optional<tables::Page> page(const std::string& page_id) {
    auto p = tables::page_manifest::fetch_by_id(conn, page_id);
    EXPECT_TRUE(p);
    return p.value_or(std::nullopt);
  }

  // The error is read only when the check fails, because the streamed message is evaluated on the
  // failing branch alone. The same holds in unfreeze.
  authority::FreezeChange freeze(const std::string& page_id) {
    auto change = authority::freeze_page(conn, page_id);
    EXPECT_TRUE(change) << static_cast<int>(change.error().kind);
    return change.value_or(authority::FreezeChange{});
  }

  authority::FreezeChange unfreeze(const std::string& page_id) {
    auto change = authority::unfreeze_page(conn, page_id);
    EXPECT_TRUE(change) << static_cast<int>(change.error().kind);
    return change.value_or(authority::FreezeChange{});
  }

  // The reason comes last here so that it can default, while the aggregate passed on wants kind,
  // reason, fingerprint, payload. Keep the two orders apart when adding a parameter, since three
  // of the four are strings and a swap would still compile.
  BlockedActionEntry record(const std::string& kind, const std::string& fingerprint, const nlohmann::json& payload,
                            const std::string& reason = "policy") {
    auto stored = authority::upsert_current_blocked_action(conn, {kind, reason, fingerprint, payload});
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().detail + stored.error().db.message);
    return stored.value_or(BlockedActionEntry{});
  }

  // An empty result means that no row has this id; a query that fails is reported as a test
  // failure first.
  std::optional<BlockedActionEntry> action(const std::string& id) {
    auto found = authority::blocked_action_by_id(conn, id);
    EXPECT_TRUE(found);
    return found.value_or(std::nullopt);
  }

  // A row written directly, for states and times the operations can't be
  // made to produce on demand.
  void seed_action(const std::string& id, const std::string& kind, const std::string& fingerprint,
                   const std::string& payload_json, const std::string& status, std::int64_t created_at,
                   std::int64_t updated_at, std::optional<std::int64_t> applied_at = std::nullopt) {
    // This bypasses the recording operation, so no other row expires and the id need not be the
    // hash of kind and fingerprint. The reason is fixed to 'policy', which tests comparing whole
    // rows rely on.
    sql("INSERT INTO blocked_action(action_id, action_kind, reason, fingerprint, payload_json, status, created_at, "
        "updated_at, applied_at) VALUES (?1, ?2, 'policy', ?3, ?4, ?5, ?6, ?7, ?8)",
        id, kind, fingerprint, payload_json, status, created_at, updated_at, applied_at);
  }

  // The word "missing" stands for an absent row, so a comparison fails with readable text instead
  // of dereferencing an empty optional.
  std::string status_of(const std::string& id) {
    const auto a = action(id);
    return a ? a->status : "missing";
  }
};

// Spells out the page text expected in the journal's before and after columns, compared as an
// exact string, so key order and spacing matter. Title and path derive from the id: "p1" gives "T
// p1" and "wiki/p1.md", so a page must be seeded with those values for the comparison to hold.
std::string page_json(const std::string& id, std::int64_t updated_at, bool frozen) {
  return R"({"page_id":")" + id + R"(","title":"T )" + id + R"(","page_class":"anchored","path":"wiki/)" + id +
         R"(.md","status":"candidate","created_at":1,"updated_at":)" + std::to_string(updated_at) +
         R"(,"frozen":)" + (frozen ? "true" : "false") + "}";
}

// Puts a zero byte between parts but none at the end: {"page_update", "fp1"} becomes 11 + 1 + 3 =
// 15 bytes. The zero is pushed as a single char because appending the literal "\0" as a C string
// would add nothing.
std::string nul_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += parts[i];
  }
  return out;
}

// --- Freezing ------------------------------------------------------------------

TEST_F(AuthorityTest, FreezeAndUnfreezeLeaveAnEventAndAJournalRowNamingIt) {
  // The title and path follow the pattern page_json builds, which lets the journal rows below be
  // written from the id alone.
  seed_page("p1", "wiki/p1.md", "T p1");

  const auto frozen = freeze("p1");
  EXPECT_EQ(frozen.event_kind, "freeze");
  // Seven characters of prefix and 64 hex digits, the text form of a 32-byte hash, make 71 in all.
  ASSERT_EQ(frozen.event_id.size(), std::string("freeze-").size() + 64);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(frozen.event_id.rfind("freeze-", 0), 0u);
  EXPECT_TRUE(frozen.page.frozen);
  EXPECT_EQ(page("p1"), frozen.page);
  // The event's created_at must equal the page's new updated_at, which ties both rows to the same
  // time value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event WHERE event_id = '" + frozen.event_id +
                  "' AND page_id = 'p1' AND event_kind = 'freeze' AND created_at = " +
                  std::to_string(frozen.page.updated_at)),
            1);

  // The flag now holds against writes that name no event.
  auto plain = tables::page_manifest::upsert(conn, frozen.page, std::nullopt);
  // Stops the test if the write went through, since the next line reads an error that only a
  // failed result holds.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, store::WriteError::Kind::Frozen);

  const auto thawed = unfreeze("p1");
  EXPECT_EQ(thawed.event_kind, "unfreeze");
  EXPECT_FALSE(thawed.page.frozen);
  EXPECT_NE(thawed.event_id, frozen.event_id);

  // The rows form a chain: the first one's after is the second one's before, with updated_at going
  // from the seeded 1 to the freeze time to the unfreeze time. Exactly two rows are expected, so
  // the refused plain write in between must leave none.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"page", "p1", "update", page_json("p1", 1, false),
                            page_json("p1", frozen.page.updated_at, true), frozen.event_id},
                           {"page", "p1", "update", page_json("p1", frozen.page.updated_at, true),
                            page_json("p1", thawed.page.updated_at, false), thawed.event_id},
                       }));
  ASSERT_TRUE(tables::page_manifest::upsert(conn, thawed.page, std::nullopt)) << "an unfrozen page takes plain writes";
}

TEST_F(AuthorityTest, RepeatedFreezesAndAnUnfreezeOfAnUnfrozenPageEachRecordAnEvent) {
  seed_page("p1", "wiki/p1.md", "T p1");
  seed_page("p2", "wiki/p2.md", "T p2");
  const auto first = freeze("p1");
  const auto second = freeze("p1");
  // Both freezes can fall within the same second, with the same page and kind, so the ids then
  // differ only through the nanosecond reading.
  EXPECT_NE(first.event_id, second.event_id);
  EXPECT_TRUE(second.page.frozen);
  const auto thawed = unfreeze("p2");
  EXPECT_FALSE(thawed.page.frozen);
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event WHERE page_id = 'p1' AND event_kind = 'freeze'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event WHERE page_id = 'p2' AND event_kind = 'unfreeze'"), 1);
  const auto rows = journal();
  // Three operations give three rows, in call order: two for p1, then one for p2. The size is
  // asserted because the lines below index into the list.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].freeze_event_id, second.event_id);
  EXPECT_EQ(rows[2].freeze_event_id, thawed.event_id);
  // The flag was false before and stays false, yet the row still carries the new updated_at.
  EXPECT_EQ(rows[2].after, page_json("p2", thawed.page.updated_at, false));
}

TEST_F(AuthorityTest, EventIdsHashPageKindSecondsAndNanoseconds) {
  // The expected hash comes from b3sum rather than from the code under test. Numbers enter as
  // decimal text, and the two times describe one instant: 1700000000123456789 nanoseconds is
  // second 1700000000 plus 123456789 nanoseconds.
  const std::string expected = testing::b3sum_hex(nul_joined({"p1", "freeze", "1700000000", "1700000000123456789"}));
  ASSERT_EQ(expected.size(), 64u) << "b3sum unavailable";
  EXPECT_EQ(authority::freeze_event_id("p1", "freeze", 1700000000, 1700000000123456789), "freeze-" + expected);
  // Within one second only the nanosecond reading tells two events apart.
  EXPECT_NE(authority::freeze_event_id("p1", "freeze", 1700000000, 1700000000123456789),
            authority::freeze_event_id("p1", "freeze", 1700000000, 1700000000123456790));
  // With page and both times equal, the kind alone has to change the id.
  EXPECT_NE(authority::freeze_event_id("p1", "freeze", 5, 6), authority::freeze_event_id("p1", "unfreeze", 5, 6));
}

TEST_F(AuthorityTest, FreezingAnUnknownPageIsNotFoundAndWritesNothing) {
  for (const bool thaw : {false, true}) {
    auto change = thaw ? authority::unfreeze_page(conn, "nope") : authority::freeze_page(conn, "nope");
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().kind, AuthorityError::Kind::PageNotFound);
    EXPECT_EQ(change.error().detail, "nope");
  }
  // Counted after both the freeze and the unfreeze attempt, so a stray row from either one would
  // show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

TEST_F(AuthorityTest, AFailedPageWriteTakesTheEventWithIt) {
  seed_page("p1", "wiki/p1.md", "T p1");
  // A page write also inserts its journal row into vc, so this trigger makes the write fail
  // partway through the freeze. Being temporary, it belongs to this connection and is not stored
  // in the database's own schema.
  sql("CREATE TEMP TRIGGER refuse_journal BEFORE INSERT ON vc BEGIN SELECT RAISE(ABORT, 'journal refused'); END");
  auto change = authority::freeze_page(conn, "p1");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().kind, AuthorityError::Kind::Write);
  // The event and the page change must stand or fall together; an event left behind here would
  // name a freeze that did not happen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event"), 0);
  EXPECT_FALSE(page("p1")->frozen);
}

// --- Action ids and scopes -------------------------------------------------------

TEST_F(AuthorityTest, ActionIdHashesKindAndFingerprintOnly) {
  const std::string expected = testing::b3sum_hex(nul_joined({"page_update", "fp1"}));
  ASSERT_EQ(expected.size(), 64u) << "b3sum unavailable";
  EXPECT_EQ(authority::action_id("page_update", "fp1"), "act-" + expected);
  // Both pairs run together to the same text, "page_updatefp1". Only the separator between kind
  // and fingerprint keeps their ids apart.
  EXPECT_NE(authority::action_id("page_update", "fp1"), authority::action_id("page_updat", "efp1"));
}

TEST_F(AuthorityTest, PayloadScopeRules) {
  struct Case {
    const char* payload;
    // Empty when the payload yields no scope.
    std::optional<std::string> scope;
  };
  // The cases fix an order of precedence: a string page_id wins, then canonical and loser ids
  // together, then the merge ids. A value of the wrong type counts as absent, so page_id 7 falls
  // through to the repair pair. Merge ids keep only strings, deduplicated and sorted by byte: "é",
  // "z", "Z", 3 gives Z (0x5A), z (0x7A), é (first byte 0xC3). An empty or non-array list, or a
  // payload that is not an object, gives no scope.
  const std::vector<Case> cases = {
      {R"({"page_id":"P"})", "page:P"},
      {R"({"page_id":"P","merge_page_ids":["a","b"],"canonical_page_id":"c","loser_page_id":"l"})", "page:P"},
      {R"({"page_id":7,"canonical_page_id":"c","loser_page_id":"l"})", "structural-repair:c:l"},
      {R"({"loser_page_id":"l","canonical_page_id":"c","merge_page_ids":["x"]})", "structural-repair:c:l"},
      {R"({"canonical_page_id":"c","merge_page_ids":["x"]})", "merge:x"},
      {R"({"merge_page_ids":["b","a","b"]})", "merge:a,b"},
      {R"({"merge_page_ids":["é","z","Z",3]})", "merge:Z,z,é"},
      {R"({"merge_page_ids":[1,null]})", std::nullopt},
      {R"({"merge_page_ids":[]})", std::nullopt},
      {R"({"merge_page_ids":"a"})", std::nullopt},
      {R"({"canonical_page_id":"c"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["page_id"])", std::nullopt},
      {R"("page:P")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority::action_payload_scope(nlohmann::json::parse(c.payload)), c.scope) << c.payload;
  }
}

// --- Recording -------------------------------------------------------------------

TEST_F(AuthorityTest, RecordingStoresTheCanonicalPayloadAsCurrent) {
  const auto stored = record("page_update", "fp1", nlohmann::json::parse(R"({"title":"T","page_id":"P","b":[2,1]})"));
  EXPECT_EQ(stored.action_id, authority::action_id("page_update", "fp1"));
  EXPECT_EQ(stored.action_kind, "page_update");
  EXPECT_EQ(stored.reason, "policy");
  EXPECT_EQ(stored.fingerprint, "fp1");
  // Object keys come out sorted and without spaces, though the input had title first; the array
  // [2,1] keeps its order because order is part of an array's value.
  EXPECT_EQ(stored.payload_json, R"({"b":[2,1],"page_id":"P","title":"T"})");
  EXPECT_EQ(stored.status, "current");
  EXPECT_EQ(stored.created_at, stored.updated_at);
  EXPECT_EQ(stored.applied_at, std::nullopt);
  EXPECT_EQ(action(stored.action_id), stored);
}

TEST_F(AuthorityTest, RecordingAgainMakesTheSameRowCurrentKeepingItsCreationTime) {
  // Each status gets a kind of its own, such as "k_applied", so the three ids differ and no round
  // can expire the row of another.
  for (const char* status : {"applied", "expired", "current"}) {
    const std::string id = authority::action_id(std::string("k_") + status, "fp");
    // Even the current row is seeded with an applied_at of 6, so the check that it is empty
    // afterwards proves it is cleared whatever the earlier status was.
    seed_action(id, std::string("k_") + status, "fp", R"({"page_id":"old"})", status, 5, 6, 6);
    const auto stored = record(std::string("k_") + status, "fp", {{"page_id", "new"}}, "policy2");
    EXPECT_EQ(stored.action_id, id) << status;
    EXPECT_EQ(stored.status, "current") << status;
    EXPECT_EQ(stored.created_at, 5) << status;
    EXPECT_GT(stored.updated_at, 6) << status;
    EXPECT_EQ(stored.applied_at, std::nullopt) << status;
    EXPECT_EQ(stored.reason, "policy2") << status;
    EXPECT_EQ(stored.payload_json, R"({"page_id":"new"})") << status;
  }
  // Still the three seeded rows: recording again updated them in place and added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_action"), 3);
}

TEST_F(AuthorityTest, ANewActionExpiresOnlyTheCurrentOnesOfItsKindAndScope) {
  // The new action below has kind page_update and scope "page:P". Of the rows set up here only
  // this one matches on kind, scope and current status; each of the others misses on one of them.
  const auto old_update = record("page_update", "fp1", {{"page_id", "P"}});
  const auto rewrite = record("large_rewrite", "fp2", {{"page_id", "P"}});
  const auto other_page = record("page_update", "fp3", {{"page_id", "Q"}});
  const auto no_scope = record("page_update", "fp4", {{"title", "P"}});
  seed_action("act-unparsable", "page_update", "fp5", "{not json", "current", 1, 1);
  seed_action("act-applied", "page_update", "fp6", R"({"page_id":"P"})", "applied", 1, 1, 1);

  // The fingerprint and title differ from the first action's, but the scope is taken from page_id
  // alone, so both fall under "page:P".
  const auto newer = record("page_update", "fp7", {{"page_id", "P"}, {"title", "changed"}});

  EXPECT_EQ(status_of(old_update.action_id), "expired");
  // Not strictly greater, because both recordings may happen within one tick of the clock.
  EXPECT_GE(action(old_update.action_id)->updated_at, old_update.updated_at);
  EXPECT_EQ(status_of(rewrite.action_id), "current") << "another kind keeps its action";
  EXPECT_EQ(status_of(other_page.action_id), "current") << "another page keeps its action";
  EXPECT_EQ(status_of(no_scope.action_id), "current") << "an action without scope is never superseded";
  EXPECT_EQ(status_of("act-unparsable"), "current") << "an unreadable payload is left alone";
  EXPECT_EQ(status_of("act-applied"), "applied") << "only current actions expire";
  EXPECT_EQ(status_of(newer.action_id), "current");

  // Merge scopes compare the sorted, deduplicated id sets.
  const auto merge_ab = record("merge_existing_pages", "m1", {{"merge_page_ids", {"b", "a"}}});
  // {"b", "a"} and {"a", "b", "a"} both reduce to "merge:a,b", so this recording supersedes the
  // one before it.
  record("merge_existing_pages", "m2", {{"merge_page_ids", {"a", "b", "a"}}});
  EXPECT_EQ(status_of(merge_ab.action_id), "expired");
}

TEST_F(AuthorityTest, APayloadThatIsNotCanonicalJsonIsAJsonErrorAndWritesNothing) {
  // The byte 0xFF cannot occur in well-formed UTF-8. The json value holds it without complaint, so
  // the refusal has to come when the payload is turned into text, before a row is stored.
  auto stored = authority::upsert_current_blocked_action(
      conn, {"page_update", "policy", "fp", nlohmann::json{{"page_id", std::string("bad \xff byte")}}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, AuthorityError::Kind::Json);
  EXPECT_FALSE(stored.error().detail.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_action"), 0);
}

// --- Listing, matching and applying ------------------------------------------------

TEST_F(AuthorityTest, ListingIsNewestUpdateFirstThenByActionId) {
  // Rows b and a share the time 20 and go in with b first, so insertion order would not pass for
  // id order. The expired and applied rows have the latest time, 40, and would head the list if
  // status were ignored.
  seed_action("act-b", "k", "f1", "{}", "current", 1, 20);
  seed_action("act-c", "k", "f2", "{}", "current", 1, 30);
  seed_action("act-a", "k", "f3", "{}", "current", 1, 20);
  seed_action("act-d", "k", "f4", "{}", "expired", 1, 40);
  seed_action("act-e", "k", "f5", "{}", "applied", 1, 40, 40);
  auto listed = authority::list_current_blocked_actions(conn);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& a : *listed) ids.push_back(a.action_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"act-c", "act-a", "act-b"}));
}

// A stored row reads back whole; a NULL action id (the key column allows
// one) reads as empty rather than failing the listing.
TEST_F(AuthorityTest, AStoredActionReadsBackWholeAndANullIdAsEmpty) {
  // The three times are all different, so a mix-up between the time columns would show.
  seed_action("act-a", "k", "fp", R"({"page_id":"p"})", "applied", 1, 2, 3);
  EXPECT_EQ(action("act-a"),
            (BlockedActionEntry{"act-a", "k", "policy", "fp", R"({"page_id":"p"})", "applied", 1, 2, 3}));
  sql("INSERT INTO blocked_action(action_id, action_kind, reason, fingerprint, payload_json, status, created_at, "
      "updated_at) VALUES (NULL, 'k', 'policy', 'f0', '{}', 'current', 4, 5)");
  auto listed = authority::list_current_blocked_actions(conn);
  ASSERT_TRUE(listed);
  // Only the row with the NULL id is listed, as act-a is applied. Its applied_at was left out of
  // the insert and reads back empty.
  EXPECT_EQ(*listed,
            (std::vector<BlockedActionEntry>{{"", "k", "policy", "f0", "{}", "current", 4, 5, std::nullopt}}));
}

TEST_F(AuthorityTest, AppliedActionMatchesNeedsTheAppliedStatusAndTheSameFingerprint) {
  // The applied and current rows share kind and fingerprint, so only the status can separate their
  // answers.
  seed_action("act-applied", "k", "fp", "{}", "applied", 1, 2, 2);
  seed_action("act-current", "k", "fp", "{}", "current", 1, 2);
  seed_action("act-expired", "k2", "fp", "{}", "expired", 1, 2);
  struct Case {
    const char* id;
    const char* fingerprint;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"act-applied", "fp", true},   {"act-applied", "other", false}, {"act-current", "fp", false},
      {"act-expired", "fp", false},  {"act-missing", "fp", false},
  };
  for (const auto& c : cases) {
    auto matches = authority::applied_action_matches(conn, c.id, c.fingerprint);
    // This checks that the query ran; the answer itself is read on the next line. An unknown id is
    // a plain false, not an error.
    ASSERT_TRUE(matches);
    EXPECT_EQ(*matches, c.matches) << c.id << " " << c.fingerprint;
  }
}

TEST_F(AuthorityTest, ApplyingMarksTheActionAppliedOnce) {
  const auto recorded = record("page_update", "fp1", {{"page_id", "P"}});
  auto applied = authority::apply_current_action(conn, recorded.action_id);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, "applied");
  ASSERT_TRUE(applied->applied_at);
  // Marking an action applied is itself an update, so both columns must carry the same time.
  EXPECT_EQ(*applied->applied_at, applied->updated_at);
  EXPECT_GE(applied->updated_at, recorded.updated_at);
  EXPECT_EQ(applied->created_at, recorded.created_at);
  EXPECT_EQ(action(recorded.action_id), *applied);
  EXPECT_TRUE(*authority::applied_action_matches(conn, recorded.action_id, "fp1"));

  auto again = authority::apply_current_action(conn, recorded.action_id);
  ASSERT_FALSE(again);
  // The row still exists but is no longer current, hence a stale action rather than one not found.
  EXPECT_EQ(again.error().kind, AuthorityError::Kind::StaleAction);
  EXPECT_EQ(again.error().detail, recorded.action_id);
  EXPECT_EQ(action(recorded.action_id), *applied) << "a stale apply leaves the row as it was";
}

TEST_F(AuthorityTest, StaleAndUnknownActionsAreRefusedWithoutChange) {
  seed_action("act-expired", "k", "fp", "{}", "expired", 1, 2);
  seed_action("act-current", "k", "fp2", "{}", "current", 1, 2);
  // Whole rows are kept for comparison at the end, so even a touched updated_at would count as a
  // change.
  const auto expired_before = action("act-expired");
  const auto current_before = action("act-current");

  auto expired = authority::apply_current_action(conn, "act-expired");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, AuthorityError::Kind::StaleAction);

  // The row is current, but its stored fingerprint is "fp2". A caller holding another fingerprint
  // is refused as stale, just as if the status had moved on.
  auto wrong_fingerprint = authority::mark_action_applied(conn, "act-current", "fp-other");
  ASSERT_FALSE(wrong_fingerprint);
  EXPECT_EQ(wrong_fingerprint.error().kind, AuthorityError::Kind::StaleAction);

  // Both entry points must tell an id without a row apart from a stale one, and name that id in
  // the detail.
  for (const bool marked : {false, true}) {
    auto missing = marked ? authority::mark_action_applied(conn, "act-missing", "fp")
                          : authority::apply_current_action(conn, "act-missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AuthorityError::Kind::ActionNotFound);
    EXPECT_EQ(missing.error().detail, "act-missing");
  }
  EXPECT_EQ(action("act-expired"), expired_before);
  EXPECT_EQ(action("act-current"), current_before);
}

}  // namespace
}  // namespace vellicord
