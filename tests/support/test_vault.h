#pragma once
// A vault in a scratch directory — raw/, wiki/ and .vellicord/ — with the
// helpers tests use most: its database path, a migrated connection to it,
// and running the binary inside it as a host would.

#include <filesystem>
#include <string>

#include "store/sqlite.h"
#include "support/run_core.h"
#include "support/temp_dir.h"

namespace vellicord::testing {

class TestVault {
 public:
  TestVault();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::string db_path() const;
  // Opens (creating and migrating on first use) the vault's database.
  store::Connection open_db() const;
  // Writes `content` to `relative` under the vault root.
  void write(const std::string& relative, const std::string& content) const { dir_.write(relative, content); }
  // Runs `vellicord-core subcommand` in the vault root with `input` on stdin.
  RunResult run(const std::string& subcommand, const std::string& input) const;

 private:
  TempDir dir_;
};

}  // namespace vellicord::testing
