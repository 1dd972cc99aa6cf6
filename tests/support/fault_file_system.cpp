/*
 * Puts itself in place of the file system used by store::file_write and makes one chosen operation
 * fail. Each override first asks fail_here, which counts the call, and otherwise forwards to
 * FileSystem. Successful opens are remembered so that later calls on a descriptor can be logged by
 * path.
 */
#include "support/fault_file_system.h"

#include <cerrno>

namespace vellicord::testing {

FaultFileSystem::FaultFileSystem() { previous_ = store::file_write::set_file_system(this); }

// Puts back the one found at construction, so nested instances must be destroyed in reverse order.
FaultFileSystem::~FaultFileSystem() { store::file_write::set_file_system(previous_); }

// Counting continues from the last reset(): after five operations, arm(6, e) hits the next one.
// Zero disarms.
void FaultFileSystem::arm(std::uint64_t nth, int error) {
  nth_ = nth;
  error_ = error;
  fired_ = false;
}

void FaultFileSystem::reset() {
  count_ = 0;
  log_.clear();
}

bool FaultFileSystem::fail_here(const std::string& what) {
  ++count_;
  if (logging_) log_.push_back(what);
  if (nth_ == 0 || count_ != nth_) return false;
  fired_ = true;
  errno = error_;
  return true;
}

std::string FaultFileSystem::shown(const char* path) const {
  const std::string p(path);
  if (!base_.empty() && p.starts_with(base_ + "/")) return p.substr(base_.size() + 1);
  return p;
}

std::string FaultFileSystem::of_fd(int fd) const {
  const auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? "fd " + std::to_string(fd) : it->second;
}

int FaultFileSystem::open(const char* path, int flags, mode_t mode) {
  if (fail_here("open " + shown(path))) return -1;
  const int fd = FileSystem::open(path, flags, mode);
  if (fd >= 0) fd_paths_[fd] = shown(path);
  return fd;
}

ssize_t FaultFileSystem::read(int fd, void* buffer, std::size_t size) {
  if (fail_here("read " + of_fd(fd))) return -1;
  return FileSystem::read(fd, buffer, size);
}

ssize_t FaultFileSystem::write(int fd, const void* buffer, std::size_t size) {
  if (fail_here("write " + of_fd(fd))) return -1;
  return FileSystem::write(fd, buffer, size);
}

int FaultFileSystem::fsync(int fd) {
  if (fail_here("fsync " + of_fd(fd))) return -1;
  return FileSystem::fsync(fd);
}

int FaultFileSystem::close(int fd) {
  const bool fail = fail_here("close " + of_fd(fd));
  fd_paths_.erase(fd);
  // The descriptor is closed even when failure is simulated, so none leaks; errno is then set
  // again because this call may change it.
  const int rc = FileSystem::close(fd);
  if (fail) {
    errno = error_;
    return -1;
  }
  return rc;
}

int FaultFileSystem::rename(const char* from, const char* to) {
  if (fail_here("rename " + shown(from) + " -> " + shown(to))) return -1;
  return FileSystem::rename(from, to);
}

int FaultFileSystem::unlink(const char* path) {
  if (fail_here("unlink " + shown(path))) return -1;
  return FileSystem::unlink(path);
}

int FaultFileSystem::mkdir(const char* path, mode_t mode) {
  if (fail_here("mkdir " + shown(path))) return -1;
  return FileSystem::mkdir(path, mode);
}

}  // namespace vellicord::testing
