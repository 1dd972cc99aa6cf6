/*
 * Loads note bytes in two ways: read_into fills a caller's reusable buffer with system calls,
 * while read_text resolves a vault path and returns its own string. Only read_text checks for
 * UTF-8. The buffer is never shrunk and may hold older bytes past the end, so callers of read_into
 * must take the length from the returned st_size.
 */
#include "ingest/note_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/file_write.h"
#include "store/vault_path.h"
#include "text/utf8.h"

namespace vellicord::ingest::note_file {

std::expected<struct stat, std::string> read_into(const std::string& absolute, std::string& buffer) {
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  // One byte beyond the size the file had, so the read that finds its end
  // needs no larger buffer; a file that grew meanwhile is read whole.
  std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  if (buffer.size() < capacity) buffer.resize(capacity);
  std::size_t filled = 0;
  while (true) {
    // Keeps the requested length above zero, so a read of 0 can only mean end of file. A full
    // 1000-byte buffer grows to 5596.
    if (filled == buffer.size()) buffer.resize(filled + 4096 + filled / 2);
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::strerror(err));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  st.st_size = static_cast<off_t>(filled);
  return st;
}

std::optional<std::string> read_text(const std::filesystem::path& vault_root, std::string_view relative_path) {
  auto path = store::resolve_in_vault(vault_root, relative_path);
  if (!path) return std::nullopt;
  auto bytes = store::file_write::read_file(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace vellicord::ingest::note_file
