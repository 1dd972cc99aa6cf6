#pragma once
// The subcommands, in the order of the command table. Each carries its
// wire name, the member name log records show, its request type (the
// name of its embedded schema) and its --help line. What each one runs
// is its row in dispatch.cpp's handler table, kept in the same order.

#include <array>
#include <optional>
#include <string_view>

namespace vellicord::cli {

enum class Command {
  Scan,
  WindowsFor,
  Plan,
  EvidenceFor,
  ReadCoveragePlanningInput,
  ValidateClaimCoverage,
  Dirty,
  WindowsNeedingSketch,
  RecordSketch,
  ReadSynthesisState,
  WriteSynthesisResult,
  DirtyPages,
  EvidenceNeighborhood,
  Publish,
  StructuralExecute,
  StructuralAuto,
  InterlinkAnalyze,
  InterlinkApply,
  FreezePage,
  UnfreezePage,
  ListBlockedActions,
  ApplyBlockedAction,
  PageLookup,
  PublishCandidates,
  StatusReport,
};

struct CommandInfo {
  Command command;
  std::string_view subcommand;    // "scan"
  std::string_view member;        // "Scan"
  std::string_view request_type;  // "ScanRequest"
  std::string_view about;         // one line for --help
};

inline constexpr std::size_t kCommandCount = 25;

const std::array<CommandInfo, kCommandCount>& command_table();

// Whether a table indexed by Command holds one row per command, in the
// enum's order. Tables check themselves with it at compile time: a row left
// out leaves a value-initialised row (Command's first value) at the end.
template <class Row>
constexpr bool in_command_order(const std::array<Row, kCommandCount>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].command != static_cast<Command>(i)) return false;
  }
  return true;
}

const CommandInfo& info(Command command);
std::optional<Command> command_from_subcommand(std::string_view subcommand);

}  // namespace vellicord::cli
