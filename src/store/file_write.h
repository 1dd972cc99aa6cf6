#pragma once
// Every file the program writes under the vault goes through this module.
//
// A file is replaced whole through two siblings in its own directory, named
// after its file name F (or "page.md" when the path has none, or one that is
// not UTF-8) and the writer's tag T:
//
//   temporary  ".F.T.tmp"   the new text, written and synced before it moves
//   backup     ".F.T.bak"   the previous file while the new one moves in
//
// Three writers replace page files, each under its own tag: publishing
// ("publish"), link edits ("interlink") and merges ("structural", which also
// sets a merged page's file aside as its backup before the merge commits).
//
// Replacement, step by step (each name is a crash point, see below):
//   recover      recover_page: every writer's leftover temporary is
//                removed; when the target is missing, the first leftover
//                backup (publish, interlink, structural) is moved back; every
//                other leftover backup is removed
//   T:temp_written     the new text is in the temporary, synced
//   T:backup_renamed   the old target (if any) is now the backup
//   T:target_renamed   the temporary is now the target; directory synced
//   finish       the backup is removed
// At every point the target holds the old or the new text, or is missing
// while the backup holds the old text; recover_page() turns each of these
// states back into "target holds the old or the new text", whichever writer
// left it. A command recovers a page only while it holds the database's
// write lock (every writer of page files holds it while it touches them), so
// it never takes a live writer's siblings for leftovers; a command that only
// reads sees the page through read_page_file(), as recovery would leave it.
//
// Crash points. A test-only switch: when the environment variable
// VELLICORD_CRASH_AT names a step, the process kills itself with SIGKILL on
// reaching it, leaving the files exactly as they were at that moment. Unset
// (as in every normal run) it does nothing.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellicord::store::file_write {

// The operating system's file calls, as this module makes them: every
// open, read, write, sync, close, rename, unlink and mkdir of a vault file
// goes through the installed FileSystem. Each method behaves as the POSIX
// call of its name (-1 with errno set on failure).
//
// Abstract in spirit so it can be replaced in tests (a subclass that fails
// the N-th call with ENOSPC, EIO or EACCES); the base class is the real
// implementation.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* buffer, std::size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
};

// The installed file system (the real one unless a test installed another).
FileSystem& file_system();

// Installs `fs` (null: the real one again) and returns what was installed.
// For tests; the process is single-threaded, so this is a plain global.
FileSystem* set_file_system(FileSystem* fs);

inline constexpr std::string_view kCrashVariable = "VELLICORD_CRASH_AT";

struct FileError {
  std::string message;  // the system's message, naming the file
  const std::string& text() const { return message; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

// Kills the process when VELLICORD_CRASH_AT equals `step`.
void crash_point(std::string_view step);

inline constexpr std::string_view kPublishTag = "publish";
inline constexpr std::string_view kInterlinkTag = "interlink";
inline constexpr std::string_view kStructuralTag = "structural";
// Every page writer's tag, in the order recovery prefers their backups.
inline constexpr std::string_view kPageWriterTags[] = {kPublishTag, kInterlinkTag, kStructuralTag};

struct Siblings {
  std::filesystem::path target;
  std::filesystem::path temporary;
  std::filesystem::path backup;
};

// The siblings of `target` for the writer tagged `tag` ("publish", ...).
Siblings siblings(const std::filesystem::path& target, std::string_view tag);

// The whole file as bytes, or absent when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the parent directories of `path` (mode 0777 before the umask).
FileResult<void> create_parent_directories(const std::filesystem::path& path);

// Creates or truncates `path`, writes `bytes` and syncs the file.
FileResult<void> write_synced(const std::filesystem::path& path, std::string_view bytes);

// Renames, then syncs the directory of `to` so the rename is durable.
FileResult<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a missing file or a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

// Deletes a file (used by merges that remove a page): a missing file is
// not an error; any other failure is.
FileResult<void> remove_file(const std::filesystem::path& path);

bool file_exists(const std::filesystem::path& path);

// Cleans up after an interrupted replacement by one writer: its temporary
// is removed; its backup is moved back when the target is missing, else
// removed. Only moving a backup back into place can fail.
FileResult<void> recover(const Siblings& files);

// Cleans up after whatever any page writer left beside `target` (see
// above). Call it under the database's write lock. Only moving a backup back
// into place can fail.
FileResult<void> recover_page(const std::filesystem::path& target);

// The page file's bytes as recover_page would leave them, without touching
// anything: the target, or while it is missing the backup recovery would
// move back; absent when neither can be read.
std::optional<std::string> read_page_file(const std::filesystem::path& target);

// A replacement in progress: the new text is in place and the old one, if
// any, kept as the backup, until finish() drops the backup or undo() puts
// the old text back. Writers that must commit the database between the two
// (publishing) hold it across the commit; the others finish at once.
class Replacement {
 public:
  // recover_page, write the temporary, move the old target aside, move the
  // temporary in. On failure everything is undone and nothing is left
  // behind but the target as it was.
  static FileResult<Replacement> begin(const Siblings& files, std::string_view text, std::string_view tag);

  Replacement(Replacement&& other) noexcept
      : files_(std::move(other.files_)), had_target_(other.had_target_), open_(std::exchange(other.open_, false)) {}
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // An unfinished replacement is undone.
  ~Replacement();

  // Keeps the new text: removes the backup and any temporary.
  void finish();
  // Puts the old text back (or removes the new file when there was none).
  void undo();
  bool had_target() const { return had_target_; }

 private:
  Replacement(Siblings files, bool had_target) : files_(std::move(files)), had_target_(had_target), open_(true) {}
  Siblings files_;
  bool had_target_ = false;
  bool open_ = false;
};

// Replaces `target` with `text` through the siblings tagged `tag`, and
// finishes at once.
FileResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view text, std::string_view tag);

}  // namespace vellicord::store::file_write
