#include "text/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellicord::text {
namespace {

// The writer's text is what dump() writes for the same values: hashes are
// taken over either, so a single differing byte would change a fingerprint.
TEST(JsonText, WritesWhatDumpWrites) {
  const std::string strings[] = {"", "plain", "quote \" and \\ backslash", "\b\f\n\r\t", std::string("\0\x01\x1f", 3),
                                 "\x7f", "über café — 😀", "/slash"};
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
  w.begin_object().key("a").value(std::int64_t{-5}).key("b").begin_array().value(true).null().begin_object()
      .end_object().begin_array().end_array().end_array().key("c").raw("{\"x\":1}").key("d").value(0.5).end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"a":-5,"b":[true,null,{},[]],"c":{"x":1},"d":0.5})");
}

TEST(JsonText, RefusesTextThatIsNotUtf8) {
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "ok\xe2\x82"}) {
    std::string out = "x";
    EXPECT_FALSE(append_json_string(out, bad));
    EXPECT_EQ(out, "x");
    std::string text;
    JsonWriter w(text);
    w.begin_array().value(bad).end_array();
    EXPECT_FALSE(w.ok());
  }
}

}  // namespace
}  // namespace vellicord::text
