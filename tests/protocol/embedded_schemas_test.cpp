#include "protocol/embedded_schemas.h"

#include <gtest/gtest.h>

#include <set>

#include "cli/command.h"
#include "protocol/json_schema.h"

namespace vellicord::protocol {
namespace {

// Dispatch treats a schema that fails to compile as a defect of the
// program, so every schema it carries must compile here first.
TEST(EmbeddedSchemas, EverySchemaParsesCompilesAndIsTitledByItsName) {
  const auto schemas = embedded_schemas();
  EXPECT_EQ(schemas.size(), 24u);
  for (const auto& s : schemas) {
    const auto doc = nlohmann::ordered_json::parse(s.text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << s.name;
    EXPECT_EQ(doc.value("title", ""), s.name);
    EXPECT_EQ(doc.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema") << s.name;
    auto compiled = CompiledSchema::compile(doc);
    EXPECT_TRUE(compiled.has_value()) << s.name << ": " << (compiled ? "" : compiled.error());
  }
}

TEST(EmbeddedSchemas, EveryCommandHasItsRequestSchema) {
  std::set<std::string_view> used;
  for (const auto& entry : cli::command_table()) {
    EXPECT_FALSE(embedded_schema(entry.request_type).empty()) << entry.request_type;
    used.insert(entry.request_type);
  }
  EXPECT_EQ(used.size(), 24u) << "freeze-page and unfreeze-page share one request type";
}

}  // namespace
}  // namespace vellicord::protocol
