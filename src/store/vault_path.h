#pragma once
// The one check for vault-relative paths taken from the database (note and
// page paths) before any file under the vault is read or written through
// them.
//
// A safe relative path is non-empty, contains no NUL byte, does not start
// with '/', and splits on '/' into components none of which is empty, "."
// or "..". Stored paths are always in this form ("raw/a.md", "wiki/x.md"),
// so anything else is refused rather than interpreted.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellicord::store {

bool is_safe_relative_path(std::string_view rel);

// `root / rel` when `rel` is a safe relative path and the joined path, with
// every symbolic link that exists along it resolved, still lies inside the
// resolved root. Otherwise the offending `rel` text, for the "unsafe page
// path: {}" error.
std::expected<std::filesystem::path, std::string> resolve_in_vault(const std::filesystem::path& root,
                                                                   std::string_view rel);

}  // namespace vellicord::store
