/*
 * Calls the command-line layer's functions directly and pins what a host sees of them: the command
 * table, the response text, request validation, error mapping and log filtering. The response
 * tests cover both routes to a line, a JSON document handed over whole and a writer callback
 * streamed in pieces, and expect the same compact text and the same error code from either. The
 * mapping tests feed hand-built store and authority errors through the mappers and compare the
 * resulting codes and messages. No test shares state with another, so they can run in any order.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "cli/command.h"
#include "cli/error_mapping.h"
#include "cli/log.h"

namespace vellicord::cli {
namespace {

// A row copied from its neighbour and half edited keeps a name of the
// other command: its wire name would lead to the other command, its log
// records would name it, or its request would be checked against the other
// command's schema. Every row names its own command in all three, and the
// handler table in dispatch.cpp is checked against the enum's order when
// it compiles.
TEST(CommandTable, EveryRowNamesItsOwnCommandInEveryColumn) {
  // "dirty-pages" -> "DirtyPages"
  const auto member_of = [](std::string_view subcommand) {
    // For "unfreeze-page", `upper` starts true and gives "U", the hyphen is dropped and sets it
    // again, and "p" becomes "P": "UnfreezePage".
    std::string member;
    bool upper = true;
    for (const char c : subcommand) {
      if (c == '-') {
        upper = true;
        continue;
      }
      // The cast to unsigned char matters because std::toupper is undefined for negative values
      // other than EOF, which a plain char may hold.
      member += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
    return member;
  };
  std::set<std::string_view> subcommands;
  for (const auto& entry : command_table()) {
    const std::string subcommand(entry.subcommand);
    // insert() reports false in `second` when the name is already in the set, so two rows with one
    // subcommand fail here.
    EXPECT_TRUE(subcommands.insert(entry.subcommand).second) << subcommand;
    EXPECT_EQ(command_from_subcommand(entry.subcommand), entry.command) << subcommand;
    EXPECT_EQ(entry.member, member_of(entry.subcommand)) << subcommand;
    // unfreeze-page takes freeze-page's request.
    const std::string schema = entry.command == Command::UnfreezePage ? "FreezePageRequest"
                                                                      : std::string(entry.member) + "Request";
    EXPECT_EQ(entry.request_type, schema) << subcommand;
    EXPECT_FALSE(entry.about.empty()) << subcommand;
  }
  // The set holds distinct names, so this fails when a row is missing as well as when one is
  // duplicated.
  EXPECT_EQ(subcommands.size(), kCommandCount);
}

TEST(Dispatch, RespondWritesCompactJsonInRecordOrder) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort "alpha" before "zeta" and
  // the expected text would not match.
  nlohmann::ordered_json r;
  r["zeta"] = "é";
  r["alpha"] = nlohmann::ordered_json::array({1, nullptr});
  EXPECT_EQ(respond(r)->str(), "{\"zeta\":\"é\",\"alpha\":[1,null]}");
}

// A streamed line reaches the output as the same text a whole one would,
// in pieces, and one that cannot be serialised fails before any is written.
TEST(Dispatch, StreamedResponsesAreCheckedBeforeTheyAreWritten) {
  // Large enough that the line has to arrive in more than two pieces, which is checked below.
  const std::string big(300000, 'x');
  auto line = respond_streamed([&](text::JsonWriter& w) {
    w.begin_object().key("a").value(big).key("b").raw("[1,2]").key("c").value("\n").end_object();
    return w.ok();
  });
  ASSERT_TRUE(line);
  std::string written;
  int pieces = 0;
  line->write([&](std::string_view piece) {
    written += piece;
    ++pieces;
  });
  const std::string expected = nlohmann::ordered_json{{"a", big}, {"b", {1, 2}}, {"c", "\n"}}.dump();
  EXPECT_EQ(written, expected + "\n");
  EXPECT_GT(pieces, 2);
  // write() ends the line with a newline, while size() and str() leave it out; a caller adding up
  // bytes must count that one itself.
  EXPECT_EQ(line->size(), expected.size());
  EXPECT_EQ(line->str(), expected);

  // Counts the callback's runs: the failure has to surface from respond_streamed itself, after one
  // run and before there is a line to write.
  int calls = 0;
  auto bad = respond_streamed([&](text::JsonWriter& w) {
    ++calls;
    w.begin_object().key("a").value(std::string("\xff")).end_object();
    return w.ok();
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, protocol::ErrorCode::WriteError);
  EXPECT_EQ(calls, 1);
}

TEST(Dispatch, ResponseThatCannotBeSerialisedIsAWriteError) {
  nlohmann::ordered_json r;
  // The byte 0xFF cannot occur in UTF-8, so nlohmann's dump() throws on it; respond() must turn
  // that into an error value.
  r["text"] = std::string("\xff");
  auto out = respond(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, protocol::ErrorCode::WriteError);
  // rfind with position 0 is a prefix test: the text after the prefix is left unchecked.
  EXPECT_EQ(out.error().message.rfind("serialization error: ", 0), 0u);
}

TEST(Dispatch, ValidateAndParseCollectsEveryViolation) {
  const std::string schema = R"({"type":"object","required":["a","b"],"properties":{"c":{"type":"string"}}})";
  // Three violations: "a" is missing, "b" is missing, and "c" is a number where a string is
  // required. Stopping at the first would report one.
  auto bad = validate_and_parse(R"({"c":1})", schema);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().details["errors"].size(), 3u) << bad.error().to_json();
  // A member the schema doesn't mention passes and is kept in the parsed document.
  auto ok = validate_and_parse(R"({"a":1,"b":2,"unknown":true})", schema);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["unknown"], true);
}

TEST(ErrorMapping, WriteErrors) {
  using store::WriteError;
  struct Case {
    WriteError error;
    protocol::ErrorCode code;
    std::string message;
  };
  // The SQLite rows differ only by result code. 787 and 2067 are extended constraint codes (19 +
  // 3*256 and 19 + 8*256): a foreign key failure becomes a write error with a prefix, a unique
  // failure stays a database error with its own text. Code 5, busy, has its text replaced by the
  // fixed message.
  const std::vector<Case> cases = {
      {WriteError::page_not_found("p1"), protocol::ErrorCode::WriteError, "page not found: p1"},
      {WriteError::frozen("page p1"), protocol::ErrorCode::WriteError, "frozen: page p1"},
      {WriteError::unknown_freeze_event("e1"), protocol::ErrorCode::WriteError, "unknown freeze event: e1"},
      {WriteError::coverage_contract("x"), protocol::ErrorCode::WriteError, "coverage contract violation: x"},
      {WriteError::json("bad json"), protocol::ErrorCode::WriteError, "bad json"},
      {WriteError::sqlite({store::DbError::Kind::Sqlite, 787, "FOREIGN KEY constraint failed"}),
       protocol::ErrorCode::WriteError, "foreign key violation: FOREIGN KEY constraint failed"},
      {WriteError::sqlite({store::DbError::Kind::Sqlite, 2067, "UNIQUE constraint failed: t.x"}),
       protocol::ErrorCode::DbError, "UNIQUE constraint failed: t.x"},
      {WriteError::sqlite({store::DbError::Kind::Sqlite, 5, "database is locked"}), protocol::ErrorCode::DbError,
       std::string(protocol::kBusyMessage)},
  };
  for (const auto& c : cases) {
    const auto e = map_write_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ErrorMapping, AuthorityErrorsKeepNestedCodes) {
  using authority::AuthorityError;
  // The outer kind only says that a write failed; the code has to come from the store error
  // carried inside.
  AuthorityError nested{AuthorityError::Kind::Write, "", store::WriteError::page_not_found("p"), {}};
  EXPECT_EQ(map_authority_error(nested).code, protocol::ErrorCode::WriteError);
  AuthorityError missing{AuthorityError::Kind::ActionNotFound, "act-1", {}, {}};
  EXPECT_EQ(map_authority_error(missing).to_json(),
            R"({"error_code":"not_found","message":"action not found: act-1"})");
  AuthorityError stale{AuthorityError::Kind::StaleAction, "act-1", {}, {}};
  EXPECT_EQ(map_authority_error(stale).code, protocol::ErrorCode::Conflict);
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string filter;
    bool parses;
    bool debug_on;  // is a debug record of our target written?
    bool info_on;
  };
  // A directive naming the target beats the bare level, whichever is the lower:
  // "debug,vellicord_core=warn" silences info too. With no bare level, a target nothing names is
  // off, and "vellicord=debug" shows that a mere leading part of the name doesn't match.
  const std::vector<Case> cases = {
      {"info", true, false, true},
      {"debug", true, true, true},
      {"TRACE", true, true, true},
      {"off", true, false, false},
      {"warn,vellicord_core=debug", true, true, true},
      {"debug,vellicord_core=warn", true, false, false},
      {"other_crate=trace", true, false, false},
      {"vellicord=debug", true, false, false},
      {"", false, false, false},
      {"loud", false, false, false},
      {"=debug", false, false, false},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.filter);
    ASSERT_EQ(f.has_value(), c.parses) << c.filter;
    // A rejected filter has no value to query, so the two level checks apply to parsed ones.
    if (!f) continue;
    EXPECT_EQ(f->enabled(Level::Debug, kLogTarget), c.debug_on) << c.filter;
    EXPECT_EQ(f->enabled(Level::Info, kLogTarget), c.info_on) << c.filter;
  }
}

}  // namespace
}  // namespace vellicord::cli
