/*
 * Checks how CompiledSchema turns a JSON Schema document into a validator. compile yields a schema
 * or one error string that points into the schema; validate yields a list of violation strings
 * that point into the instance, empty for a valid one. Two parameterised tables compare these
 * strings in full, so wording, pointer prefix and order are part of what is tested. Single tests
 * then cover keyword order, how offending values are shown and how deep nesting is cut off. The
 * last test measures plain valid-or-invalid agreement with an installed conformance suite, and is
 * skipped where the suite is absent.
 */
#include "protocol/json_schema.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellicord::protocol {
namespace {

using nlohmann::ordered_json;

// Schema and instance are kept as JSON text and parsed inside the test. Because that parse keeps
// key order, the order in which keywords are written in the text decides the order of the expected
// errors.
struct ValidationCase {
  // Becomes the last part of the gtest test name, so it must be unique within its table and hold
  // just ASCII letters, digits and underscores.
  std::string name;
  std::string schema;
  std::string instance;
  std::vector<std::string> errors;  // empty: the instance is valid
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type. It
// makes a failing parameter print as its name; without it gtest would dump the raw bytes of the
// struct.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, ReportsExactlyTheExpectedViolations) {
  const auto& c = GetParam();
  auto schema = CompiledSchema::compile(ordered_json::parse(c.schema));
  // Stops here on failure, as the next line would otherwise dereference an empty result. The error
  // text is read just in the failing branch, where it exists.
  ASSERT_TRUE(schema) << schema.error();
  // Comparing whole vectors means a missing, extra, reworded or reordered violation fails the row.
  EXPECT_EQ(schema->validate(ordered_json::parse(c.instance)), c.errors);
}

// Each expected string starts with a JSON pointer to the offending value, or (root) for an empty
// pointer. In RequiredDeepInside the first proposal has claim_id and the second has not, so just
// /proposals/1/claims is named. In OneOfMoreThanOne 3 is both an integer and at least 2, so
// alternatives 0 and 1 match. MaximumBeyondInt64 exceeds its bound by one; compared as doubles the
// two would round to the same number and the violation would vanish. Keywords that concern another
// type, such as maximum on a string, report nothing.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Validation,
    ::testing::Values(
        ValidationCase{"TypeName", R"({"type":"string"})", "3",
                       {R"((root): 3 is not of type "string")"}},
        ValidationCase{"IntegerAcceptsZeroFraction", R"({"type":"integer"})", "1.0", {}},
        ValidationCase{"IntegerRejectsFraction", R"({"type":"integer"})", "1.5",
                       {R"((root): 1.5 is not of type "integer")"}},
        ValidationCase{"NumberRejectsNumericString", R"({"type":"number"})", R"("1")",
                       {R"((root): "1" is not of type "number")"}},
        ValidationCase{"TypeArrayAccepts", R"({"type":["string","null"]})", "null", {}},
        ValidationCase{"TypeArrayRejects", R"({"type":["string","null"]})", "true",
                       {R"((root): true is not of type "string" or "null")"}},
        ValidationCase{"RequiredAtRoot", R"({"required":["page_id"]})", "{}",
                       {R"((root): "page_id" is a required property)"}},
        ValidationCase{"RequiredIgnoresNonObjects", R"({"required":["a"]})", "[1]", {}},
        ValidationCase{"RequiredDeepInside",
                       R"({"properties":{"proposals":{"items":{"properties":{
                             "claims":{"required":["claim_id"]}}}}}})",
                       R"({"proposals":[{"claims":{"claim_id":1}},{"claims":{}}]})",
                       {R"(/proposals/1/claims: "claim_id" is a required property)"}},
        ValidationCase{"EveryViolationInSchemaOrder",
                       R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}},
                           "required":["c","d"]})",
                       R"({"a":1,"b":2})",
                       {R"(/b: 2 is not of type "string")", R"(/a: 1 is not of type "string")",
                        R"((root): "c" is a required property)",
                        R"((root): "d" is a required property)"}},
        ValidationCase{"PointerTokensEscaped", R"({"properties":{"a/b~c":{"type":"string"}}})",
                       R"({"a/b~c":1})", {R"(/a~1b~0c: 1 is not of type "string")"}},
        ValidationCase{"LineBreaksEscaped", R"({"properties":{"x\ny":{"const":"a"}}})",
                       R"({"x\ny":"one\ntwo"})",
                       {R"(/x\ny: "one\ntwo" does not equal the constant "a")"}},
        ValidationCase{"EnumRejects", R"({"enum":["a","b"]})", R"("q")",
                       {R"((root): "q" is not one of ["a","b"])"}},
        ValidationCase{"EnumNumbersByValue", R"({"enum":[1,{"a":[1,2]}]})", "1.0", {}},
        ValidationCase{"EnumNestedNumbersByValue", R"({"enum":[1,{"a":[1,2]}]})",
                       R"({"a":[1.0,2]})", {}},
        ValidationCase{"EnumTrueIsNotOne", R"({"enum":[1]})", "true",
                       {R"((root): true is not one of [1])"}},
        ValidationCase{"ConstIgnoresKeyOrder", R"({"const":{"a":1,"b":[null]}})",
                       R"({"b":[null],"a":1.0})", {}},
        ValidationCase{"ConstFalseIsNotZero", R"({"const":false})", "0",
                       {R"((root): 0 does not equal the constant false)"}},
        ValidationCase{"Minimum", R"({"properties":{"limit":{"minimum":0}}})", R"({"limit":-1})",
                       {R"(/limit: -1 is less than the minimum of 0)"}},
        ValidationCase{"MinimumInclusive", R"({"minimum":0})", "0", {}},
        ValidationCase{"Maximum", R"({"maximum":3})", "3.5",
                       {R"((root): 3.5 is greater than the maximum of 3)"}},
        ValidationCase{"MaximumIgnoresNonNumbers", R"({"maximum":3})", R"("10")", {}},
        ValidationCase{"MaximumBeyondInt64", R"({"maximum":9223372036854775807})",
                       "9223372036854775808",
                       {"(root): 9223372036854775808 is greater than the maximum of "
                        "9223372036854775807"}},
        ValidationCase{"ItemsEveryElement", R"({"items":{"type":"integer"}})", R"([1,"a",2,null])",
                       {R"(/1: "a" is not of type "integer")",
                        R"(/3: null is not of type "integer")"}},
        ValidationCase{"RefToDefs",
                       R"({"$defs":{"id":{"type":"string"}},
                           "properties":{"page_id":{"$ref":"#/$defs/id"}}})",
                       R"({"page_id":7})", {R"(/page_id: 7 is not of type "string")"}},
        ValidationCase{"RefToNestedDefs",
                       R"({"$defs":{"a":{"$defs":{"b":{"minimum":1}}}},"$ref":"#/$defs/a/$defs/b"})",
                       "0", {R"((root): 0 is less than the minimum of 1)"}},
        ValidationCase{"RefEscapedAndPercentEncoded",
                       R"({"$defs":{"a b":{"type":"null"},"c/d":{"type":"null"}},
                           "properties":{"x":{"$ref":"#/$defs/a%20b"},"y":{"$ref":"#/$defs/c~1d"}}})",
                       R"({"x":1,"y":2})",
                       {R"(/x: 1 is not of type "null")", R"(/y: 2 is not of type "null")"}},
        ValidationCase{"RefToRootRecurses",
                       R"({"properties":{"child":{"$ref":"#"}},"required":["name"]})",
                       R"({"name":1,"child":{"name":2,"child":{}}})",
                       {R"(/child/child: "name" is a required property)"}},
        ValidationCase{"RefResolvesAgainstNearestId",
                       R"({"$defs":{"inner":{"$id":"https://example.com/inner",
                           "$defs":{"n":{"type":"null"}},"$ref":"#/$defs/n"}},
                           "$ref":"#/$defs/inner"})",
                       "1", {R"((root): 1 is not of type "null")"}},
        ValidationCase{"RefSiblingsApplyToo",
                       R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","enum":["a"]})", "3",
                       {R"((root): 3 is not of type "string")",
                        R"((root): 3 is not one of ["a"])"}},
        ValidationCase{"AnyOfMatches", R"({"anyOf":[{"type":"string"},{"minimum":2}]})", "3", {}},
        ValidationCase{"AnyOfSummarised", R"({"anyOf":[{"type":"string"},{"minimum":2}]})", "1",
                       {R"((root): 1 is not valid under any of the schemas in anyOf)"}},
        ValidationCase{"AnyOfHidesAlternativeErrors",
                       R"({"properties":{"x":{"anyOf":[{"required":["a"]},{"required":["b"]}]}}})",
                       R"({"x":{}})",
                       {R"(/x: {} is not valid under any of the schemas in anyOf)"}},
        ValidationCase{"OneOfExactlyOne", R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1",
                       {}},
        ValidationCase{"OneOfNone", R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1.5",
                       {R"((root): 1.5 is not valid under any of the schemas in oneOf)"}},
        ValidationCase{"OneOfMoreThanOne", R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "3",
                       {R"((root): 3 is valid under more than one of the schemas in oneOf (0 and 1))"}},
        ValidationCase{"FalseSchema", "false", "1",
                       {R"((root): 1 is not allowed (the schema is false))"}},
        ValidationCase{"FalseProperty", R"({"properties":{"x":false,"y":true}})",
                       R"({"x":null,"y":null})",
                       {R"(/x: null is not allowed (the schema is false))"}},
        ValidationCase{"AnnotationsAssertNothing",
                       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
                           "$id":"https://example.com/request","title":"T","description":"d",
                           "default":5,"format":"uint","type":"integer"})",
                       "-3", {}}),
    [](const auto& param_info) { return param_info.param.name; });

// Holds a single error string, as compile gives up with one message, not a list. The pointer in it
// walks through the schema, keyword names included, as in /properties/a/items/pattern, where a
// validation message would walk through the instance.
struct CompileFailureCase {
  std::string name;
  std::string schema;
  std::string error;
};

void PrintTo(const CompileFailureCase& c, std::ostream* os) { *os << c.name; }

class CompileFailure : public ::testing::TestWithParam<CompileFailureCase> {};

// No instance is involved: a construct the compiler cannot honour must be refused at compile time,
// since ignoring it would let validate accept values the schema meant to reject.
TEST_P(CompileFailure, NamesTheConstructAndWhereItIs) {
  const auto& c = GetParam();
  auto schema = CompiledSchema::compile(ordered_json::parse(c.schema));
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(), c.error);
}

// RefCycleThroughAnyOf goes from a to b, into the first anyOf alternative and back to a, all on
// the same instance value, so evaluating it would never end. A reference to # under properties, as
// in RefToRootRecurses above, is accepted because each round moves one level down.
// UnknownInUnusedDef shows that definitions are checked even when nothing refers to them. A line
// break in a key name comes out escaped, which keeps the message on one line.
INSTANTIATE_TEST_SUITE_P(
    Schemas, CompileFailure,
    ::testing::Values(
        CompileFailureCase{"UnknownAtRoot", R"({"type":"object","additionalProperties":false})",
                           R"(/additionalProperties: unsupported keyword "additionalProperties")"},
        CompileFailureCase{"UnknownNested", R"({"properties":{"a":{"items":{"pattern":"x"}}}})",
                           R"(/properties/a/items/pattern: unsupported keyword "pattern")"},
        CompileFailureCase{"UnknownInUnusedDef", R"({"$defs":{"x":{"minLength":1}}})",
                           R"(/$defs/x/minLength: unsupported keyword "minLength")"},
        CompileFailureCase{"UnknownInAlternative", R"({"anyOf":[{"type":"string"},{"not":{}}]})",
                           R"(/anyOf/1/not: unsupported keyword "not")"},
        CompileFailureCase{"UnknownWithLineBreak", R"({"a\nb":1})",
                           R"(/a\nb: unsupported keyword "a\nb")"},
        CompileFailureCase{"ItemsArrayForm", R"({"items":[{"type":"string"}]})",
                           R"(/items: the array form of "items" is not supported)"},
        CompileFailureCase{"RefToMissingDef", R"({"$ref":"#/$defs/missing"})",
                           R"(/$ref: "#/$defs/missing" does not point at a schema in this document)"},
        CompileFailureCase{"RefIntoNonSchema", R"({"enum":[1],"$ref":"#/enum"})",
                           R"(/$ref: "#/enum" does not point at a schema in this document)"},
        CompileFailureCase{"RefExternal", R"({"$ref":"https://example.com/s.json"})",
                           R"(/$ref: "https://example.com/s.json" is not a reference within this document)"},
        CompileFailureCase{"RefRelativeFile", R"({"properties":{"a":{"$ref":"other.json#/$defs/a"}}})",
                           R"(/properties/a/$ref: "other.json#/$defs/a" is not a reference within this document)"},
        CompileFailureCase{"RefAnchor", R"({"$ref":"#top"})",
                           R"(/$ref: "#top" is not a JSON pointer fragment)"},
        CompileFailureCase{"RefSelfCycle", R"({"$ref":"#"})",
                           R"((root): a $ref cycle through this schema never moves into the instance)"},
        CompileFailureCase{"RefCycleThroughAnyOf",
                           R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"anyOf":[{"$ref":"#/$defs/a"}]}},
                               "$ref":"#/$defs/a"})",
                           R"(/$defs/a: a $ref cycle through this schema never moves into the instance)"},
        CompileFailureCase{"UnknownTypeName", R"({"type":["string","int"]})",
                           R"(/type: "int" is not a type name)"},
        CompileFailureCase{"OtherDialect", R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
                           R"(/$schema: "http://json-schema.org/draft-07/schema#" is not the draft 2020-12 meta-schema)"},
        CompileFailureCase{"DraftSevenDefinitions", R"({"definitions":{}})",
                           R"(/definitions: unsupported keyword "definitions")"},
        CompileFailureCase{"SubschemaNotASchema", R"({"properties":{"a":1}})",
                           R"(/properties/a: a schema must be an object or a boolean)"},
        CompileFailureCase{"RootNotASchema", "[]",
                           R"((root): a schema must be an object or a boolean)"},
        CompileFailureCase{"MinimumNotANumber", R"({"minimum":"0"})",
                           R"(/minimum: "minimum" must be a number)"}),
    [](const auto& param_info) { return param_info.param.name; });

// Shows that the order of messages comes from the order in which the compiled JSON object
// iterates, not from a fixed ranking of keywords.
TEST(JsonSchema, KeywordOrderFollowsTheSchemaDocument) {
  const char* text = R"({"required":["b"],"properties":{"a":{"type":"string"}}})";
  const auto instance = nlohmann::json::parse(R"({"a":1})");
  const std::vector<std::string> document_order = {R"((root): "b" is a required property)",
                                                   R"(/a: 1 is not of type "string")"};
  auto ordered = CompiledSchema::compile(ordered_json::parse(text));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->validate(instance), document_order);
  // nlohmann::json sorts keys, so "properties" comes before "required".
  auto sorted = CompiledSchema::compile(nlohmann::json::parse(text));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->validate(instance),
            (std::vector<std::string>{document_order[1], document_order[0]}));
}

TEST(JsonSchema, ShownValuesAreCappedAndSafe) {
  auto schema = CompiledSchema::compile(ordered_json::parse(R"({"type":"integer"})"));
  ASSERT_TRUE(schema);

  const auto long_text = schema->validate(ordered_json(std::string(5000, 'x')));
  ASSERT_EQ(long_text.size(), 1u);
  // The cut falls after 100 bytes of the value's JSON text: the opening quote and 99 letters. The
  // closing quote is beyond the cut, so the three dots follow the last x directly.
  EXPECT_EQ(long_text[0], "(root): \"" + std::string(99, 'x') + R"(... is not of type "integer")");

  // Not producible by the parser, but a caller may build it: invalid UTF-8
  // is replaced rather than thrown on.
  const auto bad_utf8 = schema->validate(ordered_json(std::string("\xFF\n", 2)));
  ASSERT_EQ(bad_utf8.size(), 1u);
  // The byte 0xFF turns into U+FFFD, written here as its UTF-8 bytes EF BF BD, and the line break
  // turns into a backslash and an n. The value is short, so its closing quote is shown.
  EXPECT_EQ(bad_utf8[0], "(root): \"\xEF\xBF\xBD\\n\" is not of type \"integer\"");
}

// Depth 3 gives [[[]]]. Depth must be at least 1: zero gives empty text, which is not JSON, and a
// negative value would turn into a huge size in the cast.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonSchema, DeepInputsAreBoundedNotFatal) {
  // Recursion that does move into the instance is legal; a deep enough
  // instance hits the evaluation limit as a violation, not a stack overflow.
  auto recursive = CompiledSchema::compile(ordered_json::parse(R"({"items":{"$ref":"#"}})"));
  ASSERT_TRUE(recursive);
  // nlohmann's parser tracks nesting on the heap and not by recursion, so text this deep can be
  // read; the limit under test is the one inside validate.
  const auto deep = ordered_json::parse(nested_arrays(100000));
  const auto errors = recursive->validate(deep);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("nesting exceeds the limit"), std::string::npos);
  // Pins the limit from below: 50 levels of real nesting must pass without a violation.
  EXPECT_TRUE(recursive->validate(ordered_json::parse(nested_arrays(50))).empty());

  // Showing a deep instance writes only its first hundred bytes.
  auto object = CompiledSchema::compile(ordered_json::parse(R"({"type":"object"})"));
  ASSERT_TRUE(object);
  const auto shown = object->validate(deep);
  ASSERT_EQ(shown.size(), 1u);
  // Eight bytes of (root) prefix, 100 of value, three dots and 24 of rule text make 135, so 160
  // leaves some slack for wording.
  EXPECT_LT(shown[0].size(), 160u);

  // Each round wraps one more items object around the innermost true; two rounds would give
  // {"items":{"items":true}}. The 300 closing braces must match the loop count, or the parse would
  // throw before compile is reached.
  std::string deep_schema;
  for (int i = 0; i < 300; ++i) deep_schema += R"({"items":)";
  deep_schema += "true" + std::string(300, '}');
  auto too_deep = CompiledSchema::compile(ordered_json::parse(deep_schema));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("nest deeper than"), std::string::npos);
}

// The official JSON-Schema-Test-Suite, as Debian installs it. Every group
// whose schema uses only what we compile must agree with the suite on every
// case; the rest are counted as skipped. optional/ is not run: it holds
// behaviour a validator may leave out (format assertion, bignums).
// draft7's files mean the same as draft 2020-12 for every keyword we
// support; groups whose draft-07 meaning differs (definitions, $ref
// overriding its siblings, items arrays) use keywords we reject, so they are
// skipped by compilation alone and no group needs excluding by name.
TEST(JsonSchemaSuite, AgreesOnEveryGroupItCompiles) {
  const std::filesystem::path root = "/usr/share/json-schema-test-suite/tests";
  std::vector<std::filesystem::path> drafts;
  for (const char* draft : {"draft2020-12", "draft7"}) {
    // A missing directory gives false and no exception, so either draft on its own is enough to
    // run.
    if (std::filesystem::is_directory(root / draft)) drafts.push_back(root / draft);
  }
  // Leaves the test at once, so the minimum counts at the end are not applied when there is
  // nothing to run.
  if (drafts.empty()) GTEST_SKIP() << "JSON-Schema-Test-Suite not found under " << root;

  int groups_run = 0;
  int groups_skipped = 0;
  int cases_run = 0;
  // File names are pooled over both drafts, so a keyword counts as run when either draft had a
  // usable group for it.
  std::set<std::string> files_run;
  for (const auto& draft : drafts) {
    std::vector<std::filesystem::path> files;
    // This iterator does not enter subdirectories, which is what keeps optional/ out.
    for (const auto& entry : std::filesystem::directory_iterator(draft)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") {
        files.push_back(entry.path());
      }
    }
    // Directory order is unspecified; sorting makes failures appear in the same order on each
    // machine.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file);
      const auto groups = ordered_json::parse(in);
      for (const auto& group : groups) {
        auto schema = CompiledSchema::compile(group.at("schema"));
        // A refusal for whatever reason counts as skipped, so this loop alone cannot tell an
        // unsupported keyword from a wrongly refused one.
        if (!schema) {
          ++groups_skipped;
          continue;
        }
        ++groups_run;
        files_run.insert(file.stem().string());
        for (const auto& test : group.at("tests")) {
          ++cases_run;
          const auto errors = schema->validate(test.at("data"));
          // The suite says just valid or invalid, so messages are not compared; the first one is
          // printed to help find a disagreement.
          EXPECT_EQ(errors.empty(), test.at("valid").get<bool>())
              << file << " / " << group.at("description").get<std::string>() << " / "
              << test.at("description").get<std::string>()
              << (errors.empty() ? "" : " / first error: " + errors[0]);
        }
      }
    }
  }
  std::cout << "JSON-Schema-Test-Suite: " << groups_run << " groups run, " << groups_skipped
            << " skipped, " << cases_run << " cases run\n";
  // Puts the counts in the gtest XML or JSON report, where a falling number of groups can be
  // noticed while the test still passes.
  RecordProperty("suite_groups_run", groups_run);
  RecordProperty("suite_groups_skipped", groups_skipped);
  RecordProperty("suite_cases_run", cases_run);

  // draft7 of suite 2.0.0 has 42 groups within our keywords; a compiler that
  // wrongly rejected a keyword would drop whole files, which these catch.
  EXPECT_GE(groups_run, 40);
  // These are file stems, not all of them keywords: ref covers $ref, and boolean_schema covers
  // true and false as schemas.
  for (const char* keyword : {"type", "properties", "required", "enum", "const", "minimum",
                              "maximum", "items", "ref", "anyOf", "oneOf", "boolean_schema"}) {
    EXPECT_TRUE(files_run.contains(keyword)) << "no group of " << keyword << ".json ran";
  }
}

}  // namespace
}  // namespace vellicord::protocol
