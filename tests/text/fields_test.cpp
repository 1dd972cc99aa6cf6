// A record's field list drives its JSON tree and its streamed text: the two
// must agree byte for byte (fingerprints and journal rows are taken over
// either), keys in list order, each policy as the wire forms need it.

#include "text/fields_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::text {
namespace {

enum class Colour { Red, Green };

// Passed to enum_field as the mapping from value to text. It returns views of string literals,
// which stay valid after the call.
std::string_view colour_name(Colour colour) { return colour == Colour::Red ? "red" : "green"; }

struct Inner {
  std::string label;
  std::int64_t count = 0;
};

constexpr auto kInner = field_list(field("label", &Inner::label), field("count", &Inner::count));

// A nested record is written through its own serialisers, as a record's
// header declares them.
nlohmann::ordered_json to_json(const Inner& inner) { return tree_of(kInner, inner); }
bool write_json(JsonWriter& w, const Inner& inner) { return write_object(w, kInner, inner); }

// Needs no serialisers of its own: inline_fields puts its members straight into the surrounding
// object, so model_id appears beside the sample's keys and not under an identity key.
struct Identity {
  std::string model_id;
  std::string prompt_version;
};

constexpr auto kIdentity =
    field_list(field("model_id", &Identity::model_id), field("prompt_version", &Identity::prompt_version));

// Covers the kinds of member a field list can hold here: numbers, text, lists, optionals, enums,
// nested records and an inlined one. The defaults matter, because the first case writes an
// untouched Sample and spells out the result.
struct Sample {
  std::int64_t rowid = 0;
  std::string text;
  bool flag = false;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  double ratio = 0.0;
  std::vector<std::string> names;
  std::optional<std::string> maybe_text;
  std::optional<std::uint64_t> maybe_count;
  std::vector<std::string> tags;
  Colour colour = Colour::Red;
  std::optional<Colour> maybe_colour;
  Inner inner;
  std::optional<Inner> maybe_inner;
  std::vector<Inner> inners;
  Identity identity;
};

// Not in declaration order: the list decides the order of the keys.
constexpr auto kSample = field_list(field("rowid", &Sample::rowid).not_in_json(),
                                    field("flag", &Sample::flag),
                                    field("text", &Sample::text),
                                    field("signed_number", &Sample::signed_number),
                                    field("unsigned_number", &Sample::unsigned_number),
                                    field("ratio", &Sample::ratio),
                                    field("names", &Sample::names),
                                    field("maybe_text", &Sample::maybe_text),
                                    field("maybe_count", &Sample::maybe_count).omitted_when_empty(),
                                    field("tags", &Sample::tags).omitted_when_empty(),
                                    enum_field("colour", &Sample::colour, colour_name),
                                    enum_field("maybe_colour", &Sample::maybe_colour, colour_name).omitted_when_empty(),
                                    field("inner", &Sample::inner),
                                    field("maybe_inner", &Sample::maybe_inner),
                                    field("inners", &Sample::inners),
                                    inline_fields(&Sample::identity, kIdentity));

std::string streamed(const Sample& sample) {
  std::string out;
  JsonWriter w(out);
  EXPECT_TRUE(write_object(w, kSample, sample));
  return out;
}

// Compares both forms with the same literal text, so a change made alike to the tree and the
// stream still fails.
TEST(Fields, TreeAndStreamWriteEachPolicyAlike) {
  struct Case {
    std::string what;
    Sample sample;
    std::string json;
  };
  Sample full;
  full.rowid = 99;
  full.text = "quote \" \\ \n\x01 ünï 😀";
  full.flag = true;
  // These limits fail if a number passes through a double: the unsigned maximum
  // 18446744073709551615 would become 18446744073709551616.
  full.signed_number = std::numeric_limits<std::int64_t>::min();
  full.unsigned_number = std::numeric_limits<std::uint64_t>::max();
  full.ratio = 0.1;
  full.names = {"a", ""};
  full.maybe_text = "";
  // Zero is a value, not an absence: omitted_when_empty leaves out an optional only when it holds
  // nothing, so the key is written with 0. The same goes for maybe_colour, set to the first
  // enumerator below.
  full.maybe_count = 0;
  full.tags = {"t"};
  full.colour = Colour::Green;
  full.maybe_colour = Colour::Red;
  full.inner = {"in", -3};
  full.maybe_inner = Inner{"m", 4};
  full.inners = {{"x", 1}, {"y", 2}};
  full.identity = {"model", "v1"};
  Sample whole_ratio;
  // Must come out as 1.0; written as 1 it would no longer match the tree's dump.
  whole_ratio.ratio = 1.0;
  const std::vector<Case> cases = {
      {"defaults: absent optionals null or left out, empty lists [] or left out", Sample{},
       R"({"flag":false,"text":"","signed_number":0,"unsigned_number":0,"ratio":0.0,"names":[],"maybe_text":null,)"
       R"("colour":"red","inner":{"label":"","count":0},"maybe_inner":null,"inners":[],"model_id":"",)"
       R"("prompt_version":""})"},
      {"every member set; the row id is not written", full,
       R"({"flag":true,"text":"quote \" \\ \n\u0001 ünï 😀","signed_number":-9223372036854775808,)"
       R"("unsigned_number":18446744073709551615,"ratio":0.1,"names":["a",""],"maybe_text":"","maybe_count":0,)"
       R"("tags":["t"],"colour":"green","maybe_colour":"red","inner":{"label":"in","count":-3},)"
       R"("maybe_inner":{"label":"m","count":4},"inners":[{"label":"x","count":1},{"label":"y","count":2}],)"
       R"("model_id":"model","prompt_version":"v1"})"},
      {"a whole double keeps its fraction", whole_ratio,
       R"({"flag":false,"text":"","signed_number":0,"unsigned_number":0,"ratio":1.0,"names":[],"maybe_text":null,)"
       R"("colour":"red","inner":{"label":"","count":0},"maybe_inner":null,"inners":[],"model_id":"",)"
       R"("prompt_version":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree_of(kSample, c.sample).dump(), c.json) << c.what;
    EXPECT_EQ(streamed(c.sample), c.json) << c.what;
  }
}

// A list's members can be added to an object that already has keys (a
// record tagged by a member of its own).
TEST(Fields, MembersGoAfterTheKeysAlreadyThere) {
  nlohmann::ordered_json tree;
  tree["operation"] = "count";
  // add_members and write_members handle only the members. Unlike write_object, write_members
  // leaves opening and closing the object to the caller, and it must put a comma after the key
  // already there.
  add_members(tree, kInner, Inner{"a", 1});
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("operation").value("count");
  ASSERT_TRUE(write_members(w, kInner, Inner{"a", 1}));
  w.end_object();
  EXPECT_EQ(out, R"({"operation":"count","label":"a","count":1})");
  EXPECT_EQ(tree.dump(), out);
}

// The byte 0xFF never occurs in valid UTF-8. The tree form reports it by throwing from dump(), the
// writer by returning false and keeping an error. The bad text sits in the second nested record,
// so the failure has to travel up through the list.
TEST(Fields, TextThatIsNotUtf8FailsBothForms) {
  Sample bad;
  bad.inners = {{"ok", 1}, {"\xff", 2}};
  EXPECT_THROW((void)tree_of(kSample, bad).dump(), nlohmann::json::exception);
  std::string out;
  JsonWriter w(out);
  EXPECT_FALSE(write_object(w, kSample, bad));
  ASSERT_TRUE(w.error());
  try {
    (void)tree_of(kSample, bad).dump();
  } catch (const nlohmann::json::exception& e) {
    // The exception is raised a second time only to get its message; the EXPECT_THROW above has
    // already checked that it is thrown.
    EXPECT_EQ(*w.error(), e.what()) << "the writer reports dump()'s message";
  }
}

// A record with a form for a whole list of it: the list is written through
// that form, which may share work between elements and may fail on its own.
struct Item {
  std::string text;
};

// Counts calls of the list form below. It is shared by the whole program, so a test sets it to 0
// before relying on it.
int g_span_writes = 0;

nlohmann::ordered_json to_json(const Item& item) {
  nlohmann::ordered_json j;
  j["text"] = item.text;
  return j;
}

// Writes the whole list in one call. An item without text makes it return false with the array
// still open and no error set in the writer, so a caller has to heed the return value and not just
// w.ok().
bool write_json(JsonWriter& w, std::span<const Item> items) {
  ++g_span_writes;
  w.begin_array();
  for (const auto& item : items) {
    if (item.text.empty()) return false;
    w.begin_object().key("text").value(item.text).end_object();
  }
  w.end_array();
  return w.ok();
}

// The member after the list shows whether writing went on once the list had failed.
struct Basket {
  std::vector<Item> items;
  std::string after;
};

constexpr auto kBasket = field_list(field("items", &Basket::items), field("after", &Basket::after));

TEST(Fields, AListOfRecordsIsWrittenThroughTheirListFormWhenTheyHaveOne) {
  const Basket basket{{{"a"}, {"b"}}, "z"};
  std::string out;
  JsonWriter w(out);
  g_span_writes = 0;
  ASSERT_TRUE(write_object(w, kBasket, basket));
  // Two items but one call: the list goes to the span form as a whole, not item by item.
  EXPECT_EQ(g_span_writes, 1);
  EXPECT_EQ(out, tree_of(kBasket, basket).dump());

  std::string failed;
  JsonWriter w2(failed);
  // The first item is written before the second is refused, so the text is left incomplete.
  // write_object must pass the false on and stop before the next key.
  EXPECT_FALSE(write_object(w2, kBasket, Basket{{{"a"}, {""}}, "z"}));
  EXPECT_TRUE(w2.ok()) << "the failure is the list form's own";
  EXPECT_EQ(failed.find("after"), std::string::npos) << "nothing is written after a failure";
}

}  // namespace
}  // namespace vellicord::text
