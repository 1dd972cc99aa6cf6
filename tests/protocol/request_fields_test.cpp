/*
 * Fixes the strictness of the readers that take one named field from a JSON request. A value must
 * have a JSON type and range that fit the result; otherwise a json::exception is thrown, with no
 * conversion from strings and no rounding of fractions. The optional variants turn an absent or
 * null field into nullopt, but still throw on a wrong type.
 */
#include "protocol/request_fields.h"

#include <gtest/gtest.h>

#include <limits>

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
  // Rows sit on both sides of each limit: 9223372036854775808 is one too many for int64 but fits
  // uint64. Integers beyond both ranges are stored by the parser as doubles, so they are refused
  // like 1e30, and 5.0 is refused for its floating type although its value is whole.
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
    uint_field(request_with("1e30"), "v");
    FAIL() << "1e30 was accepted";
  } catch (const json::exception& e) {
    // The text shows the value as dumped from its double, 1e+30, not as it was written.
    EXPECT_NE(std::string(e.what()).find("v: expected an unsigned 64-bit integer, got 1e+30"), std::string::npos)
        << e.what();
  }
  try {
    string_field(json::parse(R"({"other":1})"), "note_id");
    FAIL() << "a missing key was accepted";
  } catch (const json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("note_id"), std::string::npos) << e.what();
  }
  EXPECT_THROW(string_field(json::array(), "v"), json::exception);
  // One element of the wrong type refuses the whole list.
  EXPECT_THROW(string_list_field(request_with(R"(["a", 1])"), "v"), json::exception);
}

TEST(RequestFields, OptionalStringsTreatAbsentAndNullAlike) {
  EXPECT_EQ(optional_string_field(json::parse("{}"), "v"), std::nullopt);
  EXPECT_EQ(optional_string_field(request_with("null"), "v"), std::nullopt);
  // An empty string is a value of its own, not another spelling of absent.
  EXPECT_EQ(optional_string_field(request_with(R"("")"), "v"), std::optional<std::string>(""));
  EXPECT_THROW(optional_string_field(request_with("3"), "v"), json::exception);
}

TEST(RequestFields, OptionalIntegersTreatAbsentAndNullAlike) {
  EXPECT_EQ(optional_int_field(json::parse("{}"), "v"), std::nullopt);
  EXPECT_EQ(optional_int_field(request_with("null"), "v"), std::nullopt);
  EXPECT_EQ(optional_int_field(request_with("-7"), "v"), std::optional<std::int64_t>(-7));
  EXPECT_THROW(optional_int_field(request_with("7.0"), "v"), json::exception);
  // One above the int64 maximum: throwing keeps an out-of-range number from passing as absent or
  // wrapping to a negative.
  EXPECT_THROW(optional_int_field(request_with("9223372036854775808"), "v"), json::exception);
}

TEST(RequestFields, BooleansAreOnlyTrueAndFalse) {
  EXPECT_TRUE(bool_field(request_with("true"), "v"));
  EXPECT_FALSE(bool_field(request_with("false"), "v"));
  for (const char* value : {"0", "1", R"("true")", "null"}) {
    EXPECT_THROW(bool_field(request_with(value), "v"), json::exception) << value;
  }
  // Absent is not read as false.
  EXPECT_THROW(bool_field(json::parse("{}"), "v"), json::exception);
}

TEST(RequestFields, DoublesTakeAnyNumber) {
  EXPECT_EQ(double_field(request_with("1"), "v"), 1.0);
  // 0.1 + 0.2 differs from 0.3 in the last bits; exact equality shows the reader keeps full double
  // precision.
  EXPECT_EQ(double_field(request_with("0.30000000000000004"), "v"), 0.1 + 0.2);
  EXPECT_THROW(double_field(request_with("true"), "v"), json::exception);
}

}  // namespace
}  // namespace vellicord::protocol
