#pragma once
// The vault's file journal, ".vellicord/file-journal": a group of file
// changes made all-or-nothing together with one database transaction, as
// SQLite's rollback journal does for its own pages. A merge rewrites the
// links of many pages and sets the merged page's file aside before it
// commits; killed in between, the files would hold half the merge while the
// database holds none of it.
//
// The writer, holding the database's write lock from before it reads the
// files until after it has cleaned up:
//   1. writes the journal (below), synced, before the first file changes;
//   2. changes the files, then commits its transaction, which journals the
//      witness row in `vc`;
//   3. drops the leftovers of its file steps, then removes the journal.
// The next command that touches page files takes the write lock (a live
// writer still holds it, so a journal found under the lock is an
// interrupted one) and recovers: when the witness row exists the
// transaction committed and every file is brought to its new state;
// otherwise every file is put back to its old state. Either way the journal
// is removed last, so a recovery killed halfway is simply run again.
//
// A file is only ever moved between its two states: it is put back when it
// holds the new text (or is missing), and brought forward when it holds the
// old text (or is missing), so a file edited by someone else since is left
// as it is.
//
// Layout (every integer unsigned 64-bit little-endian; every text its
// byte length as such an integer, then its bytes):
//   "vellicord file journal 1\n"
//   text witness target_kind, text witness target_id, text witness op
//   text writer tag
//   integer count, then per change:
//     text path (relative to the vault root)
//     integer 1 and text before, or integer 0 when there was no file
//     integer 1 and text after, or integer 0 when the group removes it
//   32 bytes: the BLAKE3 digest of everything before them
// The journal is written through a temporary and a rename, so it is either
// whole or absent; a journal whose digest does not match is damaged, and
// recovery refuses to guess from it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace vellicord::store::file_journal {

struct Change {
  std::string path;                   // relative to the vault root, as a page's stored path
  std::optional<std::string> before;  // the file's bytes before the group; absent: no file
  std::optional<std::string> after;   // its bytes after; absent: the group removes it

  bool operator==(const Change&) const = default;
};

// The journal row (table `vc`) the group's transaction writes: present
// exactly when that transaction committed.
struct Witness {
  std::string target_kind;
  std::string target_id;
  std::string op;

  bool operator==(const Witness&) const = default;
};

struct Journal {
  Witness witness;
  std::string tag;  // the file writer tag of the group's file steps
  std::vector<Change> changes;

  bool operator==(const Journal&) const = default;
};

struct JournalError {
  enum class Kind {
    File,     // a file step failed: the system's message
    Db,       // the witness could not be read
    Damaged,  // the journal cannot be read back: what is wrong with it
  };
  Kind kind = Kind::File;
  std::string message;
  DbError db;

  const std::string& text() const { return kind == Kind::Db ? db.message : message; }
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

std::filesystem::path journal_path(const std::filesystem::path& vault_root);

// The journal's bytes, and the journal read back from them.
std::string encode(const Journal& journal);
JournalResult<Journal> decode(std::string_view bytes);

// Step 1: writes the journal, synced. Call it under the write lock.
JournalResult<void> write(const std::filesystem::path& vault_root, const Journal& journal);

// Puts every file back to its state before the group (see above), then
// removes the journal. Every file is tried; on a failure the journal stays
// (the next recovery tries again) and the first failure is returned.
JournalResult<void> roll_back(const std::filesystem::path& vault_root, const Journal& journal);

// Brings every file to its state after the group: the new text in place,
// removed files gone with every leftover sibling. Then removes the journal;
// failures as for roll_back.
JournalResult<void> roll_forward(const std::filesystem::path& vault_root, const Journal& journal);

// Under the write lock: finishes or rolls back an interrupted group by its
// witness. Nothing to do without a journal.
JournalResult<void> recover_in_tx(Connection& conn, const std::filesystem::path& vault_root);

// For a command that touches page files and holds no transaction: when a
// journal is there, takes the write lock (an immediate transaction that
// writes nothing), recovers, and lets the lock go. Without a journal it does
// nothing, so a command that finds none never waits for the lock here.
JournalResult<void> recover(Connection& conn, const std::filesystem::path& vault_root);

}  // namespace vellicord::store::file_journal
