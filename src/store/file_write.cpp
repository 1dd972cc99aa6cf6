#include "store/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "text/utf8.h"

namespace vellicord::store::file_write {

namespace fs = std::filesystem;

namespace {

FileError os_error(std::string_view what, const fs::path& path, int err) {
  return FileError{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

FileError os_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return FileError{std::string(what) + " " + path.string() + ": " + ec.message()};
}

// Syncs a directory so a rename inside it survives a power loss. A
// file system that cannot sync directories is not an error.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void crash_point(std::string_view step) {
  const char* value = std::getenv(kCrashVariable.data());
  if (value == nullptr || step != value) return;
  ::kill(::getpid(), SIGKILL);
  std::abort();  // not reached
}

Siblings siblings(const fs::path& target, std::string_view tag) {
  std::string name = target.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "page.md";
  const fs::path dir = target.parent_path();
  const std::string suffix = "." + std::string(tag);
  return Siblings{target, dir / ("." + name + suffix + ".tmp"), dir / ("." + name + suffix + ".bak")};
}

std::optional<std::string> read_file(const fs::path& path) {
  // Plain read(2): a directory or any other read failure is simply "cannot
  // be read" (a stream would throw from inside its iterator instead).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

FileResult<void> create_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error("cannot create directory", parent, ec));
  return {};
}

FileResult<void> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("cannot create", path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error("cannot write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error("cannot sync", path, err));
  }
  if (::close(fd) != 0) return std::unexpected(os_error("cannot close", path, errno));
  return {};
}

FileResult<void> rename_synced(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error("cannot rename", from, errno));
  sync_directory(to.parent_path());
  return {};
}

void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

FileResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error("cannot remove", path, errno));
  sync_directory(path.parent_path());
  return {};
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

FileResult<void> recover(const Siblings& files) {
  remove_quietly(files.temporary);
  if (!file_exists(files.backup)) return {};
  if (!file_exists(files.target)) return rename_synced(files.backup, files.target);
  remove_quietly(files.backup);
  return {};
}

FileResult<Replacement> Replacement::begin(const Siblings& files, std::string_view text, std::string_view tag) {
  const std::string prefix = std::string(tag) + ":";
  if (auto made = create_parent_directories(files.target); !made) return std::unexpected(made.error());
  if (auto recovered = recover(files); !recovered) return std::unexpected(recovered.error());

  if (auto written = write_synced(files.temporary, text); !written) {
    remove_quietly(files.temporary);
    return std::unexpected(written.error());
  }
  crash_point(prefix + "temp_written");

  const bool had_target = file_exists(files.target);
  if (had_target) {
    if (auto moved = rename_synced(files.target, files.backup); !moved) {
      remove_quietly(files.temporary);
      return std::unexpected(moved.error());
    }
    crash_point(prefix + "backup_renamed");
  }

  if (auto moved = rename_synced(files.temporary, files.target); !moved) {
    if (had_target) {
      (void)rename_synced(files.backup, files.target);
    }
    remove_quietly(files.temporary);
    return std::unexpected(moved.error());
  }
  crash_point(prefix + "target_renamed");
  return Replacement(files, had_target);
}

Replacement::~Replacement() {
  if (open_) undo();
}

void Replacement::finish() {
  if (!open_) return;
  open_ = false;
  if (had_target_) remove_quietly(files_.backup);
  remove_quietly(files_.temporary);
}

void Replacement::undo() {
  if (!open_) return;
  open_ = false;
  remove_quietly(files_.target);
  if (had_target_) (void)rename_synced(files_.backup, files_.target);
  remove_quietly(files_.temporary);
}

FileResult<void> write_file_atomic(const fs::path& target, std::string_view text, std::string_view tag) {
  auto replacement = Replacement::begin(siblings(target, tag), text, tag);
  if (!replacement) return std::unexpected(replacement.error());
  replacement->finish();
  return {};
}

}  // namespace vellicord::store::file_write
