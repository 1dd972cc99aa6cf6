/*
 * Keeps the fixed table that ties a command value to its names, request type and help line, with
 * two lookups over it. Subcommand text goes through a linear search to a Command value, and from
 * then on that value is itself the index of its row. This works because row order equals enum
 * order, which is checked at compile time. The table is constant data, so the lookups change no
 * state and need no set-up call.
 */
#include "cli/command.h"

namespace vellicord::cli {

// The reference and the string views in the rows stay valid for the whole run, since the table is
// a static constant filled from string literals.
const std::array<CommandInfo, kCommandCount>& command_table() {
  using enum Command;
  // Request types may repeat: FreezePage and UnfreezePage both name FreezePageRequest. Subcommands
  // must differ, because the search stops at the first match.
  static constexpr std::array<CommandInfo, kCommandCount> table{{
      {Scan, "scan", "Scan", "ScanRequest", "Ingest raw/ notes into windows and evidence items"},
      {WindowsFor, "windows-for", "WindowsFor", "WindowsForRequest", "List the windows of notes"},
      {Plan, "plan", "Plan", "PlanRequest", "Plan wiki pages from sketched labels"},
      {EvidenceFor, "evidence-for", "EvidenceFor", "EvidenceForRequest", "Assemble a page's evidence pack"},
      {ReadCoveragePlanningInput, "read-coverage-planning-input", "ReadCoveragePlanningInput",
       "ReadCoveragePlanningInputRequest", "Read the input for claim-coverage planning"},
      {ValidateClaimCoverage, "validate-claim-coverage", "ValidateClaimCoverage", "ValidateClaimCoverageRequest",
       "Validate and store claim-coverage plans"},
      {Dirty, "dirty", "Dirty", "DirtyRequest", "Tell whether one page needs synthesis"},
      {WindowsNeedingSketch, "windows-needing-sketch", "WindowsNeedingSketch", "WindowsNeedingSketchRequest",
       "List windows that lack a sketch"},
      {RecordSketch, "record-sketch", "RecordSketch", "RecordSketchRequest", "Store a window sketch"},
      {ReadSynthesisState, "read-synthesis-state", "ReadSynthesisState", "ReadSynthesisStateRequest",
       "Read a page's synthesis inputs and cached sections"},
      {WriteSynthesisResult, "write-synthesis-result", "WriteSynthesisResult", "WriteSynthesisResultRequest",
       "Store a synthesized page text"},
      {DirtyPages, "dirty-pages", "DirtyPages", "DirtyPagesRequest", "List pages that need synthesis"},
      {EvidenceNeighborhood, "evidence-neighborhood", "EvidenceNeighborhood", "EvidenceNeighborhoodRequest",
       "Show the evidence around a page"},
      {Publish, "publish", "Publish", "PublishRequest", "Publish a page as Markdown"},
      {StructuralExecute, "structural-execute", "StructuralExecute", "StructuralExecuteRequest",
       "Merge a duplicate page into its canonical page"},
      {StructuralAuto, "structural-auto", "StructuralAuto", "StructuralAutoRequest",
       "Find and merge duplicate pages"},
      {InterlinkAnalyze, "interlink-analyze", "InterlinkAnalyze", "InterlinkAnalyzeRequest",
       "Propose wikilink insertions and repairs"},
      {InterlinkApply, "interlink-apply", "InterlinkApply", "InterlinkApplyRequest", "Apply wikilink patches"},
      {FreezePage, "freeze-page", "FreezePage", "FreezePageRequest", "Freeze a page"},
      {UnfreezePage, "unfreeze-page", "UnfreezePage", "FreezePageRequest", "Unfreeze a page"},
      {ListBlockedActions, "list-blocked-actions", "ListBlockedActions", "ListBlockedActionsRequest",
       "List blocked actions awaiting review"},
      {ApplyBlockedAction, "apply-blocked-action", "ApplyBlockedAction", "ApplyBlockedActionRequest",
       "Apply a blocked action"},
      {PageLookup, "page-lookup", "PageLookup", "PageLookupRequest", "Look up a page"},
      {PublishCandidates, "publish-candidates", "PublishCandidates", "PublishCandidatesRequest",
       "List pages ready to publish"},
      {StatusReport, "status-report", "StatusReport", "StatusReportRequest", "Report the vault's status"},
  }};
  // If Plan and WindowsFor changed places, Plan would stand at index 1, where the enum has
  // WindowsFor, and the build would stop. The check walks the rows only, so a command added at the
  // end of the enum also needs kCommandCount raised.
  static_assert(in_command_order(table), "the command table holds one row per Command, in the order of Command");
  return table;
}

// There is no bounds check, so the argument must be a named Command.
const CommandInfo& info(Command command) { return command_table()[static_cast<std::size_t>(command)]; }

// The match is exact and case-sensitive: "scan" gives Scan, while "Scan" and an empty string give
// nullopt.
std::optional<Command> command_from_subcommand(std::string_view subcommand) {
  for (const auto& entry : command_table()) {
    if (entry.subcommand == subcommand) return entry.command;
  }
  return std::nullopt;
}

}  // namespace vellicord::cli
