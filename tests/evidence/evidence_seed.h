#pragma once
// Raw seeding of the evidence tables with bound inserts, bypassing the
// journal so a test sees only the journal rows of the code under test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"

namespace vellicord::testing {

class EvidenceSeed {
 public:
  explicit EvidenceSeed(store::Connection& conn) : conn_(conn) {}

  template <class... Args>
  void sql(const std::string& text, const Args&... args) {
    auto r = store::execute(conn_, text, args...);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  void note(const std::string& note_id) {
    sql("INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, created_at) "
        "VALUES (?1, 'raw/' || ?1 || '.md', 'h', 0, 0, 0)",
        note_id);
  }
  // A window of `note_id` whose fingerprint is "wfp-{window_id}".
  void window(const std::string& window_id, const std::string& note_id, const std::string& text = "window text") {
    sql("INSERT INTO window_manifest(window_id, note_id, fingerprint, text, window_version) "
        "VALUES (?1, ?2, 'wfp-' || ?1, ?3, 1)",
        window_id, note_id, text);
  }
  void page(const std::string& page_id, const std::string& title) {
    sql("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
        "VALUES (?1, ?2, 'anchored', 'wiki/' || ?1 || '.md', 'candidate', 1, 1, 0)",
        page_id, title);
  }
  // An item of `window_id` (whose note is looked up); the text is stored as
  // given, and as its own normalised form, which tests write in lower case.
  void item(const std::string& evidence_id, const std::string& window_id, int ordinal, const std::string& text,
            const std::string& fingerprint) {
    sql("INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, normalized_text, start_hint, "
        "end_hint, fingerprint, evidence_item_version, created_at) "
        "SELECT ?1, ?2, note_id, ?3, ?4, ?4, NULL, NULL, ?5, 1, 0 FROM window_manifest WHERE window_id = ?2",
        evidence_id, window_id, ordinal, text, fingerprint);
  }
  void page_evidence(const std::string& page_id, const std::string& window_id, double score) {
    sql("INSERT INTO page_evidence(page_id, window_id, support_kind, support_score, added_at) "
        "VALUES (?1, ?2, 'sketch_label', ?3, 0)",
        page_id, window_id, score);
  }
  void support(const std::string& page_id, const std::string& evidence_id, const std::string& role,
               const std::string& reason, double score, bool citeable) {
    sql("INSERT INTO page_evidence_support(page_id, evidence_id, window_id, support_role, support_reason, "
        "support_score, citeable, verifier_version, added_at) "
        "SELECT ?1, ?2, window_id, ?3, ?4, ?5, ?6, 1, 0 FROM evidence_item WHERE evidence_id = ?2",
        page_id, evidence_id, role, reason, score, citeable);
  }
  void ownership(const std::string& page_id, const std::vector<std::string>& owned,
                 const std::vector<std::string>& excluded) {
    sql("INSERT INTO page_ownership(page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, "
        "updated_at) VALUES (?1, ?2, ?3, '[]', '[]', 0)",
        page_id, nlohmann::json(owned).dump(), nlohmann::json(excluded).dump());
  }

 private:
  store::Connection& conn_;
};

}  // namespace vellicord::testing
