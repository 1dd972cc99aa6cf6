// A record's field list read from a statement row: one column per field in
// list order, NULL as an absent optional, and the same refusals as the
// hand-written readers give.

#include "store/row_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/level_enum.h"

namespace vellicord::store {
namespace {

using testing::Level;
using testing::level_name;
using testing::parse_level;

// Two integer columns that kEntry takes in through inline_fields, so they are read as two more
// columns of the same row and not as a single nested value.
struct Stamp {
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Stamp&) const = default;
};

constexpr auto kStamp =
    text::field_list(text::field("created_at", &Stamp::created_at), text::field("updated_at", &Stamp::updated_at));

// One member for each kind of column under test: plain, list, optional and enumeration, plus a
// nested struct. The test below fills it by position in braces, so moving a member means changing
// that list too.
struct Entry {
  std::int64_t rowid = 0;
  std::string id;
  bool done = false;
  double score = 0.0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::int64_t> closed_at;
  Level level = Level::Low;
  std::optional<Level> previous_level;
  Stamp stamp;

  bool operator==(const Entry&) const = default;
};

// The order here sets the column numbers, and not the order of the members. Counted from the first
// column given, tags is 4, note 5 and level 7, while the two inlined stamp fields take 9 and 10.
constexpr auto kEntry =
    text::field_list(text::field("rowid", &Entry::rowid).not_in_json(),
                     text::field("id", &Entry::id),
                     text::field("done", &Entry::done),
                     text::field("score", &Entry::score),
                     text::field("tags", &Entry::tags),
                     text::field("note", &Entry::note),
                     text::field("closed_at", &Entry::closed_at),
                     text::enum_field("level", &Entry::level, level_name, parse_level),
                     text::enum_field("previous_level", &Entry::previous_level, level_name, parse_level),
                     text::inline_fields(&Entry::stamp, kStamp));

// The columns of kEntry after a leading column that is not the entry's.
constexpr std::string_view kSelect =
    "SELECT 'other', ?1 AS rowid, ?2 AS id, ?3 AS done, ?4 AS score, ?5 AS tags, ?6 AS note, ?7 AS closed_at, "
    "?8 AS level, ?9 AS previous_level, ?10 AS created_at, ?11 AS updated_at";

// Raw values for one readable row; each test alters only what it needs. Texts are optional even
// where Entry's are not, so that a case can bind NULL to a required field.
struct Columns {
  std::int64_t rowid = 3;
  std::optional<std::string> id = "e1";
  // Neither 0 nor 1, to show that a nonzero integer reads as true.
  std::int64_t done = 2;
  double score = 0.5;
  std::optional<std::string> tags = R"(["a","b"])";
  std::optional<std::string> note;
  std::optional<std::int64_t> closed_at;
  std::optional<std::string> level = "high";
  std::optional<std::string> previous_level;
  std::int64_t created_at = 10;
  std::int64_t updated_at = 20;
};

DbResult<Entry> read(Connection& conn, const Columns& c) {
  auto stmt = conn.prepare(kSelect);
  if (!stmt) return std::unexpected(stmt.error());
  // Values go in as ?1 to ?11, so this order has to match the numbering in kSelect.
  stmt->bind_all(c.rowid, c.id, c.done, c.score, c.tags, c.note, c.closed_at, c.level, c.previous_level,
                 c.created_at, c.updated_at);
  auto row = stmt->step();
  // EXPECT and not ASSERT, since ASSERT returns nothing and this function has a result.
  EXPECT_TRUE(row && *row);
  // Starting at 1 steps over the 'other' column, so rowid is read from index 1 and id from index
  // 2.
  return record_from_row(*stmt, kEntry, 1);
}

TEST(RowFields, ReadsOneColumnPerFieldFromTheFirstColumnGiven) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  const Entry expected{3, "e1", true, 0.5, {"a", "b"}, std::nullopt, std::nullopt, Level::High, std::nullopt, {10, 20}};
  EXPECT_EQ(read(*conn, {}), expected) << "NULL reads as absent";

  Columns set;
  // An empty text, a zero and an empty list are values of their own and must not turn into absent
  // ones.
  set.note = "";
  set.closed_at = 0;
  set.previous_level = "low";
  set.tags = "[]";
  Entry with = expected;
  with.note = "";
  with.closed_at = 0;
  with.previous_level = Level::Low;
  with.tags = {};
  EXPECT_EQ(read(*conn, set), with);
}

TEST(RowFields, RefusesAColumnItCannotRead) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  struct Case {
    std::string what;
    Columns columns;
    DbError::Kind kind;
    std::string message;
  };
  // The count must match the entries filled in below: a case left at its defaults holds a readable
  // row, and the ASSERT_FALSE in the loop would then fail.
  std::vector<Case> cases(6);
  // The index in a message is the statement's own and counts the leading column: other 0, rowid 1,
  // id 2.
  cases[0] = {"a NULL text", {}, DbError::Kind::Type, "Invalid column type Null at index: 2, name: id"};
  cases[0].columns.id.reset();
  cases[1] = {"a list that is not JSON",
              {},
              DbError::Kind::Conversion,
              "Conversion error from type Text at index: 5, [json.exception.parse_error.101] parse error at line 1, "
              "column 2: syntax error while parsing value - invalid literal; last read: '[x'"};
  cases[1].columns.tags = "[x";
  // This text parses as JSON, so the refusal comes from the element type and carries the reader's
  // message instead of the parser's.
  cases[2] = {"a list of numbers",
              {},
              DbError::Kind::Conversion,
              "Conversion error from type Text at index: 5, expected a JSON array of strings"};
  cases[2].columns.tags = "[1]";
  cases[3] = {"a NULL list", {}, DbError::Kind::Type, "Invalid column type Null at index: 5, name: tags"};
  cases[3].columns.tags.reset();
  cases[4] = {"an enumeration value that names none",
              {},
              DbError::Kind::Conversion,
              R"(Conversion error from type Text at index: 8, unknown value "middle")"};
  cases[4].columns.level = "middle";
  // previous_level reads NULL as absent because it is optional; level has no such state and
  // reports the wrong type.
  cases[5] = {"an absent enumeration that is not optional", {}, DbError::Kind::Type,
              "Invalid column type Null at index: 8, name: level"};
  cases[5].columns.level.reset();
  for (const auto& c : cases) {
    auto entry = read(*conn, c.columns);
    ASSERT_FALSE(entry) << c.what;
    EXPECT_EQ(entry.error().kind, c.kind) << c.what;
    EXPECT_EQ(entry.error().message, c.message) << c.what;
  }
}

TEST(RowFields, AnOptionalTextStillRefusesAnotherStorageType) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  // No leading column here and no start index given below, so the fields count from 0 and note is
  // column 5.
  auto stmt = conn->prepare("SELECT 1, 'e', 0, 0.0, '[]', x'00' AS note, NULL, 'low', NULL, 0, 0");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  auto entry = record_from_row(*stmt, kEntry);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, "Invalid column type Blob at index: 5, name: note");
}

// A key column without NOT NULL reads as Statement::text reads it.
TEST(RowFields, ANullAsEmptyTextReadsNullAsTheEmptyText) {
  struct Keyed {
    std::string key;
    std::string name;

    bool operator==(const Keyed&) const = default;
  };
  // Only key carries the mark; name stays an ordinary text, which the last part of the test relies
  // on.
  constexpr auto kKeyed =
      text::field_list(text::field("key", &Keyed::key).null_as_empty(), text::field("name", &Keyed::name));
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  // The third row shows that a key stored as an integer is read as its text, 7 becoming "7".
  for (const auto& [select, expected] : {std::pair{"SELECT NULL, 'n'", Keyed{"", "n"}},
                                         std::pair{"SELECT 'k', 'n'", Keyed{"k", "n"}},
                                         std::pair{"SELECT 7, 'n'", Keyed{"7", "n"}}}) {
    auto stmt = conn->prepare(select);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    auto keyed = record_from_row(*stmt, kKeyed);
    ASSERT_TRUE(keyed) << select;
    EXPECT_EQ(*keyed, expected) << select;
  }
  auto stmt = conn->prepare("SELECT NULL, NULL");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  auto keyed = record_from_row(*stmt, kKeyed);
  ASSERT_FALSE(keyed) << "only the field so marked reads NULL as empty";
  // Column 0 passes as empty text, so the refusal is for column 1. The name is NULL because SQLite
  // names a column without an alias after its expression.
  EXPECT_EQ(keyed.error().message, "Invalid column type Null at index: 1, name: NULL");
}

}  // namespace
}  // namespace vellicord::store
