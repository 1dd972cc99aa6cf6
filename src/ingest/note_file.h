#pragma once
// Reading the vault's source notes, the Markdown files under raw/. Nothing
// here or anywhere else writes them: the core only reads a user's notes.
// The scan reads every note through read_into; publishing reads a cited
// note again, through read_text, to find the heading a footnote points at.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellicord::ingest::note_file {

// Reads a whole regular file into `buffer` without following a symbolic
// link that may have replaced it since the walk saw it; its stat with the
// size read. The buffer is reused from note to note, so reading a vault
// allocates once per thread. An error is the system's text.
std::expected<struct stat, std::string> read_into(const std::string& absolute, std::string& buffer);

// The note at `relative_path` as UTF-8 text; absent when the path is not a
// safe vault path, the file cannot be read, or its bytes are not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& vault_root, std::string_view relative_path);

}  // namespace vellicord::ingest::note_file
