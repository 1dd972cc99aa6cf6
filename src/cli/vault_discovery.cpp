#include "cli/vault_discovery.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <unistd.h>

namespace vellicord::cli {

namespace fs = std::filesystem;

namespace {

// Directory tests follow symbolic links; an unreadable entry counts as absent.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::expected<Vault, protocol::CoreError> discover_vault() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::unexpected(protocol::make_error(protocol::ErrorCode::VaultNotFound,
                                                  std::string("cannot read CWD: ") + std::strerror(errno)));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return discover_vault_from(fs::path(buf));
}

std::expected<Vault, protocol::CoreError> discover_vault_from(const fs::path& start) {
  std::optional<fs::path> candidate;
  fs::path dir = start;
  while (true) {
    if (is_dir(dir / "raw") && is_dir(dir / "wiki")) {
      const fs::path state = dir / ".vellicord";
      if (!is_dir(state)) {
        // A failure here is left to the database open, which then reports it.
        std::error_code ec;
        fs::create_directories(state, ec);
      }
      return Vault{dir, state / "vellicord.db"};
    }
    if (!candidate && is_dir(dir / ".obsidian")) candidate = dir;
    if (!dir.has_relative_path()) break;  // the filesystem root has been tested
    dir = dir.parent_path();
  }
  if (candidate) return std::unexpected(protocol::vault_not_initialized(candidate->string()));
  return std::unexpected(protocol::vault_not_found(start.string()));
}

}  // namespace vellicord::cli
