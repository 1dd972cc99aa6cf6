// reports_seed: a vault of PAGES pages in the states a working vault holds,
// for bench/reports. Rows that only feed the reports (pages, notes, windows,
// items, support) are plain inserts; everything the reports check is made by
// the system's own operations: evidence packs (evidence::assemble), coverage
// contracts (claim_coverage), synthesis rows (write_synthesis_result),
// freezes, and publications with their files (publish).
//
//   reports_seed VAULT_ROOT PAGES
//
// Page i ("p{i:05}", title "Topic {i}", note raw/note-{i:05}.md with three
// headed sections of 60 words and one item under each) is, by i % 25:
//    0..14  published: its file holds the published text        (60%)
//   15..19  a candidate with a stored text ready to publish       (20%)
//   20      frozen, with a text that passes every check
//   21      a candidate whose text has an uncited paragraph
//   22      a candidate whose coverage gate is blocked
//   23      a candidate whose evidence is background only
//   24      a candidate with no evidence at all
// The stored texts are about 400 words citing the three items. The vault
// also gets the hub page, 20 blocked actions (10 current) and 20 identity
// diagnostics (10 active). The database runs with synchronous=OFF while
// seeding.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority/authority.h"
#include "evidence/coverage_planning_input.h"
#include "evidence/coverage_validation.h"
#include "evidence/evidence.h"
#include "evidence/synthesis.h"
#include "planning/plan_labels.h"
#include "publishing/publish.h"
#include "store/file_write.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "tables/identity_diagnostic.h"
#include "tables/synthesis_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace vellicord;

// Ends the process through std::exit, which does not unwind main, so a transaction still open at
// that point is never committed.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "reports_seed: " << what << "\n";
  std::exit(1);
}

// Takes whatever result type the operations return, as long as it tests false on failure. Only
// `what` is printed; the result's own error text is dropped, so `what` has to name the step and
// the page.
template <class R>
void check(const R& r, const std::string& what) {
  if (!r) fail(what);
}

// One generator with a fixed seed feeds both words() and hex64(). The order of the calls therefore
// decides every text and id: one extra draw anywhere changes all that follow.
std::mt19937_64 rng(7);
const std::vector<std::string> kWords = {"kelp", "forest", "urchin", "otter", "tide", "current", "holdfast",
                                         "frond", "sunlight", "nutrient", "grows", "shelters", "reef", "canopy",
                                         "drift", "storm", "café", "über", "shore", "bloom"};

std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

// Joins four draws of 16 hex digits each. Each snprintf also writes a terminator that the next one
// overwrites; the last lands in buf[64], hence 65 bytes. The result is random, not a hash of any
// content.
std::string hex64() {
  char buf[65];
  for (int i = 0; i < 4; ++i) std::snprintf(buf + 16 * i, 17, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(buf, 64);
}

// Pads to five digits, so 42 gives "00042" and ids sort as text in page order below 100000. main
// turns the id back into the index by dropping the "p" and calling stoi.
std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05d", i);
  return buf;
}

enum class Kind { Published, Ready, Frozen, Uncited, CoverageBlocked, Background, NoEvidence };

// Depends on the index alone, so the separate loops of main agree on a page's kind without storing
// it. Page 47 gives 47 % 25 = 22, CoverageBlocked; a vault of 20 pages has only Published and
// Ready ones.
Kind kind_of(int i) {
  const int k = i % 25;
  if (k < 15) return Kind::Published;
  if (k < 20) return Kind::Ready;
  if (k == 20) return Kind::Frozen;
  if (k == 21) return Kind::Uncited;
  if (k == 22) return Kind::CoverageBlocked;
  if (k == 23) return Kind::Background;
  return Kind::NoEvidence;
}

// Position k ties together heading k, item k, claim "c{k}" and section "s{k}". The loops below use
// a literal 3, so they must change along with this list.
const std::vector<std::string> kSections = {"Growth", "Shelter", "Decline"};

// Carries a page from the plain inserts to the operations. A NoEvidence page never gets one, so
// the second phase skips it.
struct Seeded {
  std::string page_id;
  std::vector<std::string> items;  // one per section
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: reports_seed VAULT_ROOT PAGES");
  const fs::path vault = argv[1];
  const int pages = std::stoi(argv[2]);
  auto opened = store::open((vault / ".vellicord" / "vellicord.db").string());
  if (!opened) fail(opened.error().message);
  store::Connection& conn = *opened;
  // SQLite then no longer waits for writes to reach the disk. The setting belongs to this
  // connection and is not stored in the database.
  check(conn.exec("PRAGMA synchronous = OFF"), "pragma");

  // Plain rows, in one transaction.
  std::vector<Seeded> seeded;
  {
    auto tx = store::Transaction::begin(conn);
    check(tx, "begin");
    check(store::execute(conn, "INSERT INTO page_manifest VALUES ('hub', 'Index', 'hub', 'wiki/index.md', "
                               "'candidate', 1, 1, 0)"),
          "hub");
    for (int i = 0; i < pages; ++i) {
      const std::string n = id_of(i), page = "p" + n, note = "n" + n, window = "w" + n;
      const Kind kind = kind_of(i);
      // Every page starts as a candidate, also those published or frozen later. The INSERT names
      // no columns, so its values must match the table's columns in number and order.
      check(store::execute(conn, "INSERT INTO page_manifest VALUES (?1, ?2, 'anchored', ?3, 'candidate', 1, 1, 0)",
                           page, "Topic " + std::to_string(i), "wiki/topic-" + n + ".md"),
            "page");
      if (kind == Kind::NoEvidence) continue;
      std::string body = "# Topic " + std::to_string(i) + "\n\n";
      std::vector<std::int64_t> hints;
      for (const auto& title : kSections) {
        body += "## " + title + "\n\n";
        hints.push_back(static_cast<std::int64_t>(body.size()));
        body += words(60) + "\n\n";
      }
      // The file is written outside the transaction: if a later step fails, it stays on disk while
      // its rows are not committed.
      check(store::file_write::write_file_atomic(vault / "raw" / ("note-" + n + ".md"), body, "seed"), "note");
      check(store::execute(conn, "INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, "
                                 "created_at) VALUES (?1, ?2, 'h', 0, 0, 0)",
                           note, "raw/note-" + n + ".md"),
            "note row");
      check(store::execute(conn, "INSERT INTO window_manifest(window_id, note_id, fingerprint, start_hint, "
                                 "end_hint, text, window_version) VALUES (?1, ?2, ?3, 0, ?4, ?5, 1)",
                           window, note, hex64(), static_cast<std::int64_t>(body.size()), body),
            "window");
      // The page draws on its own note's window and, as pages of one vault
      // do, on the window before it, so pages have evidence neighbours.
      check(store::execute(conn, "INSERT INTO page_evidence VALUES (?1, ?2, 'direct', 0.9, 0)", page, window),
            "page evidence");
      // The current page is not in `seeded` yet, so back() is the previous page that has evidence.
      // Page 25 thus draws on the window of page 23, because page 24 has none; page 0 has no
      // neighbour.
      if (!seeded.empty()) {
        check(store::execute(conn, "INSERT INTO page_evidence VALUES (?1, ?2, 'related', 0.4, 0)", page,
                             "w" + seeded.back().page_id.substr(1)),
              "neighbour evidence");
      }
      Seeded s{page, {}};
      for (int k = 0; k < 3; ++k) {
        const std::string eid = hex64(), text = words(12);
        check(store::execute(conn, "INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, "
                                   "normalized_text, start_hint, end_hint, fingerprint, evidence_item_version, "
                                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, NULL, ?7, 1, 0)",
                             eid, window, note, k, text, hints[static_cast<std::size_t>(k)], hex64()),
              "item");
        // Role, reason and the citeable flag switch together, so all three items of a Background
        // page are background. The scores fall with k: 0.9, 0.8, 0.7.
        const bool citeable = kind != Kind::Background;
        check(store::execute(conn, "INSERT INTO page_evidence_support VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 0)",
                             page, eid, window, citeable ? "primary" : "background",
                             citeable ? "direct_owned_label" : "background_context", 0.9 - k / 10.0, citeable),
              "support");
        s.items.push_back(eid);
      }
      seeded.push_back(std::move(s));
    }
    check(tx->commit(), "commit rows");
  }

  // Evidence packs, contracts and stored texts through the operations.
  const tables::SynthesisIdentity identity{"m", "p", "p1", "s1", "t1"};
  // Filled while the texts are stored but used only after that transaction commits, so no page
  // file is published for rows that could still be lost.
  std::vector<std::string> to_publish;
  {
    auto tx = store::Transaction::begin(conn);
    check(tx, "begin");
    for (const auto& s : seeded) {
      const int i = std::stoi(s.page_id.substr(1));
      const Kind kind = kind_of(i);
      auto pack = evidence::assemble(conn, evidence::EvidenceConfig{}, s.page_id);
      check(pack, "assemble " + s.page_id);
      // A Background page stops here, with an evidence pack but no contract and no text.
      if (kind == Kind::Background) continue;

      auto input = evidence::claim_coverage::read_planning_input(conn, {s.page_id, "pv", "sv"}, 1700000000);
      check(input, "planning input " + s.page_id);
      protocol::ClaimCoverageProposal p;
      p.page_id = s.page_id;
      // Ties the proposal to the planning input just read, so the input must be read before the
      // proposal is built, and after the page's evidence rows exist.
      p.coverage_input_fingerprint = input->coverage_input_fingerprint;
      for (int k = 0; k < 3; ++k) {
        const std::string c = "c" + std::to_string(k), e = s.items[static_cast<std::size_t>(k)];
        p.claims.push_back({c, s.page_id + " claim " + std::to_string(k), protocol::CoverageClaimRole::Primary,
                            "Claim " + std::to_string(k) + ".", {}, "page"});
        // For a CoverageBlocked page the first item is declared irrelevant, although claim c0 and
        // section s0 still rely on it. The other two items stay required.
        const bool excluded = kind == Kind::CoverageBlocked && k == 0;
        p.source_coverage.push_back({e, excluded ? protocol::CoverageRole::Irrelevant : protocol::CoverageRole::Required,
                                     {c}, excluded ? "not needed" : ""});
        p.sections.push_back({"s" + std::to_string(k), k + 1, kSections[static_cast<std::size_t>(k)], "p",
                              protocol::CoverageSectionKind::ClaimCluster, {c}, {e}, {}});
      }
      auto validated = evidence::claim_coverage::validate_and_persist(conn, {"pv", "sv", {p}}, 1700000000);
      check(validated, "validate " + s.page_id);
      // The batch holds one proposal, so result 0 belongs to this page. A contract is demanded
      // even for a CoverageBlocked page, which leaves the loop only after its contract exists.
      const auto& contract = validated->results.at(0).contract;
      if (!contract) fail("no contract for " + s.page_id);
      if (kind == Kind::CoverageBlocked) continue;

      std::string markdown = "# Topic " + std::to_string(i) + "\n\n";
      nlohmann::json refs = nlohmann::json::array(), cites = nlohmann::json::array();
      std::vector<tables::SectionCacheRow> sections;
      for (std::size_t k = 0; k < 3; ++k) {
        // Section ids and fingerprints come from the contract, not from the proposal. Contract
        // section k is paired with heading k and item k, so the contract has to keep the
        // proposal's section order.
        const auto& section = contract->sections.at(k);
        // Markers count from 1: for k = 0 the paragraph ends in ".[^1]" and the citation maps "1"
        // to the first item. Text and citation must use the same marker.
        const std::string marker = std::to_string(k + 1);
        const std::string para = words(130) + ".[^" + marker + "]";
        markdown += "## " + kSections[k] + "\n\n" + para + "\n\n";
        const nlohmann::json cite = {{"marker", marker}, {"evidence_id", s.items[k]}};
        cites.push_back(cite);
        refs.push_back({{"section_id", section.section_id}, {"claim_refs", section.claim_ids}});
        // The section row holds the paragraph without its heading and only its own citation, as a
        // one-element array. The stitched row below gets the headings and all three citations.
        sections.push_back({s.page_id, section.section_id, "sec-ev", section.section_contract_fingerprint, identity,
                            para, nlohmann::json::array({cite}).dump(), nlohmann::json(section.claim_ids).dump(), 0});
      }
      // This paragraph has no marker and goes into the stitched text alone; no section row
      // contains it.
      if (kind == Kind::Uncited) markdown += words(40) + ".\n";
      const tables::SynthesisCacheRow stitched{0, s.page_id, pack->evidence_fingerprint,
                                              contract->coverage_contract_fingerprint, identity, markdown,
                                              cites.dump(), refs.dump(), 0};
      check(evidence::synthesis::write_synthesis_result(conn, stitched, sections), "synthesis " + s.page_id);
      if (kind == Kind::Published) to_publish.push_back(s.page_id);
    }

    for (int a = 0; a < 20; ++a) {
      const std::string fp = "fp-" + std::to_string(a);
      check(authority::upsert_current_blocked_action(conn, {"page_update", "policy", fp, {{"n", a}}}), "action");
      // The odd actions are applied, which leaves the ten even ones current. The id is derived
      // from the same kind and fingerprint as in the upsert, so both calls must use equal values.
      if (a % 2 == 1) check(authority::apply_current_action(conn, authority::action_id("page_update", fp)), "apply");
    }
    std::vector<tables::IdentityDiagnosticRow> diagnostics;
    for (int d = 0; d < 20; ++d) {
      const std::string cluster = "cluster-" + std::to_string(d);
      diagnostics.push_back({cluster, "reject_candidate", "weak_support", std::nullopt, std::nullopt, {"X"}, {"x"},
                             {}, {"w-" + cluster}, "efp", "active", 1, 1});
    }
    check(tables::identity_diagnostic::upsert(conn, diagnostics), "diagnostics");
    // All twenty rows go in as active first; then cluster-0 to cluster-9 are superseded, leaving
    // cluster-10 to cluster-19 active.
    const std::vector<tables::IdentityDiagnosticRow> old(diagnostics.begin(), diagnostics.begin() + 10);
    check(tables::identity_diagnostic::supersede(conn, old, 2), "supersede");
    check(tx->commit(), "commit operations");
  }

  for (const auto& page : to_publish) {
    auto published = publishing::publish::publish(conn, vault, {page, std::nullopt, std::nullopt});
    check(published, "publish " + page);
    // The call can succeed and still report that the page was not published, so both the result
    // and its flag are tested.
    if (!published->published) fail("not published: " + page);
  }
  // Freezing comes last, so the packs, contracts and texts of these pages are made while they are
  // still unfrozen.
  for (int i = 0; i < pages; ++i) {
    if (kind_of(i) == Kind::Frozen) check(authority::freeze_page(conn, "p" + id_of(i)), "freeze");
  }
  std::cerr << "seeded " << pages << " pages (" << to_publish.size() << " published)\n";
  return 0;
}
