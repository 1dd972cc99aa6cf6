#include "ingest/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "ingest/annotate.h"
#include "ingest/evidence_items.h"
#include "ingest/note_file.h"
#include "ingest/windowize.h"
#include "store/clock.h"
#include "store/fingerprint.h"
#include "store/transaction_group.h"
#include "tables/evidence_item.h"
#include "tables/note_annotation.h"
#include "tables/note_manifest.h"
#include "tables/window_manifest.h"
#include "text/utf8.h"

namespace vellicord::ingest {

namespace {

using store::Connection;
using store::DbError;
using store::WriteError;

constexpr std::int64_t kWindowVersion = 1;
constexpr std::int64_t kAnnotationVersion = 1;

ScanError fs_error(std::string message) { return ScanError{ScanError::Kind::FileSystem, std::move(message), {}, {}}; }
ScanError db_error(DbError e) { return ScanError{ScanError::Kind::Database, {}, std::move(e), {}}; }
ScanError write_error(WriteError e) { return ScanError{ScanError::Kind::Write, {}, {}, std::move(e)}; }

// Reads, checks and hashes one note. Its content is kept unless the hash
// equals `unchanged_hash` (the stored hash of a live note at that path).
std::expected<ScannedNote, std::string> read_note(const std::string& absolute, std::string relative,
                                                  std::string& buffer, const std::string* unchanged_hash) {
  auto st = note_file::read_into(absolute, buffer);
  if (!st) return std::unexpected(std::move(st.error()));
  const std::string_view content(buffer.data(), static_cast<std::size_t>(st->st_size));
  if (!text::is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  ScannedNote note;
  note.absolute_path = absolute;
  note.path = std::move(relative);
  note.content_hash = store::fingerprint::content_hash(content);
  note.mtime = st->st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st->st_mtim.tv_sec);
  note.content_kept = unchanged_hash == nullptr || *unchanged_hash != note.content_hash;
  if (note.content_kept) note.content.assign(content);
  return note;
}

// Reads every file of `files` (absolute, relative paths) on a few threads:
// reading and hashing are most of a rescan, and they need no database.
// Results keep the order of `files`; the first failure in that order is
// the one reported, as when reading one file after the other.
ScanResult<std::vector<ScannedNote>> read_notes(const std::vector<std::pair<std::string, std::string>>& files,
                                                const KnownHashes& unchanged) {
  std::vector<std::expected<ScannedNote, std::string>> results(files.size(),
                                                               std::unexpected(std::string()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::string buffer;
    for (std::size_t i = next++; i < files.size(); i = next++) {
      const auto known = unchanged.find(files[i].second);
      results[i] = read_note(files[i].first, files[i].second, buffer,
                             known == unchanged.end() ? nullptr : &known->second);
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads && t < files.size(); ++t) helpers.emplace_back(work);
    work();
  }
  std::vector<ScannedNote> notes;
  notes.reserve(files.size());
  for (auto& r : results) {
    if (!r) return std::unexpected(fs_error(std::move(r.error())));
    notes.push_back(std::move(*r));
  }
  return notes;
}

bool is_markdown_name(std::string_view name) {
  // The extension is what follows the last "."; a name starting with "."
  // never gets here.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "md";
}

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* value; DT_UNKNOWN resolved with lstat
};

// The entries of one directory in the order the file system lists them,
// minus the ones the walk skips by name. An unreadable directory has none.
std::vector<DirEntry> list_directory(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.' || !text::is_valid_utf8(name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = dir + "/" + std::string(name);
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    out.push_back({std::string(name), type});
  }
  ::closedir(d);
  return out;
}

struct NoteCounts {
  std::int64_t windows_inserted = 0;
  std::int64_t windows_deleted = 0;
  std::int64_t evidence_items_inserted = 0;
  std::int64_t evidence_items_deleted = 0;
};

// Everything ingesting a note needs besides the database, made from the
// note's id and content alone, so that a helper thread makes it while the
// writing thread writes the notes before it.
struct PreparedNote {
  std::string note_id;                     // the id everything below was made with
  std::vector<tables::WindowEntry> windows;  // windowize's, in text order
  // Each window's items (build_evidence_items), in ascending window id order,
  // the order the windows are read back in; created_at is stamped when
  // they are written.
  std::vector<WindowEvidence> evidence;
  Annotation annotation;
};

PreparedNote prepare_note(const ScanConfig& config, const std::string& note_id, std::string_view content) {
  PreparedNote p;
  p.note_id = note_id;
  p.windows = windowize(note_id, content, WindowConfig{config.window_size, config.window_overlap});
  p.evidence.reserve(p.windows.size());
  for (const auto& w : p.windows) {
    p.evidence.push_back({w.window_id, build_evidence_items(SourceWindow{w.window_id, w.note_id, w.start_hint, w.text}, 0)});
  }
  std::ranges::sort(p.evidence, {}, &WindowEvidence::window_id);
  p.annotation = annotate(content);
  return p;
}

// The id of a note first written at `now`.
std::string new_note_id(const std::string& path, std::int64_t now) {
  store::fingerprint::FramedHasher h;
  h.text(path).u64(static_cast<std::uint64_t>(now));
  return store::fingerprint::finish(h);
}

// Stored note ids by vault-relative path, live and tombstoned.
using StoredIds = std::unordered_map<std::string, std::string>;

// Prepares, on one helper thread, every note whose content was kept, in walk
// order and at most kLookahead notes ahead of the writing thread. A note's
// id is guessed: the stored id of its path, or for a new path the id the
// current second gives; the writer prepares a note again itself when the id
// it settles on differs.
class NotePreparer {
 public:
  static constexpr std::size_t kLookahead = 16;

  NotePreparer(const std::vector<ScannedNote>& notes, const StoredIds& stored_ids, const ScanConfig& config)
      : notes_(notes), stored_ids_(stored_ids), config_(config), slots_(notes.size()) {
    helper_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // The prepared note `index` (whose content was kept), waiting for it.
  std::unique_ptr<PreparedNote> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    reached_locked(index);
    ready_.wait(lock, [&] { return produced_ > index; });
    return std::move(slots_[index]);
  }
  // The writing thread has reached note `index`.
  void reached(std::size_t index) {
    std::lock_guard lock(mutex_);
    reached_locked(index);
  }

 private:
  void reached_locked(std::size_t index) {
    if (index <= writer_at_) return;
    writer_at_ = index;
    room_.notify_all();
  }

  void run(std::stop_token stop) {
    for (std::size_t i = 0; i < notes_.size(); ++i) {
      const ScannedNote& note = notes_[i];
      std::unique_ptr<PreparedNote> prepared;
      if (note.content_kept) {
        {
          std::unique_lock lock(mutex_);
          if (!room_.wait(lock, stop, [&] { return i < writer_at_ + kLookahead; })) return;
        }
        const auto stored = stored_ids_.find(note.path);
        const std::string note_id =
            stored != stored_ids_.end() ? stored->second : new_note_id(note.path, store::now_secs());
        prepared = std::make_unique<PreparedNote>(prepare_note(config_, note_id, note.content));
      }
      std::lock_guard lock(mutex_);
      slots_[i] = std::move(prepared);
      produced_ = i + 1;
      ready_.notify_all();
    }
  }

  const std::vector<ScannedNote>& notes_;
  const StoredIds& stored_ids_;
  const ScanConfig& config_;
  std::mutex mutex_;
  std::condition_variable ready_;                 // produced_ moved
  std::condition_variable_any room_;              // writer_at_ moved
  std::vector<std::unique_ptr<PreparedNote>> slots_;
  std::size_t produced_ = 0;   // notes [0, produced_) are done
  std::size_t writer_at_ = 0;  // the note the writing thread is at
  std::jthread helper_;        // last: asked to stop and joined first
};

// Writes one new, changed or reappeared note with its windows, evidence
// items and annotation, as prepared for `note_id`.
ScanResult<NoteCounts> ingest_note(Connection& conn, const ScannedNote& note, PreparedNote& prepared,
                                   std::int64_t created_at, std::int64_t now) {
  const std::string& note_id = prepared.note_id;
  tables::Note row;
  row.note_id = note_id;
  row.path = note.path;
  row.content_hash = note.content_hash;
  row.mtime = note.mtime;
  row.last_seen_at = now;
  row.created_at = created_at;
  if (auto up = tables::note_manifest::upsert_note(conn, row); !up) return std::unexpected(write_error(up.error()));

  NoteCounts counts;
  auto before = tables::evidence_item::count_for_note(conn, note_id);
  if (!before) return std::unexpected(db_error(before.error()));
  auto diff = tables::window_manifest::diff_and_persist(conn, note_id, prepared.windows, kWindowVersion);
  if (!diff) return std::unexpected(write_error(diff.error()));
  counts.windows_inserted = diff->inserted;
  counts.windows_deleted = diff->deleted;
  // The note's stored windows are now exactly these windows, so their items
  // are those the windows were prepared with.
  for (auto& window : prepared.evidence) {
    for (auto& item : window.items) item.created_at = now;
  }
  auto inserted = tables::evidence_item::diff_and_persist(conn, prepared.evidence);
  if (!inserted) return std::unexpected(write_error(inserted.error()));
  counts.evidence_items_inserted = *inserted;
  auto after = tables::evidence_item::count_for_note(conn, note_id);
  if (!after) return std::unexpected(db_error(after.error()));
  counts.evidence_items_deleted = std::max<std::int64_t>(0, *before + *inserted - *after);

  if (auto up = tables::note_annotation::upsert(conn, note_id, prepared.annotation, kAnnotationVersion); !up) {
    return std::unexpected(write_error(up.error()));
  }
  return counts;
}

// Where a scanned note stands against the row holding its path: the id and
// creation time it is written under, and what its unit does.
struct SettledNote {
  std::string note_id;
  std::int64_t created_at = 0;
  bool tombstoned = false;  // reactivated, then written
  bool unchanged = false;   // live with the note's hash: only last_seen_at moves
};

// Settles a note's id on the row holding its path (its id and created_at),
// or for a new path on the id the current second `now` gives.
ScanResult<SettledNote> settle_note(tables::note_manifest::PathLookup& lookup, const ScannedNote& note,
                                    std::int64_t now) {
  auto found = lookup.find(note.path);
  if (!found) return std::unexpected(db_error(found.error()));
  if (!*found) return SettledNote{new_note_id(note.path, now), now, false, false};
  tables::note_manifest::PathMatch& row = **found;
  const bool unchanged = !row.tombstoned && row.content_hash == note.content_hash;
  return SettledNote{std::move(row.note_id), row.created_at, row.tombstoned, unchanged};
}

// An unchanged note's unit.
ScanResult<void> touch_unchanged_note(Connection& conn, const std::string& note_id, std::int64_t now) {
  auto touched = tables::note_manifest::touch_last_seen(conn, note_id, now);
  if (!touched) return std::unexpected(db_error(touched.error()));
  return {};
}

// A new, changed or reappeared note's unit: a tombstoned row is reactivated,
// then the note is written under the settled id. `prepared` (what the helper
// thread made, or null) serves once, when it was made for that id; otherwise,
// and whenever the group runs the unit again, the note is prepared here.
ScanResult<NoteCounts> write_note(Connection& conn, const ScanConfig& config, const ScannedNote& note,
                                  const SettledNote& settled, std::unique_ptr<PreparedNote>& prepared,
                                  std::int64_t now) {
  if (settled.tombstoned) {
    if (auto re = tables::note_manifest::reactivate_note(conn, settled.note_id); !re) {
      return std::unexpected(write_error(re.error()));
    }
  }
  // The walk dropped the content of a note whose stored hash it matched;
  // when the stored row has changed since, read the note again.
  ScannedNote reread;
  const ScannedNote* source = &note;
  if (!note.content_kept) {
    std::string buffer;
    auto r = read_note(note.absolute_path.string(), note.path, buffer, nullptr);
    if (!r) return std::unexpected(fs_error(std::move(r.error())));
    reread = std::move(*r);
    source = &reread;
  }
  PreparedNote made = prepared && prepared->note_id == settled.note_id
                          ? std::move(*prepared)
                          : prepare_note(config, settled.note_id, source->content);
  prepared.reset();
  return ingest_note(conn, *source, made, settled.created_at, now);
}

// A vanished note's unit. Its items are counted before they go with its
// windows.
ScanResult<NoteCounts> tombstone_vanished_note(Connection& conn, const std::string& note_id) {
  auto count = tables::evidence_item::count_for_note(conn, note_id);
  if (!count) return std::unexpected(db_error(count.error()));
  auto report = tables::note_manifest::tombstone_note(conn, note_id);
  if (!report) return std::unexpected(write_error(report.error()));
  return NoteCounts{.windows_deleted = report->windows_deleted, .evidence_items_deleted = *count};
}

// The stored rows the scan starts from: the hashes of live notes let the
// walk drop the content of unchanged notes; the ids let notes be prepared
// before they are written.
struct StoredNotes {
  KnownHashes live_hashes;
  StoredIds ids;
};

ScanResult<StoredNotes> read_stored_notes(Connection& conn) {
  auto listed = tables::note_manifest::list_all(conn);
  if (!listed) return std::unexpected(db_error(listed.error()));
  StoredNotes stored;
  for (tables::note_manifest::ListedNote& row : *listed) {
    if (row.live) stored.live_hashes.emplace(row.path, std::move(row.content_hash));
    stored.ids.emplace(std::move(row.path), std::move(row.note_id));
  }
  return stored;
}

// What the writing phases add up to.
struct ScanTally {
  protocol::ScanResponse response;
  std::set<std::string> changed;  // ids of the notes written or tombstoned
};

// Every scanned note in walk order, each a unit of `group`: an unchanged
// note only has its last_seen_at moved, any other is written. The helper
// thread prepares the notes ahead of the writing.
//
// A unit may run again until its group commits, in this phase or the next,
// so it holds copies of what it needs, apart from the scanned notes and the
// configuration, which outlive the group.
ScanResult<void> write_scanned_notes(Connection& conn, store::TransactionGroup& group, const ScanConfig& config,
                                     const std::vector<ScannedNote>& scanned, const StoredIds& stored_ids,
                                     ScanTally& tally) {
  auto lookup = tables::note_manifest::PathLookup::prepare(conn);
  if (!lookup) return std::unexpected(db_error(lookup.error()));

  NotePreparer preparer(scanned, stored_ids, config);
  for (std::size_t index = 0; index < scanned.size(); ++index) {
    const ScannedNote& note = scanned[index];
    preparer.reached(index);
    if (auto open = group.ensure_open(); !open) return std::unexpected(db_error(open.error()));
    const std::int64_t now = store::now_secs();
    auto settled = settle_note(*lookup, note, now);
    if (!settled) return std::unexpected(settled.error());

    if (settled->unchanged) {
      auto touched = group.unit(
          [&conn, note_id = settled->note_id, now] { return touch_unchanged_note(conn, note_id, now); }, db_error);
      if (!touched) return std::unexpected(touched.error());
      continue;
    }
    std::unique_ptr<PreparedNote> prepared = note.content_kept ? preparer.take(index) : nullptr;
    auto counts = group.unit(
        [&conn, &config, &note, unit_note = *settled, now, prepared = std::move(prepared)]() mutable {
          return write_note(conn, config, note, unit_note, prepared, now);
        },
        db_error);
    if (!counts) return std::unexpected(counts.error());
    tally.response.notes_upserted += 1;
    tally.response.windows_inserted += counts->windows_inserted;
    tally.response.windows_deleted += counts->windows_deleted;
    tally.response.evidence_items_inserted += counts->evidence_items_inserted;
    tally.response.evidence_items_deleted += counts->evidence_items_deleted;
    tally.changed.insert(std::move(settled->note_id));
  }
  return {};
}

// Every live note whose file the walk did not find is tombstoned, each a
// unit of `group`.
ScanResult<void> tombstone_vanished_notes(Connection& conn, store::TransactionGroup& group,
                                          const std::vector<ScannedNote>& scanned, ScanTally& tally) {
  std::unordered_set<std::string> scanned_paths;
  for (const auto& note : scanned) scanned_paths.insert(note.path);
  auto live = tables::note_manifest::list_live(conn);
  if (!live) return std::unexpected(db_error(live.error()));
  for (const tables::note_manifest::LiveNote& row : *live) {
    if (scanned_paths.contains(row.path)) continue;
    auto counts = group.unit([&conn, note_id = row.note_id] { return tombstone_vanished_note(conn, note_id); },
                             db_error);
    if (!counts) return std::unexpected(counts.error());
    tally.response.notes_tombstoned += 1;
    tally.response.windows_deleted += counts->windows_deleted;
    tally.response.evidence_items_deleted += counts->evidence_items_deleted;
    tally.changed.insert(row.note_id);
  }
  return {};
}

}  // namespace

std::string ScanError::text() const {
  switch (kind) {
    case Kind::FileSystem: return message;
    case Kind::Database: return db.text();
    case Kind::Write: return write.text();
  }
  return message;
}

std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

ScanResult<std::vector<ScannedNote>> scan_vault(const ScanConfig& config, const KnownHashes& unchanged) {
  const std::string raw = (config.vault_root / "raw").string();
  struct stat st {};
  if (::stat(raw.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fs_error("raw/ directory not found at " + quoted_path(raw)));
  }

  // Depth-first, pre-order, in listing order: a directory's contents are
  // visited where the directory itself is met. Each frame holds the
  // remaining entries of one directory, so no directory stays open.
  struct Frame {
    std::string absolute;
    std::string relative;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<std::pair<std::string, std::string>> files;  // absolute, relative
  std::vector<Frame> stack;
  stack.push_back({raw, "raw", list_directory(raw), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry entry = top.entries[top.next++];
    std::string absolute = top.absolute + "/" + entry.name;
    std::string relative = top.relative + "/" + entry.name;
    if (entry.type == DT_DIR) {
      auto entries = list_directory(absolute);
      stack.push_back({std::move(absolute), std::move(relative), std::move(entries), 0});
    } else if (entry.type == DT_REG && is_markdown_name(entry.name)) {
      files.emplace_back(std::move(absolute), std::move(relative));
    }
  }
  return read_notes(files, unchanged);
}

ScanResult<protocol::ScanResponse> scan(Connection& conn, const ScanConfig& config) {
  auto stored = read_stored_notes(conn);
  if (!stored) return std::unexpected(stored.error());
  auto scanned = scan_vault(config, stored->live_hashes);
  if (!scanned) return std::unexpected(scanned.error());

  // Every commit rewrites each page its inserts touched, and the evidence
  // indexes are keyed by hashes, so fewer, larger groups write far less; the
  // group's budget (1 s) still keeps other commands' waits for the write
  // lock far below their busy timeout.
  store::TransactionGroup group(conn);
  ScanTally tally;
  // The writing phases have one way out, so that whatever fails, the notes
  // finished before it stay committed.
  auto written = write_scanned_notes(conn, group, config, *scanned, stored->ids, tally);
  if (written) written = tombstone_vanished_notes(conn, group, *scanned, tally);
  if (!written) {
    (void)group.commit();
    return std::unexpected(written.error());
  }
  if (auto c = group.commit(); !c) return std::unexpected(db_error(c.error()));

  tally.response.changed_note_ids.assign(tally.changed.begin(), tally.changed.end());
  return tally.response;
}

}  // namespace vellicord::ingest
