#pragma once
// Finding the vault: walk up from the working directory to the first
// directory holding both `raw` and `wiki`. The nearest directory with only
// `.obsidian` is remembered so the error can name it.

#include <expected>
#include <filesystem>

#include "protocol/core_error.h"

namespace vellicord::cli {

struct Vault {
  std::filesystem::path root;     // absolute, as the working directory was reported
  std::filesystem::path db_path;  // root/.vellicord/vellicord.db
};

// Walks up from the process's working directory.
std::expected<Vault, protocol::CoreError> discover_vault();
// Walks up from `start`, which must be absolute.
std::expected<Vault, protocol::CoreError> discover_vault_from(const std::filesystem::path& start);

}  // namespace vellicord::cli
