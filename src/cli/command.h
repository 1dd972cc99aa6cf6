#pragma once
// The subcommands, in the order of the command table. Each carries its
// wire name, the member name log records show, its request type (the
// name of its embedded schema) and how the request is taken in.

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

// How a validated request reaches the operation.
enum class Decoding {
  Record,     // decoded into its request record
  Discarded,  // validated, then dropped: the operation takes no request
  Empty,      // decoded into a record with no fields
};

struct CommandInfo {
  Command command;
  std::string_view subcommand;    // "scan"
  std::string_view member;        // "Scan"
  std::string_view request_type;  // "ScanRequest"
  Decoding decoding;
  std::string_view about;         // one line for --help
};

inline constexpr std::size_t kCommandCount = 25;

const std::array<CommandInfo, kCommandCount>& command_table();
const CommandInfo& info(Command command);
std::optional<Command> command_from_subcommand(std::string_view subcommand);

}  // namespace vellicord::cli
