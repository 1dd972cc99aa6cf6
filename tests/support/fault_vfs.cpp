/*
 * Puts a counting layer between SQLite and its default VFS. The constructor registers a VFS that
 * wraps the default one, and v_open gives each file a wrapper that records its owner and whether
 * its I/O is counted. Reads, writes, truncations and syncs on a counted file, and deletions, first
 * ask should_fail, which numbers the call, logs it and compares it with the armed one. On a match
 * an error code is returned in place of the real call. Calling arm and then reset makes the
 * numbers start at 1 for the operation under test.
 */
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace vellicord::testing {

namespace {

constexpr const char* kVfsName = "vellicord-fault";

// Our file: the header SQLite sees, followed in the same allocation by the
// wrapped VFS's own file object (szOsFile covers both).
struct FaultFile {
  // Must stay the first member: SQLite holds a pointer to it, and fault_file casts that pointer
  // back to the whole struct.
  sqlite3_file base;
  FaultVfs* owner;
  bool counted;   // the main database or its rollback journal
  char name[64];  // the file's last path component, for the log
};

// The wrapped object starts right after our header. With 8-byte pointers the header is 8 + 8 + 1 +
// 64 = 81 bytes, padded to 88, so the real file sits at offset 88 and stays aligned.
sqlite3_file* real_file(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(FaultFile));
}
FaultFile* fault_file(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }

int io_code(FaultVfs::Fault fault, int ioerr) { return fault == FaultVfs::Fault::Full ? SQLITE_FULL : ioerr; }

// The && matters: a file that is not counted never reaches should_fail, so its calls take no
// number and do not shift the others.
bool fails(sqlite3_file* file, FaultVfs::Kind kind, const char* what, std::int64_t offset, std::int64_t amount) {
  FaultFile* f = fault_file(file);
  return f->counted && f->owner->should_fail(kind, what, f->name, offset, amount);
}

// ---- io methods: each passes through to the wrapped file ----

int f_close(sqlite3_file* file) {
  sqlite3_file* real = real_file(file);
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  // A null pMethods is how SQLite recognises a file that is not open.
  file->pMethods = nullptr;
  return rc;
}
int f_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  // Both faults give the same code here, since a full disk does not stop a read.
  if (fails(file, FaultVfs::Kind::Reads, "xRead", offset, amount)) return SQLITE_IOERR_READ;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xRead(real, buffer, amount, offset);
}
int f_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // The check comes before the real call, so a failing write leaves no part of its data in the
  // file.
  if (fails(file, FaultVfs::Kind::Writes, "xWrite", offset, amount)) {
    return io_code(fault_file(file)->owner->fault(), SQLITE_IOERR_WRITE);
  }
  sqlite3_file* real = real_file(file);
  return real->pMethods->xWrite(real, buffer, amount, offset);
}
int f_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (fails(file, FaultVfs::Kind::Writes, "xTruncate", size, 0)) {
    return io_code(fault_file(file)->owner->fault(), SQLITE_IOERR_TRUNCATE);
  }
  sqlite3_file* real = real_file(file);
  return real->pMethods->xTruncate(real, size);
}
int f_sync(sqlite3_file* file, int flags) {
  if (fails(file, FaultVfs::Kind::Writes, "xSync", -1, 0)) {
    return io_code(fault_file(file)->owner->fault(), SQLITE_IOERR_FSYNC);
  }
  sqlite3_file* real = real_file(file);
  return real->pMethods->xSync(real, flags);
}
// This method and those below it pass through without taking a number, so locking or size queries
// do not move the armed position.
int f_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xFileSize(real, size);
}
int f_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xLock(real, level);
}
int f_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xUnlock(real, level);
}
int f_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xCheckReservedLock(real, out);
}
int f_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xFileControl(real, op, arg);
}
int f_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xSectorSize(real);
}
int f_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
int f_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = real_file(file);
  // kFileMethods claims version 3 whatever the wrapped file offers, so SQLite may ask for a method
  // that file lacks. The version is tested before the pointer because an older table need not hold
  // a valid xShmMap.
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int f_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = real_file(file);
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void f_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = real_file(file);
  if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier) real->pMethods->xShmBarrier(real);
}
int f_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = real_file(file);
  if (real->pMethods->iVersion < 2 || !real->pMethods->xShmUnmap) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, remove);
}
int f_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = real_file(file);
  *out = nullptr;
  // SQLITE_OK with a null *out tells SQLite that no mapping is available, and it reads the page
  // through xRead instead.
  if (real->pMethods->iVersion < 3 || !real->pMethods->xFetch) return SQLITE_OK;
  return real->pMethods->xFetch(real, offset, amount, out);
}
int f_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = real_file(file);
  if (real->pMethods->iVersion < 3 || !real->pMethods->xUnfetch) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kFileMethods = {
    .iVersion = 3,
    .xClose = f_close,
    .xRead = f_read,
    .xWrite = f_write,
    .xTruncate = f_truncate,
    .xSync = f_sync,
    .xFileSize = f_file_size,
    .xLock = f_lock,
    .xUnlock = f_unlock,
    .xCheckReservedLock = f_check_reserved_lock,
    .xFileControl = f_file_control,
    .xSectorSize = f_sector_size,
    .xDeviceCharacteristics = f_device_characteristics,
    .xShmMap = f_shm_map,
    .xShmLock = f_shm_lock,
    .xShmBarrier = f_shm_barrier,
    .xShmUnmap = f_shm_unmap,
    .xFetch = f_fetch,
    .xUnfetch = f_unfetch,
};

// ---- VFS methods ----

FaultVfs* owner_of(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }
// The wrapped VFS must also be the first argument of each forwarded call, because its methods look
// up their own data there.
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return owner_of(vfs)->wrapped(); }

int v_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = real_vfs(vfs);
  FaultFile* f = fault_file(file);
  std::memset(f, 0, sizeof *f);
  f->owner = owner_of(vfs);
  // The flags tell which kind of file SQLite is opening. Temporary files and the write-ahead log
  // carry other flags and stay uncounted.
  f->counted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  // SQLite passes a null name for a temporary file; the log name then stays empty.
  if (name != nullptr) {
    const char* slash = std::strrchr(name, '/');
    // Copies at most 63 bytes. The memset above left the 64th at zero, so a longer name is cut but
    // still terminated.
    std::strncpy(f->name, slash ? slash + 1 : name, sizeof f->name - 1);
  }
  sqlite3_file* inner = real_file(file);
  // Once this is zeroed, a non-null pMethods after xOpen can only have been set by the wrapped
  // VFS.
  std::memset(inner, 0, static_cast<std::size_t>(real->szOsFile));
  const int rc = real->xOpen(real, name, inner, flags, out_flags);
  // SQLite calls xClose only on a file whose pMethods is set.
  file->pMethods = inner->pMethods != nullptr ? &kFileMethods : nullptr;
  return rc;
}
int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  const char* slash = std::strrchr(name, '/');
  // A deletion comes with a path and no file object, so the name for the log is cut out here. On a
  // match the file stays on disk.
  if (owner_of(vfs)->should_fail(FaultVfs::Kind::Writes, "xDelete", slash ? slash + 1 : name, -1, 0)) {
    return io_code(owner_of(vfs)->fault(), SQLITE_IOERR_DELETE);
  }
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void v_dl_error(sqlite3_vfs* vfs, int size, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), size, out); }
void (*v_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void v_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int v_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out);
}
int v_sleep(sqlite3_vfs* vfs, int micros) { return real_vfs(vfs)->xSleep(real_vfs(vfs), micros); }
int v_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int v_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, out);
}
int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int v_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* v_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

}  // namespace

// Both checks come before the allocation, so throwing there leaves nothing to free. The destructor
// does not run when a constructor throws, hence the explicit delete if registration fails.
FaultVfs::FaultVfs() {
  previous_ = sqlite3_vfs_find(nullptr);
  if (previous_ == nullptr || previous_->iVersion < 3) throw std::runtime_error("no default SQLite VFS of version 3");
  if (sqlite3_vfs_find(kVfsName) != nullptr) throw std::runtime_error("a fault VFS is installed already");
  // SQLite keeps this pointer rather than a copy, so the struct must live until it is
  // unregistered.
  vfs_ = new sqlite3_vfs{};
  vfs_->iVersion = 3;
  // SQLite allocates this many bytes per file. Anything less than the sum would let v_open write
  // past the end of the allocation.
  vfs_->szOsFile = static_cast<int>(sizeof(FaultFile)) + previous_->szOsFile;
  vfs_->mxPathname = previous_->mxPathname;
  vfs_->zName = kVfsName;
  vfs_->pAppData = this;
  vfs_->xOpen = v_open;
  vfs_->xDelete = v_delete;
  vfs_->xAccess = v_access;
  vfs_->xFullPathname = v_full_pathname;
  vfs_->xDlOpen = v_dl_open;
  vfs_->xDlError = v_dl_error;
  vfs_->xDlSym = v_dl_sym;
  vfs_->xDlClose = v_dl_close;
  vfs_->xRandomness = v_randomness;
  vfs_->xSleep = v_sleep;
  vfs_->xCurrentTime = v_current_time;
  vfs_->xGetLastError = v_get_last_error;
  vfs_->xCurrentTimeInt64 = v_current_time_int64;
  vfs_->xSetSystemCall = v_set_system_call;
  vfs_->xGetSystemCall = v_get_system_call;
  vfs_->xNextSystemCall = v_next_system_call;
  if (sqlite3_vfs_register(vfs_, 1) != SQLITE_OK) {
    delete vfs_;
    throw std::runtime_error("cannot register the fault VFS");
  }
}

// Unregistering comes before the delete because SQLite's list links to vfs_ until then.
// Registering the previous VFS a second time does not duplicate it; it only makes it the default
// again.
FaultVfs::~FaultVfs() {
  sqlite3_vfs_unregister(vfs_);
  sqlite3_vfs_register(previous_, 1);
  delete vfs_;
}

// Leaves the counters alone: armed with 3 when 5 calls are already counted, it cannot fire until
// reset starts the numbers again.
void FaultVfs::arm(Kind kind, std::uint64_t nth, Fault fault) {
  armed_kind_ = kind;
  armed_nth_ = nth;
  fault_ = fault;
  fired_ = false;
}

void FaultVfs::disarm() { armed_nth_ = 0; }

// Keeps the armed call and the fired flag, so it can follow arm without undoing it.
void FaultVfs::reset() {
  writes_ = 0;
  reads_ = 0;
  write_log_.clear();
  read_log_.clear();
}

std::uint64_t FaultVfs::count(Kind kind) const { return kind == Kind::Writes ? writes_.load() : reads_.load(); }

// Numbers the call before looking at the armed one, so a run with nothing armed shows how many
// calls there are to fail. With the counter at 2, fetch_add returns 2 and n is 3, which fails if 3
// is armed; the next call is 4 and passes.
bool FaultVfs::should_fail(Kind kind, const char* what, const std::string& file, std::int64_t offset,
                           std::int64_t amount) {
  const std::uint64_t n = (kind == Kind::Writes ? writes_ : reads_).fetch_add(1) + 1;
  if (logging_) {
    std::string entry = std::string(what) + " " + file;
    // Offset 512 with amount 4096 gives "@512+4096", a truncation to 8192 gives "@8192", and a
    // sync or deletion, with offset -1, gives no position.
    if (offset >= 0) entry += " @" + std::to_string(offset) + (amount > 0 ? "+" + std::to_string(amount) : "");
    (kind == Kind::Writes ? write_log_ : read_log_).push_back(std::move(entry));
  }
  if (armed_nth_ == 0 || kind != armed_kind_ || n != armed_nth_) return false;
  fired_ = true;
  return true;
}

}  // namespace vellicord::testing
