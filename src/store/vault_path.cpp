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

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_in_vault(const std::filesystem::path& root,
                                                                   std::string_view rel) {
  if (!is_safe_relative_path(rel)) return std::unexpected(std::string(rel));
  std::filesystem::path joined = root / std::filesystem::path(std::string(rel));
  // A symbolic link inside the vault could still lead out of it; compare the
  // resolved forms. Components that do not exist yet are kept lexically.
  std::error_code ec;
  const auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::unexpected(std::string(rel));
  const auto real_joined = std::filesystem::weakly_canonical(joined, ec);
  if (ec || !is_within(real_root, real_joined)) return std::unexpected(std::string(rel));
  return joined;
}

}  // namespace vellicord::store
