/*
 * Holds the fixed table that ties each Command value to its subcommand, member name, request type,
 * decoding kind and help line. The command-line parser walks the table to register subcommands,
 * and dispatch looks up a row to find the schema for a request. Lookup by Command is a plain
 * index, so row order is part of the contract, while lookup by subcommand is a search.
 */
#include "cli/command.h"

namespace vellicord::cli {

// Rows must stand in the order of the Command enumerators, since info() uses the enum value as the
// index. A new command needs an enumerator, a row at the same position and a larger kCommandCount.
// Two rows may share a request type, as freezing and unfreezing a page do.
const std::array<CommandInfo, kCommandCount>& command_table() {
  using enum Command;
  using enum Decoding;
  // Static storage keeps the returned reference, and the views into string literals, valid for the
  // whole run.
  static constexpr std::array<CommandInfo, kCommandCount> table{{
      {Scan, "scan", "Scan", "ScanRequest", Discarded, "Ingest raw/ notes into windows and evidence items"},
      {WindowsFor, "windows-for", "WindowsFor", "WindowsForRequest", Record, "List the windows of notes"},
      {Plan, "plan", "Plan", "PlanRequest", Record, "Plan wiki pages from sketched labels"},
      {EvidenceFor, "evidence-for", "EvidenceFor", "EvidenceForRequest", Record, "Assemble a page's evidence pack"},
      {ReadCoveragePlanningInput, "read-coverage-planning-input", "ReadCoveragePlanningInput",
       "ReadCoveragePlanningInputRequest", Record, "Read the input for claim-coverage planning"},
      {ValidateClaimCoverage, "validate-claim-coverage", "ValidateClaimCoverage", "ValidateClaimCoverageRequest",
       Record, "Validate and store claim-coverage plans"},
      {Dirty, "dirty", "Dirty", "DirtyRequest", Record, "Tell whether one page needs synthesis"},
      {WindowsNeedingSketch, "windows-needing-sketch", "WindowsNeedingSketch", "WindowsNeedingSketchRequest", Record,
       "List windows that lack a sketch"},
      {RecordSketch, "record-sketch", "RecordSketch", "RecordSketchRequest", Record, "Store a window sketch"},
      {ReadSynthesisState, "read-synthesis-state", "ReadSynthesisState", "ReadSynthesisStateRequest", Record,
       "Read a page's synthesis inputs and cached sections"},
      {WriteSynthesisResult, "write-synthesis-result", "WriteSynthesisResult", "WriteSynthesisResultRequest", Record,
       "Store a synthesized page text"},
      {DirtyPages, "dirty-pages", "DirtyPages", "DirtyPagesRequest", Record, "List pages that need synthesis"},
      {EvidenceNeighborhood, "evidence-neighborhood", "EvidenceNeighborhood", "EvidenceNeighborhoodRequest", Record,
       "Show the evidence around a page"},
      {Publish, "publish", "Publish", "PublishRequest", Record, "Publish a page as Markdown"},
      {StructuralExecute, "structural-execute", "StructuralExecute", "StructuralExecuteRequest", Record,
       "Merge a duplicate page into its canonical page"},
      {StructuralAuto, "structural-auto", "StructuralAuto", "StructuralAutoRequest", Record,
       "Find and merge duplicate pages"},
      {InterlinkAnalyze, "interlink-analyze", "InterlinkAnalyze", "InterlinkAnalyzeRequest", Empty,
       "Propose wikilink insertions and repairs"},
      {InterlinkApply, "interlink-apply", "InterlinkApply", "InterlinkApplyRequest", Record,
       "Apply wikilink patches"},
      {FreezePage, "freeze-page", "FreezePage", "FreezePageRequest", Record, "Freeze a page"},
      {UnfreezePage, "unfreeze-page", "UnfreezePage", "FreezePageRequest", Record, "Unfreeze a page"},
      {ListBlockedActions, "list-blocked-actions", "ListBlockedActions", "ListBlockedActionsRequest", Discarded,
       "List blocked actions awaiting review"},
      {ApplyBlockedAction, "apply-blocked-action", "ApplyBlockedAction", "ApplyBlockedActionRequest", Record,
       "Apply a blocked action"},
      {PageLookup, "page-lookup", "PageLookup", "PageLookupRequest", Record, "Look up a page"},
      {PublishCandidates, "publish-candidates", "PublishCandidates", "PublishCandidatesRequest", Discarded,
       "List pages ready to publish"},
      {StatusReport, "status-report", "StatusReport", "StatusReportRequest", Discarded, "Report the vault's status"},
  }};
  return table;
}

// No search and no range check: Plan has the value 2 and so yields the third row. A value outside
// the enum would read past the table.
const CommandInfo& info(Command command) { return command_table()[static_cast<std::size_t>(command)]; }

// Compares whole names with case counted: "plan" gives Command::Plan, while "Plan" or an empty
// string gives nullopt.
std::optional<Command> command_from_subcommand(std::string_view subcommand) {
  for (const auto& entry : command_table()) {
    if (entry.subcommand == subcommand) return entry.command;
  }
  return std::nullopt;
}

}  // namespace vellicord::cli
