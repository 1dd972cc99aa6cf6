// Every writing command under injected I/O faults. For each command a small
// vault in the state just before it (built by running the host's cycle
// in-process, or by the seed helpers), then, for every file call and every
// database I/O call the command makes without faults, a run on a fresh copy
// with that one call failing:
//   (a) the answer is a success or a clean error document (write_error or
//       db_error, with the system's own message); nothing is thrown;
//   (b) the database passes integrity_check and foreign_key_check when the
//       next process opens it;
//   (c) every page file holds its text before the command or its text after
//       the fault-free run, or is missing only where that run removed it
//       (writers' .tmp/.bak siblings are not looked at here);
//   (d) the same request run again (once more when that fails too) ends in
//       the fault-free run's state: the same vault files, no sibling left,
//       the same rows (timestamps aside; the change journal by its last word
//       on every row). Both sides are first run to their fixpoint, as a host
//       that repeats a request would: a repeated validation records the
//       contract it replaces, a repeated plan settles ownership.
// One test per (command, fault), so ctest runs them in parallel; each
// reports every failing call index with its reason.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/dispatch.h"
#include "cli/vault_discovery.h"
#include "links/interlink_seed.h"
#include "links/structural_seed.h"
#include "protocol/core_error.h"
#include "protocol/structural_records.h"
#include "store/clock.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/fault_file_system.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FaultFileSystem;
using testing::FaultVfs;

// Every run happens at this second, so ids and stored times that hang on
// the clock come out the same in the fault-free run and in every re-run.
constexpr std::int64_t kNow = 1767225600;

class PinnedClock {
 public:
  PinnedClock() { store::set_fixed_now_for_tests(kNow); }
  ~PinnedClock() { store::set_fixed_now_for_tests(std::nullopt); }
};

// The matrix's vaults live on tmpfs when the machine has one: every case
// syncs files and the database a dozen times or more, and on a disk those
// syncs are most of the matrix's time. The calls made are the same.
class ScratchOnTmpfs {
 public:
  ScratchOnTmpfs() {
    if (const char* current = std::getenv("TMPDIR")) previous_ = current;
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~ScratchOnTmpfs() {
    if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  ScratchOnTmpfs(const ScratchOnTmpfs&) = delete;
  ScratchOnTmpfs& operator=(const ScratchOnTmpfs&) = delete;

 private:
  std::optional<std::string> previous_;
};

// ---- one command, run in-process as cli::run_main runs it ----

struct Outcome {
  std::optional<std::string> response;  // the response line on success
  std::optional<protocol::CoreError> error;
  std::string thrown;  // what escaped, if anything did

  bool ok() const { return response.has_value(); }
  std::string describe() const {
    if (!thrown.empty()) return "threw: " + thrown;
    if (error) return error->to_json();
    return *response;
  }
};

Outcome run_command(const fs::path& root, cli::Command command, const std::string& request) {
  Outcome out;
  try {
    const cli::Vault vault{root, root / ".vellicord" / "vellicord.db"};
    auto conn = store::open(vault.db_path.string());
    if (!conn) {
      out.error = protocol::sqlite_error(conn.error());
      return out;
    }
    auto response = cli::dispatch(command, *conn, vault, request);
    if (response) out.response = response->str();
    else out.error = response.error();
  } catch (const std::exception& e) {
    out.thrown = e.what();
  } catch (...) {
    out.thrown = "an exception that is not a std::exception";
  }
  return out;
}

// A step of building a fixture: must succeed.
json host(const fs::path& root, cli::Command command, const json& request) {
  const Outcome out = run_command(root, command, request.dump());
  if (!out.ok()) {
    throw std::runtime_error(std::string(cli::info(command).subcommand) + " failed while building the fixture: " +
                             out.describe());
  }
  return json::parse(*out.response);
}

// ---- what a run leaves behind ----

// Copies a vault, keeping the files' modification times (the scan stores
// them).
void copy_vault(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
  }
}

bool is_database_file(const std::string& rel) { return rel.starts_with(".vellicord/vellicord.db"); }

// A writer's sibling ".{file}.{tag}.tmp" or ".{file}.{tag}.bak" under wiki/.
bool is_sibling(const std::string& rel) {
  const fs::path p(rel);
  const std::string name = p.filename().string();
  return rel.starts_with("wiki/") && name.starts_with(".") && (name.ends_with(".tmp") || name.ends_with(".bak"));
}

bool is_page_file(const std::string& rel) { return rel.starts_with("wiki/") && !is_sibling(rel); }

// Every regular file of the vault but the database, by vault-relative path.
std::map<std::string, std::string> vault_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    if (is_database_file(rel)) continue;
    files[rel] = store::file_write::read_file(entry.path()).value_or("<unreadable>");
  }
  return files;
}

// Columns that hold the time of a write, and JSON members of the same names
// inside stored JSON text: they are left out of every comparison.
const std::set<std::string> kTimeColumns = {"created_at",   "updated_at", "last_seen_at", "added_at",
                                            "applied_at",   "at",         "mtime",        "deleted_at"};

void drop_times(json& value) {
  if (value.is_object()) {
    for (const auto& name : kTimeColumns) value.erase(name);
    for (auto& [_, member] : value.items()) drop_times(member);
  } else if (value.is_array()) {
    for (auto& element : value) drop_times(element);
  }
}

// A freeze event's id hangs on the nanosecond it was written, which the
// pinned clock does not reach: every such id reads the same.
std::string without_event_ids(std::string text) {
  constexpr std::string_view kPrefix = "freeze-";
  constexpr std::size_t kDigits = 64;
  for (std::size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1)) {
    const std::size_t digits = at + kPrefix.size();
    if (text.size() - digits < kDigits) break;
    if (text.find_first_not_of("0123456789abcdef", digits) < digits + kDigits) continue;
    text.replace(digits, kDigits, "{id}");
  }
  return text;
}

std::string cell(const store::Statement& row, int col) {
  switch (row.column_type(col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(row.int64(col));
    case SQLITE_FLOAT: return std::to_string(row.real(col));
    case SQLITE_BLOB: return "<blob>";
    default: break;
  }
  std::string text = without_event_ids(row.text(col));
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      drop_times(parsed);
      return "json:" + parsed.dump();
    }
  }
  return "'" + text + "'";
}

using Tables = std::map<std::string, std::vector<std::string>>;

// Every row of every table in rowid order, time columns and rowid aliases
// left out.
Tables database_rows(store::Connection& conn) {
  Tables tables;
  std::vector<std::string> names;
  auto list = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name");
  if (!list) throw std::runtime_error(list.error().message);
  if (auto r = list->for_each([&](const store::Statement& row) { names.push_back(row.text(0)); }); !r) {
    throw std::runtime_error(r.error().message);
  }
  for (const std::string& table : names) {
    if (table == "vc") {
      // The journal by its last word on every row: a command run again
      // after a fault journals again what it redoes (an unchanged row
      // rewritten included), so its history may be longer, but what it
      // says last about each row must match.
      auto rows = conn.prepare("SELECT target_kind, target_id, op, after FROM vc ORDER BY vc_id");
      if (!rows) throw std::runtime_error(rows.error().message);
      std::map<std::string, std::string> last;
      auto r = rows->for_each([&](const store::Statement& row) {
        last[cell(row, 0) + " " + cell(row, 1)] = cell(row, 2) + " " + cell(row, 3);
      });
      if (!r) throw std::runtime_error("vc: " + r.error().message);
      auto& out = tables[table];
      for (const auto& [target, word] : last) out.push_back(target + " -> " + word);
      continue;
    }
    auto rows = conn.prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    if (!rows) throw std::runtime_error(rows.error().message);
    // A rowid alias only numbers the rows, whose order is compared anyway;
    // left out, a diff shows the rows that differ rather than every row
    // after the first one.
    auto alias = store::query_int(conn,
                                  "SELECT CASE WHEN COUNT(*) = 1 AND upper(MAX(type)) = 'INTEGER' THEN MAX(cid) "
                                  "ELSE -1 END FROM pragma_table_info(?1) WHERE pk > 0",
                                  table);
    if (!alias) throw std::runtime_error(alias.error().message);
    const int n = rows->column_count();
    auto& out = tables[table];
    auto r = rows->for_each([&](const store::Statement& row) {
      std::string line;
      for (int i = 0; i < n; ++i) {
        const std::string name = row.column_name(i);
        if (kTimeColumns.contains(name) || i == *alias) continue;
        line += name + "=" + cell(row, i) + " ";
      }
      out.push_back(std::move(line));
    });
    if (!r) throw std::runtime_error(table + ": " + r.error().message);
  }
  return tables;
}

struct State {
  std::map<std::string, std::string> files;
  Tables tables;
  bool operator==(const State&) const = default;
};

State state_of(const fs::path& root) {
  auto conn = store::open((root / ".vellicord" / "vellicord.db").string());
  if (!conn) throw std::runtime_error("cannot open the database: " + conn.error().message);
  return State{vault_files(root), database_rows(*conn)};
}

std::string clip(const std::string& text, std::size_t n = 160) {
  return text.size() <= n ? text : text.substr(0, n) + "…";
}

// What differs from the expected state, briefly.
std::string difference(const State& expected, const State& actual) {
  std::string out;
  for (const auto& [path, bytes] : expected.files) {
    const auto it = actual.files.find(path);
    if (it == actual.files.end()) out += " file missing: " + path + ";";
    else if (it->second != bytes) out += " file differs: " + path + ";";
  }
  for (const auto& [path, _] : actual.files) {
    if (!expected.files.contains(path)) out += " file left: " + path + ";";
  }
  for (const auto& [table, rows] : expected.tables) {
    const auto it = actual.tables.find(table);
    const std::vector<std::string> none;
    const auto& got = it == actual.tables.end() ? none : it->second;
    if (got == rows) continue;
    out += " table " + table + " (" + std::to_string(rows.size()) + " rows expected, " + std::to_string(got.size()) +
           " found";
    // The rows one side has more often than the other, a few of each.
    std::multiset<std::string> missing(rows.begin(), rows.end()), extra;
    for (const auto& row : got) {
      const auto found = missing.find(row);
      if (found != missing.end()) missing.erase(found);
      else extra.insert(row);
    }
    const auto some = [&](const char* what, const std::multiset<std::string>& set) {
      int shown = 0;
      for (const auto& row : set) {
        if (shown++ == 3) {
          out += "; …";
          break;
        }
        out += std::string("; ") + what + " " + clip(row, 600);
      }
    };
    some("missing", missing);
    some("extra", extra);
    if (missing.empty() && extra.empty()) out += "; the same rows in another order";
    out += ");";
  }
  return out;
}

// (b): the database as the next process opens it.
std::string database_problems(const fs::path& root) {
  auto conn = store::open((root / ".vellicord" / "vellicord.db").string());
  if (!conn) return "the next open fails: " + conn.error().message;
  std::vector<std::string> integrity;
  if (auto r = store::read_ids(*conn, "PRAGMA integrity_check", {}, integrity); !r) {
    return "integrity_check fails: " + r.error().message;
  }
  if (integrity != std::vector<std::string>{"ok"}) return "integrity_check: " + clip(integrity.front());
  auto violations = store::query_int(*conn, "SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!violations) return "foreign_key_check fails: " + violations.error().message;
  if (*violations != 0) return std::to_string(*violations) + " foreign key violations";
  return "";
}

// Runs the command again until a run changes no row outside the journal
// (at most three times), and returns the state it settles in.
State settled(const fs::path& root, cli::Command command, const std::string& request) {
  State state = state_of(root);
  const auto rows = [](const State& s) {
    Tables t = s.tables;
    t.erase("vc");
    return t;
  };
  for (int run = 0; run < 3; ++run) {
    (void)run_command(root, command, request);
    State next = state_of(root);
    const bool still = rows(next) == rows(state);
    state = std::move(next);
    if (still) break;
  }
  return state;
}

State without_siblings(State state) {
  std::erase_if(state.files, [](const auto& file) { return is_sibling(file.first); });
  return state;
}

// (d). After a failure, or a success that left work undone, the host sends
// the same request again (once more when that fails too, as it retries) and
// must end in the fault-free state. A success that left nothing but writers'
// siblings is done: the next writer removes them, so the next run of the
// command must leave none (the database after that repeated run is not
// compared: a repeated publication, say, is journalled again).
std::string convergence_problem(const fs::path& root, cli::Command command, const std::string& request,
                                const Outcome& faulted, const State& reference, const State& reference_settled) {
  State after = state_of(root);
  if (faulted.ok() && after == reference) return "";
  if (faulted.ok() && without_siblings(after) == without_siblings(reference)) {
    const Outcome again = run_command(root, command, request);
    const auto files = vault_files(root);
    if (files == reference.files) return "";
    return "answered success, and the siblings it left stay after the next run:" +
           difference(State{reference.files, {}}, State{files, {}}) + " (next run: " + clip(again.describe()) + ")";
  }
  const State left_by_fault = after;
  std::string rerun_problem;
  for (int attempt = 1; attempt == 1 || (attempt == 2 && after != reference); ++attempt) {
    const Outcome again = run_command(root, command, request);
    after = state_of(root);
    const bool done_already = again.error && again.error->code == protocol::ErrorCode::NotFound;
    if (again.ok() || done_already) {
      rerun_problem.clear();
      break;
    }
    rerun_problem = "re-run " + std::to_string(attempt) + " answers " + clip(again.describe(), 300);
  }
  if (after == reference) return rerun_problem;
  after = settled(root, command, request);
  if (after == reference_settled) return rerun_problem;
  const std::string fault_left = faulted.ok() ? "the faulted run answered success, leaving:" +
                                                    difference(reference, left_by_fault)
                                              : "faulted run: " + clip(faulted.describe(), 200);
  return "after re-running to a fixpoint:" + difference(reference_settled, after) +
         (rerun_problem.empty() ? "" : " (" + rerun_problem + ")") + " [" + fault_left + "]";
}

// ---- the host's cycle, in-process, up to the command under test ----

const json kSketchIdentity = {{"model_id", "fault-model"}, {"prompt_version", "p1"}, {"schema_version", "s1"}};
const json kSynthesisIdentity = {{"model_id", "fault-model"}, {"provider_id", "fault-provider"},
                                 {"prompt_version", "p1"},    {"schema_version", "s1"},
                                 {"template_version", "t1"}};
constexpr const char* kPlannerVersion = "fault-planner-1";
constexpr const char* kCoverageSchemaVersion = "fault-coverage-1";

json with(json base, const json& more) {
  base.update(more);
  return base;
}

// The model's sketch: the window's headings are its page labels.
json sketch_of(const std::string& text) {
  json labels = json::array();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t hashes = line.find_first_not_of('#');
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') {
      labels.push_back(line.substr(hashes + 1));
    }
    at = end + 1;
  }
  if (labels.empty()) labels.push_back(text.substr(0, text.find('\n')));
  const std::string summary = "notes on " + labels[0].get<std::string>();
  return {{"summary", summary},
          {"important_terms", json::array()},
          {"possible_page_labels", labels},
          {"support_snippets", {summary}},
          {"confidence", 0.8}};
}

// An item's text as one sentence: heading lines dropped, whitespace folded.
std::string sentence(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line.front() != '#') out += (out.empty() ? "" : " ") + line;
    at = end + 1;
  }
  if (out.empty()) out = text;
  if (out.back() != '.') out += ".";
  return out;
}

// The model's coverage plan: one primary claim per item, all in one section.
json coverage_proposal(const std::string& page_id, const std::string& title, const json& planning) {
  json claims = json::array(), sources = json::array(), claim_ids = json::array(), evidence_ids = json::array();
  int n = 0;
  for (const auto& item : planning["evidence_items"]) {
    const std::string claim_id = "c" + std::to_string(++n);
    claims.push_back({{"provider_claim_id", claim_id},
                      {"normalized_claim_key", title + " / point " + std::to_string(n)},
                      {"claim_role", "primary"},
                      {"source_text", sentence(item["text"])}});
    sources.push_back({{"evidence_id", item["evidence_id"]},
                       {"coverage_role", "required"},
                       {"claim_ids", {claim_id}},
                       {"reason", "cited by its claim"}});
    claim_ids.push_back(claim_id);
    evidence_ids.push_back(item["evidence_id"]);
  }
  return {{"page_id", page_id},
          {"coverage_input_fingerprint", planning["coverage_input_fingerprint"]},
          {"claims", claims},
          {"source_coverage", sources},
          {"sections",
           {{{"provider_section_id", "s1"},
             {"ordinal", 1},
             {"title", "Overview"},
             {"purpose", "what the notes say about " + title},
             {"section_kind", "claim_cluster"},
             {"claim_ids", claim_ids},
             {"evidence_ids", evidence_ids}}}}};
}

// The model's page for a validated contract: one cited sentence per item.
// `closing`, when given, ends the last paragraph (a second draft).
json synthesis_request(const std::string& page_id, const std::string& title, const json& contract,
                       const json& state, const std::map<std::string, std::string>& texts,
                       const std::string& closing = "") {
  json sections = json::array(), citations = json::array(), claim_refs = json::array();
  std::string stitched = "# " + title;
  int marker = 0;
  for (const auto& section : contract["sections"]) {
    std::string body;
    json section_citations = json::array();
    for (const auto& evidence_id : section["evidence_ids"]) {
      body += (body.empty() ? "" : " ") + sentence(texts.at(evidence_id)) + "[^" + std::to_string(++marker) + "]";
      section_citations.push_back({{"marker", std::to_string(marker)}, {"evidence_id", evidence_id}});
    }
    sections.push_back({{"section_id", section["section_id"]},
                        {"section_evidence_fingerprint", "sev-" + std::to_string(marker)},
                        {"section_contract_fingerprint", section["section_contract_fingerprint"]},
                        {"generated_markdown", body},
                        {"citations_json", section_citations.dump()},
                        {"claim_refs_json", section["claim_ids"].dump()}});
    stitched += "\n\n## " + section["title"].get<std::string>() + "\n\n" + body;
    for (const auto& c : section_citations) citations.push_back(c);
    claim_refs.push_back({{"section_id", section["section_id"]}, {"claim_refs", section["claim_ids"]}});
  }
  if (!closing.empty()) stitched += " " + closing;
  return with(kSynthesisIdentity, {{"page_id", page_id},
                                   {"evidence_fingerprint", state["evidence_fingerprint"]},
                                   {"coverage_contract_fingerprint", contract["coverage_contract_fingerprint"]},
                                   {"sections", sections},
                                   {"stitched_markdown", stitched + "\n"},
                                   {"stitched_citations_json", citations.dump()},
                                   {"stitched_claim_refs_json", claim_refs.dump()}});
}

struct Fixture {
  std::unique_ptr<testing::TestVault> vault;  // the state just before the command
  std::string request;
};

enum class Stage { Scan, Plan, ValidateClaimCoverage, WriteSynthesisResult, PublishFirst, Publish, FreezePage };

// Three notes scanned once; then one is edited, one removed and one added,
// so the scan under test updates, tombstones and inserts. The stages after
// it follow the host: sketches, plan, coverage for two pages, a synthesis,
// a first publication and a second draft of the same page.
Fixture host_cycle_until(Stage stage) {
  using cli::Command;
  Fixture f{std::make_unique<testing::TestVault>(), "{}"};
  const fs::path root = f.vault->root();
  f.vault->write("raw/kelp.md", "# Kelp Forests\n\nKelp forests grow along cold coasts. Kelp forests shelter fish.\n");
  f.vault->write("raw/otters.md", "# Sea Otters\n\nSea otters float in kelp forests.\n");
  f.vault->write("raw/urchins.md", "# Urchins\n\nUrchins graze on kelp.\n");
  (void)f.vault->open_db();
  host(root, Command::Scan, json::object());
  f.vault->write("raw/otters.md", "# Sea Otters\n\nSea otters float in kelp forests. Sea otters eat urchins.\n");
  fs::remove(root / "raw/urchins.md");
  f.vault->write("raw/crabs.md", "# Crabs\n\nCrabs hide among holdfasts.\n");
  if (stage == Stage::Scan) return f;

  const json scanned = host(root, Command::Scan, json::object());
  const json windows = host(root, Command::WindowsNeedingSketch, with(kSketchIdentity, {{"limit", 1000}}));
  for (const auto& w : windows["windows"]) {
    host(root, Command::RecordSketch,
         with(kSketchIdentity,
              {{"window_id", w["window_id"]}, {"fingerprint", w["fingerprint"]}, {"sketch", sketch_of(w["text"])}}));
  }
  f.request = with(kSketchIdentity, {{"changed_note_ids", scanned["changed_note_ids"]}}).dump();
  if (stage == Stage::Plan) return f;

  const json planned = host(root, Command::Plan, json::parse(f.request));
  for (const char* list : {"created", "renamed"}) {
    for (const auto& page : planned[list]) {
      host(root, Command::EvidenceFor, with(kSketchIdentity, {{"page_id", page["page_id"]}}));
    }
  }
  json proposals = json::array();
  std::map<std::string, std::string> titles, texts;
  const json dirty = host(root, Command::DirtyPages, kSynthesisIdentity);
  for (const auto& page : dirty["dirty_pages"]) {
    if (page["page_class"] == "hub" || proposals.size() == 2) continue;
    const json pack = host(root, Command::EvidenceFor, with(kSketchIdentity, {{"page_id", page["page_id"]}}));
    if (!pack["readiness"]["ready"].get<bool>()) continue;
    const json planning = host(root, Command::ReadCoveragePlanningInput,
                               {{"page_id", page["page_id"]},
                                {"planner_version", kPlannerVersion},
                                {"schema_version", kCoverageSchemaVersion}});
    if (planning["evidence_items"].empty()) continue;
    for (const auto& item : planning["evidence_items"]) texts[item["evidence_id"]] = item["text"];
    titles[page["page_id"]] = page["title"];
    proposals.push_back(coverage_proposal(page["page_id"], page["title"], planning));
  }
  if (proposals.size() != 2) throw std::runtime_error("the fixture plans fewer than two pages with evidence");
  f.request = json{{"planner_version", kPlannerVersion},
                   {"schema_version", kCoverageSchemaVersion},
                   {"proposals", proposals}}
                  .dump();
  if (stage == Stage::ValidateClaimCoverage) return f;

  const json validated = host(root, Command::ValidateClaimCoverage, json::parse(f.request));
  const json& result = validated["results"][0];
  if (result["gate_state"] != "ready") throw std::runtime_error("coverage not ready: " + result.dump());
  const std::string page_id = result["page_id"];
  const json state = host(root, Command::ReadSynthesisState, with(kSynthesisIdentity, {{"page_id", page_id}}));
  const json draft = synthesis_request(page_id, titles[page_id], result["contract"], state, texts);
  f.request = draft.dump();
  if (stage == Stage::WriteSynthesisResult) return f;

  host(root, Command::WriteSynthesisResult, draft);
  f.request = json{{"page_id", page_id}}.dump();
  if (stage == Stage::PublishFirst) return f;

  const json first = host(root, Command::Publish, json::parse(f.request));
  if (first["status"] != "published") throw std::runtime_error("first publication refused: " + first.dump());
  host(root, Command::WriteSynthesisResult,
       synthesis_request(page_id, titles[page_id], result["contract"], state, texts, "Written again."));
  if (stage == Stage::Publish) return f;

  host(root, Command::Publish, json::parse(f.request));
  return f;  // freeze-page: the page just published
}

// The merge of the structural seed: the loser "l" into "c"; three pages
// link to the loser and get patched, and the loser's file is set aside.
Fixture merge_fixture() {
  Fixture f{std::make_unique<testing::TestVault>(), ""};
  auto conn = f.vault->open_db();
  testing::seed_merge_vault(conn, f.vault->root());
  f.request = protocol::to_json(testing::planned_request(conn, f.vault->root(), "c", "l")).dump();
  return f;
}

// Three published pages and a hub: "qp" has a stale link, a dead link and a
// mention; the analysis's patches plus a mention and an appended sentence
// rewrite "qp" and "is".
Fixture interlink_fixture() {
  Fixture f{std::make_unique<testing::TestVault>(), ""};
  const fs::path root = f.vault->root();
  {
    auto conn = f.vault->open_db();
    testing::InterlinkSeed seed(conn, root);
    seed.page({"qp", "Query Planner", "wiki/query-planner.md"},
              "# Query Planner\n\nThe planner weighs the hash join costs. See [[Old Scan]] and [[nowhere|Nowhere]].\n");
    seed.page({"is", "Index Scan", "wiki/index-scan.md"}, "# Index Scan\n\nScans an index.\n");
    seed.page({"hj", "Hash Join", "wiki/hash-join.md"}, "# Hash Join\n\nJoins by hashing.\n");
    seed.page({"hub", "Index", "wiki/index.md", "published", "hub"}, "- [[Query Planner]]\n");
    seed.retitle("is", "Old Scan", "wiki/old-scan.md", "Index Scan", "wiki/index-scan.md");
  }
  const json analysed = host(root, cli::Command::InterlinkAnalyze, json::object());
  json patches = analysed["deterministic_patches"];
  const std::string text = store::file_write::read_file(root / "wiki/query-planner.md").value_or("");
  const std::size_t mention = text.find("hash join");
  patches.push_back({{"operation", "wrap_mention"},
                     {"page_id", "qp"},
                     {"region_id", "m:" + std::to_string(mention) + ":" + std::to_string(mention + 9) + ":hj"},
                     {"start", mention},
                     {"end", mention + 9},
                     {"target_page_id", "hj"},
                     {"surface_text", "hash join"}});
  patches.push_back({{"operation", "append_sentence"},
                     {"page_id", "is"},
                     {"region_id", "append:end"},
                     {"target_page_id", "qp"},
                     {"sentence", "The [[Query Planner]] chooses scans."}});
  f.request = json{{"patches", patches}}.dump();
  return f;
}

// ---- the matrix ----

struct CommandCase {
  const char* name;
  cli::Command command;
  std::function<Fixture()> build;
  // Page files the fault-free run must change (added, rewritten or
  // removed): what makes the fixture worth running file faults against.
  std::size_t pages_changed;
  // Whether the fault-free run writes the database (every run reads it).
  bool writes_database;
};

const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases = {
      {"scan", cli::Command::Scan, [] { return host_cycle_until(Stage::Scan); }, 0, true},
      {"plan", cli::Command::Plan, [] { return host_cycle_until(Stage::Plan); }, 0, true},
      {"validate_claim_coverage", cli::Command::ValidateClaimCoverage,
       [] { return host_cycle_until(Stage::ValidateClaimCoverage); }, 0, true},
      {"write_synthesis_result", cli::Command::WriteSynthesisResult,
       [] { return host_cycle_until(Stage::WriteSynthesisResult); }, 0, true},
      {"publish_first", cli::Command::Publish, [] { return host_cycle_until(Stage::PublishFirst); }, 1, true},
      {"publish", cli::Command::Publish, [] { return host_cycle_until(Stage::Publish); }, 1, true},
      {"interlink_apply", cli::Command::InterlinkApply, interlink_fixture, 2, false},
      {"structural_execute", cli::Command::StructuralExecute, merge_fixture, 4, true},
      {"freeze_page", cli::Command::FreezePage, [] { return host_cycle_until(Stage::FreezePage); }, 0, true},
  };
  return cases;
}

struct FaultCase {
  const char* name;
  bool on_files;  // the file seam, else the database
  int error = 0;  // on files: the errno of the failing call
  // On the database: the calls counted, and what the failing one returns.
  FaultVfs::Kind calls = FaultVfs::Kind::Writes;
  FaultVfs::Fault code = FaultVfs::Fault::IoErr;
};

const std::vector<FaultCase> kFaults = {
    {"enospc", true, ENOSPC},
    {"eio", true, EIO},
    {"eacces", true, EACCES},
    {"sqlite_full", false, 0, FaultVfs::Kind::Writes, FaultVfs::Fault::Full},
    {"sqlite_ioerr", false, 0, FaultVfs::Kind::Writes, FaultVfs::Fault::IoErr},
    {"sqlite_read_ioerr", false, 0, FaultVfs::Kind::Reads, FaultVfs::Fault::IoErr},
};

// The I/O layers every run goes through, installed for the whole test.
struct Layers {
  FaultVfs vfs;
  FaultFileSystem files;

  void reset() {
    vfs.disarm();
    files.disarm();
    vfs.reset();
    files.reset();
  }
  void arm(const FaultCase& fault, std::uint64_t nth) {
    reset();
    if (fault.on_files) files.arm(nth, fault.error);
    else vfs.arm(fault.calls, nth, fault.code);
  }
  bool fired() const { return files.fired() || vfs.fired(); }
};

// Page files (not siblings) whose text differs between two states, a
// missing file counting as a text of its own.
std::set<std::string> changed_pages(const State& from, const State& to) {
  std::set<std::string> changed;
  for (const auto* files : {&from.files, &to.files}) {
    for (const auto& [path, _] : *files) {
      if (!is_page_file(path)) continue;
      const auto a = from.files.find(path), b = to.files.find(path);
      if (a == from.files.end() || b == to.files.end() || a->second != b->second) changed.insert(path);
    }
  }
  return changed;
}

// The first line where `text` departs from `expected`, both shown.
std::string first_line_difference(const std::string& expected, const std::string& text) {
  std::size_t at = 0;
  while (at < expected.size() && at < text.size() && expected[at] == text[at]) ++at;
  const auto line = [&](const std::string& s) {
    const std::size_t start = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
    return clip(s.substr(from, s.find('\n', from) - from), 100);
  };
  return "\"" + line(text) + "\" where the fault-free run wrote \"" + line(expected) + "\"";
}

// (c): every page file holds its text before the command or after the
// fault-free run (either may be "missing").
std::vector<std::string> page_file_problems(const State& before, const State& reference, const State& now) {
  std::vector<std::string> problems;
  for (const std::string& path : changed_pages(before, now)) {
    const auto it = now.files.find(path);
    const bool missing = it == now.files.end();
    const auto ref = reference.files.find(path);
    const bool as_reference = ref == reference.files.end() ? missing : !missing && it->second == ref->second;
    if (missing) {
      if (!as_reference) problems.push_back(path + " is missing though the fault-free run keeps it");
    } else if (!as_reference) {
      problems.push_back(path + " holds text that is neither the old nor the new" +
                         (ref == reference.files.end() ? "" : ": " + first_line_difference(ref->second, it->second)));
    }
  }
  return problems;
}

// (a): a success, or an error document the host can act on.
std::vector<std::string> answer_problems(const Outcome& out, bool disk_fault_on_database) {
  std::vector<std::string> problems;
  if (!out.thrown.empty()) problems.push_back("threw: " + out.thrown);
  if (!out.error) return problems;
  const auto& e = *out.error;
  // A scan reports a failure inside one of its writing steps as scan_error
  // with the failure's own text, the database's included.
  if (e.code != protocol::ErrorCode::WriteError && e.code != protocol::ErrorCode::DbError &&
      e.code != protocol::ErrorCode::ScanError) {
    problems.push_back("answers " + e.to_json());
  }
  if (e.message.empty()) problems.push_back("an error without a message");
  if (disk_fault_on_database && e.message == protocol::kBusyMessage) {
    problems.push_back("a disk fault answered with the busy message");
  }
  return problems;
}

// The note a failing call reads ("open raw/x.md", "read raw/x.md"), if any.
std::optional<std::string> note_read_by(const std::string& call) {
  for (const std::string_view verb : {"open ", "read "}) {
    if (call.starts_with(verb) && call.substr(verb.size()).starts_with("raw/")) return call.substr(verb.size());
  }
  return std::nullopt;
}

// The pages as publishing renders them when `note` cannot be read: its
// footnotes link the note without a heading ("[[raw/x.md#H]]" becomes
// "[[raw/x.md]]"), whatever kept it from being read.
State with_unreadable_note(State state, const std::string& note) {
  const std::string open = "[[" + note + "#";
  for (auto& [path, text] : state.files) {
    if (!is_page_file(path)) continue;
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
      const std::size_t close = text.find("]]", at);
      if (close == std::string::npos) break;
      text.replace(at + 2 + note.size(), close - at - 2 - note.size(), "");
    }
  }
  return state;
}

using Param = std::tuple<std::size_t, std::size_t>;  // command, fault

class FaultMatrix : public ::testing::TestWithParam<Param> {};

TEST_P(FaultMatrix, EveryCallFailingLeavesARecoverableVault) {
  const CommandCase& command = command_cases()[std::get<0>(GetParam())];
  const FaultCase& fault = kFaults[std::get<1>(GetParam())];
  const PinnedClock clock;
  const ScratchOnTmpfs scratch;
  Layers layers;

  Fixture fixture;
  ASSERT_NO_THROW(fixture = command.build());
  const fs::path fixture_root = fixture.vault->root();
  const State before = state_of(fixture_root);

  // The fault-free run, counted, with each call described.
  testing::TempDir reference_dir;
  copy_vault(fixture_root, reference_dir.path());
  layers.reset();
  layers.vfs.set_logging(true);
  layers.files.set_logging(true, reference_dir.path().string());
  const Outcome reference_outcome = run_command(reference_dir.path(), command.command, fixture.request);
  layers.vfs.set_logging(false);
  layers.files.set_logging(false);
  ASSERT_TRUE(reference_outcome.ok()) << reference_outcome.describe();
  const std::vector<std::string> calls = fault.on_files ? layers.files.log() : layers.vfs.log(fault.calls);
  const State reference = state_of(reference_dir.path());
  const State reference_settled = settled(reference_dir.path(), command.command, fixture.request);

  ASSERT_GE(changed_pages(before, reference).size(), command.pages_changed)
      << "the fault-free run changes too few page files: " << *reference_outcome.response;
  ASSERT_EQ(without_siblings(reference), reference) << "the fault-free run leaves a sibling";
  if (calls.empty()) {
    // A command that changes page files or the database must show its calls:
    // none means the layer is not in their way.
    if (fault.on_files) {
      ASSERT_EQ(command.pages_changed, 0u) << "page files changed, yet no call went through the file seam";
    } else {
      ASSERT_FALSE(command.writes_database || fault.calls == FaultVfs::Kind::Reads)
          << "the database was used, yet no call went through the fault VFS";
    }
    GTEST_SKIP() << command.name << " makes no " << fault.name << " calls";
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> failing;  // one line per failing call index
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    copy_vault(fixture_root, root);

    layers.arm(fault, n);
    const Outcome faulted = run_command(root, command.command, fixture.request);
    const bool fired = layers.fired();
    layers.reset();

    std::vector<std::string> problems = answer_problems(faulted, !fault.on_files);
    if (!fired) problems.push_back("the call never came (the run made fewer calls than the fault-free one)");
    if (faulted.thrown.empty()) {
      const auto note = fault.on_files ? note_read_by(calls[n - 1]) : std::nullopt;
      const State now{vault_files(root), {}};
      auto page_problems = page_file_problems(before, reference, now);
      if (note && !page_problems.empty()) page_problems = page_file_problems(before, with_unreadable_note(reference, *note), now);
      for (auto& p : page_problems) problems.push_back(p);
      if (std::string db = database_problems(root); !db.empty()) problems.push_back(std::move(db));
      if (std::string end =
              convergence_problem(root, command.command, fixture.request, faulted, reference, reference_settled);
          !end.empty()) {
        problems.push_back(std::move(end));
      }
    }
    if (problems.empty()) continue;
    std::string line = std::string(command.name) + " / " + fault.name + " / call " + std::to_string(n) + " (" +
                       calls[n - 1] + "):";
    for (const auto& p : problems) line += " " + p + ";";
    failing.push_back(std::move(line));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("cases", static_cast<int>(calls.size()));
  std::cout << "[ matrix   ] " << command.name << " / " << fault.name << ": " << calls.size() << " cases in " << ms
            << " ms, " << failing.size() << " failing\n";

  std::string report;
  for (const auto& line : failing) report += line + "\n";
  EXPECT_TRUE(failing.empty()) << failing.size() << " of " << calls.size() << " cases fail:\n" << report;
}

std::vector<Param> all_params() {
  std::vector<Param> params;
  for (std::size_t c = 0; c < command_cases().size(); ++c) {
    for (std::size_t f = 0; f < kFaults.size(); ++f) params.emplace_back(c, f);
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrix, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& test) {
                           return std::string(command_cases()[std::get<0>(test.param)].name) + "_" +
                                  kFaults[std::get<1>(test.param)].name;
                         });

}  // namespace
}  // namespace vellicord
