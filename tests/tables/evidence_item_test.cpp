/*
 * Hands diff_and_persist one evidence item at a time whose window or note id has no manifest row,
 * and expects a foreign key error with nothing stored. Both cases run on one database seeded once
 * with n1 and w1, so the closing row count covers the two refusals together.
 */
#include "tables/evidence_item.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

class EvidenceItemTest : public testing::StoreTest {
 protected:
  static EvidenceItem item(std::string window_id, std::string note_id) {
    EvidenceItem i;
    i.evidence_id = "e1";
    i.window_id = std::move(window_id);
    i.note_id = std::move(note_id);
    i.text = "Text.";
    i.normalized_text = "text.";
    i.fingerprint = "f";
    i.created_at = 5;
    return i;
  }
};

TEST_F(EvidenceItemTest, AnItemOfAMissingWindowOrNoteIsAForeignKeyError) {
  seed_note("n1", "raw/a.md");
  seed_window("w1", "n1");
  struct Case {
    const char* name;
    EvidenceItem item;
  };
  // A case breaks one reference and keeps the other valid, so the error can only come from the id
  // "ghost".
  const std::vector<Case> cases = {
      {"window missing from the manifest", item("ghost", "n1")},
      {"note missing from the manifest", item("w1", "ghost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group takes its window id from the item, so the two never disagree.
    const std::vector<WindowEvidence> windows = {{c.item.window_id, {c.item}}};
    auto r = evidence_item::diff_and_persist(conn, windows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, store::WriteError::Kind::ForeignKey);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item"), 0);
}

}  // namespace
}  // namespace vellicord::tables
