#pragma once
// Rewriting every row of one page in a page-keyed table (page_evidence,
// page_evidence_support) as one delete-and-insert, journalled row by row,
// while leaving the index entries of surviving keys where they are. Shared
// by the owners of those two tables; nobody else includes it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/vc.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::tables::page_rows {

// A failed insert: a violated foreign key is reported with `what`, any
// other failure as the database error.
inline store::WriteError insert_error(store::DbError e, std::string what) {
  if (store::is_fk_violation(e)) return store::WriteError::foreign_key(std::move(what));
  return store::WriteError::sqlite(std::move(e));
}

// One page-keyed table as replace() writes it. All
// statements share the insert's parameter numbers (?1 the page, ?2 the key),
// so one binding serves each; a statement simply ignores the numbers it does
// not use.
struct Table {
  std::string_view kind;
  // The key of every row of a page, ascending, then a text made of the
  // row's indexed columns other than the keys (signature_of gives the same
  // text for a new row).
  std::string_view select_old_sql;
  std::string_view delete_sql;  // one row by page and key
  std::string_view insert_sql;
  // Rewrites a row whose indexed columns keep their values: no index changes.
  std::string_view update_sql;
  // Rewrites every column of a row but its keys; empty when no index holds
  // a column besides the keys (update_sql then serves every row).
  std::string_view update_indexed_sql;
};

// Replaces every row of one page in a page-keyed evidence table, in one
// transaction: journals ("{kind}", "{page}:{key}", "delete") for each old
// key, then journals ("insert", null, the row's JSON) for each new row in the
// order given.
//
// The stored result is that of deleting the page's rows and inserting the new
// ones, but a row whose key survives is rewritten in place: its index entries
// then stay where they are, which on large tables is most of the cost of a
// delete and insert (entries keyed by content hashes land on random pages).
template <class Row, class KeyOf, class SignatureOf, class Bind>
store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id, const Table& table,
                                    std::span<const Row> rows, KeyOf key_of, SignatureOf signature_of,
                                    Bind bind) {
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    struct OldRow {
      std::string key;
      std::string signature;
      bool kept = false;       // a new row has its key
      bool rewritten = false;  // that row has been written in place
    };
    std::vector<OldRow> old;  // in the SELECT's order: ascending key
    {
      auto select = conn.prepare(table.select_old_sql);
      if (!select) return std::unexpected(store::WriteError::sqlite(select.error()));
      select->bind(1, page_id);
      auto read = select->for_each([&](const store::Statement& row) { old.push_back({row.text(0), row.text(1)}); });
      if (!read) return std::unexpected(store::WriteError::sqlite(read.error()));
    }
    // Lookup by key through positions sorted by key, whatever the order the
    // database gave them in.
    std::vector<std::uint32_t> by_key(old.size());
    for (std::uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
    std::ranges::sort(by_key, {}, [&](std::uint32_t i) -> std::string_view { return old[i].key; });
    const auto find_old = [&](std::string_view key) -> OldRow* {
      const auto it = std::ranges::lower_bound(by_key, key, {}, [&](std::uint32_t i) -> std::string_view {
        return old[i].key;
      });
      return it != by_key.end() && old[*it].key == key ? &old[*it] : nullptr;
    };

    auto journal = store::vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(store::WriteError::sqlite(journal.error()));
    std::string target;  // "{page}:{key}", rebuilt in place for each row
    const auto target_of = [&](std::string_view page, std::string_view key) -> std::string_view {
      target.assign(page);
      target.push_back(':');
      target.append(key);
      return target;
    };
    for (const auto& o : old) {
      auto j = journal->append_text(table.kind, target_of(page_id, o.key), store::vc::kDelete, std::nullopt, std::nullopt);
      if (!j) return j;
    }

    for (const Row& row : rows) {
      if (OldRow* o = find_old(key_of(row))) o->kept = true;
    }
    if (std::ranges::any_of(old, [](const OldRow& o) { return !o.kept; })) {
      auto remove = conn.prepare(table.delete_sql);
      if (!remove) return std::unexpected(store::WriteError::sqlite(remove.error()));
      for (const auto& o : old) {
        if (o.kept) continue;
        remove->reset();
        remove->bind_all(page_id, o.key);
        auto removed = remove->run();
        if (!removed) return std::unexpected(store::WriteError::sqlite(removed.error()));
      }
    }

    auto insert = conn.prepare(table.insert_sql);
    if (!insert) return std::unexpected(store::WriteError::sqlite(insert.error()));
    std::optional<store::Statement> update, update_indexed;
    std::string signature;
    std::string json;
    for (const Row& row : rows) {
      const std::string& key = key_of(row);
      store::Statement* stmt = &*insert;
      // A key given twice in `rows` is inserted the second time, so the
      // primary key refuses it as a plain delete and insert would.
      if (OldRow* o = find_old(key); o != nullptr && !o->rewritten) {
        o->rewritten = true;
        bool same_index = table.update_indexed_sql.empty();
        if (!same_index) {
          signature.clear();
          signature_of(row, signature);
          same_index = signature == o->signature;
        }
        auto& slot = same_index ? update : update_indexed;
        if (!slot) {
          auto prepared = conn.prepare(same_index ? table.update_sql : table.update_indexed_sql);
          if (!prepared) return std::unexpected(store::WriteError::sqlite(prepared.error()));
          slot = std::move(*prepared);
        }
        stmt = &*slot;
      }
      stmt->reset();
      bind(*stmt, row);
      auto written = stmt->run();
      if (!written) {
        return std::unexpected(insert_error(
            written.error(), std::string(table.kind) + " " + std::string(target_of(row.page_id, key))));
      }
      json.clear();
      text::JsonWriter out(json);
      write_json(out, row);
      if (out.error()) return std::unexpected(store::WriteError::json(*out.error()));
      auto j = journal->append_text(table.kind, target_of(row.page_id, key), store::vc::kInsert, std::nullopt, json);
      if (!j) return j;
    }
    return {};
  });
}

}  // namespace vellicord::tables::page_rows
