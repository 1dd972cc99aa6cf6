#include "store/vault_path.h"

#include <algorithm>
#include <system_error>

namespace vellicord::store {

bool is_safe_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.size() - start : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// True when `inner` equals `outer` or lies below it; both are canonical.
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto [o, i] = std::ranges::mismatch(outer, inner);
  return o == outer.end();
}

// The resolved root, kept for the root asked last: a command resolves every
// stored path against one vault, and resolving the root anew for each path
// costs a system call per component.
std::expected<std::filesystem::path, std::error_code> resolved_root(const std::filesystem::path& root) {
  thread_local std::filesystem::path last_root;
  thread_local std::filesystem::path last_resolved;
  if (!last_resolved.empty() && root == last_root) return last_resolved;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::unexpected(ec);
  last_root = root;
  last_resolved = resolved;
  return resolved;
}

// Whether a component of the safe relative path `rel`, below the resolved
// root, is a symbolic link (or cannot be examined). Without one, the path
// resolves to the root joined with `rel`: no component is "." or "..".
bool has_link_below(const std::filesystem::path& real_root, std::string_view rel) {
  std::filesystem::path at = real_root;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = std::min(rel.find('/', start), rel.size());
    at /= std::filesystem::path(std::string(rel.substr(start, slash - start)));
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(at, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;  // the rest does not exist yet
    if (ec || status.type() == std::filesystem::file_type::symlink) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_in_vault(const std::filesystem::path& root,
                                                                   std::string_view rel) {
  if (!is_safe_relative_path(rel)) return std::unexpected(std::string(rel));
  std::filesystem::path joined = root / std::filesystem::path(std::string(rel));
  // A symbolic link inside the vault could still lead out of it; compare the
  // resolved forms. Components that do not exist yet are kept lexically.
  const auto real_root = resolved_root(root);
  if (!real_root) return std::unexpected(std::string(rel));
  if (!has_link_below(*real_root, rel)) return joined;
  std::error_code ec;
  const auto real_joined = std::filesystem::weakly_canonical(joined, ec);
  if (ec || !is_within(*real_root, real_joined)) return std::unexpected(std::string(rel));
  return joined;
}

}  // namespace vellicord::store
