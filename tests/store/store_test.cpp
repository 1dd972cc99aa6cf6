#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/write_error.h"
#include "support/temp_dir.h"

namespace vellicord::store {
namespace {

using testing::TempDir;

// ---------------------------------------------------------------------------
// The schema a current database must have, written out table by table.

struct ColumnSpec {
  std::string name;
  // The declared type as text, empty for the two untyped columns of sqlite_sequence.
  std::string type;
  // What SQLite reports and not what the key implies: a TEXT primary key declared without NOT NULL
  // shows false here.
  bool notnull = false;
  std::string dflt;  // as PRAGMA table_info reports it; "" when none
  int pk = 0;        // position in the primary key, 0 when not part of it
  bool operator==(const ColumnSpec&) const = default;
};

// One foreign key, possibly over several columns: from[i] refers to to[i], so the two lists have
// the same length and their order matters.
struct ForeignKeySpec {
  std::vector<std::string> from;
  std::string table;
  std::vector<std::string> to;
  std::string on_delete;
  // The ordering exists so that both the expected and the reported keys can be sorted before they
  // are compared; the order in which SQLite lists them then has no effect.
  auto operator<=>(const ForeignKeySpec&) const = default;
};

// Sorting compares the members from the top, so indexes go by name first, and those with an empty
// name are told apart by their columns.
struct IndexSpec {
  std::string name;  // "" for the index behind a table's UNIQUE constraint
  std::vector<std::string> columns;
  bool unique = false;
  bool partial = false;
  auto operator<=>(const IndexSpec&) const = default;
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<ForeignKeySpec> foreign_keys;
  std::vector<IndexSpec> indexes;
  std::vector<std::string> checks;  // each "column IN (...)" as written in the table's CREATE text
};

// Prints a list as "(a, b)". It has to stand before the operators below that use it: the vector is
// a standard library type, so argument-dependent lookup would not find this function in the
// anonymous namespace.
std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& v) {
  os << "(";
  for (std::size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << v[i];
  return os << ")";
}
// Lets a failed comparison show a readable column, such as "path TEXT NOT NULL default[] pk0",
// where GoogleTest would otherwise print raw bytes.
std::ostream& operator<<(std::ostream& os, const ColumnSpec& c) {
  return os << c.name << " " << c.type << (c.notnull ? " NOT NULL" : "") << " default[" << c.dflt << "] pk" << c.pk;
}
// Reads as "(note_id) -> note_manifest(note_id) on delete CASCADE".
std::ostream& operator<<(std::ostream& os, const ForeignKeySpec& f) {
  return os << f.from << " -> " << f.table << f.to << " on delete " << f.on_delete;
}
// The brackets make an empty name visible: a UNIQUE constraint on path prints as "[] (path)
// unique".
std::ostream& operator<<(std::ostream& os, const IndexSpec& i) {
  return os << "[" << i.name << "] " << i.columns << (i.unique ? " unique" : "") << (i.partial ? " partial" : "");
}

ColumnSpec nullable(std::string name, std::string type) { return {std::move(name), std::move(type), false, "", 0}; }
// The default is SQL text as SQLite reports it, so a text default keeps its quotes: "'[]'" is
// expected for do_not_cover_json and "0" for frozen.
ColumnSpec required(std::string name, std::string type, std::string dflt = "") {
  return {std::move(name), std::move(type), true, std::move(dflt), 0};
}
// A single-column primary key: SQLite reports it nullable unless declared NOT NULL.
ColumnSpec key(std::string name, std::string type) { return {std::move(name), std::move(type), false, "", 1}; }
// A member of a composite primary key, declared NOT NULL.
ColumnSpec key_part(std::string name, std::string type, int position) {
  // The position counts from 1 in the order of the PRIMARY KEY clause, not of the columns. In
  // coverage_claim, claim_id is the third column but has position 2.
  return {std::move(name), std::move(type), true, "", position};
}
// Covers every foreign key in the list except the two of vc, which are written out because they
// set NULL instead.
ForeignKeySpec cascade(std::vector<std::string> from, std::string table, std::vector<std::string> to) {
  return {std::move(from), std::move(table), std::move(to), "CASCADE"};
}
// A plain index, neither unique nor partial. The one partial index, on blocked_action, is spelled
// out in braces in the list.
IndexSpec index(std::string name, std::vector<std::string> columns) { return {std::move(name), std::move(columns), false, false}; }
IndexSpec unique_index(std::string name, std::vector<std::string> columns) {
  return {std::move(name), std::move(columns), true, false};
}
// Leaves the name empty because SQLite makes up the name of such an index; read_indexes drops it
// in the same way, so the two sides match.
IndexSpec unique_constraint(std::vector<std::string> columns) { return {"", std::move(columns), true, false}; }

// Built once on first use and shared from then on. Callers get a reference to it and must copy a
// list before sorting it. A schema change has to be entered here by hand, which is what makes the
// comparison an independent check.
const std::vector<TableSpec>& final_schema() {
  // sqlite_sequence is not created by the store's own SQL: SQLite adds it as soon as a table uses
  // AUTOINCREMENT, and it shows up in sqlite_master like the others.
  static const std::vector<TableSpec> tables = {
      {"schema_migrations", {key("version", "INTEGER"), required("applied_at", "INTEGER")}, {}, {}, {}},
      {"sqlite_sequence", {nullable("name", ""), nullable("seq", "")}, {}, {}, {}},
      {"note_manifest",
       {key("note_id", "TEXT"), required("path", "TEXT"), required("content_hash", "TEXT"),
        required("mtime", "INTEGER"), required("last_seen_at", "INTEGER"), nullable("title_hint", "TEXT"),
        nullable("metadata_hint", "TEXT"), required("created_at", "INTEGER", "0"), nullable("deleted_at", "INTEGER")},
       {},
       {unique_constraint({"path"})},
       {}},
      {"note_annotation",
       {key("note_id", "TEXT"), nullable("headings", "TEXT"), nullable("links", "TEXT"), nullable("tags", "TEXT"),
        nullable("lists", "TEXT"), nullable("code_fences", "TEXT"), nullable("frontmatter", "TEXT"),
        required("annotation_version", "INTEGER")},
       {cascade({"note_id"}, "note_manifest", {"note_id"})},
       {},
       {}},
      {"window_manifest",
       {key("window_id", "TEXT"), required("note_id", "TEXT"), required("fingerprint", "TEXT"),
        nullable("start_hint", "INTEGER"), nullable("end_hint", "INTEGER"), required("text", "TEXT"),
        nullable("context_before", "TEXT"), nullable("context_after", "TEXT"), required("window_version", "INTEGER")},
       {cascade({"note_id"}, "note_manifest", {"note_id"})},
       {index("idx_window_note", {"note_id"})},
       {}},
      {"evidence_item",
       {key("evidence_id", "TEXT"), required("window_id", "TEXT"), required("note_id", "TEXT"),
        required("ordinal", "INTEGER"), required("text", "TEXT"), required("normalized_text", "TEXT"),
        nullable("start_hint", "INTEGER"), nullable("end_hint", "INTEGER"), required("fingerprint", "TEXT"),
        required("evidence_item_version", "INTEGER"), required("created_at", "INTEGER")},
       {cascade({"window_id"}, "window_manifest", {"window_id"}), cascade({"note_id"}, "note_manifest", {"note_id"})},
       {index("idx_evidence_item_note", {"note_id"}), index("idx_evidence_item_window", {"window_id"}),
        unique_constraint({"window_id", "ordinal"})},
       {}},
      {"window_sketch",
       {key_part("fingerprint", "TEXT", 1), key_part("model_id", "TEXT", 2), key_part("prompt_version", "TEXT", 3),
        key_part("schema_version", "TEXT", 4), required("window_id", "TEXT"), required("summary", "TEXT"),
        required("possible_page_labels", "TEXT"), required("important_terms", "TEXT"),
        required("support_snippets", "TEXT"), required("confidence", "REAL"), required("created_at", "INTEGER")},
       {cascade({"window_id"}, "window_manifest", {"window_id"})},
       {index("idx_sketch_window", {"window_id"})},
       {}},
      {"page_manifest",
       {key("page_id", "TEXT"), required("title", "TEXT"), required("page_class", "TEXT"), required("path", "TEXT"),
        required("status", "TEXT"), required("created_at", "INTEGER"), required("updated_at", "INTEGER"),
        required("frozen", "INTEGER", "0")},
       {},
       {unique_constraint({"path"})},
       {}},
      {"page_identity_tombstone",
       {key("old_page_id", "TEXT"), required("old_title", "TEXT"), required("old_path", "TEXT"),
        required("canonical_page_id", "TEXT"), required("reason", "TEXT"), required("proof_level", "TEXT"),
        required("proof_fingerprint", "TEXT"), required("created_at", "INTEGER")},
       {cascade({"canonical_page_id"}, "page_manifest", {"page_id"})},
       {index("idx_page_identity_tombstone_canonical", {"canonical_page_id"}),
        index("idx_page_identity_tombstone_old_title", {"old_title"}),
        unique_index("idx_page_identity_tombstone_old_path", {"old_path"})},
       {}},
      {"identity_diagnostic",
       {key("cluster_id", "TEXT"), required("decision_kind", "TEXT"), required("reason", "TEXT"),
        required("candidate_labels", "TEXT"), required("normalized_labels", "TEXT"),
        required("related_page_ids", "TEXT"), required("support_window_ids", "TEXT"),
        required("evidence_fingerprint", "TEXT"), required("status", "TEXT"), required("created_at", "INTEGER"),
        required("updated_at", "INTEGER"), nullable("proof_level", "TEXT"), nullable("outcome", "TEXT")},
       {},
       {index("idx_identity_diagnostic_status", {"status"})},
       {}},
      {"page_ownership",
       {key("page_id", "TEXT"), required("owned_labels", "TEXT"), required("excluded_labels", "TEXT"),
        required("allowed_overlap_notes", "TEXT"), required("boundary_notes", "TEXT"),
        required("updated_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {},
       {}},
      {"page_evidence",
       {key_part("page_id", "TEXT", 1), key_part("window_id", "TEXT", 2), required("support_kind", "TEXT"),
        required("support_score", "REAL"), required("added_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"}), cascade({"window_id"}, "window_manifest", {"window_id"})},
       {index("idx_page_evidence_window", {"window_id"})},
       {}},
      {"evidence_pack_fingerprint",
       {key_part("page_id", "TEXT", 1), key_part("evidence_fingerprint", "TEXT", 2),
        required("template_version", "TEXT"), required("pack_version", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {},
       {}},
      {"page_evidence_support",
       {key_part("page_id", "TEXT", 1), key_part("evidence_id", "TEXT", 2), required("window_id", "TEXT"),
        required("support_role", "TEXT"), required("support_reason", "TEXT", "'direct_owned_label'"),
        required("support_score", "REAL"), required("citeable", "INTEGER"),
        required("verifier_version", "INTEGER", "1"), required("added_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"}),
        cascade({"evidence_id"}, "evidence_item", {"evidence_id"}),
        cascade({"window_id"}, "window_manifest", {"window_id"})},
       {index("idx_page_evidence_support_window", {"window_id"}),
        index("idx_page_evidence_support_evidence", {"evidence_id"}),
        index("idx_page_evidence_support_page_citeable", {"page_id", "citeable", "support_role"})},
       {"support_role IN ('primary', 'shared_primary', 'background', 'boundary', 'weak', 'ambiguous')",
        "support_reason IN ('direct_owned_label', 'shared_direct_support', 'background_context', "
        "'boundary_excluded_label', 'weak_label_only', 'ambiguous_competing_labels')",
        "citeable IN (0, 1)"}},
      {"page_evidence_readiness",
       {key("page_id", "TEXT"), required("ready", "INTEGER"), required("candidate_count", "INTEGER"),
        required("citeable_count", "INTEGER"), required("primary_count", "INTEGER"),
        required("shared_primary_count", "INTEGER"), required("background_count", "INTEGER"),
        required("boundary_count", "INTEGER"), required("weak_count", "INTEGER"),
        required("ambiguous_count", "INTEGER"), required("dominant_reason", "TEXT"),
        required("readiness_fingerprint", "TEXT"), required("verifier_version", "INTEGER"),
        required("updated_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {index("idx_page_evidence_readiness_ready", {"ready", "dominant_reason"})},
       {"ready IN (0, 1)",
        "dominant_reason IN ('ready', 'no_candidate_evidence', 'no_citeable_evidence', 'ambiguous_support', "
        "'weak_support', 'boundary_only', 'background_only')"}},
      {"claim_coverage_contract",
       {key("contract_id", "TEXT"), required("page_id", "TEXT"), required("coverage_input_fingerprint", "TEXT"),
        required("coverage_contract_fingerprint", "TEXT"), required("gate_state", "TEXT"),
        required("draft_eligible", "INTEGER"), required("planner_version", "TEXT"),
        required("schema_version", "TEXT"), required("created_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {index("idx_claim_coverage_contract_page", {"page_id", "created_at"}),
        unique_constraint({"contract_id", "page_id"})},
       {"gate_state IN ('ready', 'coverage_blocked', 'coverage_invalid')", "draft_eligible IN (0, 1)"}},
      {"page_claim_coverage_state",
       {key("page_id", "TEXT"), required("gate_state", "TEXT"), nullable("current_contract_id", "TEXT"),
        required("coverage_input_fingerprint", "TEXT"), nullable("coverage_contract_fingerprint", "TEXT"),
        required("draft_eligible", "INTEGER"), nullable("reason_code", "TEXT"),
        nullable("expired_contract_id", "TEXT"), required("planner_version", "TEXT"),
        required("schema_version", "TEXT"), required("updated_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"}),
        cascade({"current_contract_id", "page_id"}, "claim_coverage_contract", {"contract_id", "page_id"})},
       {index("idx_page_claim_coverage_state_gate", {"gate_state", "reason_code"}),
        index("idx_page_claim_coverage_state_contract", {"current_contract_id", "page_id"})},
       {"gate_state IN ('ready', 'coverage_blocked', 'coverage_invalid')", "draft_eligible IN (0, 1)"}},
      {"coverage_claim",
       {key_part("contract_id", "TEXT", 1), required("page_id", "TEXT"), key_part("claim_id", "TEXT", 2),
        required("normalized_claim_key", "TEXT"), required("claim_role", "TEXT"),
        required("responsibility_namespace", "TEXT"), required("owner_page_id", "TEXT"),
        required("source_text", "TEXT")},
       {cascade({"contract_id"}, "claim_coverage_contract", {"contract_id"}),
        cascade({"page_id"}, "page_manifest", {"page_id"}), cascade({"owner_page_id"}, "page_manifest", {"page_id"})},
       {index("idx_coverage_claim_key", {"responsibility_namespace", "normalized_claim_key", "claim_role"}),
        index("idx_coverage_claim_page", {"page_id"}), index("idx_coverage_claim_owner", {"owner_page_id"}),
        unique_constraint({"contract_id", "normalized_claim_key", "claim_role"})},
       {"claim_role IN ('primary', 'supporting', 'background', 'boundary')"}},
      {"coverage_source",
       {key_part("contract_id", "TEXT", 1), required("page_id", "TEXT"), key_part("evidence_id", "TEXT", 2),
        required("coverage_role", "TEXT"), required("publication_blocking", "INTEGER"), required("reason", "TEXT")},
       {cascade({"contract_id"}, "claim_coverage_contract", {"contract_id"}),
        cascade({"page_id"}, "page_manifest", {"page_id"}),
        cascade({"evidence_id"}, "evidence_item", {"evidence_id"})},
       {index("idx_coverage_source_page_role", {"page_id", "coverage_role", "publication_blocking"}),
        index("idx_coverage_source_evidence", {"evidence_id"})},
       {"coverage_role IN ('required', 'supporting', 'background', 'boundary', 'duplicate', 'irrelevant')",
        "publication_blocking IN (0, 1)"}},
      {"coverage_source_claim",
       {key_part("contract_id", "TEXT", 1), key_part("evidence_id", "TEXT", 2), key_part("claim_id", "TEXT", 3)},
       {cascade({"contract_id", "claim_id"}, "coverage_claim", {"contract_id", "claim_id"}),
        cascade({"contract_id", "evidence_id"}, "coverage_source", {"contract_id", "evidence_id"})},
       {index("idx_coverage_source_claim_claim", {"contract_id", "claim_id"})},
       {}},
      {"coverage_section",
       {key_part("contract_id", "TEXT", 1), required("page_id", "TEXT"), key_part("section_id", "TEXT", 2),
        required("ordinal", "INTEGER"), required("title", "TEXT"), required("purpose", "TEXT"),
        required("section_kind", "TEXT"), required("do_not_cover_json", "TEXT", "'[]'"),
        required("section_contract_fingerprint", "TEXT")},
       {cascade({"contract_id"}, "claim_coverage_contract", {"contract_id"}),
        cascade({"page_id"}, "page_manifest", {"page_id"})},
       {index("idx_coverage_section_page", {"page_id"}), unique_constraint({"contract_id", "ordinal"})},
       {"section_kind IN ('claim_cluster', 'source_shaped')"}},
      {"coverage_section_claim",
       {key_part("contract_id", "TEXT", 1), key_part("section_id", "TEXT", 2), key_part("claim_id", "TEXT", 3)},
       {cascade({"contract_id", "claim_id"}, "coverage_claim", {"contract_id", "claim_id"}),
        cascade({"contract_id", "section_id"}, "coverage_section", {"contract_id", "section_id"})},
       {index("idx_coverage_section_claim_claim", {"contract_id", "claim_id"})},
       {}},
      {"coverage_section_evidence",
       {key_part("contract_id", "TEXT", 1), key_part("section_id", "TEXT", 2), key_part("evidence_id", "TEXT", 3)},
       {cascade({"contract_id", "evidence_id"}, "coverage_source", {"contract_id", "evidence_id"}),
        cascade({"contract_id", "section_id"}, "coverage_section", {"contract_id", "section_id"})},
       {index("idx_coverage_section_evidence_evidence", {"contract_id", "evidence_id"})},
       {}},
      {"coverage_finding",
       {key("finding_id", "TEXT"), nullable("contract_id", "TEXT"), required("page_id", "TEXT"),
        required("severity", "TEXT"), required("reason_code", "TEXT"), required("message", "TEXT"),
        nullable("evidence_id", "TEXT"), nullable("claim_id", "TEXT"), nullable("section_id", "TEXT"),
        required("created_at", "INTEGER")},
       {cascade({"contract_id"}, "claim_coverage_contract", {"contract_id"}),
        cascade({"page_id"}, "page_manifest", {"page_id"})},
       {index("idx_coverage_finding_page_severity", {"page_id", "severity", "reason_code"}),
        index("idx_coverage_finding_contract", {"contract_id"})},
       {"severity IN ('blocking', 'repaired', 'telemetry')"}},
      {"coverage_primary_responsibility",
       {key_part("responsibility_namespace", "TEXT", 1), key_part("normalized_claim_key", "TEXT", 2),
        required("page_id", "TEXT"), required("contract_id", "TEXT"), required("claim_id", "TEXT"),
        required("proof_fingerprint", "TEXT"), required("updated_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"}),
        cascade({"contract_id", "claim_id"}, "coverage_claim", {"contract_id", "claim_id"})},
       {index("idx_coverage_primary_responsibility_page", {"page_id"}),
        index("idx_coverage_primary_responsibility_claim", {"contract_id", "claim_id"})},
       {}},
      {"synthesis_cache",
       {key_part("page_id", "TEXT", 1), key_part("evidence_fingerprint", "TEXT", 2),
        key_part("coverage_contract_fingerprint", "TEXT", 3), key_part("model_id", "TEXT", 4),
        key_part("provider_id", "TEXT", 5), key_part("prompt_version", "TEXT", 6),
        key_part("schema_version", "TEXT", 7), key_part("template_version", "TEXT", 8),
        required("generated_markdown", "TEXT"), required("citations_json", "TEXT"),
        required("claim_refs_json", "TEXT"), required("created_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {},
       {}},
      {"section_cache",
       {key_part("page_id", "TEXT", 1), key_part("section_id", "TEXT", 2),
        key_part("section_evidence_fingerprint", "TEXT", 3), key_part("section_contract_fingerprint", "TEXT", 4),
        key_part("model_id", "TEXT", 5), key_part("provider_id", "TEXT", 6), key_part("prompt_version", "TEXT", 7),
        key_part("schema_version", "TEXT", 8), key_part("template_version", "TEXT", 9),
        required("generated_markdown", "TEXT"), required("citations_json", "TEXT"),
        required("claim_refs_json", "TEXT"), required("created_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {},
       {}},
      {"partition_cache",
       {key_part("page_id", "TEXT", 1), key_part("evidence_fingerprint", "TEXT", 2), key_part("model_id", "TEXT", 3),
        key_part("provider_id", "TEXT", 4), key_part("prompt_version", "TEXT", 5),
        key_part("schema_version", "TEXT", 6), key_part("template_version", "TEXT", 7),
        required("partition_json", "TEXT"), required("created_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {},
       {}},
      {"freeze_event",
       {key("event_id", "TEXT"), required("page_id", "TEXT"), required("event_kind", "TEXT"),
        required("created_at", "INTEGER")},
       {cascade({"page_id"}, "page_manifest", {"page_id"})},
       {index("idx_freeze_event_page", {"page_id", "created_at"})},
       {}},
      {"blocked_action",
       {key("action_id", "TEXT"), required("action_kind", "TEXT"), required("reason", "TEXT"),
        required("fingerprint", "TEXT"), required("payload_json", "TEXT"), required("status", "TEXT"),
        required("created_at", "INTEGER"), required("updated_at", "INTEGER"), nullable("applied_at", "INTEGER")},
       {},
       {{"idx_blocked_action_current_fingerprint", {"action_kind", "fingerprint"}, true, true},
        index("idx_blocked_action_status", {"status", "updated_at"})},
       {}},
      {"vc",
       {key("vc_id", "INTEGER"), required("target_kind", "TEXT"), required("target_id", "TEXT"),
        required("op", "TEXT"), nullable("before", "TEXT"), nullable("after", "TEXT"), required("at", "INTEGER"),
        nullable("authorizing_freeze_event_id", "TEXT"), nullable("authorizing_action_id", "TEXT")},
       {{{"authorizing_freeze_event_id"}, "freeze_event", {"event_id"}, "SET NULL"},
        {{"authorizing_action_id"}, "blocked_action", {"action_id"}, "SET NULL"}},
       {index("idx_vc_action", {"authorizing_action_id"}),
        index("idx_vc_freeze_event", {"authorizing_freeze_event_id"}),
        index("idx_vc_target", {"target_kind", "target_id"})},
       {}},
  };
  return tables;
}

// The reference stays valid for the whole run, as the list is static. A name that is not in the
// list throws, which fails the test at once instead of comparing with an empty spec.
const TableSpec& table_spec(const std::string& name) {
  for (const auto& t : final_schema())
    if (t.name == name) return t;
  throw std::logic_error("no table " + name);
}

// ---------------------------------------------------------------------------
// Reading the schema back from SQLite.

std::vector<std::string> strings(Connection& conn, std::string_view sql, const std::string& arg = "") {
  // Collects the first column of each row as text, in the order the query gives. NULL becomes
  // "<null>", so a missing value still counts as an entry and cannot be mistaken for an empty
  // text.
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message;
  // EXPECT_TRUE only records the failure and goes on, so the function has to leave here before it
  // uses a statement that was never prepared.
  if (!stmt) return out;
  // An empty argument means that the query has no parameter. An empty text can therefore not be
  // passed as a value through this helper.
  if (!arg.empty()) stmt->bind(1, arg);
  EXPECT_TRUE(stmt->for_each([&](Statement& row) { out.push_back(row.optional_text(0).value_or("<null>")); }));
  return out;
}

std::vector<ColumnSpec> read_columns(Connection& conn, const std::string& table) {
  std::vector<ColumnSpec> out;
  auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  stmt->bind(1, table);
  EXPECT_TRUE(stmt->for_each([&](Statement& row) {
    // A column without a default reports NULL, which becomes "" as in the spec.
    out.push_back({row.text(0), row.text(1), row.int64(2) != 0, row.optional_text(3).value_or(""),
                   static_cast<int>(row.int64(4))});
  }));
  return out;
}

std::vector<ForeignKeySpec> read_foreign_keys(Connection& conn, const std::string& table) {
  // A key over several columns comes back as one row per column with a shared id, so the rows are
  // gathered by id. For coverage_source_claim, the key to coverage_claim arrives as contract_id
  // and then claim_id, and ends as one spec with two names on each side.
  std::map<std::int64_t, ForeignKeySpec> by_id;
  // Ordering by seq within id keeps each from column beside its to column as they are appended.
  auto stmt = conn.prepare(
      "SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
  stmt->bind(1, table);
  EXPECT_TRUE(stmt->for_each([&](Statement& row) {
    auto& fk = by_id[row.int64(0)];
    fk.table = row.text(1);
    fk.from.push_back(row.text(2));
    fk.to.push_back(row.text(3));
    fk.on_delete = row.text(4);
  }));
  std::vector<ForeignKeySpec> out;
  // The ids only serve to group the rows; they depend on how SQLite numbers the keys, so they are
  // left out and the result is sorted by content.
  for (auto& [id, fk] : by_id) out.push_back(fk);
  std::sort(out.begin(), out.end());
  return out;
}

// Every index of `table` except the one behind a non-integer primary key
// (the primary key is checked through the columns).
std::vector<IndexSpec> read_indexes(Connection& conn, const std::string& table) {
  std::vector<IndexSpec> out;
  auto stmt = conn.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)");
  stmt->bind(1, table);
  EXPECT_TRUE(stmt->for_each([&](Statement& row) {
    // SQLite gives the origin as "c" for CREATE INDEX, "u" for a UNIQUE constraint and "pk" for a
    // primary key.
    const std::string origin = row.text(2);
    if (origin == "pk") return;
    // Only an index from CREATE INDEX has a name worth checking. The one behind a constraint gets
    // "", as unique_constraint() expects.
    IndexSpec idx{origin == "c" ? row.text(0) : "", {}, row.int64(1) != 0, row.int64(3) != 0};
    // Runs a second query while the outer one is still on a row; SQLite allows several open
    // statements on one connection. Ordering by seqno keeps the column order, which decides what
    // lookups the index can serve.
    idx.columns = strings(conn, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", row.text(0));
    out.push_back(idx);
  }));
  std::sort(out.begin(), out.end());
  return out;
}

// SQLite keeps the CREATE text as it was written, line breaks included. Reducing each run of
// blanks to one space lets the checks be found however the SQL is laid out.
std::string collapse_whitespace(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    // Skips a blank at the start or after another blank: "\n a \n  b" becomes "a b". A single
    // blank at the end may remain, which does not disturb a search.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

std::size_t count_occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character after a match, so overlapping matches would count too; "CHECK"
  // cannot overlap itself.
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Compares the whole schema of `conn` with final_schema().
void expect_final_schema(Connection& conn) {
  // The names are gathered first and compared as whole sets, so a table or index that should not
  // be there fails just as a missing one does. The loop further down visits only the expected
  // tables and would not notice an extra one.
  std::set<std::string> expected_tables;
  std::set<std::string> expected_named_indexes;
  for (const auto& t : final_schema()) {
    expected_tables.insert(t.name);
    for (const auto& i : t.indexes)
      if (!i.name.empty()) expected_named_indexes.insert(i.name);
  }
  const auto tables = strings(conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), expected_tables);
  // Indexes that SQLite creates for primary keys and UNIQUE constraints have no SQL text, so this
  // leaves the ones made by CREATE INDEX.
  const auto named = strings(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), expected_named_indexes);
  // The schema has no views or triggers; one added later has to be allowed here.
  EXPECT_EQ(*query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type NOT IN ('table', 'index')"), 0);

  for (const auto& t : final_schema()) {
    // Adds the table name to the failures reported inside this turn of the loop.
    SCOPED_TRACE("table " + t.name);
    EXPECT_EQ(read_columns(conn, t.name), t.columns);
    // Sorted on a copy, as the list itself is const and shared between tests. The specs can thus
    // be written in whatever order reads best.
    auto fks = t.foreign_keys;
    std::sort(fks.begin(), fks.end());
    EXPECT_EQ(read_foreign_keys(conn, t.name), fks);
    auto indexes = t.indexes;
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(read_indexes(conn, t.name), indexes);

    const auto sql = strings(conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", t.name);
    // Needed before sql[0] is read. A failure here leaves only this function, so the calling test
    // carries on with its next line.
    ASSERT_EQ(sql.size(), 1u);
    const std::string create = collapse_whitespace(sql[0]);
    // The count catches a check that the spec does not know, and the search after it catches one
    // that is missing or worded differently. Neither would do alone.
    EXPECT_EQ(count_occurrences(create, "CHECK"), t.checks.size()) << create;
    for (const auto& check : t.checks) EXPECT_NE(create.find("CHECK (" + check + ")"), std::string::npos) << check;
  }
  const auto partial = strings(
      conn, "SELECT sql FROM sqlite_master WHERE name = ?1", std::string("idx_blocked_action_current_fingerprint"));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_NE(collapse_whitespace(partial[0]).find("WHERE status = 'current'"), std::string::npos) << partial[0];
}

// ---------------------------------------------------------------------------
// Fixture helpers.

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<std::pair<std::string, Value>>;

// Builds the statement from the row, so that {{"a", 1}, {"b", 2}} on t gives "INSERT INTO t (a, b)
// VALUES (?1, ?2)". Names cannot be bound and go into the text as they are, while the values are
// bound. The row needs at least one column, since SQLite does not accept empty lists.
DbResult<void> insert(Connection& conn, const std::string& table, const Row& row) {
  std::string cols, params;
  for (std::size_t i = 0; i < row.size(); ++i) {
    cols += (i ? ", " : "") + row[i].first;
    params += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  auto stmt = conn.prepare("INSERT INTO " + table + " (" + cols + ") VALUES (" + params + ")");
  if (!stmt) return std::unexpected(stmt.error());
  for (std::size_t i = 0; i < row.size(); ++i) {
    // SQLite numbers its parameters from 1 and the row counts from 0.
    const int index = static_cast<int>(i + 1);
    // Binds by the type the variant holds, so an integer, a real and a text each reach SQLite as
    // their own storage type. nullptr is swapped for the store's null marker.
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>)
            stmt->bind(index, null);
          else
            stmt->bind(index, v);
        },
        row[i].second);
  }
  // The error is handed back and not checked here, because the constraint tests expect some
  // inserts to fail and look at the reason.
  return stmt->run();
}

// For set-up rows that have to go in. ASSERT_TRUE ends only this helper: the test is marked as
// failed but continues after the call.
void must_insert(Connection& conn, const std::string& table, const Row& row) {
  auto r = insert(conn, table, row);
  ASSERT_TRUE(r) << table << ": " << r.error().message;
}

std::int64_t count(Connection& conn, const std::string& table) {
  auto n = query_int(conn, "SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(n) << n.error().message;
  // On a failed query -1 is returned, a number no COUNT gives, so comparisons with an expected
  // count fail as well.
  return n.value_or(-1);
}

std::int64_t column_count(Connection& conn, const std::string& table, const std::string& column) {
  return *query_int(conn, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column);
}

bool has_object(Connection& conn, const std::string& name) {
  // Looks at names of every type in sqlite_master, so the same call serves for tables and indexes.
  return *query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", name) > 0;
}

std::vector<std::int64_t> versions(Connection& conn) {
  std::vector<std::int64_t> out;
  auto stmt = conn.prepare("SELECT version FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(stmt->for_each([&](Statement& row) { out.push_back(row.int64(0)); }));
  return out;
}

// The versions 1 to n without a gap, as schema_migrations should list them after a run that ended
// at n.
std::vector<std::int64_t> versions_up_to(int n) {
  std::vector<std::int64_t> out;
  for (int v = 1; v <= n; ++v) out.push_back(v);
  return out;
}

// A raw connection with foreign keys on, for building databases of older
// versions by hand.
Connection old_database(const std::string& path, int up_to) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn);
  // Stops after version up_to, so the tables have the shape they had then and the test can insert
  // rows with columns that later versions drop.
  auto r = bootstrap_up_to(*conn, up_to);
  EXPECT_TRUE(r) << r.error().message;
  // The connection is moved out to the caller, whose scope decides when the database is closed.
  return std::move(*conn);
}

// Goes through open(), which runs the migrations that are still due. Tests that want to look at an
// old state use Connection::open instead, which leaves the version as it is.
Connection reopen(const std::string& path) {
  auto conn = open(path);
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

void add_note_and_window(Connection& conn, const std::string& note, const std::string& window,
                         const std::string& fingerprint = "wfp") {
  // The note is inserted only once, so that several windows can be added to the same note; a
  // second insert would clash on note_id.
  if (*query_int(conn, "SELECT COUNT(*) FROM note_manifest WHERE note_id = ?1", note) == 0)
    must_insert(conn, "note_manifest",
                {{"note_id", note}, {"path", "raw/" + note + ".md"}, {"content_hash", "h"}, {"mtime", 1},
                 {"last_seen_at", 1}});
  must_insert(conn, "window_manifest",
              {{"window_id", window}, {"note_id", note}, {"fingerprint", fingerprint}, {"text", "t"},
               {"window_version", 1}});
}

// The path is made from the page id because paths are unique too: two pages added with different
// ids never collide on it.
void add_page(Connection& conn, const std::string& page) {
  must_insert(conn, "page_manifest",
              {{"page_id", page}, {"title", page}, {"page_class", "anchored"}, {"path", "wiki/" + page + ".md"},
               {"status", "candidate"}, {"created_at", 1}, {"updated_at", 1}});
}

// ---------------------------------------------------------------------------
// A new database.

TEST(StoreOpen, NewDatabaseHasTheFinalSchemaAndEveryVersion) {
  TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  auto conn = open(path);
  ASSERT_TRUE(conn) << conn.error().message;
  // Each migration has to be recorded even on a new file, or the next open would try to run it
  // again.
  EXPECT_EQ(versions(*conn), versions_up_to(kLatestSchemaVersion));
  // SQLite holds this setting per connection and not in the file, so it has to be switched on at
  // each open. Without it none of the cascades in the schema would run.
  EXPECT_EQ(*query_int(*conn, "PRAGMA foreign_keys"), 1);
  expect_final_schema(*conn);
}

// A cascade or a lookup by a foreign key's child columns reads the whole
// child table once per parent row unless some index (or the primary key)
// starts with those columns: rescans, merges and contract changes depend on
// each of them.
TEST(StoreSchema, EveryForeignKeyIsLedByAnIndex) {
  for (const auto& t : final_schema()) {
    // Collects the column lists that can serve a lookup: the primary key first, then each index of
    // the table, including those behind UNIQUE constraints.
    std::vector<std::vector<std::string>> leads;
    std::vector<std::pair<int, std::string>> key;
    for (const auto& c : t.columns)
      if (c.pk > 0) key.emplace_back(c.pk, c.name);
    // Sorting by position puts the key columns in the order of the key's own index, which may
    // differ from the order in the table.
    std::sort(key.begin(), key.end());
    // A table without a primary key leaves this entry empty. That does no harm, since an empty
    // list is shorter than a foreign key.
    leads.emplace_back();
    for (const auto& [position, name] : key) leads.back().push_back(name);
    for (const auto& i : t.indexes) leads.push_back(i.columns);
    for (const auto& fk : t.foreign_keys) {
      const std::set<std::string> wanted(fk.from.begin(), fk.from.end());
      const bool led = std::ranges::any_of(leads, [&](const std::vector<std::string>& columns) {
        if (columns.size() < wanted.size()) return false;
        // Only the first columns count, in whatever order, because a cascade looks for equal
        // values in all of them. coverage_source_claim shows both results: its key starts with
        // contract_id and evidence_id, which serves the reference to coverage_source, but not the
        // one to coverage_claim over contract_id and claim_id. That one needs
        // idx_coverage_source_claim_claim.
        return std::set<std::string>(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(wanted.size())) ==
               wanted;
      });
      EXPECT_TRUE(led) << t.name << " " << fk;
    }
  }
}

TEST(StoreOpen, ReopeningChangesNothing) {
  TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  // Automatic indexes have NULL as their SQL, and joining NULL with || makes the whole text NULL.
  // COALESCE keeps their names in the comparison.
  const std::string dump_sql =
      "SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') FROM sqlite_master ORDER BY name";
  // Includes the time of each migration, so a version that was deleted and recorded again would
  // show unless both fell in the same second.
  const std::string migrations_sql =
      "SELECT version || '@' || applied_at FROM schema_migrations ORDER BY version";
  std::vector<std::string> schema, recorded;
  {
    // The block closes the first connection before the second opens, so the comparison is with
    // what is in the file.
    Connection first = reopen(path);
    schema = strings(first, dump_sql);
    recorded = strings(first, migrations_sql);
  }
  Connection second = reopen(path);
  EXPECT_EQ(strings(second, dump_sql), schema);
  EXPECT_EQ(strings(second, migrations_sql), recorded);
  EXPECT_EQ(versions(second), versions_up_to(kLatestSchemaVersion));
}

TEST(StoreOpen, AFileThatIsNotADatabaseFails) {
  TempDir dir;
  // The content is long enough to be read as a file header but does not start with SQLite's
  // signature.
  dir.write("vellicord.db", std::string(4096, 'x'));
  // SQLite itself opens a file without reading it, so the error appears once open() runs its first
  // statements. It must come back from open() and not be left for a later query.
  auto conn = open((dir.path() / "vellicord.db").string());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, DbError::Kind::Sqlite);
  EXPECT_EQ(conn.error().primary_code(), 26);  // SQLITE_NOTADB
}

// ---------------------------------------------------------------------------
// Upgrading older databases.

// Databases reach version 10 with evidence_atom keyed by atom_id, or by
// evidence_id already; both end with the same evidence_item and support rows.
class StoreEvidenceAtomUpgrade : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreEvidenceAtomUpgrade, BecomesEvidenceItemAndSupportGainsReasons) {
  // Names the key column of evidence_atom in both the set-up and the inserts, so the rest of the
  // test is the same for the two forms.
  const std::string key_column = GetParam();
  TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  {
    Connection conn = old_database(path, 10);
    // The database made at version 10 has atom_id; the second form is reached by renaming that
    // column.
    if (key_column == "evidence_id") {
      ASSERT_TRUE(conn.exec("ALTER TABLE evidence_atom RENAME COLUMN atom_id TO evidence_id"));
    }
    add_note_and_window(conn, "n1", "w1");
    add_page(conn, "p1");
    // One support row per role, because the upgrade derives the reason from the role and each
    // pairing should be seen.
    const std::vector<std::string> roles = {"primary", "shared_primary", "background", "boundary"};
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const std::string atom = "a" + std::to_string(i);
      // The ordinal differs per row and is cast because Value has no unsigned alternative; a
      // size_t would not convert to it without narrowing.
      must_insert(conn, "evidence_atom",
                  {{key_column, atom}, {"window_id", "w1"}, {"note_id", "n1"},
                   {"ordinal", static_cast<std::int64_t>(i)}, {"text", "s"}, {"normalized_text", "s"},
                   {"fingerprint", "f"}, {"atom_version", 3}, {"created_at", 5}});
      // The first two roles are citeable and the other two are not, so the upgrade can be seen to
      // copy the flag and not to set it to one value.
      must_insert(conn, "page_evidence_support",
                  {{"page_id", "p1"}, {"evidence_id", atom}, {"window_id", "w1"}, {"support_role", roles[i]},
                   {"support_score", 0.5}, {"citeable", i < 2 ? 1 : 0}, {"added_at", 7}});
    }
  }
  Connection conn = reopen(path);
  EXPECT_EQ(versions(conn), versions_up_to(kLatestSchemaVersion));
  // The upgraded database must be the same as a new one down to indexes and checks, not merely
  // hold the right rows.
  expect_final_schema(conn);

  // The number 3 comes from atom_version, so the old value is carried over under the new column
  // name.
  EXPECT_EQ(strings(conn, "SELECT evidence_id || ':' || evidence_item_version FROM evidence_item ORDER BY ordinal"),
            (std::vector<std::string>{"a0:3", "a1:3", "a2:3", "a3:3"}));
  // Roles, flags and times are the old ones. The reason is filled in from the role, boundary
  // giving boundary_excluded_label for instance, and verifier_version is 1 for rows that had none.
  EXPECT_EQ(strings(conn,
                    "SELECT evidence_id || ':' || support_role || ':' || support_reason || ':' || verifier_version"
                    " || ':' || citeable || ':' || added_at FROM page_evidence_support ORDER BY evidence_id"),
            (std::vector<std::string>{"a0:primary:direct_owned_label:1:1:7",
                                      "a1:shared_primary:shared_direct_support:1:1:7",
                                      "a2:background:background_context:1:0:7",
                                      "a3:boundary:boundary_excluded_label:1:0:7"}));
  // Readiness is not worked out during the upgrade: the new table starts empty.
  EXPECT_EQ(count(conn, "page_evidence_readiness"), 0);

  // The support rows now follow the evidence items they cite.
  ASSERT_TRUE(execute(conn, "DELETE FROM evidence_item WHERE evidence_id = ?1", "a0"));
  // Four rows less the one for a0, which went with its evidence item through the cascade.
  EXPECT_EQ(count(conn, "page_evidence_support"), 3);
}

// Runs the test once for each starting form of the key column.
INSTANTIATE_TEST_SUITE_P(KeyColumn, StoreEvidenceAtomUpgrade, ::testing::Values("atom_id", "evidence_id"));

TEST(StoreMigration, AliasesColumnIsDroppedWhereItExists) {
  // Version 5 as built here has no aliases column, yet some databases have one. The migration has
  // to accept both, since dropping a column that is not there is an error in SQLite.
  for (const bool with_aliases : {true, false}) {
    SCOPED_TRACE(with_aliases ? "with aliases" : "without aliases");
    TempDir dir;
    const std::string path = (dir.path() / "vellicord.db").string();
    {
      Connection conn = old_database(path, 5);
      if (with_aliases) {
        ASSERT_TRUE(conn.exec("ALTER TABLE page_manifest ADD COLUMN aliases TEXT"));
      }
      add_page(conn, "p1");
      if (with_aliases) {
        ASSERT_TRUE(execute(conn, "UPDATE page_manifest SET aliases = ?1", "[\"Alt\"]"));
      }
    }
    {
      // Goes just one version further, to 6, so that what is seen here is the work of that step
      // and not of a later one.
      auto conn = Connection::open(path);
      ASSERT_TRUE(bootstrap_up_to(*conn, 6));
      EXPECT_EQ(versions(*conn), versions_up_to(6));
      EXPECT_EQ(column_count(*conn, "page_manifest", "aliases"), 0);
      // The page itself must survive the removal of the column with its other values unchanged.
      EXPECT_EQ(strings(*conn, "SELECT page_id || ':' || title || ':' || path FROM page_manifest"),
                (std::vector<std::string>{"p1:p1:wiki/p1.md"}));
    }
    // The second connection is closed by now; this one runs the rest, and the table must end the
    // same whether or not it once had aliases.
    Connection conn = reopen(path);
    EXPECT_EQ(read_columns(conn, "page_manifest"), table_spec("page_manifest").columns);
  }
}

TEST(StoreMigration, SketchesAreRekeyedByFingerprintWithNullsFilled) {
  TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  Connection conn = old_database(path, 2);
  add_note_and_window(conn, "n1", "w1", "fp-a");
  add_note_and_window(conn, "n1", "w2", "fp-b");
  add_note_and_window(conn, "n1", "w3", "fp-b");  // the same text as w2
  // The part of the key that the three sketches share, so that after the change only the
  // fingerprint tells them apart.
  const Row key = {{"model_id", "m"}, {"prompt_version", "p"}, {"schema_version", "s"}};
  Row sparse = key;
  // Leaves summary, the lists and confidence unset, which version 2 allows. The new table declares
  // them NOT NULL, so the migration has to put something in their place.
  sparse.insert(sparse.end(), {{"window_id", "w1"}, {"fingerprint", "fp-a"}});
  must_insert(conn, "window_sketch", sparse);
  // Two windows with the same fingerprint give two sketches that fall on one key in version 3.
  for (const std::string window : {"w2", "w3"}) {
    Row full = key;
    full.insert(full.end(), {{"window_id", window},
                             {"fingerprint", "fp-b"},
                             {"summary", "sum"},
                             {"topic_labels", "[\"t\"]"},
                             {"possible_page_labels", "[\"L\"]"},
                             {"important_terms", "[\"i\"]"},
                             {"note_role_cues", "[\"c\"]"},
                             {"support_snippets", "[\"x\"]"},
                             {"confidence", 0.75}});
    must_insert(conn, "window_sketch", full);
  }
  // Taken before the migration, as the lower bound for created_at, a column that these inserts do
  // not set.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  auto r = bootstrap_up_to(conn, 3);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(column_count(conn, "window_sketch", "topic_labels"), 0);
  EXPECT_EQ(column_count(conn, "window_sketch", "note_role_cues"), 0);
  // Three sketches become two. fp-a gets an empty summary, "[]" for the lists and 0.0 for
  // confidence in place of NULL; w2 and w3 merge into one fp-b row, whose values are kept.
  EXPECT_EQ(strings(conn,
                    "SELECT fingerprint || '|' || summary || '|' || possible_page_labels || '|' || important_terms"
                    " || '|' || support_snippets || '|' || confidence FROM window_sketch ORDER BY fingerprint"),
            (std::vector<std::string>{"fp-a||[]|[]|[]|0.0", "fp-b|sum|[\"L\"]|[\"i\"]|[\"x\"]|0.75"}));
  // The type is checked as well, because SQLite sorts text after numbers: a date stored as text
  // would also pass the comparison with the time.
  EXPECT_EQ(*query_int(conn, "SELECT COUNT(*) FROM window_sketch WHERE typeof(created_at) = 'integer'"
                             " AND created_at >= ?1",
                       before),
            2);
  // Dropping a table takes its indexes with it, so a migration that replaces the table has to
  // create this one again.
  EXPECT_TRUE(has_object(conn, "idx_sketch_window"));
}

// The caches lose the rejection-feedback hash from their keys; of the rows
// that collapse onto one key the newest survives, the last inserted among
// equals.
struct CacheRekeyCase {
  std::string table;
  Row key;  // the key columns besides page and model identity
};

TEST(StoreMigration, JournalIsRebuiltAndCachesKeepTheNewestRowPerKey) {
  TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  Connection conn = old_database(path, 7);
  add_page(conn, "p1");
  // A decision that the first journal row names as its authority. Both this table and that column
  // are gone after version 8.
  must_insert(conn, "review_decision",
              {{"decision_id", "d1"}, {"target_kind", "page"}, {"target_id", "p1"}, {"decision_kind", "accept"},
               {"created_at", 1}});
  // The two journal rows differ in whether before is set, so the copy can be checked for keeping
  // NULL apart from a text.
  must_insert(conn, "vc",
              {{"target_kind", "page"}, {"target_id", "p1"}, {"op", "insert"}, {"after", "{}"}, {"at", 10},
               {"authorizing_decision_id", "d1"}});
  // Without an authorising decision, to cover both states of the column that is removed.
  must_insert(conn, "vc",
              {{"target_kind", "note"}, {"target_id", "n1"}, {"op", "update"}, {"before", "{}"}, {"after", "{}"},
               {"at", 11}});

  // The two caches share the remaining columns, so only the part of the key that differs is listed
  // and the same old rows serve for both.
  const std::vector<CacheRekeyCase> caches = {
      {"synthesis_cache", {{"evidence_fingerprint", "ef"}}},
      {"section_cache", {{"section_id", "s1"}, {"section_evidence_fingerprint", "sef"}}},
  };
  // (rejection hash, created_at, marker); the first two share one model id,
  // the other three another.
  struct OldRow {
    std::string model, rejection;
    std::int64_t created_at;
    std::string markdown;
  };
  // For m1 the newest row, 30, goes in first, so taking the last inserted would give the wrong
  // one. For m2 two rows tie at 40 and the later insert has to win, while the row of 10 comes last
  // of all and must still lose.
  const std::vector<OldRow> old_rows = {
      {"m1", "r1", 30, "m1-newest"}, {"m1", "r2", 20, "m1-older"},
      {"m2", "r1", 40, "m2-first"},  {"m2", "r2", 40, "m2-last"},  {"m2", "r3", 10, "m2-oldest"},
  };
  for (const auto& cache : caches) {
    for (const auto& old : old_rows) {
      // Starts from a copy of the cache's own key columns, as the row is extended for each old
      // entry.
      Row row = cache.key;
      row.insert(row.end(), {{"page_id", "p1"},
                             {"rejection_feedback_hash", old.rejection},
                             {"model_id", old.model},
                             {"provider_id", "prov"},
                             {"prompt_version", "pv"},
                             {"schema_version", "sv"},
                             {"template_version", "tv"},
                             {"generated_markdown", old.markdown},
                             {"created_at", old.created_at}});
      must_insert(conn, cache.table, row);
    }
  }
  auto r = bootstrap_up_to(conn, 8);
  ASSERT_TRUE(r) << r.error().message;

  for (const auto& cache : caches) {
    SCOPED_TRACE(cache.table);
    EXPECT_EQ(column_count(conn, cache.table, "rejection_feedback_hash"), 0);
    // Five rows per cache are reduced to one per model id, listed with m1 before m2.
    EXPECT_EQ(strings(conn, "SELECT generated_markdown FROM " + cache.table + " ORDER BY model_id"),
              (std::vector<std::string>{"m1-newest", "m2-last"}));
  }
  EXPECT_FALSE(has_object(conn, "review_decision"));
  EXPECT_EQ(column_count(conn, "vc", "authorizing_decision_id"), 0);
  // The numbers 1 and 2 are kept as they were, and the link to decision d1 is simply lost: both
  // new authorising columns are NULL, shown as "-".
  EXPECT_EQ(strings(conn,
                    "SELECT vc_id || '|' || target_kind || '|' || target_id || '|' || op || '|' ||"
                    " COALESCE(before, '-') || '|' || COALESCE(after, '-') || '|' || at || '|' ||"
                    " COALESCE(authorizing_freeze_event_id, '-') || '|' || COALESCE(authorizing_action_id, '-')"
                    " FROM vc ORDER BY vc_id"),
            (std::vector<std::string>{"1|page|p1|insert|-|{}|10|-|-", "2|note|n1|update|{}|{}|11|-|-"}));
  // The journal's key keeps counting from the copied rows.
  must_insert(conn, "vc", {{"target_kind", "page"}, {"target_id", "p1"}, {"op", "update"}, {"at", 12}});
  // The next number is 3, so the rebuilt table goes on after the copied rows and does not reuse an
  // id.
  EXPECT_EQ(conn.last_insert_rowid(), 3);
}

TEST(StoreMigration, RunnerAppliesATextWhollyOnceOrNotAtAll) {
  auto conn = open(":memory:");
  ASSERT_TRUE(conn);
  // The first statement succeeds and the second fails because the table exists by then. If the
  // text were not run in one transaction, the first table would stay behind.
  auto failed = apply_migration(*conn, 99, "CREATE TABLE extra (x INTEGER); CREATE TABLE extra (y INTEGER);");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_FALSE(has_object(*conn, "extra"));
  // The failed version is not recorded, so a later run will try it again.
  EXPECT_EQ(versions(*conn), versions_up_to(kLatestSchemaVersion));

  // The same version number is accepted after the failure, now with a text that works.
  ASSERT_TRUE(apply_migration(*conn, 99, "CREATE TABLE extra (x INTEGER);"));
  EXPECT_TRUE(has_object(*conn, "extra"));
  // Recorded now: the text is not run again, whatever it says.
  EXPECT_TRUE(apply_migration(*conn, 99, "DROP TABLE extra;"));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(has_object(*conn, "extra"));
  EXPECT_EQ(*query_int(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE version = 99"), 1);
}

TEST(StoreMigration, AFailingMigrationLeavesEarlierVersionsAndIsRetried) {
  TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  {
    Connection conn = old_database(path, 6);
    // Version 7 creates identity_diagnostic, then page_ownership, which now clashes.
    ASSERT_TRUE(conn.exec("CREATE TABLE page_ownership (x INTEGER)"));
  }
  auto failed = open(path);
  ASSERT_FALSE(failed);
  // The message has to name the table that clashed, so that whoever reads it can find the cause.
  EXPECT_NE(failed.error().message.find("page_ownership"), std::string::npos) << failed.error().message;
  {
    // Looks through a plain connection, since open() would try the failing migration again.
    auto conn = Connection::open(path);
    EXPECT_EQ(versions(*conn), versions_up_to(6));
    // This table is created before the clash within the same version, so its absence shows that
    // the whole version was undone.
    EXPECT_FALSE(has_object(*conn, "identity_diagnostic"));
    EXPECT_FALSE(conn->in_transaction());
    // With the clash removed, the next open has to resume at version 7 and go on to the latest.
    ASSERT_TRUE(conn->exec("DROP TABLE page_ownership"));
  }
  Connection conn = reopen(path);
  EXPECT_EQ(versions(conn), versions_up_to(kLatestSchemaVersion));
  expect_final_schema(conn);
}

// ---------------------------------------------------------------------------
// Constraints of the current schema.

// One note with a window, an evidence item and a sketch; one page with a row
// in every page-keyed table, citing that evidence; a journal row authorised
// by the page's freeze event.
Connection populated_database() {
  // Opened through open() and not as a plain connection, to have the latest schema with foreign
  // keys enforced; otherwise neither the order of the rows nor the cascades would be tested.
  auto opened = open(":memory:");
  EXPECT_TRUE(opened) << opened.error().message;
  Connection conn = std::move(*opened);
  add_note_and_window(conn, "n1", "w1");
  add_page(conn, "p1");
  // Parents come before their children: the contract before its claims and sources, those before
  // the tables that join them, and the freeze event and blocked action before the journal row. A
  // new row has to be placed after the ones it refers to. Columns with a default, such as
  // support_reason, are left out.
  const std::vector<std::pair<std::string, Row>> rows = {
      {"note_annotation", {{"note_id", "n1"}, {"annotation_version", 1}}},
      {"evidence_item",
       {{"evidence_id", "e1"}, {"window_id", "w1"}, {"note_id", "n1"}, {"ordinal", 0}, {"text", "s"},
        {"normalized_text", "s"}, {"fingerprint", "f"}, {"evidence_item_version", 1}, {"created_at", 1}}},
      {"window_sketch",
       {{"fingerprint", "wfp"}, {"model_id", "m"}, {"prompt_version", "p"}, {"schema_version", "s"},
        {"window_id", "w1"}, {"summary", ""}, {"possible_page_labels", "[]"}, {"important_terms", "[]"},
        {"support_snippets", "[]"}, {"confidence", 0.5}, {"created_at", 1}}},
      {"page_identity_tombstone",
       {{"old_page_id", "p-old"}, {"old_title", "Old"}, {"old_path", "wiki/old.md"}, {"canonical_page_id", "p1"},
        {"reason", "merge"}, {"proof_level", "exact"}, {"proof_fingerprint", "pf"}, {"created_at", 1}}},
      {"page_ownership",
       {{"page_id", "p1"}, {"owned_labels", "[]"}, {"excluded_labels", "[]"}, {"allowed_overlap_notes", "[]"},
        {"boundary_notes", "[]"}, {"updated_at", 1}}},
      {"page_evidence",
       {{"page_id", "p1"}, {"window_id", "w1"}, {"support_kind", "k"}, {"support_score", 1.0}, {"added_at", 1}}},
      {"evidence_pack_fingerprint",
       {{"page_id", "p1"}, {"evidence_fingerprint", "ef"}, {"template_version", "t"}, {"pack_version", 1}}},
      {"page_evidence_support",
       {{"page_id", "p1"}, {"evidence_id", "e1"}, {"window_id", "w1"}, {"support_role", "primary"},
        {"support_score", 1.0}, {"citeable", 1}, {"added_at", 1}}},
      {"page_evidence_readiness",
       {{"page_id", "p1"}, {"ready", 1}, {"candidate_count", 1}, {"citeable_count", 1}, {"primary_count", 1},
        {"shared_primary_count", 0}, {"background_count", 0}, {"boundary_count", 0}, {"weak_count", 0},
        {"ambiguous_count", 0}, {"dominant_reason", "ready"}, {"readiness_fingerprint", "rf"},
        {"verifier_version", 1}, {"updated_at", 1}}},
      {"claim_coverage_contract",
       {{"contract_id", "c1"}, {"page_id", "p1"}, {"coverage_input_fingerprint", "ci"},
        {"coverage_contract_fingerprint", "cc"}, {"gate_state", "ready"}, {"draft_eligible", 1},
        {"planner_version", "pv"}, {"schema_version", "sv"}, {"created_at", 1}}},
      {"page_claim_coverage_state",
       {{"page_id", "p1"}, {"gate_state", "ready"}, {"current_contract_id", "c1"},
        {"coverage_input_fingerprint", "ci"}, {"draft_eligible", 1}, {"planner_version", "pv"},
        {"schema_version", "sv"}, {"updated_at", 1}}},
      {"coverage_claim",
       {{"contract_id", "c1"}, {"page_id", "p1"}, {"claim_id", "k1"}, {"normalized_claim_key", "key"},
        {"claim_role", "primary"}, {"responsibility_namespace", "ns"}, {"owner_page_id", "p1"},
        {"source_text", "s"}}},
      {"coverage_source",
       {{"contract_id", "c1"}, {"page_id", "p1"}, {"evidence_id", "e1"}, {"coverage_role", "required"},
        {"publication_blocking", 1}, {"reason", "r"}}},
      {"coverage_source_claim", {{"contract_id", "c1"}, {"evidence_id", "e1"}, {"claim_id", "k1"}}},
      {"coverage_section",
       {{"contract_id", "c1"}, {"page_id", "p1"}, {"section_id", "s1"}, {"ordinal", 0}, {"title", "T"},
        {"purpose", "P"}, {"section_kind", "claim_cluster"}, {"section_contract_fingerprint", "scf"}}},
      {"coverage_section_claim", {{"contract_id", "c1"}, {"section_id", "s1"}, {"claim_id", "k1"}}},
      {"coverage_section_evidence", {{"contract_id", "c1"}, {"section_id", "s1"}, {"evidence_id", "e1"}}},
      {"coverage_finding",
       {{"finding_id", "f1"}, {"contract_id", "c1"}, {"page_id", "p1"}, {"severity", "telemetry"},
        {"reason_code", "rc"}, {"message", "m"}, {"created_at", 1}}},
      {"coverage_primary_responsibility",
       {{"responsibility_namespace", "ns"}, {"normalized_claim_key", "key"}, {"page_id", "p1"},
        {"contract_id", "c1"}, {"claim_id", "k1"}, {"proof_fingerprint", "pf"}, {"updated_at", 1}}},
      {"synthesis_cache",
       {{"page_id", "p1"}, {"evidence_fingerprint", "ef"}, {"coverage_contract_fingerprint", "cc"},
        {"model_id", "m"}, {"provider_id", "pr"}, {"prompt_version", "p"}, {"schema_version", "s"},
        {"template_version", "t"}, {"generated_markdown", "md"}, {"citations_json", "[]"},
        {"claim_refs_json", "[]"}, {"created_at", 1}}},
      {"section_cache",
       {{"page_id", "p1"}, {"section_id", "s1"}, {"section_evidence_fingerprint", "sef"},
        {"section_contract_fingerprint", "scf"}, {"model_id", "m"}, {"provider_id", "pr"},
        {"prompt_version", "p"}, {"schema_version", "s"}, {"template_version", "t"},
        {"generated_markdown", "md"}, {"citations_json", "[]"}, {"claim_refs_json", "[]"}, {"created_at", 1}}},
      {"partition_cache",
       {{"page_id", "p1"}, {"evidence_fingerprint", "ef"}, {"model_id", "m"}, {"provider_id", "pr"},
        {"prompt_version", "p"}, {"schema_version", "s"}, {"template_version", "t"}, {"partition_json", "{}"},
        {"created_at", 1}}},
      {"freeze_event", {{"event_id", "fe1"}, {"page_id", "p1"}, {"event_kind", "freeze"}, {"created_at", 1}}},
      {"blocked_action",
       {{"action_id", "act-1"}, {"action_kind", "page-update"}, {"reason", "r"}, {"fingerprint", "fp"},
        {"payload_json", "{}"}, {"status", "current"}, {"created_at", 1}, {"updated_at", 1}}},
      {"vc",
       {{"target_kind", "page"}, {"target_id", "p1"}, {"op", "update"}, {"at", 1},
        {"authorizing_freeze_event_id", "fe1"}, {"authorizing_action_id", "act-1"}}},
  };
  // One row per table, which is what lets the cascade test expect a count of exactly 1.
  for (const auto& [table, row] : rows) must_insert(conn, table, row);
  return conn;
}

// One deletion and its effect: emptied lists the tables that must lose their row, kept those that
// must not be touched.
struct CascadeCase {
  std::string name;
  std::string delete_sql;
  std::vector<std::string> emptied;
  std::vector<std::string> kept;
};

TEST(StoreSchema, DeletesCascade) {
  // Deleting the note reaches coverage_source by three steps: note to window, window to evidence
  // item, item to source. The joins to claims and sections follow. Claims and sections themselves
  // hang on the contract, which belongs to the page, and so they stay.
  const std::vector<CascadeCase> cases = {
      {"note",
       "DELETE FROM note_manifest WHERE note_id = 'n1'",
       {"note_annotation", "window_manifest", "evidence_item", "window_sketch", "page_evidence",
        "page_evidence_support", "coverage_source", "coverage_source_claim", "coverage_section_evidence"},
       {"page_manifest", "claim_coverage_contract", "coverage_claim", "coverage_section", "coverage_section_claim",
        "page_evidence_readiness", "synthesis_cache", "vc"}},
      {"page",
       "DELETE FROM page_manifest WHERE page_id = 'p1'",
       {"page_identity_tombstone", "page_ownership", "page_evidence", "evidence_pack_fingerprint",
        "page_evidence_support", "page_evidence_readiness", "claim_coverage_contract", "page_claim_coverage_state",
        "coverage_claim", "coverage_source", "coverage_source_claim", "coverage_section", "coverage_section_claim",
        "coverage_section_evidence", "coverage_finding", "coverage_primary_responsibility", "synthesis_cache",
        "section_cache", "partition_cache", "freeze_event"},
       {"note_manifest", "note_annotation", "window_manifest", "evidence_item", "window_sketch", "blocked_action",
        "vc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, since the deletion before it has already removed rows.
    Connection conn = populated_database();
    // Makes sure that there was a row to lose; a table that was empty from the start would pass
    // the check after the deletion without proving anything.
    for (const auto& table : c.emptied) ASSERT_EQ(count(conn, table), 1) << table;
    ASSERT_TRUE(conn.exec(c.delete_sql));
    for (const auto& table : c.emptied) EXPECT_EQ(count(conn, table), 0) << table;
    for (const auto& table : c.kept) EXPECT_EQ(count(conn, table), 1) << table;
  }
  // The journal row outlives the freeze event that authorised it.
  Connection conn = populated_database();
  ASSERT_TRUE(conn.exec("DELETE FROM page_manifest WHERE page_id = 'p1'"));
  // The foreign keys of vc set NULL on delete. Only the freeze event belongs to the page, so that
  // link is cleared while the one to the blocked action remains.
  EXPECT_EQ(strings(conn, "SELECT COALESCE(authorizing_freeze_event_id, '-') || '|' || authorizing_action_id FROM vc"),
            (std::vector<std::string>{"-|act-1"}));
  // The second link behaves in the same way when its own parent goes, and the journal row is still
  // there.
  ASSERT_TRUE(conn.exec("DELETE FROM blocked_action"));
  EXPECT_EQ(strings(conn, "SELECT COALESCE(authorizing_action_id, '-') FROM vc"), (std::vector<std::string>{"-"}));
}

TEST(StoreSchema, OnlyOneCurrentBlockedActionPerKindAndFingerprint) {
  Connection conn = populated_database();  // holds a current act-1 ("page-update", "fp")
  // Kind and status vary between the calls, while the fingerprint is fixed at "fp", the one that
  // act-1 uses.
  const auto action = [](const std::string& id, const std::string& kind, const std::string& status) -> Row {
    return {{"action_id", id}, {"action_kind", kind}, {"reason", "r"}, {"fingerprint", "fp"},
            {"payload_json", "{}"}, {"status", status}, {"created_at", 2}, {"updated_at", 2}};
  };
  // Same kind, same fingerprint and both current: the only combination of the ones tried here that
  // the partial index refuses.
  auto dup = insert(conn, "blocked_action", action("act-2", "page-update", "current"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;

  // The index covers rows with status current, so two applied actions with the same kind and
  // fingerprint may stand side by side, also next to the current one.
  EXPECT_TRUE(insert(conn, "blocked_action", action("act-3", "page-update", "applied")));
  EXPECT_TRUE(insert(conn, "blocked_action", action("act-4", "page-update", "applied")));
  EXPECT_TRUE(insert(conn, "blocked_action", action("act-5", "page-update", "expired")));
  // A second current action with the same fingerprint is accepted because its kind differs.
  EXPECT_TRUE(insert(conn, "blocked_action", action("act-6", "page-create", "current")));
  // Once act-1 is expired it leaves the index, and the insert that was refused above goes through
  // unchanged.
  ASSERT_TRUE(execute(conn, "UPDATE blocked_action SET status = 'expired' WHERE action_id = ?1", "act-1"));
  EXPECT_TRUE(insert(conn, "blocked_action", action("act-2", "page-update", "current")));
}

TEST(StoreSchema, CoverageStateReferencesAContractOfItsOwnPageOrNone) {
  Connection conn = populated_database();  // contract c1 belongs to p1
  add_page(conn, "p2");
  // The contract is passed as a Value, so that the same row can be built with an id or with NULL.
  const auto state = [](const std::string& page, const Value& contract) -> Row {
    return {{"page_id", page}, {"gate_state", "coverage_blocked"}, {"current_contract_id", contract},
            {"coverage_input_fingerprint", "ci"}, {"draft_eligible", 0}, {"planner_version", "pv"},
            {"schema_version", "sv"}, {"updated_at", 1}};
  };
  // Contract c1 exists, but the key covers contract and page together, and there is no contract
  // row with c1 and p2. A key on the contract id alone would have let this pass.
  auto foreign = insert(conn, "page_claim_coverage_state", state("p2", std::string("c1")));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(is_fk_violation(foreign.error())) << foreign.error().message;
  // An id that does not exist at all has to be reported in the same way.
  auto missing = insert(conn, "page_claim_coverage_state", state("p2", std::string("c-none")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_fk_violation(missing.error())) << missing.error().message;
  // With NULL in one of its columns a foreign key is not checked, so a page can have a state
  // without a contract.
  auto none = insert(conn, "page_claim_coverage_state", state("p2", nullptr));
  EXPECT_TRUE(none) << none.error().message;
}

// Only a violated foreign key counts as one: writers report it with their
// own message, and any other failure as the database error it is.
TEST(StoreSchema, OnlyForeignKeyFailuresAreForeignKeyViolations) {
  Connection conn = populated_database();  // contract c1 belongs to p1
  // The path differs from that of p1, so the only clash is on page_id and the failure is surely
  // the primary key.
  const Row page = {{"page_id", std::string("p1")}, {"title", std::string("T")},
                    {"page_class", std::string("c")}, {"path", std::string("wiki/other.md")},
                    {"status", std::string("s")}, {"created_at", 1}, {"updated_at", 1}};
  auto duplicate = insert(conn, "page_manifest", page);  // p1 exists: primary key
  ASSERT_FALSE(duplicate);
  // Also a constraint failure with the same primary code as a foreign key one, so the test shows
  // that the two are told apart.
  EXPECT_FALSE(is_fk_violation(duplicate.error())) << duplicate.error().message;
  // An error that did not come from SQLite at all, with 0 as its code.
  EXPECT_FALSE(is_fk_violation(DbError{DbError::Kind::Conversion, 0, "bad JSON"}));
}

// ---------------------------------------------------------------------------
// json_from_row.

struct JsonCase {
  std::string name;
  Value stored;
  // Empty when the text should parse; otherwise the kind of error wanted, and expected is then not
  // looked at.
  std::optional<DbError::Kind> error;
  nlohmann::json expected;
};

TEST(StoreJson, JsonFromRowParsesTextAndRejectsTheRest) {
  // A wrong storage type gives Kind::Type and a text that does not parse gives Kind::Conversion.
  // The integer 5 would be valid JSON if written as text, but is refused for its type. Empty text
  // is not JSON and counts as a failed parse, not as an absent value.
  const std::vector<JsonCase> cases = {
      {"object", std::string(R"({"b":[1,"x"],"a":null})"), std::nullopt, {{"b", {1, "x"}}, {"a", nullptr}}},
      {"array", std::string("[]"), std::nullopt, nlohmann::json::array()},
      {"integer column", std::int64_t{5}, DbError::Kind::Type, {}},
      {"null column", nullptr, DbError::Kind::Type, {}},
      {"not json", std::string("[1,"), DbError::Kind::Conversion, {}},
      {"empty text", std::string(""), DbError::Kind::Conversion, {}},
  };
  auto conn = Connection::open(":memory:");
  // The column has no declared type, so SQLite stores each value as it was bound. A TEXT column
  // would turn the integer into text and the case would test something else.
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->exec("DELETE FROM t"));
    must_insert(*conn, "t", {{"v", c.stored}});
    // The constant in front puts the value at index 1, so the message can be checked for the index
    // that was asked for.
    auto stmt = conn->prepare("SELECT 0, v FROM t");
    ASSERT_TRUE(*stmt->step());
    auto parsed = json_from_row(*stmt, 1);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, *c.error);
      EXPECT_NE(parsed.error().message.find("index: 1"), std::string::npos) << parsed.error().message;
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, c.expected);
    }
  }
}

}  // namespace
}  // namespace vellicord::store
