/*
 * Holds the SQL that builds the SQLite schema step by step and hands out one script per version
 * number. The scripts form a chain: each takes the tables as the earlier ones left them, so they
 * are meant to run in ascending order, once each. Where a key or constraint has to change, a
 * script creates a _new table, copies the rows, drops the old table, renames the new one and then
 * makes its indexes again. Nothing here opens a database or records the version reached; versions
 * 6 and 11 also depend on a check or a rename done by whoever runs them.
 */
#include "store/migrations.h"

namespace vellicord::store {

namespace {

// Version 1: the first schema. Tables that later versions reshape appear here
// in their first form: window_sketch keyed by window and fingerprint with its
// free-form label columns, synthesis_cache keyed by a rejection-feedback hash
// and without citations, the review_decision table, and a journal without
// authorisation columns.
constexpr std::string_view kMigration0001 = R"sql(
CREATE TABLE note_manifest (
  note_id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  content_hash TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  title_hint TEXT,
  metadata_hint TEXT
);

CREATE TABLE note_annotation (
  note_id TEXT PRIMARY KEY REFERENCES note_manifest(note_id) ON DELETE CASCADE,
  headings TEXT,
  links TEXT,
  tags TEXT,
  lists TEXT,
  code_fences TEXT,
  frontmatter TEXT,
  annotation_version INTEGER NOT NULL
);

CREATE TABLE window_manifest (
  window_id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL REFERENCES note_manifest(note_id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  start_hint INTEGER,
  end_hint INTEGER,
  text TEXT NOT NULL,
  context_before TEXT,
  context_after TEXT,
  window_version INTEGER NOT NULL
);
CREATE INDEX idx_window_note ON window_manifest(note_id);

CREATE TABLE window_sketch (
  window_id TEXT NOT NULL REFERENCES window_manifest(window_id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  summary TEXT,
  topic_labels TEXT,
  possible_page_labels TEXT,
  important_terms TEXT,
  note_role_cues TEXT,
  support_snippets TEXT,
  confidence REAL,
  PRIMARY KEY (window_id, fingerprint, model_id, prompt_version, schema_version)
);

CREATE TABLE page_manifest (
  page_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  page_class TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  frozen INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE page_evidence (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  window_id TEXT NOT NULL REFERENCES window_manifest(window_id) ON DELETE CASCADE,
  support_kind TEXT NOT NULL,
  support_score REAL NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, window_id)
);

CREATE TABLE evidence_pack_fingerprint (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_fingerprint TEXT NOT NULL,
  template_version TEXT NOT NULL,
  pack_version INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_fingerprint)
);

CREATE TABLE synthesis_cache (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_fingerprint TEXT NOT NULL,
  rejection_feedback_hash TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  generated_markdown TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_fingerprint, rejection_feedback_hash, model_id, provider_id,
               prompt_version, schema_version, template_version)
);

CREATE TABLE review_decision (
  decision_id TEXT PRIMARY KEY,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  decision_kind TEXT NOT NULL,
  payload TEXT,
  created_at INTEGER NOT NULL,
  active_until_evidence_fp TEXT
);
CREATE INDEX idx_review_decision_target ON review_decision(target_kind, target_id);

CREATE TABLE vc (
  vc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  op TEXT NOT NULL,
  before TEXT,
  after TEXT,
  at INTEGER NOT NULL
);
CREATE INDEX idx_vc_target ON vc(target_kind, target_id);
)sql";

// Version 2: notes remember when they were first seen and when they vanished.
constexpr std::string_view kMigration0002 = R"sql(
ALTER TABLE note_manifest ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE note_manifest ADD COLUMN deleted_at INTEGER;
)sql";

// Version 3: a sketch belongs to the window text (its fingerprint) rather
// than to one window, so identical windows share it. Missing values become
// empty texts and lists; windows of identical text keep one sketch per key.
constexpr std::string_view kMigration0003 = R"sql(
CREATE TABLE window_sketch_new (
  fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  window_id TEXT NOT NULL REFERENCES window_manifest(window_id) ON DELETE CASCADE,
  summary TEXT NOT NULL,
  possible_page_labels TEXT NOT NULL,
  important_terms TEXT NOT NULL,
  support_snippets TEXT NOT NULL,
  confidence REAL NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (fingerprint, model_id, prompt_version, schema_version)
);
INSERT OR IGNORE INTO window_sketch_new (
  fingerprint, model_id, prompt_version, schema_version, window_id, summary,
  possible_page_labels, important_terms, support_snippets, confidence, created_at)
SELECT fingerprint, model_id, prompt_version, schema_version, window_id, COALESCE(summary, ''),
       COALESCE(possible_page_labels, '[]'), COALESCE(important_terms, '[]'),
       COALESCE(support_snippets, '[]'), COALESCE(confidence, 0.0),
       CAST(strftime('%s','now') AS INTEGER)
FROM window_sketch;
DROP TABLE window_sketch;
ALTER TABLE window_sketch_new RENAME TO window_sketch;
CREATE INDEX idx_sketch_window ON window_sketch(window_id);
)sql";

// Version 4: journal rows may name the review decision that authorised them.
constexpr std::string_view kMigration0004 = R"sql(
ALTER TABLE vc ADD COLUMN authorizing_decision_id TEXT
  REFERENCES review_decision(decision_id) ON DELETE SET NULL;
CREATE INDEX idx_vc_decision ON vc(authorizing_decision_id);
)sql";

// Version 5: partition and section caches; synthesis results carry citations.
constexpr std::string_view kMigration0005 = R"sql(
CREATE TABLE partition_cache (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  partition_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_fingerprint, model_id, provider_id, prompt_version,
               schema_version, template_version)
);

CREATE TABLE section_cache (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  section_id TEXT NOT NULL,
  section_evidence_fingerprint TEXT NOT NULL,
  rejection_feedback_hash TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  generated_markdown TEXT NOT NULL,
  citations_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, section_id, section_evidence_fingerprint, rejection_feedback_hash,
               model_id, provider_id, prompt_version, schema_version, template_version)
);

ALTER TABLE synthesis_cache ADD COLUMN citations_json TEXT NOT NULL DEFAULT '[]';
)sql";

// Version 6: the page alias list is gone. Run only when the column exists.
constexpr std::string_view kMigration0006 = R"sql(
ALTER TABLE page_manifest DROP COLUMN aliases;
)sql";

// Version 7: identity resolution's diagnostics and page ownership.
constexpr std::string_view kMigration0007 = R"sql(
CREATE TABLE identity_diagnostic (
  cluster_id TEXT PRIMARY KEY,
  decision_kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  candidate_labels TEXT NOT NULL,
  normalized_labels TEXT NOT NULL,
  related_page_ids TEXT NOT NULL,
  support_window_ids TEXT NOT NULL,
  evidence_fingerprint TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_identity_diagnostic_status ON identity_diagnostic(status);

CREATE TABLE page_ownership (
  page_id TEXT PRIMARY KEY REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  owned_labels TEXT NOT NULL,
  excluded_labels TEXT NOT NULL,
  allowed_overlap_notes TEXT NOT NULL,
  boundary_notes TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// Version 8: freeze events and blocked actions replace review decisions.
//
// The journal is rebuilt first, so that nothing references review_decision
// when it is dropped (a drop of a referenced table deletes its rows first,
// which would fire the journal's ON DELETE SET NULL). Journal ids are copied
// as they are; the decision column is not carried over.
//
// The caches lose the rejection-feedback hash from their keys. Of the old
// rows that collapse onto one new key, the one with the greatest created_at
// survives, and among equals the one inserted last (greatest rowid).
constexpr std::string_view kMigration0008 = R"sql(
CREATE TABLE freeze_event (
  event_id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  event_kind TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_freeze_event_page ON freeze_event(page_id, created_at);

CREATE TABLE blocked_action (
  action_id TEXT PRIMARY KEY,
  action_kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  applied_at INTEGER
);
CREATE UNIQUE INDEX idx_blocked_action_current_fingerprint
  ON blocked_action(action_kind, fingerprint) WHERE status = 'current';
CREATE INDEX idx_blocked_action_status ON blocked_action(status, updated_at);

CREATE TABLE vc_new (
  vc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  op TEXT NOT NULL,
  before TEXT,
  after TEXT,
  at INTEGER NOT NULL,
  authorizing_freeze_event_id TEXT REFERENCES freeze_event(event_id) ON DELETE SET NULL,
  authorizing_action_id TEXT REFERENCES blocked_action(action_id) ON DELETE SET NULL
);
INSERT INTO vc_new (vc_id, target_kind, target_id, op, before, after, at)
SELECT vc_id, target_kind, target_id, op, before, after, at FROM vc;
DROP TABLE vc;
ALTER TABLE vc_new RENAME TO vc;
CREATE INDEX idx_vc_target ON vc(target_kind, target_id);
CREATE INDEX idx_vc_freeze_event ON vc(authorizing_freeze_event_id);
CREATE INDEX idx_vc_action ON vc(authorizing_action_id);

DROP TABLE review_decision;

CREATE TABLE synthesis_cache_new (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  generated_markdown TEXT NOT NULL,
  citations_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_fingerprint, model_id, provider_id, prompt_version,
               schema_version, template_version)
);
INSERT INTO synthesis_cache_new (
  page_id, evidence_fingerprint, model_id, provider_id, prompt_version, schema_version,
  template_version, generated_markdown, citations_json, created_at)
SELECT old.page_id, old.evidence_fingerprint, old.model_id, old.provider_id, old.prompt_version,
       old.schema_version, old.template_version, old.generated_markdown, old.citations_json,
       old.created_at
FROM synthesis_cache AS old
WHERE old.rowid = (
  SELECT keep.rowid FROM synthesis_cache AS keep
  WHERE keep.page_id = old.page_id
    AND keep.evidence_fingerprint = old.evidence_fingerprint
    AND keep.model_id = old.model_id
    AND keep.provider_id = old.provider_id
    AND keep.prompt_version = old.prompt_version
    AND keep.schema_version = old.schema_version
    AND keep.template_version = old.template_version
  ORDER BY keep.created_at DESC, keep.rowid DESC
  LIMIT 1);
DROP TABLE synthesis_cache;
ALTER TABLE synthesis_cache_new RENAME TO synthesis_cache;

CREATE TABLE section_cache_new (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  section_id TEXT NOT NULL,
  section_evidence_fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  generated_markdown TEXT NOT NULL,
  citations_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, section_id, section_evidence_fingerprint, model_id, provider_id,
               prompt_version, schema_version, template_version)
);
INSERT INTO section_cache_new (
  page_id, section_id, section_evidence_fingerprint, model_id, provider_id, prompt_version,
  schema_version, template_version, generated_markdown, citations_json, created_at)
SELECT old.page_id, old.section_id, old.section_evidence_fingerprint, old.model_id,
       old.provider_id, old.prompt_version, old.schema_version, old.template_version,
       old.generated_markdown, old.citations_json, old.created_at
FROM section_cache AS old
WHERE old.rowid = (
  SELECT keep.rowid FROM section_cache AS keep
  WHERE keep.page_id = old.page_id
    AND keep.section_id = old.section_id
    AND keep.section_evidence_fingerprint = old.section_evidence_fingerprint
    AND keep.model_id = old.model_id
    AND keep.provider_id = old.provider_id
    AND keep.prompt_version = old.prompt_version
    AND keep.schema_version = old.schema_version
    AND keep.template_version = old.template_version
  ORDER BY keep.created_at DESC, keep.rowid DESC
  LIMIT 1);
DROP TABLE section_cache;
ALTER TABLE section_cache_new RENAME TO section_cache;
)sql";

// Version 9: evidence atoms (sentences cut from windows, keyed by atom_id),
// proof levels on identity diagnostics, and page identity tombstones.
constexpr std::string_view kMigration0009 = R"sql(
CREATE TABLE evidence_atom (
  atom_id TEXT PRIMARY KEY,
  window_id TEXT NOT NULL REFERENCES window_manifest(window_id) ON DELETE CASCADE,
  note_id TEXT NOT NULL REFERENCES note_manifest(note_id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  normalized_text TEXT NOT NULL,
  start_hint INTEGER,
  end_hint INTEGER,
  fingerprint TEXT NOT NULL,
  atom_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (window_id, ordinal)
);
CREATE INDEX idx_evidence_atom_window ON evidence_atom(window_id);
CREATE INDEX idx_evidence_atom_note ON evidence_atom(note_id);

ALTER TABLE identity_diagnostic ADD COLUMN proof_level TEXT;
ALTER TABLE identity_diagnostic ADD COLUMN outcome TEXT;

CREATE TABLE page_identity_tombstone (
  old_page_id TEXT PRIMARY KEY,
  old_title TEXT NOT NULL,
  old_path TEXT NOT NULL,
  canonical_page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  reason TEXT NOT NULL,
  proof_level TEXT NOT NULL,
  proof_fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_page_identity_tombstone_canonical ON page_identity_tombstone(canonical_page_id);
CREATE INDEX idx_page_identity_tombstone_old_title ON page_identity_tombstone(old_title);
CREATE UNIQUE INDEX idx_page_identity_tombstone_old_path ON page_identity_tombstone(old_path);
)sql";

// Version 10: the support role of each evidence atom for each page.
constexpr std::string_view kMigration0010 = R"sql(
CREATE TABLE page_evidence_support (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_id TEXT NOT NULL REFERENCES evidence_atom(atom_id) ON DELETE CASCADE,
  window_id TEXT NOT NULL REFERENCES window_manifest(window_id) ON DELETE CASCADE,
  support_role TEXT NOT NULL
    CHECK (support_role IN ('primary', 'shared_primary', 'background', 'boundary')),
  support_score REAL NOT NULL,
  citeable INTEGER NOT NULL CHECK (citeable IN (0, 1)),
  added_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_id)
);
CREATE INDEX idx_page_evidence_support_window ON page_evidence_support(window_id);
CREATE INDEX idx_page_evidence_support_evidence ON page_evidence_support(evidence_id);
CREATE INDEX idx_page_evidence_support_page_citeable
  ON page_evidence_support(page_id, citeable, support_role);
)sql";

// Version 11, after its runner has renamed evidence_atom.atom_id to
// evidence_id where needed: atoms become evidence items (renaming the table
// rewrites the support table's reference to it), support gains its reason
// and verifier version, and readiness gets its table.
constexpr std::string_view kMigration0011 = R"sql(
ALTER TABLE evidence_atom RENAME TO evidence_item;
ALTER TABLE evidence_item RENAME COLUMN atom_version TO evidence_item_version;
DROP INDEX IF EXISTS idx_evidence_atom_window;
DROP INDEX IF EXISTS idx_evidence_atom_note;
CREATE INDEX idx_evidence_item_window ON evidence_item(window_id);
CREATE INDEX idx_evidence_item_note ON evidence_item(note_id);

CREATE TABLE page_evidence_support_new (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_id TEXT NOT NULL REFERENCES evidence_item(evidence_id) ON DELETE CASCADE,
  window_id TEXT NOT NULL REFERENCES window_manifest(window_id) ON DELETE CASCADE,
  support_role TEXT NOT NULL
    CHECK (support_role IN ('primary', 'shared_primary', 'background', 'boundary', 'weak', 'ambiguous')),
  support_reason TEXT NOT NULL DEFAULT 'direct_owned_label'
    CHECK (support_reason IN ('direct_owned_label', 'shared_direct_support', 'background_context',
                              'boundary_excluded_label', 'weak_label_only', 'ambiguous_competing_labels')),
  support_score REAL NOT NULL,
  citeable INTEGER NOT NULL CHECK (citeable IN (0, 1)),
  verifier_version INTEGER NOT NULL DEFAULT 1,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_id)
);
INSERT INTO page_evidence_support_new (
  page_id, evidence_id, window_id, support_role, support_reason, support_score, citeable,
  verifier_version, added_at)
SELECT page_id, evidence_id, window_id, support_role,
       CASE support_role
         WHEN 'primary' THEN 'direct_owned_label'
         WHEN 'shared_primary' THEN 'shared_direct_support'
         WHEN 'boundary' THEN 'boundary_excluded_label'
         ELSE 'background_context'
       END,
       support_score, citeable, 1, added_at
FROM page_evidence_support;
DROP TABLE page_evidence_support;
ALTER TABLE page_evidence_support_new RENAME TO page_evidence_support;
CREATE INDEX idx_page_evidence_support_window ON page_evidence_support(window_id);
CREATE INDEX idx_page_evidence_support_evidence ON page_evidence_support(evidence_id);
CREATE INDEX idx_page_evidence_support_page_citeable
  ON page_evidence_support(page_id, citeable, support_role);

CREATE TABLE page_evidence_readiness (
  page_id TEXT PRIMARY KEY REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  ready INTEGER NOT NULL CHECK (ready IN (0, 1)),
  candidate_count INTEGER NOT NULL,
  citeable_count INTEGER NOT NULL,
  primary_count INTEGER NOT NULL,
  shared_primary_count INTEGER NOT NULL,
  background_count INTEGER NOT NULL,
  boundary_count INTEGER NOT NULL,
  weak_count INTEGER NOT NULL,
  ambiguous_count INTEGER NOT NULL,
  dominant_reason TEXT NOT NULL
    CHECK (dominant_reason IN ('ready', 'no_candidate_evidence', 'no_citeable_evidence',
                               'ambiguous_support', 'weak_support', 'boundary_only',
                               'background_only')),
  readiness_fingerprint TEXT NOT NULL,
  verifier_version INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_page_evidence_readiness_ready ON page_evidence_readiness(ready, dominant_reason);
)sql";

// Version 12: claim coverage. Cached synthesis and section results are keyed
// by the coverage contract from now on; results from before cannot be matched
// to a contract and are discarded with their tables.
constexpr std::string_view kMigration0012 = R"sql(
CREATE TABLE claim_coverage_contract (
  contract_id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  coverage_input_fingerprint TEXT NOT NULL,
  coverage_contract_fingerprint TEXT NOT NULL,
  gate_state TEXT NOT NULL CHECK (gate_state IN ('ready', 'coverage_blocked', 'coverage_invalid')),
  draft_eligible INTEGER NOT NULL CHECK (draft_eligible IN (0, 1)),
  planner_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (contract_id, page_id)
);
CREATE INDEX idx_claim_coverage_contract_page ON claim_coverage_contract(page_id, created_at);

CREATE TABLE page_claim_coverage_state (
  page_id TEXT PRIMARY KEY REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  gate_state TEXT NOT NULL CHECK (gate_state IN ('ready', 'coverage_blocked', 'coverage_invalid')),
  current_contract_id TEXT,
  coverage_input_fingerprint TEXT NOT NULL,
  coverage_contract_fingerprint TEXT,
  draft_eligible INTEGER NOT NULL CHECK (draft_eligible IN (0, 1)),
  reason_code TEXT,
  expired_contract_id TEXT,
  planner_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (current_contract_id, page_id)
    REFERENCES claim_coverage_contract(contract_id, page_id) ON DELETE CASCADE
);
CREATE INDEX idx_page_claim_coverage_state_gate ON page_claim_coverage_state(gate_state, reason_code);

CREATE TABLE coverage_claim (
  contract_id TEXT NOT NULL REFERENCES claim_coverage_contract(contract_id) ON DELETE CASCADE,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  claim_id TEXT NOT NULL,
  normalized_claim_key TEXT NOT NULL,
  claim_role TEXT NOT NULL CHECK (claim_role IN ('primary', 'supporting', 'background', 'boundary')),
  responsibility_namespace TEXT NOT NULL,
  owner_page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  source_text TEXT NOT NULL,
  PRIMARY KEY (contract_id, claim_id),
  UNIQUE (contract_id, normalized_claim_key, claim_role)
);
CREATE INDEX idx_coverage_claim_key
  ON coverage_claim(responsibility_namespace, normalized_claim_key, claim_role);

CREATE TABLE coverage_source (
  contract_id TEXT NOT NULL REFERENCES claim_coverage_contract(contract_id) ON DELETE CASCADE,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_id TEXT NOT NULL REFERENCES evidence_item(evidence_id) ON DELETE CASCADE,
  coverage_role TEXT NOT NULL
    CHECK (coverage_role IN ('required', 'supporting', 'background', 'boundary', 'duplicate', 'irrelevant')),
  publication_blocking INTEGER NOT NULL CHECK (publication_blocking IN (0, 1)),
  reason TEXT NOT NULL,
  PRIMARY KEY (contract_id, evidence_id)
);
CREATE INDEX idx_coverage_source_page_role
  ON coverage_source(page_id, coverage_role, publication_blocking);

CREATE TABLE coverage_source_claim (
  contract_id TEXT NOT NULL,
  evidence_id TEXT NOT NULL,
  claim_id TEXT NOT NULL,
  PRIMARY KEY (contract_id, evidence_id, claim_id),
  FOREIGN KEY (contract_id, claim_id)
    REFERENCES coverage_claim(contract_id, claim_id) ON DELETE CASCADE,
  FOREIGN KEY (contract_id, evidence_id)
    REFERENCES coverage_source(contract_id, evidence_id) ON DELETE CASCADE
);

CREATE TABLE coverage_section (
  contract_id TEXT NOT NULL REFERENCES claim_coverage_contract(contract_id) ON DELETE CASCADE,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  section_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  title TEXT NOT NULL,
  purpose TEXT NOT NULL,
  section_kind TEXT NOT NULL CHECK (section_kind IN ('claim_cluster', 'source_shaped')),
  do_not_cover_json TEXT NOT NULL DEFAULT '[]',
  section_contract_fingerprint TEXT NOT NULL,
  PRIMARY KEY (contract_id, section_id),
  UNIQUE (contract_id, ordinal)
);

CREATE TABLE coverage_section_claim (
  contract_id TEXT NOT NULL,
  section_id TEXT NOT NULL,
  claim_id TEXT NOT NULL,
  PRIMARY KEY (contract_id, section_id, claim_id),
  FOREIGN KEY (contract_id, claim_id)
    REFERENCES coverage_claim(contract_id, claim_id) ON DELETE CASCADE,
  FOREIGN KEY (contract_id, section_id)
    REFERENCES coverage_section(contract_id, section_id) ON DELETE CASCADE
);

CREATE TABLE coverage_section_evidence (
  contract_id TEXT NOT NULL,
  section_id TEXT NOT NULL,
  evidence_id TEXT NOT NULL,
  PRIMARY KEY (contract_id, section_id, evidence_id),
  FOREIGN KEY (contract_id, evidence_id)
    REFERENCES coverage_source(contract_id, evidence_id) ON DELETE CASCADE,
  FOREIGN KEY (contract_id, section_id)
    REFERENCES coverage_section(contract_id, section_id) ON DELETE CASCADE
);

CREATE TABLE coverage_finding (
  finding_id TEXT PRIMARY KEY,
  contract_id TEXT REFERENCES claim_coverage_contract(contract_id) ON DELETE CASCADE,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  severity TEXT NOT NULL CHECK (severity IN ('blocking', 'repaired', 'telemetry')),
  reason_code TEXT NOT NULL,
  message TEXT NOT NULL,
  evidence_id TEXT,
  claim_id TEXT,
  section_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_coverage_finding_page_severity ON coverage_finding(page_id, severity, reason_code);

CREATE TABLE coverage_primary_responsibility (
  responsibility_namespace TEXT NOT NULL,
  normalized_claim_key TEXT NOT NULL,
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  contract_id TEXT NOT NULL,
  claim_id TEXT NOT NULL,
  proof_fingerprint TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (responsibility_namespace, normalized_claim_key),
  FOREIGN KEY (contract_id, claim_id)
    REFERENCES coverage_claim(contract_id, claim_id) ON DELETE CASCADE
);

DROP TABLE synthesis_cache;
DROP TABLE section_cache;

CREATE TABLE synthesis_cache (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  evidence_fingerprint TEXT NOT NULL,
  coverage_contract_fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  generated_markdown TEXT NOT NULL,
  citations_json TEXT NOT NULL,
  claim_refs_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, evidence_fingerprint, coverage_contract_fingerprint, model_id,
               provider_id, prompt_version, schema_version, template_version)
);

CREATE TABLE section_cache (
  page_id TEXT NOT NULL REFERENCES page_manifest(page_id) ON DELETE CASCADE,
  section_id TEXT NOT NULL,
  section_evidence_fingerprint TEXT NOT NULL,
  section_contract_fingerprint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  template_version TEXT NOT NULL,
  generated_markdown TEXT NOT NULL,
  citations_json TEXT NOT NULL,
  claim_refs_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (page_id, section_id, section_evidence_fingerprint, section_contract_fingerprint,
               model_id, provider_id, prompt_version, schema_version, template_version)
);
)sql";

// Indexes for lookups that otherwise read a whole table each time. The pages
// a window feeds: looked up when a page's evidence neighbours are found,
// when changed notes mark their pages dirty and when a window's rows cascade
// away. The child columns of the coverage tables' foreign keys: a rescanned
// note's deleted evidence items, a merged page and a removed contract each
// cascade through them.
constexpr std::string_view kMigration0013 = R"sql(
CREATE INDEX idx_page_evidence_window ON page_evidence(window_id);
CREATE INDEX idx_coverage_source_evidence ON coverage_source(evidence_id);
CREATE INDEX idx_coverage_claim_page ON coverage_claim(page_id);
CREATE INDEX idx_coverage_claim_owner ON coverage_claim(owner_page_id);
CREATE INDEX idx_coverage_section_page ON coverage_section(page_id);
CREATE INDEX idx_coverage_finding_contract ON coverage_finding(contract_id);
CREATE INDEX idx_coverage_primary_responsibility_page ON coverage_primary_responsibility(page_id);
CREATE INDEX idx_coverage_primary_responsibility_claim ON coverage_primary_responsibility(contract_id, claim_id);
CREATE INDEX idx_page_claim_coverage_state_contract ON page_claim_coverage_state(current_contract_id, page_id);
CREATE INDEX idx_coverage_source_claim_claim ON coverage_source_claim(contract_id, claim_id);
CREATE INDEX idx_coverage_section_claim_claim ON coverage_section_claim(contract_id, claim_id);
CREATE INDEX idx_coverage_section_evidence_evidence ON coverage_section_evidence(contract_id, evidence_id);
)sql";

}  // namespace

// Maps a version number to its script by plain lookup, with no SQL executed and no state kept. The
// returned view points at a string literal, so it stays valid for the life of the program and need
// not be copied. A script holds several statements, so it must be run to its end and not just
// prepared once, which would take in the first statement alone. To add a version, write a new
// constant and a new case; editing an old script changes new databases but not those that have
// already passed that version.
std::string_view migration_sql(int version) {
  // Numbers start at 1 and run without gaps to 13. The cases are written out one by one, so a
  // constant without its case here would never be returned, and its number would fall to the
  // default branch and look like an unknown version.
  switch (version) {
    // With foreign keys enforced, deleting a note cascades to its annotation and windows, and from
    // the windows to their sketches and page_evidence rows. Deleting a page takes its evidence,
    // fingerprints and cached synthesis. The journal table vc has no foreign key here, so its rows
    // outlive the things they describe, and AUTOINCREMENT keeps the id of a deleted journal row
    // from being used again. The statements have no IF NOT EXISTS, so running the script on a
    // database that already has these tables fails at the first one.
    case 1: return kMigration0001;
    // SQLite adds a NOT NULL column to a table with rows only if it has a default that is not
    // null, hence DEFAULT 0. Notes stored before this step therefore read created_at = 0, which
    // stands for an unknown time and not a real one, while deleted_at is NULL for them. A second
    // run would fail, because the column names would already exist.
    case 2: return kMigration0002;
    // If windows w1 and w2 share fingerprint f and were sketched with the same model, prompt and
    // schema versions, their two old rows meet on one new key and OR IGNORE drops the second. The
    // SELECT has no ORDER BY, so which one stays is not fixed. OR IGNORE also skips rows that
    // break NOT NULL, so without the COALESCE calls a sketch with a NULL summary would vanish
    // silently. The survivor keeps its own window_id, and its cascade follows that window.
    // topic_labels and note_role_cues are not carried over, and created_at becomes the time of the
    // migration.
    case 3: return kMigration0003;
    // A column added with REFERENCES must default to NULL while foreign keys are enforced, so
    // existing journal rows start with no decision. ON DELETE SET NULL keeps a journal row when
    // its decision is deleted and clears just the link. The index lets SQLite find those child
    // rows without reading the whole journal on each such delete. Version 8 removes both the
    // column and the table it points to, so later scripts must not rely on either.
    case 4: return kMigration0004;
    // Results already in synthesis_cache get '[]' for citations_json through the default, which
    // the NOT NULL column needs in order to be added, so a reader sees an empty list for them and
    // not NULL. The two new tables start empty. section_cache is keyed by the section's own
    // evidence fingerprint along with the page, so one page can hold many section rows.
    // partition_cache has no rejection_feedback_hash in its key, which is why version 8 rebuilds
    // the other two caches and leaves this one alone.
    case 5: return kMigration0005;
    // The page_manifest table that version 1 creates has no aliases column, and no script here
    // adds one. On a database built from these scripts the statement would fail with an unknown
    // column, so the caller has to look for the column first and, when it is absent, pass this
    // version without running the SQL. Where the column does exist, its contents are lost and the
    // other columns and rows of the table stay as they are.
    case 6: return kMigration0006;
    // Both tables are new, so no existing row is touched. page_ownership holds at most one row per
    // page and goes when the page is deleted. identity_diagnostic has no foreign key: the page and
    // window ids inside its text columns may name rows that have since been deleted, and a reader
    // must allow for that. There is one row per cluster_id, so recording the same cluster again
    // has to update or replace the row. The list columns are NOT NULL, so an empty list must be
    // written as text.
    case 7: return kMigration0007;
    // The order matters throughout. Index names are shared across the database, so idx_vc_target
    // can be made again only after the old vc table, and its index with it, is dropped. As the ids
    // are copied, new journal rows continue after the greatest one. In the caches, rows for one
    // new key with created_at 100, 200 and 200 leave the 200 with the greater rowid; the subquery
    // picks one rowid per key, so the plain INSERT cannot hit a duplicate. In blocked_action the
    // partial index allows one 'current' row per kind and fingerprint, and any number in other
    // states.
    case 8: return kMigration0008;
    // An atom goes with its window or its note, and a window cannot hold two atoms with the same
    // ordinal, so renumbering in place must avoid passing through a duplicate. Diagnostics from
    // before have NULL in proof_level and outcome. In the tombstones old_page_id is no foreign
    // key, so the row can outlive the page it names, but canonical_page_id cascades: if p1 points
    // to p2 and p2 is deleted, p1's tombstone goes too unless it is pointed elsewhere first. An
    // old path can appear once, while an old title may repeat.
    case 9: return kMigration0009;
    // The primary key gives each pair of page and evidence atom one role, while the same atom may
    // support several pages with different roles. Deleting the page, the atom or the window
    // removes the row. The last index begins with page_id, then citeable, then support_role, so it
    // serves a lookup by page, by page and citeable, or by all three, but not one by role alone.
    // The allowed roles are fixed in a CHECK, which SQLite cannot alter in place, so version 11
    // has to rebuild the table to admit more.
    case 10: return kMigration0010;
    // The key column must already be called evidence_id, because the new support table refers to
    // evidence_item(evidence_id). Indexes stay with a renamed table under their old names, so they
    // are dropped and made again to match. The copy derives each reason from the role:
    // 'shared_primary' becomes 'shared_direct_support', for example. The old CHECK allowed four
    // roles and three have their own WHEN, so the ELSE catches just 'background'. Copied rows get
    // verifier_version 1. The readiness table starts empty, so a page has no readiness row until
    // one is written, and its counts are not checked against each other.
    case 11: return kMigration0011;
    // Rows must go in from parent to child: the contract, then its claims, sources and sections,
    // then the tables linking them. UNIQUE (contract_id, page_id) looks redundant beside the
    // primary key, but the state table's two-column foreign key needs it, and that key stops a
    // page from pointing at another page's contract. A NULL current_contract_id is not checked;
    // deleting the current contract deletes the state row. expired_contract_id and the ids in
    // findings other than contract and page have no foreign key, so they may outlive their
    // targets. A claim key has one responsible page per namespace.
    case 12: return kMigration0012;
    // This step adds indexes and changes no rows. The primary keys do not serve these lookups
    // because of their column order: page_evidence is keyed by (page_id, window_id), so a search
    // by window_id alone cannot use it, and coverage_source_claim by (contract_id, evidence_id,
    // claim_id), so a search by contract and claim narrows only to the contract. SQLite does not
    // index the child side of a foreign key by itself, so each deleted parent row would otherwise
    // scan the child table. A new foreign key whose columns do not lead an existing index needs
    // the same treatment.
    case 13: return kMigration0013;
    // Numbers outside 1 to 13, such as 0, 14 or a negative one, give an empty view. As each script
    // above has text, empty() is enough to tell an unknown version from a known one. The empty
    // view's data() is null, so test it before passing the pointer to a C function.
    default: return {};
  }
}

}  // namespace vellicord::store
