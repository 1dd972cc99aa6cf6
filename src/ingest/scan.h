#pragma once
// The vault scan: brings the database up to date with the Markdown notes
// under the vault's raw/ directory.
//
// Phases, in this order:
//   1. read the stored path, hash and id of every note, then walk raw/,
//      reading and hashing every note (on a few threads) and keeping the
//      content of the notes that are new or changed (any read failure fails
//      the whole scan before anything is written);
//   2. per scanned note, in walk order: new notes are ingested, tombstoned
//      notes reactivated and ingested, changed notes re-ingested, unchanged
//      notes only get last_seen_at moved;
//   3. every live note whose file was not found is tombstoned.
//
// Atomicity: every note is all-or-nothing. Notes are grouped into shared
// transactions (one commit per group instead of one per note), each note a
// unit of its group (store/transaction_group.h); a group is committed once
// it has held the write lock for about 1 s, so other commands never wait
// long. When a note fails, its work is undone, the notes before it are
// committed, and the scan stops with the error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/scan_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::ingest {

struct ScanConfig {
  std::filesystem::path vault_root;
  std::size_t window_size = 4000;
  double window_overlap = 0.2;
};

struct ScannedNote {
  std::filesystem::path absolute_path;
  std::string path;  // relative to the vault root, "raw/..."
  std::string content;  // empty unless content_kept
  std::string content_hash;
  // False when the content was dropped because its hash matched the stored
  // one (see KnownHashes); the note is then re-read if it must be ingested.
  bool content_kept = true;
  std::int64_t mtime = 0;
};

struct ScanError {
  enum class Kind {
    FileSystem,  // raw/ missing, a note unreadable or not UTF-8
    Database,    // one of the scan's reads, a last_seen_at touch, the group's transaction
    Write,       // a table owner's write failed
  };
  Kind kind = Kind::FileSystem;
  std::string message;    // FileSystem
  store::DbError db;      // Database
  store::WriteError write;  // Write

  std::string text() const;
};

template <class T>
using ScanResult = std::expected<T, ScanError>;

// Stored content hashes of live notes by vault-relative path. A note read
// with the hash stored for its path is unchanged: only its hash is kept,
// which spares a rescan holding the whole vault in memory.
using KnownHashes = std::unordered_map<std::string, std::string>;

// Walks raw/: no symbolic links followed, names that are not UTF-8 or that
// begin with "." skipped (a skipped directory is not entered), only regular
// files ending in ".md" kept, in the order the file system lists them.
ScanResult<std::vector<ScannedNote>> scan_vault(const ScanConfig& config, const KnownHashes& unchanged = {});

// The `scan` command: the phases above, on the vault at config.vault_root.
ScanResult<protocol::ScanResponse> scan(store::Connection& conn, const ScanConfig& config);

// A path shown between double quotes with quotes, backslashes and control
// characters escaped, as error messages show paths.
std::string quoted_path(const std::string& path);

}  // namespace vellicord::ingest
