#pragma once
// Runs the built vellicord-core binary as a host would: arguments, a
// working directory, bytes on standard input, and environment changes;
// captures standard output, standard error and the exit status.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellicord::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;
  std::string input;
  // Variables to set; a nullopt value unsets the variable.
  std::map<std::string, std::optional<std::string>> env = {{"VELLICORD_LOG", std::nullopt}};
  // Removes `cwd` after entering it, so the working directory is gone.
  bool remove_cwd = false;
};

RunResult run_core(const std::vector<std::string>& args, const RunOptions& options);

std::filesystem::path core_binary();

}  // namespace vellicord::testing
