/*
 * Puts rows straight into the planning tables so that a test can set up a stored state without
 * running the code that normally produces it. Each seeding method fills in the few columns a test
 * cares about, fixes the rest to constants, and hands the statement to one shared insert helper
 * that reports failures to the test framework. The rows are tied together by page id, so a test
 * builds up one page by calling several methods with the same id. Where foreign keys are enforced,
 * the page row has to go in before the rows that refer to it.
 */
#pragma once
// Raw seeding of the tables dirty detection reads, with bound inserts that
// bypass the write path: pages, evidence fingerprints, readiness, coverage
// state and synthesis rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/sqlite.h"

namespace vellicord::testing {

// Default identity of a cached synthesis row. A test overrides a single field to get a row that
// differs from the default in that field alone.
struct SeedIdentity {
  std::string model_id = "m";
  std::string provider_id = "prov";
  std::string prompt_version = "p1";
  std::string schema_version = "s1";
  std::string template_version = "t1";
};

class DirtySeed {
 public:
  explicit DirtySeed(store::Connection& conn) : conn_(conn) {}

  // ASSERT_TRUE returns from this method only. After a failed insert the failure is recorded, but
  // the calling test goes on with its next statement unless it checks for fatal failures itself.
  template <class... Args>
  void sql(const std::string& text, const Args&... args) {
    auto r = store::execute(conn_, text, args...);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  void page(const std::string& page_id, const std::string& title, const std::string& status = "candidate",
            bool frozen = false, const std::string& page_class = "anchored") {
    // The path is derived in SQL from the bound id: page "a" gets "wiki/a.md". The binding order
    // differs from the parameter order, because page_class is bound before status.
    sql("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
        "VALUES (?1, ?2, ?3, 'wiki/' || ?1 || '.md', ?4, 1, 1, ?5)",
        page_id, title, page_class, status, frozen);
  }
  void hub(const std::string& page_id = "hub", bool frozen = false) {
    page(page_id, "Index", "candidate", frozen, "hub");
  }
  void evidence(const std::string& page_id, const std::string& fingerprint) {
    // The template version stored here is the fixed 'v1', which is independent of the "t1" default
    // in SeedIdentity.
    sql("INSERT INTO evidence_pack_fingerprint(page_id, evidence_fingerprint, template_version, pack_version) "
        "VALUES (?1, ?2, 'v1', 1)",
        page_id, fingerprint);
  }
  void readiness(const std::string& page_id, bool ready) {
    // The counts are the same for both values of ready, so the flag and the dominant reason are
    // what tells the two kinds of row apart.
    sql("INSERT INTO page_evidence_readiness(page_id, ready, candidate_count, citeable_count, primary_count, "
        "shared_primary_count, background_count, boundary_count, weak_count, ambiguous_count, dominant_reason, "
        "readiness_fingerprint, verifier_version, updated_at) "
        "VALUES (?1, ?2, 1, 1, 1, 0, 0, 0, 0, 0, ?3, 'rfp', 1, 0)",
        page_id, ready, ready ? "ready" : "no_citeable_evidence");
  }
  // A coverage state without a current contract row (the composite foreign
  // key accepts a null contract id).
  void coverage(const std::string& page_id, const std::string& gate_state,
                const std::optional<std::string>& contract_fingerprint, bool draft_eligible) {
    sql("INSERT INTO page_claim_coverage_state(page_id, gate_state, current_contract_id, coverage_input_fingerprint, "
        "coverage_contract_fingerprint, draft_eligible, reason_code, expired_contract_id, planner_version, "
        "schema_version, updated_at) VALUES (?1, ?2, NULL, 'cin', ?3, ?4, NULL, NULL, 'pv', 'sv', 0)",
        page_id, gate_state, contract_fingerprint, draft_eligible);
  }
  void synthesis(const std::string& page_id, const std::string& evidence_fingerprint,
                 const std::string& coverage_fingerprint, std::int64_t created_at, const SeedIdentity& id = {}) {
    // The row carries both fingerprints next to the five identity fields, so a test can make any
    // one of them differ from the current state and leave the others matching.
    sql("INSERT INTO synthesis_cache(page_id, evidence_fingerprint, coverage_contract_fingerprint, model_id, "
        "provider_id, prompt_version, schema_version, template_version, generated_markdown, citations_json, "
        "claim_refs_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '# text', '[]', '[]', ?9)",
        page_id, evidence_fingerprint, coverage_fingerprint, id.model_id, id.provider_id, id.prompt_version,
        id.schema_version, id.template_version, created_at);
  }

 private:
  // Held by reference, so the connection must outlive this object.
  store::Connection& conn_;
};

}  // namespace vellicord::testing
