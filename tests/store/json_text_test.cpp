// JSON text written directly must be byte for byte nlohmann's dump() of the
// same values, since journal rows written either way are compared as text.

#include "store/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace vellicord::store::json_text {
namespace {

// Strings and numbers convert to ordered_json on the way in, so one helper gives the expected text
// for every type. Keys keep their insertion order.
std::string dumped(const nlohmann::ordered_json& value) { return value.dump(); }

std::string written_string(std::string_view s) {
  std::string out;
  Writer(out).string(s);
  return out;
}

TEST(JsonTextTest, StringsEscapeAsNlohmannDoes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // The last case passes its length, 6, because building it from the bare literal would stop at
  // the embedded zero byte.
  const std::vector<std::string> cases = {
      "",           "plain",          "quote \" inside", "back\\slash", controls, "\x7f delete",
      "slash / ok", "é café Ελληνικά", "日本語。",         "🎉 emoji",    "\tab\nline\r\f\b", std::string("nul\0in", 6)};
  for (const auto& s : cases) EXPECT_EQ(written_string(s), dumped(s)) << s;
}

TEST(JsonTextTest, NumbersBooleansAndNullAsNlohmannDoes) {
  // The shortest text that reads back as the same double is expected. 0.34999999999999998 is the
  // same double as 0.35 and so is written 0.35, while 0.1 + 0.2 needs 0.30000000000000004. The
  // list also holds negative zero, the smallest subnormal, the largest double and sizes that need
  // an exponent.
  const std::vector<double> doubles = {0.0,     -0.0,   0.8,   1.0,    0.35,    0.34999999999999998, 1e-7, 0.1 + 0.2,
                                       1e15,    1e16,   -2.5,  1e300,  5e-324,  std::numeric_limits<double>::max(),
                                       1234567.125, 100.0, 1e21, 123e-20};
  for (const double d : doubles) {
    std::string out;
    Writer(out).number(d);
    EXPECT_EQ(out, dumped(d)) << d;
  }
  // nlohmann writes non-finite numbers as null, so the Writer has to as well, unlike
  // canonical_json, which refuses them.
  for (const double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer(out).number(d);
    EXPECT_EQ(out, dumped(d));
  }
  // The minimum has no positive counterpart in std::int64_t, so code that negates before writing
  // digits would overflow on it.
  for (const std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1700000000},
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    std::string out;
    Writer(out).number(i);
    EXPECT_EQ(out, dumped(i));
  }
  std::string out;
  Writer w(out);
  // An empty optional still takes its place in the array as null, with its comma, and does not
  // vanish.
  w.begin_array().boolean(true).boolean(false).null().optional(std::optional<std::string>()).optional(
      std::optional<std::int64_t>(7));
  w.end_array();
  EXPECT_EQ(out, "[true,false,null,null,7]");
}

TEST(JsonTextTest, NestedObjectsAndArraysAndRawValues) {
  // ordered_json is needed because the Writer emits keys in call order. A sorting json object
  // would move "c" ahead of "empty" and the texts would differ.
  nlohmann::ordered_json expected;
  expected["a"] = nlohmann::ordered_json::array({1, "x", nlohmann::ordered_json::object({{"b", nullptr}})});
  expected["empty"] = nlohmann::ordered_json::array();
  expected["obj"] = nlohmann::ordered_json::object();
  expected["raw"] = nlohmann::ordered_json::array({"r"});
  expected["c"] = true;

  std::string out;
  Writer w(out);
  w.begin_object();
  // After a nested object or array closes, the Writer must remember that the outer level already
  // has a member, so that the next key gets its comma.
  w.key("a").begin_array().number(std::int64_t{1}).string("x").begin_object().key("b").null().end_object();
  w.end_array();
  w.key("empty").begin_array().end_array();
  w.key("obj").begin_object().end_object();
  // Raw text is copied in as one complete value: no quotes or escapes are added, and the following
  // key is still preceded by a comma.
  w.key("raw").raw(R"(["r"])");
  w.key("c").boolean(true);
  w.end_object();
  EXPECT_EQ(out, dumped(expected));
  EXPECT_FALSE(w.error());
}

// The first string that is not UTF-8 gives nlohmann's message for it.
TEST(JsonTextTest, InvalidUtf8KeepsNlohmannsMessageForTheFirstOffender) {
  for (const std::string& bad : {std::string("\xff"), std::string("ab\xc3"), std::string("ok\xed\xa0\x80")}) {
    std::string out;
    Writer w(out);
    // Writing goes on after the bad string. The later "\xfe" is invalid too, but must not replace
    // the error already held.
    w.begin_object().key("fine").string("x").key("bad").string(bad).key("worse").string("\xfe").end_object();
    ASSERT_TRUE(w.error());
    // The keys go in the same order as above, so dump() also meets "bad" first and its message is
    // the one to match.
    nlohmann::ordered_json j;
    j["fine"] = "x";
    j["bad"] = bad;
    j["worse"] = "\xfe";
    try {
      (void)j.dump();
      FAIL() << "nlohmann dumped invalid UTF-8";
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(*w.error(), e.what());
    }
  }
}

// Random byte strings drawn from bytes that matter to escaping and UTF-8.
TEST(JsonTextTest, RandomStringsMatchNlohmann) {
  // The literal has 11 characters, so a length of 12 also takes in its terminating zero byte. The
  // UTF-8 lead and continuation bytes are drawn singly, which yields whole sequences as well as
  // broken ones.
  const std::string alphabet = std::string("aZ\"\\/\n\t\x01\x1f\x7f ", 12) + "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\x89\x80\xff";
  // The fixed seed repeats the same 3000 strings on each run, so a failure can be reproduced.
  // Lengths run from 0 to 11.
  std::mt19937 rng(12345);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    std::string out;
    Writer w(out);
    w.string(s);
    try {
      // For invalid UTF-8, dump() throws before the comparison takes place, so the output is
      // compared only for valid strings and the catch block compares the error instead.
      EXPECT_EQ(out, nlohmann::json(s).dump());
      EXPECT_FALSE(w.error());
    } catch (const nlohmann::json::exception& e) {
      ASSERT_TRUE(w.error());
      EXPECT_EQ(*w.error(), e.what());
    }
  }
}

}  // namespace
}  // namespace vellicord::store::json_text
