/*
 * Builds the vault's directories in a scratch directory, then opens its database or runs the
 * binary there.
 */
#include "support/test_vault.h"

#include <stdexcept>

#include "store/store.h"

namespace vellicord::testing {

TestVault::TestVault() {
  // Creates .vellicord up front, so db_path names a file in a directory that exists.
  for (const char* d : {"raw", "wiki", ".vellicord"}) std::filesystem::create_directories(root() / d);
}

std::string TestVault::db_path() const { return (root() / ".vellicord" / "vellicord.db").string(); }

store::Connection TestVault::open_db() const {
  auto conn = store::open(db_path());
  // Throwing ends the test with the store's own message.
  if (!conn) throw std::runtime_error("cannot open test vault database: " + conn.error().message);
  return std::move(*conn);
}

RunResult TestVault::run(const std::string& subcommand, const std::string& input) const {
  RunOptions options;
  options.cwd = root();
  options.input = input;
  return run_core({subcommand}, options);
}

}  // namespace vellicord::testing
