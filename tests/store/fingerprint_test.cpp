/*
 * Checks the fingerprint functions against digests that b3sum computes over bytes framed by hand,
 * so the expected values never pass through the code under test. Further tests compare
 * fingerprints with each other, pin the exact canonical JSON text that decision fingerprints hash,
 * and list values that must be refused. The larger tests are tables: the functions run while a
 * table is built or as its loop goes, and each case name is put in the trace to identify a
 * failure.
 */
#include "store/fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/b3sum.h"

namespace vellicord::store::fingerprint {
namespace {

// Decodes hex digits into bytes, so the tests spell out little-endian
// numbers byte by byte rather than through the code under test.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  // Stops before a lone last digit, and writing the bound as i + 1 keeps an empty input from
  // wrapping the unsigned size. "02010000" gives the four bytes 02 01 00 00; the zero bytes stay
  // in the string because it carries its own length.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Written out as a literal so that the empty-input test needs no b3sum run.
constexpr const char* kEmptyDigest =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Each function's output against b3sum of the input bytes framed by hand.
struct FramedCase {
  const char* name;
  std::string actual;
  std::string framed_input;
};

TEST(Fingerprint, EachFunctionHashesItsDocumentedBytes) {
  // Entries are out of order on purpose. Sorting compares the texts, not their framed form: "ab"
  // comes before "b" though its length prefix is larger, and "10" before "2" because digits
  // compare as bytes. Bytes must compare as unsigned, or \xC3 would move ahead of "a".
  const std::vector<ManifestEntry> manifest = {
      {"b", "x", "1"}, {"a", "b", "2"}, {"\xC3\xA9", "", ""}, {"a", "b", "10"}, {"ab", "", ""},
      {"a", "", "z"},  {"b", "x", "1"}};
  // In byte order "B" (0x42) precedes "a" (0x61), so a sort that ignores case or follows a locale
  // fails here.
  const std::vector<std::string> section = {"b", "\xC3\xA9", "B", "ab", "a", "b"};
  // Texts are preceded by their byte length as eight little-endian bytes, so "Caf\xC3\xA9" counts
  // 5, not 4. Numbers take eight bytes as well, except the occurrence, which takes four: 258 is
  // 0x0102, hence 02 01 00 00. An absent position is eight FF bytes. Lists carry no element count.
  // content_hash and decision_fingerprint hash their text without any prefix.
  const std::vector<FramedCase> cases = {
      {"content_hash", content_hash("h\xC3\xA9llo\n"), "h\xC3\xA9llo\n"},
      {"page_id_hash", page_id_hash("Caf\xC3\xA9", 1700000000),
       hex_bytes("0500000000000000") + "Caf\xC3\xA9" + hex_bytes("00F1536500000000")},
      {"page_id_hash of a negative time",
       page_id_hash("x", static_cast<std::uint64_t>(std::int64_t{-2})),
       hex_bytes("0100000000000000") + "x" + hex_bytes("FEFFFFFFFFFFFFFF")},
      {"window_id_hash with a 4-byte occurrence", window_id_hash("raw/a.md", "win", 258),
       hex_bytes("0800000000000000") + "raw/a.md" + hex_bytes("0300000000000000") + "win" +
           hex_bytes("02010000")},
      {"window_fingerprint", window_fingerprint("raw/a.md", "win", 4000, 8000),
       hex_bytes("0800000000000000") + "raw/a.md" + hex_bytes("0300000000000000") + "win" +
           hex_bytes("A00F000000000000") + hex_bytes("401F000000000000")},
      {"evidence_id_hash", evidence_id_hash("w1", "text", std::nullopt, 17, 2),
       hex_bytes("0200000000000000") + "w1" + hex_bytes("0400000000000000") + "text" +
           hex_bytes("FFFFFFFFFFFFFFFF") + hex_bytes("1100000000000000") +
           hex_bytes("0200000000000000")},
      {"manifest_fingerprint sorts by bytes, prefix first, duplicates kept",
       manifest_fingerprint(manifest),
       hex_bytes("0100000000000000") + "a" + hex_bytes("0000000000000000") +
           hex_bytes("0100000000000000") + "z" +  //
           hex_bytes("0100000000000000") + "a" + hex_bytes("0100000000000000") + "b" +
           hex_bytes("0200000000000000") + "10" +  //
           hex_bytes("0100000000000000") + "a" + hex_bytes("0100000000000000") + "b" +
           hex_bytes("0100000000000000") + "2" +  //
           hex_bytes("0200000000000000") + "ab" + hex_bytes("0000000000000000") +
           hex_bytes("0000000000000000") +  //
           hex_bytes("0100000000000000") + "b" + hex_bytes("0100000000000000") + "x" +
           hex_bytes("0100000000000000") + "1" +  //
           hex_bytes("0100000000000000") + "b" + hex_bytes("0100000000000000") + "x" +
           hex_bytes("0100000000000000") + "1" +  //
           hex_bytes("0200000000000000") + "\xC3\xA9" + hex_bytes("0000000000000000") +
           hex_bytes("0000000000000000")},
      {"evidence_pack_fingerprint keeps the given order",
       evidence_pack_fingerprint("page", "v1", 1, std::vector<std::string>{"e2", "e1"}),
       hex_bytes("0400000000000000") + "page" + hex_bytes("0200000000000000") + "v1" +
           hex_bytes("0100000000000000") + hex_bytes("0200000000000000") + "e2" +
           hex_bytes("0200000000000000") + "e1"},
      {"claim_coverage_fingerprint", claim_coverage_fingerprint("coverage_claim", "{\"a\":1}"),
       hex_bytes("0E00000000000000") + "coverage_claim" + hex_bytes("0700000000000000") +
           "{\"a\":1}"},
      {"section_evidence_fingerprint sorts by bytes, duplicates kept",
       section_evidence_fingerprint(section),
       hex_bytes("0100000000000000") + "B" + hex_bytes("0100000000000000") + "a" +
           hex_bytes("0200000000000000") + "ab" + hex_bytes("0100000000000000") + "b" +
           hex_bytes("0100000000000000") + "b" + hex_bytes("0200000000000000") + "\xC3\xA9"},
      {"decision_fingerprint", *decision_fingerprint(nlohmann::json::parse(R"({"b":1,"a":[true,null]})")),
       R"({"a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = testing::b3sum_hex(c.framed_input);
    // A digest is 32 bytes, thus 64 hex digits. Any other length ends the test here instead of
    // showing up as a misleading mismatch in every case.
    ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(c.actual, expected);
  }
}

TEST(Fingerprint, EmptyInputsHashToTheEmptyDigest) {
  EXPECT_EQ(content_hash(""), kEmptyDigest);
  // An empty list contributes no bytes at all; writing an element count in front would change this
  // digest and every stored list fingerprint.
  EXPECT_EQ(manifest_fingerprint({}), kEmptyDigest);
  EXPECT_EQ(section_evidence_fingerprint({}), kEmptyDigest);
}

// Inputs that must, or must not, give the same fingerprint.
struct PairCase {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
};

TEST(Fingerprint, DistinguishesWhatTheFramingSeparates) {
  using Entries = std::vector<ManifestEntry>;
  using Texts = std::vector<std::string>;
  // Without length prefixes "ab" + "c" and "a" + "bc" would both hash "abc"; the prefixes 2 and 1
  // keep them apart. Manifest and section lists are sorted first, so order does not matter there,
  // while an evidence pack keeps its order as part of its identity.
  const std::vector<PairCase> cases = {
      {"occurrence 0 and 1", window_id_hash("k", "t", 0), window_id_hash("k", "t", 1), false},
      {"absent positions and zero positions", evidence_id_hash("w", "t", std::nullopt, std::nullopt, 0),
       evidence_id_hash("w", "t", 0, 0, 0), false},
      {"manifest order", manifest_fingerprint(Entries{{"b", "x", "1"}, {"a", "y", "2"}}),
       manifest_fingerprint(Entries{{"a", "y", "2"}, {"b", "x", "1"}}), true},
      {"section order", section_evidence_fingerprint(Texts{"x", "y"}),
       section_evidence_fingerprint(Texts{"y", "x"}), true},
      {"duplicate section text", section_evidence_fingerprint(Texts{"x", "x"}),
       section_evidence_fingerprint(Texts{"x"}), false},
      {"text boundary", claim_coverage_fingerprint("ab", "c"), claim_coverage_fingerprint("a", "bc"),
       false},
      {"evidence pack order", evidence_pack_fingerprint("p", "v1", 1, Texts{"a", "b"}),
       evidence_pack_fingerprint("p", "v1", 1, Texts{"b", "a"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing two booleans lets one table hold equal and unequal pairs; a failure prints only
    // true or false, so the trace name is what identifies it.
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

struct CanonicalCase {
  const char* name;
  nlohmann::json input;
  std::string expected;
};

TEST(CanonicalJson, WritesCompactSortedText) {
  const std::vector<CanonicalCase> cases = {
      {"nested keys sorted at every depth",
       nlohmann::json::parse(R"({"b": {"d": 1, "c": [{"z": 0, "y": 1}]}, "a": null})"),
       R"({"a":null,"b":{"c":[{"y":1,"z":0}],"d":1}})"},
      {"byte order of keys",
       nlohmann::json::parse("{\"a\":1, \"B\":2, \"ab\":3, \"\xC3\xA9\":4, \"z\":5}"),
       "{\"B\":2,\"a\":1,\"ab\":3,\"z\":5,\"\xC3\xA9\":4}"},
      {"escapes only where required", nlohmann::json("q\"b\\s/\n\t\b\f\r\x01\x1f\x7f \xC3\xA9\xE2\x82\xAC"),
       "\"q\\\"b\\\\s/\\n\\t\\b\\f\\r\\u0001\\u001f\x7f \xC3\xA9\xE2\x82\xAC\""},
      {"no white space", nlohmann::json::parse(R"([1, 2, {"a": "x y"}, [], {}])"),
       R"([1,2,{"a":"x y"},[],{}])"},
      {"numbers", nlohmann::json::parse("[-5, 0, 18446744073709551615, 0.5, 1.0, 1e100, -0.25]"),
       "[-5,0,18446744073709551615,0.5,1.0,1e+100,-0.25]"},
      {"literals", nlohmann::json::parse("[true, false, null]"), "[true,false,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = canonical_json(c.input);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.expected);
  }
}

// A plain nlohmann::json object already keeps its keys sorted, so only an insertion-ordered value
// shows that the sorting does not depend on the input type.
TEST(CanonicalJson, SortsInsertionOrderedObjects) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = nlohmann::ordered_json::object();
  value["a"]["y"] = 2;
  value["a"]["x"] = 3;
  EXPECT_EQ(canonical_json(value).value_or(""), R"({"a":{"x":3,"y":2},"z":1})");
  // The fallbacks differ so that two failed calls cannot compare equal. Dumping gives "z" first,
  // and parsing that into a plain json must still lead to the same fingerprint.
  EXPECT_EQ(decision_fingerprint(value).value_or(""),
            decision_fingerprint(nlohmann::json::parse(value.dump())).value_or("-"));
}

TEST(CanonicalJson, RefusesValuesWithoutCanonicalText) {
  // Strings are built in memory because the parser would reject such bytes, whereas the
  // constructor stores them unchecked. NaN and infinity need an explicit refusal: the library's
  // own dump writes them as null, which would give them the same text as a real null.
  const std::vector<std::pair<const char*, nlohmann::json>> cases = {
      {"truncated sequence", nlohmann::json("\xC3")},
      {"bad continuation", nlohmann::json("\xC3(")},
      {"overlong form", nlohmann::json("\xC0\xAF")},
      {"surrogate", nlohmann::json("\xED\xA0\x80")},
      {"above U+10FFFF", nlohmann::json("\xF4\x90\x80\x80")},
      {"invalid key", nlohmann::json{{"\xFF", 1}}},
      {"nested", nlohmann::json::array({1, {{"a", "\x80"}}})},
      {"NaN", nlohmann::json(std::nan(""))},
      {"infinity", nlohmann::json(std::numeric_limits<double>::infinity())},
      {"binary", nlohmann::json::binary({1, 2})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(canonical_json(value).has_value());
    // The refusal has to carry through to the fingerprint, so that no digest ever stands for a
    // value without canonical text.
    EXPECT_FALSE(decision_fingerprint(value).has_value());
  }
  // The four-byte maximum and the last code point before the surrogates pass.
  EXPECT_TRUE(canonical_json(nlohmann::json("\xF4\x8F\xBF\xBF\xED\x9F\xBF")).has_value());
}

}  // namespace
}  // namespace vellicord::store::fingerprint
