#pragma once
// The whole observable state of a vault, to show that an operation that
// failed or was refused changed nothing: every regular file under the root
// (the database excluded) with its bytes, and every row of every table of
// the database, values rendered as text with their storage type.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace vellicord::testing {

struct VaultSnapshot {
  std::map<std::string, std::string> files;                 // vault-relative path -> bytes
  std::map<std::string, std::vector<std::string>> tables;  // table -> rows in rowid order

  bool operator==(const VaultSnapshot&) const = default;
};

VaultSnapshot snapshot_vault(store::Connection& conn, const std::filesystem::path& root);

// A readable account of what differs, for test failure messages.
std::string describe_difference(const VaultSnapshot& before, const VaultSnapshot& after);

}  // namespace vellicord::testing
