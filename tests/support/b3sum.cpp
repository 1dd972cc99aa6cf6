/*
 * Writes the bytes to a temporary file, runs the tool on it through a pipe and returns the trimmed
 * output.
 */
#include "support/b3sum.h"

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace vellicord::testing {

std::string b3sum_hex(std::string_view bytes) {
  TempDir dir;
  dir.write("input", std::string(bytes));
  const std::string command = "b3sum --no-names '" + (dir.path() / "input").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // The shell starts even if the tool is missing, so that case shows only in the exit status.
  if (pclose(pipe) != 0) return "";
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output.size() == 64 ? output : "";
}

}  // namespace vellicord::testing
