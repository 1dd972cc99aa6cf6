/*
 * Checks the strict readers that take typed values out of a JSON request, first one at a time and
 * then combined through a field list. The single-reader tests mostly wrap a value under the key
 * "v" and expect either the exact value or a json::exception. The later tests define small records
 * with field lists, and read_fields picks a reader for each listed member, descending into nested
 * records. Those tests compare whole records on success and complete error messages on refusal.
 */
#include "protocol/request_fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/level_enum.h"

namespace vellicord::protocol {
namespace {

using nlohmann::json;

// The JSON text of `value` as the field "v" of a request.
json request_with(const std::string& value) { return json::parse(R"({"v":)" + value + "}"); }

TEST(RequestFields, IntegersAreReadOnlyWhenTheRecordCanHoldThem) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> as_uint;  // nullopt: refused
    std::optional<std::int64_t> as_int;
  };
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMaxI = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int64_t>::min();
  // 9223372036854775808 is one above the signed maximum, so only the unsigned reader takes it.
  // 18446744073709551616 exceeds both types; the parser turns it into a double, and it is refused
  // just like 1e30. "5.0" is refused although its value is whole, because the JSON number is a
  // float. "-0" parses as a signed integer, so the unsigned reader must accept a signed zero.
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"42", 42, 42},
      {"-1", std::nullopt, -1},
      {"9223372036854775807", static_cast<std::uint64_t>(kMaxI), kMaxI},
      {"9223372036854775808", static_cast<std::uint64_t>(kMaxI) + 1, std::nullopt},
      {"-9223372036854775808", std::nullopt, kMinI},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", kMaxU, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1e30", std::nullopt, std::nullopt},
      {"5.0", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  // Both readers get the same request, so each row shows where the two ranges part.
  for (const auto& c : cases) {
    const json request = request_with(c.text);
    if (c.as_uint) {
      EXPECT_EQ(uint_field(request, "v"), *c.as_uint) << c.text;
    } else {
      EXPECT_THROW(uint_field(request, "v"), json::exception) << c.text;
    }
    if (c.as_int) {
      EXPECT_EQ(int_field(request, "v"), *c.as_int) << c.text;
    } else {
      EXPECT_THROW(int_field(request, "v"), json::exception) << c.text;
    }
  }
}

TEST(RequestFields, FailuresNameTheField) {
  try {
    // FAIL is reached only if the reader returns normally. It records the failure and leaves the
    // test without throwing, so the catch block does not see it.
    uint_field(request_with("1e30"), "v");
    FAIL() << "1e30 was accepted";
  } catch (const json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("v: expected an unsigned 64-bit integer, got 1e+30"), std::string::npos)
        << e.what();
  }
  try {
    string_field(json::parse(R"({"other":1})"), "note_id");
    FAIL() << "a missing key was accepted";
  } catch (const json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("note_id"), std::string::npos) << e.what();
  }
  // A request that is not an object must raise a json::exception too, as must a list in which a
  // single element has the wrong type.
  EXPECT_THROW(string_field(json::array(), "v"), json::exception);
  EXPECT_THROW(string_list_field(request_with(R"(["a", 1])"), "v"), json::exception);
}

// An empty string is a present value and must not turn into nullopt. A wrong type throws instead
// of being taken for absent.
TEST(RequestFields, OptionalStringsTreatAbsentAndNullAlike) {
  EXPECT_EQ(optional_string_field(json::parse("{}"), "v"), std::nullopt);
  EXPECT_EQ(optional_string_field(request_with("null"), "v"), std::nullopt);
  EXPECT_EQ(optional_string_field(request_with(R"("")"), "v"), std::optional<std::string>(""));
  EXPECT_THROW(optional_string_field(request_with("3"), "v"), json::exception);
}

// The optional reader is as strict as the plain one once a value is present: 7.0 is a float and
// 9223372036854775808 is one past the signed maximum, so both throw.
TEST(RequestFields, OptionalIntegersTreatAbsentAndNullAlike) {
  EXPECT_EQ(optional_int_field(json::parse("{}"), "v"), std::nullopt);
  EXPECT_EQ(optional_int_field(request_with("null"), "v"), std::nullopt);
  EXPECT_EQ(optional_int_field(request_with("-7"), "v"), std::optional<std::int64_t>(-7));
  EXPECT_THROW(optional_int_field(request_with("7.0"), "v"), json::exception);
  EXPECT_THROW(optional_int_field(request_with("9223372036854775808"), "v"), json::exception);
}

// Numbers, the string "true" and null are not converted, and a missing key throws instead of
// reading as false.
TEST(RequestFields, BooleansAreOnlyTrueAndFalse) {
  EXPECT_TRUE(bool_field(request_with("true"), "v"));
  EXPECT_FALSE(bool_field(request_with("false"), "v"));
  for (const char* value : {"0", "1", R"("true")", "null"}) {
    EXPECT_THROW(bool_field(request_with(value), "v"), json::exception) << value;
  }
  EXPECT_THROW(bool_field(json::parse("{}"), "v"), json::exception);
}

// An integer literal such as 1 is widened to 1.0. Exact equality is valid for the second value
// because 0.30000000000000004 parses to the same double as 0.1 + 0.2.
TEST(RequestFields, DoublesTakeAnyNumber) {
  EXPECT_EQ(double_field(request_with("1"), "v"), 1.0);
  EXPECT_EQ(double_field(request_with("0.30000000000000004"), "v"), 0.1 + 0.2);
  EXPECT_THROW(double_field(request_with("true"), "v"), json::exception);
}

// A request record read through its field list: each field with the strict
// reader of its type, in list order.
using testing::Level;
using testing::level_name;
using testing::parse_level;

struct Part {
  std::string id;
  std::uint64_t size = 0;

  bool operator==(const Part&) const = default;
};

constexpr auto kPart = text::field_list(text::field("id", &Part::id), text::field("size", &Part::size));

// The hook nlohmann uses to convert JSON to a Part. It goes through read_fields as well, so a
// nested part is read as strictly as a top-level record.
void from_json(const json& j, Part& part) { read_fields(j, kPart, part); }

struct Identity {
  std::string model_id;
  std::string schema_version;

  bool operator==(const Identity&) const = default;
};

constexpr auto kIdentity = text::field_list(text::field("model_id", &Identity::model_id),
                                            text::field("schema_version", &Identity::schema_version));

// Has a member for each kind of field the list supports. The defaults "web" and 7 differ from what
// an empty string or zero would give, so a member that was wrongly overwritten shows up in the
// comparison.
struct Order {
  std::string id;
  std::int64_t at = 0;
  double weight = 0.0;
  bool urgent = false;
  std::vector<std::string> notes;
  std::optional<std::string> comment;
  std::optional<std::int64_t> pinned;
  std::vector<std::string> labels;
  std::string channel = "web";
  Level level = Level::Low;
  std::optional<Part> main_part;
  std::vector<Part> parts;
  std::vector<Part> spares;
  Identity identity;
  std::int64_t rowid = 7;

  bool operator==(const Order&) const = default;
};

// Optional members may be absent without further marking, while other members need
// default_when_absent() for that. inline_fields takes model_id and schema_version from the same
// object as the other keys, not from a nested "identity". not_in_json() leaves rowid out of
// reading altogether.
constexpr auto kOrder = text::field_list(text::field("id", &Order::id),
                                         text::field("at", &Order::at),
                                         text::field("weight", &Order::weight),
                                         text::field("urgent", &Order::urgent),
                                         text::field("notes", &Order::notes),
                                         text::field("comment", &Order::comment),
                                         text::field("pinned", &Order::pinned),
                                         text::field("labels", &Order::labels).default_when_absent(),
                                         text::field("channel", &Order::channel).default_when_absent(),
                                         text::enum_field("level", &Order::level, level_name, parse_level),
                                         text::field("main_part", &Order::main_part),
                                         text::field("parts", &Order::parts),
                                         text::field("spares", &Order::spares).default_when_absent(),
                                         text::inline_fields(&Order::identity, kIdentity),
                                         text::field("rowid", &Order::rowid).not_in_json());

// Omits every key that may be absent. It does carry a rowid of 1, which must be ignored so that
// the member keeps its default of 7.
constexpr const char* kOrderRequest =
    R"({"id":"o1","at":-5,"weight":2,"urgent":true,"notes":["n"],"level":"high","parts":[{"id":"p","size":3}],)"
    R"("model_id":"m","schema_version":"s","rowid":1})";

// Starts from a default Order, so members the request does not set keep their initial values.
// Exceptions from the readers pass through to the caller.
Order read_order(const json& request) {
  Order order;
  read_fields(request, kOrder, order);
  return order;
}

TEST(RequestFields, AFieldListReadsEachMemberWithItsReader) {
  Order expected;
  expected.id = "o1";
  expected.at = -5;
  expected.weight = 2.0;
  expected.urgent = true;
  expected.notes = {"n"};
  expected.level = Level::High;
  expected.parts = {{"p", 3}};
  expected.identity = {"m", "s"};
  EXPECT_EQ(read_order(json::parse(kOrderRequest)), expected)
      << "absent: optionals empty, defaults kept; the row id is not read";

  json request = json::parse(kOrderRequest);
  request["comment"] = nullptr;
  request["pinned"] = 9;
  // The braces build a JSON array with one string. For main_part below, a list of pairs that each
  // start with a string becomes an object instead.
  request["labels"] = {"l"};
  request["channel"] = "mail";
  request["main_part"] = {{"id", "q"}, {"size", 0}};
  // Null for comment and an empty array for spares lead to the same values as leaving the keys
  // out, so expected needs no change for either.
  request["spares"] = json::array();
  expected.pinned = 9;
  expected.labels = {"l"};
  expected.channel = "mail";
  expected.main_part = Part{"q", 0};
  EXPECT_EQ(read_order(request), expected);
}

TEST(RequestFields, AFieldListRefusesWhatItsReadersRefuse) {
  struct Case {
    std::string key;
    std::optional<json> value;  // nullopt: the key is removed
    std::string message;
  };
  // Absent and null differ for defaulted fields: labels and channel may be missing, but null is
  // refused. Errors inside a nested record do not mention the outer field: a main_part of 3 is
  // reported as a request that is not an object, and a part with size -1 is reported under "size".
  // An inlined field is reported by its own key.
  const std::vector<Case> cases = {
      {"id", std::nullopt, "[json.exception.out_of_range.403] key 'id' not found"},
      {"at", json::parse("1e30"), "[json.exception.type_error.302] at: expected a signed 64-bit integer, got 1e+30"},
      {"weight", "2", R"([json.exception.type_error.302] weight: expected a number, got "2")"},
      {"urgent", 1, "[json.exception.type_error.302] urgent: expected a boolean, got 1"},
      {"notes", std::nullopt, "[json.exception.out_of_range.403] key 'notes' not found"},
      {"comment", 5, "[json.exception.type_error.302] comment: expected a string, got 5"},
      {"pinned", 1.5, "[json.exception.type_error.302] pinned: expected a signed 64-bit integer, got 1.5"},
      {"labels", nullptr, "[json.exception.type_error.302] labels: expected an array of strings, got null"},
      {"channel", nullptr, "[json.exception.type_error.302] channel: expected a string, got null"},
      {"level", "mid", R"([json.exception.type_error.302] level: unknown value "mid")"},
      {"main_part", 3, "[json.exception.type_error.302] request must be an object, got number"},
      {"parts", json::object(), "[json.exception.type_error.302] parts: expected an array, got {}"},
      {"parts", json::parse(R"([{"id":"p","size":-1}])"),
       "[json.exception.type_error.302] size: expected an unsigned 64-bit integer, got -1"},
      {"spares", "x", R"([json.exception.type_error.302] spares: expected an array, got "x")"},
      {"schema_version", std::nullopt, "[json.exception.out_of_range.403] key 'schema_version' not found"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one case's change does not carry over into the next.
    json request = json::parse(kOrderRequest);
    if (c.value) {
      request[c.key] = *c.value;
    } else {
      request.erase(c.key);
    }
    try {
      (void)read_order(request);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << request.dump();
    } catch (const json::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << request.dump();
    }
  }
  // Stands apart from the table because the cases there only change keys of an object, and here
  // the request itself has the wrong type.
  try {
    (void)read_order(json::array());
    ADD_FAILURE() << "accepted an array";
  } catch (const json::exception& e) {
    EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.302] request must be an object, got array");
  }
}

}  // namespace
}  // namespace vellicord::protocol
