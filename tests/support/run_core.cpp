/*
 * Runs the binary in a forked child whose standard streams are files in a scratch directory, waits
 * for it and reads those files back. The child opens the files, enters the working directory,
 * changes the environment and then calls execv, so none of this touches the test process.
 */
#include "support/run_core.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace vellicord::testing {

std::filesystem::path core_binary() { return VELLICORD_BINARY; }

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

RunResult run_core(const std::vector<std::string>& args, const RunOptions& options) {
  // Files, not pipes, carry the streams: no deadlock on large outputs.
  TempDir io;
  const auto in_path = io.path() / "stdin";
  const auto out_path = io.path() / "stdout";
  const auto err_path = io.path() / "stderr";
  io.write("stdin", options.input);

  const std::string binary = core_binary().string();
  std::vector<std::string> argv_store{binary};
  argv_store.insert(argv_store.end(), args.begin(), args.end());

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Comes after chdir, so a relative `cwd` would be looked up from inside itself. rmdir takes
    // only an empty directory.
    if (options.remove_cwd) rmdir(options.cwd.c_str());
    for (const auto& [name, value] : options.env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(125);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult r;
  // A signal is reported as a shell would: killed by signal 9 gives 128 + 9 = 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace vellicord::testing
