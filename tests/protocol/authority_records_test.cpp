// JSON forms of the authority records: the policy read from requests and
// written back, the proposal identity and the public form of a page.

#include "protocol/authority_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/page_manifest.h"

namespace vellicord::protocol {
namespace {

using nlohmann::json;

// Written without spaces and in the order the writer emits, because one test compares it byte for
// byte with the dump. The refusal test also finds its replacements by exact substring, so a change
// of spacing here breaks both.
constexpr const char* kPolicy =
    R"({"allow":{"create_pages":true,"rename_pages":false,"refresh_evidence":true,"publish_page_updates":false,)"
    R"("repair_links":true},"structural":{"merge_existing_pages":"block","delete_pages":"allow",)"
    R"("split_pages":"allow","large_rewrites":"block","validation_failures":"block","frozen_pages":"block"}})";

TEST(AuthorityRecords, PolicyReadsAndWritesBackInMemberOrder) {
  const auto policy = json::parse(kPolicy).get<AuthorityPolicy>();
  EXPECT_TRUE(policy.allow.create_pages);
  EXPECT_FALSE(policy.allow.publish_page_updates);
  EXPECT_EQ(policy.structural.merge_existing_pages, AuthorityDecision::Block);
  EXPECT_EQ(policy.structural.delete_pages, AuthorityDecision::Allow);
  EXPECT_EQ(policy.structural.large_rewrites, AuthorityDecision::Block);
  // A plain nlohmann::json sorts its keys, which would put publish_page_updates ahead of
  // rename_pages. Equality with kPolicy therefore needs an order-preserving result from to_json.
  EXPECT_EQ(to_json(policy).dump(), kPolicy);
}

TEST(AuthorityRecords, PolicyRefusesWhatItCannotHold) {
  // Replaces the first match only. If the text is not found, the expectation names it and
  // replace() then throws for the invalid position.
  const auto with = [](const std::string& from, const std::string& to) {
    std::string text = kPolicy;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return json::parse(text.replace(at, from.size(), to));
  };
  // "allow" is a valid decision for delete_pages but is refused for frozen_pages. The number 1
  // does not pass as a boolean, and the misspelt key leaves repair_links absent, with no default
  // to fill in.
  const std::vector<json> bad = {
      with(R"("merge_existing_pages":"block")", R"("merge_existing_pages":"maybe")"),
      with(R"("frozen_pages":"block")", R"("frozen_pages":"allow")"),
      with(R"("create_pages":true)", R"("create_pages":1)"),
      with(R"("repair_links":true)", R"("repair_link":true)"),
      json::parse(R"({"allow":{}})"),
      json::parse("[]"),
  };
  for (const auto& j : bad) EXPECT_THROW(j.get<AuthorityPolicy>(), json::exception) << j.dump();
}

// An empty row id is written as null and an empty list as [], so both keys stay present in the
// output.
TEST(AuthorityRecords, ProposalIdentity) {
  ProposalIdentity identity{.synthesis_cache_rowid = std::nullopt, .proposal_kind = "page-create", .merge_page_ids = {}};
  EXPECT_EQ(to_json(identity).dump(), R"({"synthesis_cache_rowid":null,"proposal_kind":"page-create","merge_page_ids":[]})");
  const auto read = json::parse(R"({"synthesis_cache_rowid":12,"proposal_kind":"merge","merge_page_ids":["a","b"]})")
                        .get<ProposalIdentity>();
  EXPECT_EQ(read, (ProposalIdentity{12, "merge", {"a", "b"}}));
  EXPECT_EQ(json::parse(to_json(read).dump()).get<ProposalIdentity>(), read);
}

// The values 10 and 20 must not appear in the output. The order differs too: path comes before
// page_class, although Page holds them the other way round.
TEST(AuthorityRecords, PageLookupEntryCopiesSixFieldsOfThePage) {
  const tables::Page page{"p1", "Title", "hub", "wiki/index.md", "published", 10, 20, true};
  const auto entry = page_lookup_entry_from_page(page);
  EXPECT_EQ(to_json(entry).dump(),
            R"({"page_id":"p1","title":"Title","path":"wiki/index.md","page_class":"hub","status":"published",)"
            R"("frozen":true})");
}

}  // namespace
}  // namespace vellicord::protocol
