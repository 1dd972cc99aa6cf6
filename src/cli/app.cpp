/*
 * Turns one command line and one request on standard input into one line on standard output and an
 * exit status. run_main parses the arguments, finds the vault, opens the database, reads standard
 * input and hands the text to dispatch, stopping at the first step that fails. Vault, database and
 * dispatch failures are printed as a CoreError line, while usage and input-reading failures go to
 * standard error. Log records carry the command's member name, not its subcommand.
 */
#include "cli/app.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/dispatch.h"
#include "cli/log.h"
#include "cli/vault_discovery.h"
#include "store/sqlite_memory.h"
#include "store/store.h"
#include "text/utf8.h"

namespace vellicord::cli {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCoreError = 1;
constexpr int kExitUsage = 2;

// Writes `text` and a newline to standard output in one piece.
void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Writes a response line and its newline to standard output.
void print_response(const ResponseLine& line) {
  // The response may arrive in many pieces, so they collect in stdio's buffer and one flush
  // follows the last.
  line.write([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  std::fflush(stdout);
}

// A CoreError that cannot be serialised prints as an empty line.
void print_error(const protocol::CoreError& error) {
  std::string text;
  try {
    text = error.to_json();
  } catch (...) {
    text.clear();
  }
  print_line(text);
}

struct StdinText {
  std::string text;
  std::string error;  // empty when the read succeeded
};

// Reads to end of file. On a read error the bytes gathered so far stay in text, so callers must
// test error first.
StdinText read_stdin() {
  StdinText out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of input. A read interrupted by a signal (EINTR) is simply tried again.
      break;
    } else if (errno != EINTR) {
      out.error = std::strerror(errno);
      return out;
    }
  }
  // Checked on the whole text, because a multi-byte character can be split between two reads.
  if (!text::is_valid_utf8(out.text)) out.error = "stream did not contain valid UTF-8";
  return out;
}

// Uses the monotonic clock, so wall-clock changes don't matter, and drops fractions: 1999
// microseconds gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Parses the command line. Returns the command, or the exit status when
// the parser already answered (help: 0; any error: 2).
std::expected<Command, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"Deterministic core of the vellicord knowledge-base curator.\n"
               "Reads one JSON request on standard input and prints one JSON line.",
               "vellicord-core"};
  // Zero subcommands is accepted here so that the missing one is reported below with this
  // program's own message and status.
  app.require_subcommand(0, 1);
  std::vector<std::pair<CLI::App*, Command>> subs;
  for (const auto& entry : command_table()) {
    subs.emplace_back(app.add_subcommand(std::string(entry.subcommand), std::string(entry.about)), entry.command);
  }
  // The parser takes "--" as the end of options and drops it; here it is a
  // stray argument like any other.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      std::cerr << "The following argument was not expected: --\nRun with --help for more information.\n";
      return std::unexpected(kExitUsage);
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return std::unexpected(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return std::unexpected(app.exit(e));
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, std::cerr, std::cerr);
    // The parser's own codes vary with the error; callers see a single usage status instead.
    return std::unexpected(kExitUsage);
  }
  for (const auto& [sub, command] : subs) {
    if (sub->parsed()) return command;
  }
  std::cerr << "error: a subcommand is required but one was not provided\n\n" << app.help();
  return std::unexpected(kExitUsage);
}

// The reports read every page's rows once; the large cache only makes them
// fault in memory they never read again.
int page_cache_kib(Command command) {
  switch (command) {
    case Command::PageLookup:
    case Command::PublishCandidates:
    case Command::StatusReport: return store::kReadPageCacheKib;
    default: return store::kPageCacheKib;
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  const LogFilter filter = LogFilter::from_environment();

  auto parsed = parse_command_line(argc, argv);
  if (!parsed) return parsed.error();
  const Command command = *parsed;
  const std::string_view member = info(command).member;

  // Starts after argument parsing, so the logged time covers vault discovery, opening the database
  // and waiting for input.
  const auto start = std::chrono::steady_clock::now();

  auto vault = discover_vault();
  if (!vault) {
    print_error(vault.error());
    return kExitCoreError;
  }

  // One figure sizes both the cache memory and the connection: KiB for open, bytes for the memory
  // call, so 64 would become 65536. A failed memory call doesn't stop the run.
  const int cache_kib = page_cache_kib(command);
  (void)store::use_large_page_cache_memory(static_cast<std::size_t>(cache_kib) * 1024);
  auto conn = store::open(vault->db_path.string(), cache_kib);
  if (!conn) {
    print_error(protocol::sqlite_error(conn.error()));
    return kExitCoreError;
  }

  // Read after the vault and database are ready, so their failures are reported without waiting
  // for input.
  StdinText input = read_stdin();
  if (!input.error.empty()) {
    std::fprintf(stderr, "failed to read stdin: %s\n", input.error.c_str());
    return kExitUsage;
  }

  log_event(filter, Level::Debug, "core.stdin.read", {{"command", member}, {"stdin_bytes", input.text.size()}});
  log_event(filter, Level::Debug, "core.dispatch.start", {{"command", member}});

  auto response = dispatch(command, *conn, *vault, input.text);
  if (!response) {
    const auto& error = response.error();
    log_event(filter, Level::Debug, "core.dispatch.err",
              {{"command", member},
               {"error_code", protocol::member_name(error.code)},
               {"message", error.message},
               {"elapsed_ms", elapsed_ms(start)}});
    print_error(error);
    return kExitCoreError;
  }
  // The byte count leaves out the newline that print_response adds.
  log_event(filter, Level::Debug, "core.response.ready", {{"command", member}, {"response_bytes", response->size()}});
  log_event(filter, Level::Debug, "core.dispatch.ok", {{"command", member}, {"elapsed_ms", elapsed_ms(start)}});
  print_response(*response);
  return kExitOk;
}

}  // namespace vellicord::cli
