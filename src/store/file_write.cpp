/*
 * Replaces a file by way of two hidden siblings, a temporary for the new text and a backup for the
 * old, and repairs what an interrupted replacement leaves. Replacement::begin clears earlier
 * leftovers, writes and syncs the temporary, then renames the target to the backup and the
 * temporary to the target; finish drops the backup, while undo, which the destructor runs if
 * neither came first, restores it. Recovery relies on that order: a missing target with a backup
 * present means the old text must come back. File operations go through the installed FileSystem,
 * except that file_exists calls lstat directly.
 */
#include "store/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "text/utf8.h"

namespace vellicord::store::file_write {

namespace fs = std::filesystem;

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t FileSystem::write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::close(int fd) { return ::close(fd); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }
int FileSystem::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

namespace {

FileSystem real_file_system;
FileSystem* installed = &real_file_system;

}  // namespace

FileSystem& file_system() { return *installed; }

// Null brings the real one back, and the returned pointer lets a caller restore what was
// installed. Only the pointer is kept, so the object must outlive its use here.
FileSystem* set_file_system(FileSystem* fs) {
  FileSystem* previous = installed;
  installed = fs != nullptr ? fs : &real_file_system;
  return previous;
}

namespace {

FileError os_error(std::string_view what, const fs::path& path, int err) {
  return FileError{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// Syncs a directory so a rename inside it survives a power loss. A
// file system that cannot sync directories is not an error.
void sync_directory(const fs::path& dir) {
  FileSystem& sys = file_system();
  const int fd = sys.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sys.fsync(fd);
  (void)sys.close(fd);
}

}  // namespace

// SIGKILL cannot be caught, so no destructor runs and the files stay just as they were at the
// named step.
void crash_point(std::string_view step) {
  const char* value = std::getenv(kCrashVariable.data());
  if (value == nullptr || step != value) return;
  ::kill(::getpid(), SIGKILL);
  std::abort();  // not reached
}

// For notes/a.md and tag journal the siblings are notes/.a.md.journal.tmp and
// notes/.a.md.journal.bak. Sharing the target's directory means that syncing this one directory
// covers the renames.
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
  FileSystem& sys = file_system();
  const int fd = sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = sys.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, and callers build their message from it.
      const int err = errno;
      (void)sys.close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  (void)sys.close(fd);
  return bytes;
}

FileResult<void> create_parent_directories(const fs::path& path) {
  // Each missing ancestor, outermost first; one that exists (as a
  // directory or not: the write below then fails with the system's reason)
  // is left as it is.
  std::vector<fs::path> missing;
  // With only a present, a/b/c/page.md collects a/b/c then a/b and creates them in reverse. The
  // check inside ends the climb at a root, which is its own parent.
  for (fs::path dir = path.parent_path(); !dir.empty() && !file_exists(dir); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (file_system().mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error("cannot create directory", *it, errno));
    }
  }
  return {};
}

FileResult<void> write_synced(const fs::path& path, std::string_view bytes) {
  FileSystem& sys = file_system();
  const int fd = sys.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("cannot create", path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = sys.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      (void)sys.close(fd);
      return std::unexpected(os_error("cannot write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Must succeed before the caller renames the file into place, or after a power loss the new name
  // could hold incomplete text.
  if (sys.fsync(fd) != 0) {
    const int err = errno;
    (void)sys.close(fd);
    return std::unexpected(os_error("cannot sync", path, err));
  }
  if (sys.close(fd) != 0) return std::unexpected(os_error("cannot close", path, errno));
  return {};
}

FileResult<void> rename_synced(const fs::path& from, const fs::path& to) {
  if (file_system().rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(os_error("cannot rename", from, errno));
  }
  sync_directory(to.parent_path());
  return {};
}

void remove_quietly(const fs::path& path) { (void)file_system().unlink(path.c_str()); }

FileResult<void> remove_file(const fs::path& path) {
  // A file already gone counts as removed, which lets an interrupted cleanup be repeated.
  if (file_system().unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error("cannot remove", path, errno));
  }
  sync_directory(path.parent_path());
  return {};
}

// lstat does not follow a link, so a dangling symbolic link counts as present.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A temporary may be half written and is dropped in either case. With the target in place the
// backup is out of date; with it missing, the backup is the last whole text.
FileResult<void> recover(const Siblings& files) {
  remove_quietly(files.temporary);
  if (!file_exists(files.backup)) return {};
  if (!file_exists(files.target)) return rename_synced(files.backup, files.target);
  remove_quietly(files.backup);
  return {};
}

// Backups are taken in the order of kPageWriterTags: the first one fills a missing target, and
// from then on the others are deleted.
FileResult<void> recover_page(const fs::path& target) {
  bool target_present = file_exists(target);
  for (const std::string_view tag : kPageWriterTags) {
    const Siblings files = siblings(target, tag);
    if (file_exists(files.temporary)) remove_quietly(files.temporary);
    if (!file_exists(files.backup)) continue;
    if (target_present) {
      remove_quietly(files.backup);
      continue;
    }
    if (auto moved = rename_synced(files.backup, target); !moved) return std::unexpected(moved.error());
    target_present = true;
  }
  return {};
}

// Changes nothing on disk; it picks the first backup in the same order as recover_page, so a
// reader sees the text that recovery would restore.
std::optional<std::string> read_page_file(const fs::path& target) {
  if (file_exists(target)) return read_file(target);
  for (const std::string_view tag : kPageWriterTags) {
    const fs::path backup = siblings(target, tag).backup;
    if (file_exists(backup)) return read_file(backup);
  }
  return std::nullopt;
}

FileResult<Replacement> Replacement::begin(const Siblings& files, std::string_view text, std::string_view tag) {
  const std::string prefix = std::string(tag) + ":";
  if (auto made = create_parent_directories(files.target); !made) return std::unexpected(made.error());
  const bool page_writer = std::find(std::begin(kPageWriterTags), std::end(kPageWriterTags), tag) !=
                           std::end(kPageWriterTags);
  // A page's only copy may sit in another page writer's backup, so for such tags all of them are
  // checked before the target is touched.
  if (auto recovered = page_writer ? recover_page(files.target) : recover(files); !recovered) {
    return std::unexpected(recovered.error());
  }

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

  // From the rename above until this one the target's name is missing; a kill in between is what
  // the backup is for.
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
  // Cleared first so the destructor does not undo a finished replacement.
  open_ = false;
  if (had_target_) remove_quietly(files_.backup);
  remove_quietly(files_.temporary);
}

void Replacement::undo() {
  if (!open_) return;
  open_ = false;
  // With no earlier file, removing the new one is the whole undo; otherwise the backup returns to
  // the name.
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
