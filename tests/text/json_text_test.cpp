#include "text/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

namespace vellicord::text {
namespace {

// The writer's text is what dump() writes for the same values: hashes are
// taken over either, so a single differing byte would change a fingerprint.
TEST(JsonText, WritesWhatDumpWrites) {
  // Strings with a zero byte are built with an explicit length, since the constructor would
  // otherwise stop at that byte.
  const std::string strings[] = {"", "plain", "quote \" and \\ backslash", "\b\f\n\r\t", std::string("\0\x01\x1f", 3),
                                 "\x7f", "über café — 😀", "/slash", "日本語。 Ελληνικά", std::string("nul\0in", 6),
                                 [] {
                                   std::string controls;  // every byte below 0x20
                                   for (char c = 0; c < 0x20; ++c) controls.push_back(c);
                                   return controls;
                                 }()};
  for (const auto& s : strings) {
    std::string out;
    ASSERT_TRUE(append_json_string(out, s));
    EXPECT_EQ(out, nlohmann::json(s).dump()) << s;
  }
  for (const double d : {0.0, -0.0, 0.1, 0.9, 1.0, 1e100, 1.5e-7, -123.456, 0.35}) {
    std::string out;
    append_json_number(out, d);
    EXPECT_EQ(out, nlohmann::json(d).dump());
  }

  std::string out;
  JsonWriter w(out);
  // One chain covers the places where a comma is or is not due: after a key, between elements,
  // after a nested value, and around empty containers. The raw text must appear unchanged.
  w.begin_object().key("a").value(std::int64_t{-5}).key("b").begin_array().value(true).null().begin_object()
      .end_object().begin_array().end_array().end_array().key("c").raw("{\"x\":1}").key("d").value(0.5).end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"a":-5,"b":[true,null,{},[]],"c":{"x":1},"d":0.5})");
}

TEST(JsonText, RefusesTextThatIsNotUtf8) {
  // In order: a byte that never occurs in UTF-8, an overlong form of zero, an encoded surrogate,
  // and a three-byte sequence cut after two bytes.
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "ok\xe2\x82"}) {
    // Starts with content, to show that a refused append leaves earlier output as it was.
    std::string out = "x";
    EXPECT_FALSE(append_json_string(out, bad));
    EXPECT_EQ(out, "x");
    std::string text;
    JsonWriter w(text);
    w.begin_array().value(bad).end_array();
    EXPECT_FALSE(w.ok());
  }
}


// Journal rows written by the writer are compared as text with rows dumped
// from a tree, so every number form must be dump()'s, non-finite ones and
// the integer extremes included.
TEST(JsonText, NumbersBooleansAndNullAsDumpWrites) {
  // 0.35 and 0.34999999999999998 are the same double and must both come out as 0.35, while 0.1 +
  // 0.2 needs all its digits: 0.30000000000000004. For NaN and the infinities dump() writes null.
  const std::vector<double> doubles = {0.0,     -0.0,   0.8,   1.0,    0.35,    0.34999999999999998, 1e-7, 0.1 + 0.2,
                                       1e15,    1e16,   -2.5,  1e300,  5e-324,  std::numeric_limits<double>::max(),
                                       1234567.125, 100.0, 1e21, 123e-20, std::nan(""),
                                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const double d : doubles) {
    std::string out;
    JsonWriter(out).value(d);
    EXPECT_EQ(out, nlohmann::json(d).dump()) << d;
  }
  for (const std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1700000000},
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    std::string out;
    JsonWriter(out).value(i);
    EXPECT_EQ(out, nlohmann::json(i).dump());
  }
  std::string out;
  JsonWriter w(out);
  w.begin_array().value(true).value(false).null().optional(std::optional<std::string>()).optional(
      std::optional<std::int64_t>(7)).optional(std::optional<std::string>("s"));
  w.end_array();
  EXPECT_EQ(out, R"([true,false,null,null,7,"s"])");
}

TEST(JsonText, NestedObjectsMatchAnOrderedTree) {
  // ordered_json keeps the order of insertion, as the writer does. Plain json sorts its keys and
  // would put "c" ahead of "empty".
  nlohmann::ordered_json expected;
  expected["a"] = nlohmann::ordered_json::array({1, "x", nlohmann::ordered_json::object({{"b", nullptr}})});
  expected["empty"] = nlohmann::ordered_json::array();
  expected["obj"] = nlohmann::ordered_json::object();
  expected["raw"] = nlohmann::ordered_json::array({"r"});
  expected["c"] = true;

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a").begin_array().value(std::int64_t{1}).value("x").begin_object().key("b").null().end_object();
  w.end_array();
  w.key("empty").begin_array().end_array();
  w.key("obj").begin_object().end_object();
  w.key("raw").raw(R"(["r"])");
  w.key("c").value(true);
  w.end_object();
  EXPECT_EQ(out, expected.dump());
  EXPECT_FALSE(w.error());
}

// The first string that is not UTF-8 gives dump()'s message for it, so a
// journal write fails with the same error as dumping the row's tree.
TEST(JsonText, InvalidUtf8KeepsDumpsMessageForTheFirstOffender) {
  for (const std::string& bad : {std::string("\xff"), std::string("ab\xc3"), std::string("ok\xed\xa0\x80")}) {
    std::string out;
    JsonWriter w(out);
    // A second bad string follows the first, so a writer that kept the latest error would report
    // 0xFE and fail the comparison below.
    w.begin_object().key("fine").value("x").key("bad").value(bad).key("worse").value("\xfe").end_object();
    ASSERT_TRUE(w.error());
    EXPECT_FALSE(w.ok());
    nlohmann::ordered_json j;
    j["fine"] = "x";
    j["bad"] = bad;
    j["worse"] = "\xfe";
    try {
      (void)j.dump();
      // Reached only if dump() does not throw; without it the test would pass with nothing
      // compared.
      FAIL() << "nlohmann dumped invalid UTF-8";
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(*w.error(), e.what());
    }
  }
}

// Random byte strings drawn from bytes that matter to escaping and UTF-8.
TEST(JsonText, RandomStringsMatchDump) {
  const std::string alphabet = std::string("aZ\"\\/\n\t\x01\x1f\x7f ", 12) + "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\x89\x80\xff";
  std::mt19937 rng(12345);
  for (int n = 0; n < 6000; ++n) {
    // Short strings, and longer ones whose runs of plain text are read
    // eight bytes at a time.
    std::string s;
    const int length = static_cast<int>(n % 2 == 0 ? rng() % 12 : rng() % 64);
    for (int i = 0; i < length; ++i) {
      if (n % 2 == 1 && rng() % 3 != 0) {
        s.append(rng() % 11, static_cast<char>('a' + rng() % 26));
      } else {
        s.push_back(alphabet[rng() % alphabet.size()]);
      }
    }
    std::string out;
    JsonWriter w(out);
    w.value(s);
    std::string appended = "[";
    const bool ok = append_json_string(appended, s);
    try {
      EXPECT_EQ(out, nlohmann::json(s).dump());
      EXPECT_FALSE(w.error());
      EXPECT_TRUE(ok);
      EXPECT_EQ(appended, "[" + out);
    } catch (const nlohmann::json::exception& e) {
      ASSERT_TRUE(w.error());
      EXPECT_EQ(*w.error(), e.what());
      EXPECT_FALSE(ok);
      EXPECT_EQ(appended, "[");  // nothing appended
    }
  }
}

}  // namespace
}  // namespace vellicord::text
