#pragma once
// A file system for tests that passes every call through to the real one
// (store::file_write::FileSystem) and can fail one chosen call with an
// errno, as a full disk (ENOSPC), a failing one (EIO) or a permission change
// (EACCES) would.
//
// Every call of the seam is counted (open, read, write, fsync, close, rename,
// unlink, mkdir), numbered from 1 since the last reset(). When armed, the
// n-th call returns -1 with errno set instead of running - except close,
// which closes the descriptor all the same (POSIX leaves it closed after a
// failing close) and then reports the error. Only that one call fails.
//
// While a FaultFileSystem exists it is the installed file system; the one
// it replaced is installed again when it goes. One at a time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/file_write.h"

namespace vellicord::testing {

class FaultFileSystem : public store::file_write::FileSystem {
 public:
  FaultFileSystem();
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // Fails the `nth` call counted after the next reset() with `error`.
  void arm(std::uint64_t nth, int error);
  void disarm() { nth_ = 0; }
  // Numbers the calls from 1 again and clears the log.
  void reset();

  std::uint64_t count() const { return count_; }
  bool fired() const { return fired_; }
  // "rename wiki/.a.md.publish.tmp -> wiki/a.md", one per call since reset()
  // while logging is on; paths relative to `base` when set.
  const std::vector<std::string>& log() const { return log_; }
  void set_logging(bool on, std::string base = {}) {
    logging_ = on;
    base_ = std::move(base);
  }

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t write(int fd, const void* buffer, std::size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;

 private:
  // Counts the call; true (errno set) when it must fail.
  bool fail_here(const std::string& what);
  std::string shown(const char* path) const;
  std::string of_fd(int fd) const;

  store::file_write::FileSystem* previous_ = nullptr;
  std::uint64_t count_ = 0;
  std::uint64_t nth_ = 0;  // 0: disarmed
  int error_ = 0;
  bool fired_ = false;
  bool logging_ = false;
  std::string base_;
  std::vector<std::string> log_;
  std::map<int, std::string> fd_paths_;  // open descriptors, for the log
};

}  // namespace vellicord::testing
