/*
 * Pins down how label text is split, normalised, classified and scored, and how the result is
 * turned into identity candidates, wire strings and diagnostic rows. The text rules come first
 * because scoring builds on them: tokens decide whether a label is broad or code-like, and that
 * feeds specificity and then the score. Fixture tests use an in-memory store in which note title
 * hints decide whether a label is anchored. The last tests compare JSON as exact text, so key
 * order is part of what they hold fixed.
 */
#include "planning/plan_labels.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "tables/note_manifest.h"

namespace vellicord::planning {
namespace {

using Strings = std::vector<std::string>;

TEST(LabelText, TokensAreLowerCasedAsciiAlphanumericRuns) {
  struct Case {
    std::string label;
    Strings tokens;
  };
  // Splitting works on bytes, so both UTF-8 bytes of an accented letter act as separators and are
  // dropped. The literal before "cole" is cut in two because c is a hex digit and would otherwise
  // be read as part of the escape.
  const std::vector<Case> cases = {
      {"Write-Ahead Log (WAL)", {"write", "ahead", "log", "wal"}},
      {"B2 tree", {"b2", "tree"}},
      {"caf\xC3\xA9 au lait", {"caf", "au", "lait"}},  // a non-ASCII letter separates
      {"\xC3\x89" "cole", {"cole"}},
      {"--  ()", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label_tokens(c.label), c.tokens);
  }
}

TEST(LabelText, NormalisationIsTheSharedNormaliser) {
  struct Case {
    std::string label;
    std::string normalized;
  };
  // Runs of white space shrink to one space and the ends are trimmed. A capital E with a combining
  // accent becomes one composed small letter. In the last row the same capital sigma yields two
  // different small letters, because the one that ends the word takes its final form.
  const std::vector<Case> cases = {
      {"  Query \t  Planner\n", "query planner"},
      {"query planner", "query planner"},
      {"query-planner", "query-planner"},  // punctuation stays
      {"Query Planner!", "query planner!"},
      {"E\xCC\x81" "COLE", "\xC3\xA9" "cole"},  // lower-cased, then composed
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x82"},  // final sigma
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalize_label(c.label), c.normalized);
    // Fails if planning ever gets a normaliser of its own that differs on one of these inputs.
    EXPECT_EQ(normalize_label(c.label), text::normalize_label(c.label));
  }
}

TEST(LabelText, GenericTokensAreExactlyTheNineteenWords) {
  const Strings generic = {"topic",     "guide",     "system",     "topics",      "guides",
                           "systems",   "concept",   "general",    "embedded",    "concepts",
                           "overview",  "databases", "extension",  "management",  "extensions",
                           "relational", "maintenance", "concurrency", "introduction"};
  for (const auto& t : generic) EXPECT_TRUE(is_generic_token(t)) << t;
  // Matching is exact and case-sensitive, so tokens must already be lower-cased, as label_tokens
  // leaves them. The singular database is not generic although databases is.
  for (const std::string t : {"database", "System", "TOPIC", "topicss", "guid", "", "index", "log"}) {
    EXPECT_FALSE(is_generic_token(t)) << t;
  }
}

TEST(LabelText, LabelPredicates) {
  struct Case {
    std::string text;
    bool broad;
    bool code_like;
  };
  // A broad label has at least two tokens, one of them generic: Database Systems qualifies through
  // systems, while neither word of Database Design is generic. A code-like label has a token of
  // two or more characters with capitals and no lower-case letters. The two are independent, and
  // IO Systems is both.
  const std::vector<Case> cases = {
      {"Database Systems", true, false},
      {"Databases", false, false},  // one token is never broad
      {"Database Design", false, false},
      {"System Overview", true, false},
      {"SQL", false, true},
      {"WAL mode", false, true},
      {"B2", false, true},
      {"IO Systems", true, true},
      {"Sql", false, false},
      {"SQLite", false, false},  // the token has lower-case letters
      {"A tree", false, false},   // one upper-case letter is too short
      {"42", false, false},       // no letter at all
      {"\xC3\x89" "A", false, false},  // the non-ASCII letter splits off a one-letter token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_broad_label(c.text), c.broad);
    EXPECT_EQ(is_code_like_title(c.text), c.code_like);
  }
}

TEST(LabelText, AcronymAndCompactForm) {
  struct Case {
    std::string label;
    std::string acronym;
    std::string compact;
  };
  // The acronym takes the first character of each token, hyphenated parts included. A title that
  // also spells out its acronym in brackets gains a letter from it, so the MVCC row gives mvccm
  // and not mvcc.
  const std::vector<Case> cases = {
      {"Write-Ahead Log", "wal", "writeaheadlog"},
      {"Multi-Version Concurrency Control (MVCC)", "mvccm", "multiversionconcurrencycontrolmvcc"},
      {"B2 tree", "bt", "b2tree"},
      {"Caf\xC3\xA9 Noir", "cn", "cafnoir"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label_acronym(c.label), c.acronym);
    EXPECT_EQ(compact_form(c.label), c.compact);
  }
}

// Puts the terms last so that they can be left out; the struct itself has them before the
// confidence.
TentativeLabelSupport support(std::string window, std::string note, std::string label, double confidence,
                              Strings terms = {}) {
  return {std::move(window), std::move(note), std::move(label), std::move(terms), confidence};
}

TEST(DisplayLabel, RawLabelOfTheSmallestWindowFirstOfEquals) {
  const std::vector<TentativeLabelSupport> supports = {
      support("w3", "n1", "query planner", 0.9), support("w1", "n1", "Query Planner", 0.5),
      support("w1", "n2", "QUERY PLANNER", 0.5), support("w2", "n1", "Query  planner", 0.5)};
  // The smallest window id wins over the highest confidence, so w1 beats w3 with its 0.9. Two
  // votes share w1, and the one listed first supplies the title.
  EXPECT_EQ(display_label_for_supports("query planner", supports), "Query Planner");
  EXPECT_EQ(display_label_for_supports("query planner", {}), "query planner");
}

TEST(Scoring, SpecificityScoreCountsAndConfidence) {
  struct Case {
    const char* name;
    std::string title;
    std::vector<TentativeLabelSupport> supports;
    std::string page_class;
    std::uint64_t windows;
    std::uint64_t notes;
    double confidence;
    // Each non-generic token adds 5, a lone long token 15, a code-like title 40 and a digit 5; a
    // broad label loses 10. B2 therefore gets 5 + 40 + 5 = 50, and Raft 2nd gets 10 + 5 = 15.
    std::int32_t specificity;
    // Adds 20 per distinct window and 20 per distinct note, each counted up to three, then ten
    // times the confidence, rounded, and the specificity. Anchored labels gain 40 and broad ones
    // lose 10. The broad row comes to 60 + 40 + 8 - 5 - 10 = 93.
    std::int32_t score;
  };
  const std::string synthetic(kPageClassSyntheticTopic);
  const std::string anchored(kPageClassAnchored);
  const std::vector<Case> cases = {
      // one specific token of 6 characters: 5·1 + 15
      {"single long token", "Vacuum", {support("w1", "n1", "Vacuum", 0.5)}, synthetic, 1, 1, 0.5, 20,
       20 + 20 + 5 + 20},
      {"single short token", "Log", {support("w1", "n1", "Log", 0.5)}, synthetic, 1, 1, 0.5, 5, 20 + 20 + 5 + 5},
      {"single generic token is not broad", "Topic", {support("w1", "n1", "Topic", 0.5)}, synthetic, 1, 1, 0.5, 0,
       20 + 20 + 5},
      // code-like: 5·1 + 40; 0.25 × 10 = 2.5 rounds away from zero to 3
      {"code-like, half rounds up", "WAL", {support("w1", "n1", "WAL", 0.25)}, synthetic, 1, 1, 0.25, 45,
       20 + 20 + 3 + 45},
      {"code-like with a digit", "B2", {support("w1", "n1", "B2", 0.5)}, synthetic, 1, 1, 0.5, 50,
       20 + 20 + 5 + 50},
      {"two specific tokens with a digit", "Raft 2nd", {support("w1", "n1", "Raft 2nd", 0.5)}, synthetic, 1, 1, 0.5,
       15, 20 + 20 + 5 + 15},
      // broad: 5·1 − 10 in specificity, another −10 in score
      {"broad", "Database Systems",
       {support("w1", "n1", "Database Systems", 0.8), support("w2", "n2", "database systems", 0.3),
        support("w3", "n2", "Database Systems", 0.1)},
       synthetic, 3, 2, 0.8, -5, 40 + 60 + 8 - 5 - 10},
      {"anchored adds 40", "Query Planner", {support("w1", "n1", "Query Planner", 0.7)}, anchored, 1, 1, 0.7, 10,
       20 + 20 + 7 + 10 + 40},
      {"counts cap at 3, windows counted once",
       "Query Planner",
       {support("w1", "n1", "Query Planner", 0.6), support("w1", "n1", "Query Planner", 0.6),
        support("w2", "n2", "Query Planner", 0.6), support("w3", "n3", "Query Planner", 0.6),
        support("w4", "n4", "Query Planner", 0.6), support("w5", "n4", "Query Planner", 0.6)},
       synthetic, 5, 4, 0.6, 10, 60 + 60 + 6 + 10},
      {"confidence is a maximum starting at 0", "Query Planner",
       {support("w1", "n1", "Query Planner", -0.5), support("w2", "n1", "Query Planner", -0.1)}, synthetic, 2, 1,
       0.0, 10, 20 + 40 + 10},
      {"no supports", "query planner", {}, synthetic, 0, 0, 0.0, 10, 10},
      {"huge confidence saturates", "Query Planner", {support("w1", "n1", "Query Planner", 1e12)}, synthetic, 1, 1,
       1e12, 10, std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TentativeLabel label = score_tentative_label(normalize_label(c.title), c.supports, c.page_class);
    EXPECT_EQ(label.title, c.title);
    EXPECT_EQ(label.normalized_label, normalize_label(c.title));
    EXPECT_EQ(label.page_class, c.page_class);
    EXPECT_EQ(label.supports, c.supports);
    // The stored counts are distinct but not capped: six supports over five windows and four notes
    // give 5 and 4, and the limit of three applies only inside the score.
    EXPECT_EQ(label.support_window_count, c.windows);
    EXPECT_EQ(label.support_note_count, c.notes);
    // Exact comparison of doubles works because the confidence is picked from the supports, not
    // computed. Negative values never beat the starting 0.
    EXPECT_EQ(label.confidence, c.confidence);
    EXPECT_EQ(label.specificity, c.specificity);
    // For a confidence of 1e12 the rounded term alone would be 1e13, far beyond 32 bits, and the
    // other terms still add 50. The result has to stop at the maximum, since an out-of-range
    // conversion or a signed overflow is undefined behaviour.
    EXPECT_EQ(label.score, c.score);
  }
}

class BuildTentativeLabelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unlike the bare Connection::open used further down, this gives a database that already has
    // the note table add_note writes to.
    auto opened = store::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
  }

  void add_note(const std::string& id, std::optional<std::string> title_hint) {
    tables::Note note;
    note.note_id = id;
    note.path = "raw/" + id + ".md";
    note.content_hash = "h-" + id;
    note.title_hint = std::move(title_hint);
    // A fatal assertion in a helper returns only from the helper, so a test would go on after a
    // failed insert.
    ASSERT_TRUE(tables::note_manifest::upsert_note(conn, note));
  }

  store::Connection conn;
};

TEST_F(BuildTentativeLabelsTest, AnchoredWhenATitleHintNormalisesToTheLabel) {
  add_note("n1", "  Query   PLANNER ");
  add_note("n2", std::nullopt);
  add_note("n3", "Cost-Model");
  struct Case {
    std::string label;
    std::string_view page_class;
  };
  // The hint is normalised and must then equal the whole label. Cost-Model keeps its hyphen and so
  // does not anchor cost model, and query is only a part of a hint. The note without a hint
  // matches nothing.
  for (const Case& c : std::vector<Case>{{"query planner", kPageClassAnchored},
                                          {"cost-model", kPageClassAnchored},
                                          {"cost model", kPageClassSyntheticTopic},
                                          {"query", kPageClassSyntheticTopic}}) {
    auto got = page_class_for_label(conn, c.label);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.page_class) << c.label;
  }
}

TEST_F(BuildTentativeLabelsTest, ScoresTheRequestedLabelsInTheOrderGiven) {
  add_note("n1", "Query Planner");
  LabelSupports supports;
  supports["query planner"] = {support("w2", "n1", "query planner", 0.6), support("w1", "n2", "Query Planner", 0.9)};
  supports["vacuum"] = {support("w3", "n1", "Vacuum", 0.5)};
  supports["unrequested"] = {support("w4", "n1", "Unrequested", 0.5)};
  // The result follows this list and not the map: unrequested has supports but gets no entry,
  // while never proposed has none and still gets one.
  const Strings labels = {"vacuum", "query planner", "never proposed"};

  auto got = build_tentative_labels(conn, supports, labels);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], score_tentative_label("vacuum", supports["vacuum"], "synthetic_topic"));
  EXPECT_EQ((*got)[1], score_tentative_label("query planner", supports["query planner"], "anchored"));
  // The title comes from window w1, although the vote for w2 is listed first.
  EXPECT_EQ((*got)[1].title, "Query Planner");
  EXPECT_EQ((*got)[2], score_tentative_label("never proposed", {}, "synthetic_topic"));
}

TEST(BuildTentativeLabels, AFailingHintQueryFailsTheCall) {
  // A bare database has no note_manifest table.
  auto bare = store::Connection::open(":memory:");
  ASSERT_TRUE(bare);
  const Strings labels = {"query planner"};
  auto failed = build_tentative_labels(*bare, {}, labels);
  ASSERT_FALSE(failed);
  // The message names the missing table, so the database error is passed on. Treating it as no
  // matching hint would silently class the label as synthetic.
  EXPECT_NE(failed.error().message.find("note_manifest"), std::string::npos) << failed.error().message;
  EXPECT_FALSE(page_class_for_label(*bare, "query planner"));
  // Nothing to score asks nothing of the database.
  auto empty = build_tentative_labels(*bare, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(IdentityCandidateConversion, CopiesTheLabelAndItsOwner) {
  const TentativeLabel label =
      score_tentative_label("wal", {support("w1", "n1", "WAL", 0.8, {"log", "fsync"})}, "synthetic_topic");
  const IdentityCandidate fresh = to_identity_candidate(label);
  EXPECT_EQ(fresh.normalized_label, "wal");
  EXPECT_EQ(fresh.title, "WAL");
  EXPECT_EQ(fresh.page_class, "synthetic_topic");
  // The four values are window, note, terms and confidence. The raw label of a vote is not carried
  // over.
  EXPECT_EQ(fresh.supports, (std::vector<IdentitySupport>{{"w1", "n1", {"log", "fsync"}, 0.8}}));
  EXPECT_EQ(fresh.support_window_count, label.support_window_count);
  EXPECT_EQ(fresh.support_note_count, label.support_note_count);
  EXPECT_EQ(fresh.confidence, label.confidence);
  EXPECT_EQ(fresh.specificity, label.specificity);
  EXPECT_EQ(fresh.score, label.score);
  EXPECT_FALSE(fresh.page_id);
  EXPECT_FALSE(fresh.page_title);

  tables::Page page;
  page.page_id = "p1";
  page.title = "Write-Ahead Log";
  const IdentityCandidate owned = to_identity_candidate(label, page);
  EXPECT_EQ(owned.page_id, "p1");
  // The page's title has a field of its own, as it may differ from the label's title, here WAL.
  EXPECT_EQ(owned.page_title, "Write-Ahead Log");
}

TEST(Enumerations, WireStrings) {
  EXPECT_EQ(wire_string(IdentityDecisionKind::RejectCandidate), "reject_candidate");
  EXPECT_EQ(wire_string(IdentityDecisionKind::DeferUnresolvedCandidate), "defer_unresolved_candidate");
  EXPECT_EQ(wire_string(IdentityOutcome::SameIdentity), "same_identity");
  EXPECT_EQ(wire_string(IdentityOutcome::DistinctIdentity), "distinct_identity");
  EXPECT_EQ(wire_string(IdentityOutcome::AmbiguousIdentity), "ambiguous_identity");
  EXPECT_EQ(wire_string(IdentityProofLevel::P0), "p0");
  EXPECT_EQ(wire_string(IdentityProofLevel::P1), "p1");
  EXPECT_EQ(wire_string(IdentityProofLevel::P2), "p2");
  EXPECT_EQ(wire_string(IdentityProofLevel::P3), "p3");

  const Strings wire_order = {"weak_support",
                              "broad_single_note",
                              "duplicate_evidence",
                              "less_specific_variant",
                              "below_synthetic_threshold",
                              "unresolved_boundary",
                              "competing_existing_pages",
                              "insufficient_independent_support",
                              "duplicate_identity",
                              "structural_proposal_required"};
  // The cast relies on the enumerators being numbered from 0 in the order listed above. A new one
  // needs an entry at its place in the list and a higher bound.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(wire_string(static_cast<IdentityDiagnosticReason>(i)), wire_order[static_cast<std::size_t>(i)]);
  }
  const Strings resolver_order = {"weak_support",          "broad_single_note",         "duplicate_evidence",
                                  "less_specific_variant", "below_synthetic_threshold", "unresolved_boundary",
                                  "insufficient_independent_support"};
  // The two enumerations part ways at the end: insufficient_independent_support is number 6 here
  // and number 7 among the diagnostic reasons. The conversion therefore has to go by meaning, and
  // a cast of the number would give competing_existing_pages.
  for (int i = 0; i < 7; ++i) {
    const auto reason = static_cast<IdentityResolutionReason>(i);
    SCOPED_TRACE(resolver_order[static_cast<std::size_t>(i)]);
    EXPECT_EQ(wire_string(reason), resolver_order[static_cast<std::size_t>(i)]);
    EXPECT_EQ(wire_string(to_diagnostic_reason(reason)), wire_string(reason));
    const auto not_admitted = not_admitted_reason(reason);
    // Only the first five reasons can stand for a label that was not admitted; unresolved_boundary
    // and insufficient_independent_support have no counterpart.
    ASSERT_EQ(not_admitted.has_value(), i < 5);
    if (not_admitted) {
      EXPECT_EQ(wire_string(*not_admitted), wire_string(reason));
    }
  }
}

// Leaves proof level and outcome unset so that tests can start from absent optionals. The
// canonical label is set on purpose: neither JSON form below contains it.
IdentityDiagnosticDecision sample_decision() {
  IdentityDiagnosticDecision d;
  d.cluster_id = "c1";
  d.candidate_labels = {"WAL"};
  d.normalized_labels = {"wal"};
  d.related_page_ids = {};
  d.support_window_ids = {"w1", "w2"};
  d.evidence_fingerprint = "fp";
  d.canonical_label = "write-ahead log";
  d.decision_kind = IdentityDecisionKind::RejectCandidate;
  d.reason = IdentityResolutionReason::WeakSupport;
  return d;
}

TEST(DiagnosticForms, WireFormOrdersKeysAndLeavesOutAbsentOptionals) {
  IdentityDiagnosticDecision d = sample_decision();
  EXPECT_EQ(protocol::to_json(d).dump(),
            R"({"cluster_id":"c1","decision_kind":"reject_candidate","reason":"weak_support",)"
            R"("candidate_labels":["WAL"],"normalized_labels":["wal"],"related_page_ids":[],)"
            R"("support_window_ids":["w1","w2"],"evidence_fingerprint":"fp"})");

  d.decision_kind = IdentityDecisionKind::DeferUnresolvedCandidate;
  d.reason = IdentityResolutionReason::UnresolvedBoundary;
  d.proof_level = IdentityProofLevel::P3;
  d.outcome = IdentityOutcome::AmbiguousIdentity;
  // Once set, the two optionals appear between the reason and the candidate labels, not at the
  // end.
  EXPECT_EQ(protocol::to_json(d).dump(),
            R"({"cluster_id":"c1","decision_kind":"defer_unresolved_candidate","reason":"unresolved_boundary",)"
            R"("proof_level":"p3","outcome":"ambiguous_identity",)"
            R"("candidate_labels":["WAL"],"normalized_labels":["wal"],"related_page_ids":[],)"
            R"("support_window_ids":["w1","w2"],"evidence_fingerprint":"fp"})");
}

TEST(DiagnosticForms, StorageRowIsActiveAtNowWithWireStrings) {
  IdentityDiagnosticDecision d = sample_decision();
  d.reason = IdentityResolutionReason::LessSpecificVariant;
  d.proof_level = IdentityProofLevel::P3;
  const IdentityDiagnosticRow row = diagnostic_row(d, 1700000000);
  // The initialiser is positional, so reordering the row's fields breaks it. The one time passed
  // in fills both the created and the updated field.
  const IdentityDiagnosticRow expected{"c1",   "reject_candidate", "less_specific_variant", "p3",
                                       std::nullopt, {"WAL"}, {"wal"}, {}, {"w1", "w2"}, "fp", "active",
                                       1700000000, 1700000000};
  EXPECT_EQ(row, expected);
  // The storage form keeps an absent outcome as null, whereas the wire form leaves the key out.
  EXPECT_EQ(to_json(row).dump(),
            R"({"cluster_id":"c1","decision_kind":"reject_candidate","reason":"less_specific_variant",)"
            R"("proof_level":"p3","outcome":null,"candidate_labels":["WAL"],"normalized_labels":["wal"],)"
            R"("related_page_ids":[],"support_window_ids":["w1","w2"],"evidence_fingerprint":"fp",)"
            R"("status":"active","created_at":1700000000,"updated_at":1700000000})");
}

}  // namespace
}  // namespace vellicord::planning
