/*
 * Makes a group of file changes in the vault and one database transaction take effect together or
 * not at all. A journal file holds the old and the new text of each file plus a witness, which
 * names a database record that stands for the commit. Recovery decodes the journal, looks the
 * witness up in the database, and then moves the files forward to their new texts if it is there,
 * or back to their old ones if it isn't. The journal has to be on disk before the first file
 * changes, and it is removed only after each file has been settled, so an interrupted recovery can
 * simply run again.
 */
#include "store/file_journal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "store/blake3.h"
#include "store/file_write.h"
#include "store/vault_path.h"
#include "store/vc.h"

namespace vellicord::store::file_journal {

namespace fs = std::filesystem;
namespace fw = file_write;

namespace {

constexpr std::string_view kMagic = "vellicord file journal 1\n";
// The tag of the journal's own temporary while it is written.
constexpr std::string_view kJournalTag = "journal";

JournalError file_error(std::string message) { return {JournalError::Kind::File, std::move(message), {}}; }
JournalError damaged(std::string what) {
  return {JournalError::Kind::Damaged, "file journal is damaged (" + what + ")", {}};
}

// Least significant byte first, whatever the machine's own byte order: 258 becomes 02 01 followed
// by six zero bytes.
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The length goes first, so a text may hold any bytes, newlines and zeros included. "abc" takes 11
// bytes: 8 for the length, 3 for the text.
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

// The leading 0 or 1 keeps an absent file apart from an empty one: absent takes 8 bytes, an empty
// text 16.
void put_optional(std::string& out, const std::optional<std::string>& text) {
  put_u64(out, text ? 1 : 0);
  if (text) put_text(out, *text);
}

// Reads the fields of an encoded journal in order; any read past the end
// leaves it failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }
  bool at_end() const { return at_ == bytes_.size(); }

  std::uint64_t u64() {
    // at_ never passes the end, so the subtraction cannot wrap. Once failed, each later read gives
    // 0 or an empty value, which lets decode check for failure after a run of reads.
    if (failed_ || bytes_.size() - at_ < 8) return fail();
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += 8;
    return value;
  }
  std::string text() {
    const std::uint64_t size = u64();
    // Compares with the bytes left rather than adding size to at_, which a huge stored length
    // could overflow.
    if (failed_ || bytes_.size() - at_ < size) return fail(), std::string();
    std::string out(bytes_.substr(at_, size));
    at_ += size;
    return out;
  }
  std::optional<std::string> optional() {
    const std::uint64_t present = u64();
    // Only 0 and 1 are ever encoded; any other value means the fields are out of step.
    if (present > 1) return fail(), std::nullopt;
    if (present == 0) return std::nullopt;
    return text();
  }

 private:
  std::uint64_t fail() {
    failed_ = true;
    return 0;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

std::string digest_of(std::string_view bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  const Blake3Digest digest = hasher.finalize();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool is_page_writer_tag(std::string_view tag) {
  for (const std::string_view page_tag : fw::kPageWriterTags) {
    if (tag == page_tag) return true;
  }
  return false;
}

// Cleans up the leftovers of the group's own writer beside `target` (of
// every page writer when the tag is one), as recovery does.
fw::FileResult<void> recover_file(const fs::path& target, std::string_view tag) {
  if (is_page_writer_tag(tag)) return fw::recover_page(target);
  return fw::recover(fw::siblings(target, tag));
}

// Removes every leftover sibling of `target` without moving a backup back:
// the group removed the file, and a backup holds its old text.
void discard_siblings(const fs::path& target, std::string_view tag) {
  for (const std::string_view page_tag : fw::kPageWriterTags) {
    const fw::Siblings files = fw::siblings(target, page_tag);
    fw::remove_quietly(files.temporary);
    fw::remove_quietly(files.backup);
  }
  if (!is_page_writer_tag(tag)) {
    const fw::Siblings files = fw::siblings(target, tag);
    fw::remove_quietly(files.temporary);
    fw::remove_quietly(files.backup);
  }
}

// The file's bytes, absent when there is no file; a file that is there but
// cannot be read is an error.
fw::FileResult<std::optional<std::string>> current_bytes(const fs::path& target) {
  if (!fw::file_exists(target)) return std::nullopt;
  // Cleared first so that the message cannot report an errno left by an earlier call; if the read
  // sets none, EIO stands in.
  errno = 0;
  auto bytes = fw::read_file(target);
  if (!bytes) {
    return std::unexpected(fw::FileError{"cannot read " + target.string() + ": " + std::strerror(errno ? errno : EIO)});
  }
  return bytes;
}

// Moves one file to the state `to` from the state `from` (absent: no file),
// as far as it still holds `from` or is missing.
fw::FileResult<void> move_file(const fs::path& target, std::string_view tag, const std::optional<std::string>& from,
                               const std::optional<std::string>& to) {
  if (to) {
    // Leftovers come first: an interrupted write may have left the file missing with its text in a
    // backup, and the comparisons below need the file as it really stands.
    if (auto recovered = recover_file(target, tag); !recovered) return recovered;
    auto now = current_bytes(target);
    // An unreadable file must not pass for a missing one, or it would be overwritten below.
    if (!now) return std::unexpected(now.error());
    // Already settled, as when an earlier recovery stopped halfway; this makes a repeat harmless.
    if (*now == to) return {};
    if (*now && *now != from) return {};  // changed by someone else since
    return fw::write_file_atomic(target, *to, tag);
  }
  discard_siblings(target, tag);
  auto now = current_bytes(target);
  if (!now) return std::unexpected(now.error());
  // Removes the file only while it still holds the group's own text; an edit made since is kept.
  if (!*now || *now != from) return {};
  return fw::remove_file(target);
}

enum class Direction { Back, Forward };

// Moves every file of the journal in the given direction, then removes the journal. A failure
// doesn't stop the loop: the other files are still moved, the first error is returned, and the
// journal stays for another attempt.
JournalResult<void> settle(const fs::path& vault_root, const Journal& journal, Direction direction) {
  std::optional<JournalError> first;
  for (const Change& change : journal.changes) {
    auto target = resolve_in_vault(vault_root, change.path);
    if (!target) {
      if (!first) first = damaged("unsafe path " + target.error());
      continue;
    }
    // Going back swaps the two texts. For a file the group created (before absent, after "x"),
    // Back deletes it if it still holds "x", while Forward writes "x" if it is missing.
    auto moved = direction == Direction::Back ? move_file(*target, journal.tag, change.after, change.before)
                                              : move_file(*target, journal.tag, change.before, change.after);
    if (!moved && !first) first = file_error(moved.error().message);
  }
  if (first) return std::unexpected(*first);
  if (auto removed = fw::remove_file(journal_path(vault_root)); !removed) {
    return std::unexpected(file_error(removed.error().message));
  }
  return {};
}

}  // namespace

fs::path journal_path(const fs::path& vault_root) { return vault_root / ".vellicord" / "file-journal"; }

std::string encode(const Journal& journal) {
  std::string out(kMagic);
  put_text(out, journal.witness.target_kind);
  put_text(out, journal.witness.target_id);
  put_text(out, journal.witness.op);
  put_text(out, journal.tag);
  put_u64(out, journal.changes.size());
  for (const Change& change : journal.changes) {
    put_text(out, change.path);
    put_optional(out, change.before);
    put_optional(out, change.after);
  }
  // The digest covers everything before it, the magic line included.
  out += digest_of(out);
  return out;
}

JournalResult<Journal> decode(std::string_view bytes) {
  constexpr std::size_t kDigestSize = 32;
  if (bytes.size() < kMagic.size() + kDigestSize || !bytes.starts_with(kMagic)) {
    return std::unexpected(damaged("not a file journal"));
  }
  const std::string_view body = bytes.substr(0, bytes.size() - kDigestSize);
  if (digest_of(body) != bytes.substr(body.size())) return std::unexpected(damaged("digest mismatch"));

  Reader in(body.substr(kMagic.size()));
  Journal journal;
  journal.witness.target_kind = in.text();
  journal.witness.target_id = in.text();
  journal.witness.op = in.text();
  journal.tag = in.text();
  const std::uint64_t count = in.u64();
  // The count is not used to reserve memory, and the loop ends at the first failed read, so a
  // wrong count cannot run away.
  for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
    Change change;
    change.path = in.text();
    change.before = in.optional();
    change.after = in.optional();
    journal.changes.push_back(std::move(change));
  }
  // Bytes left over after the last change are refused too.
  if (in.failed() || !in.at_end()) return std::unexpected(damaged("truncated fields"));
  return journal;
}

JournalResult<void> write(const fs::path& vault_root, const Journal& journal) {
  if (auto written = fw::write_file_atomic(journal_path(vault_root), encode(journal), kJournalTag); !written) {
    return std::unexpected(file_error(written.error().message));
  }
  return {};
}

// Does not consult the witness: the caller must already know that the group's transaction did not
// commit.
JournalResult<void> roll_back(const fs::path& vault_root, const Journal& journal) {
  return settle(vault_root, journal, Direction::Back);
}

JournalResult<void> roll_forward(const fs::path& vault_root, const Journal& journal) {
  return settle(vault_root, journal, Direction::Forward);
}

// The caller must hold the database's write lock, so that the witness cannot appear between the
// lookup and the file moves.
JournalResult<void> recover_in_tx(Connection& conn, const fs::path& vault_root) {
  const fs::path path = journal_path(vault_root);
  // A journal killed while it was written never took effect: only its
  // temporary is left, and no file was touched yet.
  if (auto recovered = fw::recover(fw::siblings(path, kJournalTag)); !recovered) {
    return std::unexpected(file_error(recovered.error().message));
  }
  if (!fw::file_exists(path)) return {};
  errno = 0;
  const auto bytes = fw::read_file(path);
  if (!bytes) {
    return std::unexpected(file_error("cannot read " + path.string() + ": " + std::strerror(errno ? errno : EIO)));
  }
  auto journal = decode(*bytes);
  if (!journal) return std::unexpected(journal.error());
  auto committed = vc::contains(conn, journal->witness.target_kind, journal->witness.target_id, journal->witness.op);
  if (!committed) return std::unexpected(JournalError{JournalError::Kind::Db, {}, committed.error()});
  return *committed ? roll_forward(vault_root, *journal) : roll_back(vault_root, *journal);
}

JournalResult<void> recover(Connection& conn, const fs::path& vault_root) {
  const fs::path path = journal_path(vault_root);
  // Without a journal or its temporary there is nothing to do, and the write lock is not taken.
  // Another process may settle the journal before the lock is held, so recover_in_tx looks again.
  if (!fw::file_exists(path) && !fw::file_exists(fw::siblings(path, kJournalTag).temporary)) return {};
  auto lock = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!lock) return std::unexpected(JournalError{JournalError::Kind::Db, {}, lock.error()});
  return recover_in_tx(conn, vault_root);  // the lock goes with `lock`; nothing was written
}

}  // namespace vellicord::store::file_journal
