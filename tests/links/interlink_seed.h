#pragma once
// Raw seeding of what link resolution reads, with bound inserts that bypass
// the write path: page rows (and their files under the vault), page
// re-titles in the journal, and identity tombstones.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace vellicord::testing {

struct SeedPage {
  SeedPage(std::string id, std::string page_title, std::string page_path = "", std::string page_status = "published",
           std::string cls = "anchored", bool is_frozen = false)
      : page_id(std::move(id)),
        title(std::move(page_title)),
        path(std::move(page_path)),
        status(std::move(page_status)),
        page_class(std::move(cls)),
        frozen(is_frozen) {}

  std::string page_id;
  std::string title;
  std::string path;  // "wiki/{page_id}.md" when empty
  std::string status;
  std::string page_class;
  bool frozen;
};

class InterlinkSeed {
 public:
  InterlinkSeed(store::Connection& conn, std::filesystem::path root) : conn_(conn), root_(std::move(root)) {}

  template <class... Args>
  void sql(const std::string& text, const Args&... args) {
    auto r = store::execute(conn_, text, args...);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  // Inserts the page row and, when `text` is given, writes its file.
  void page(SeedPage p, const std::optional<std::string>& text = std::nullopt) {
    if (p.path.empty()) p.path = "wiki/" + p.page_id + ".md";
    sql("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, 1, ?6)",
        p.page_id, p.title, p.page_class, p.path, p.status, p.frozen);
    if (text) write_file(root_ / p.path, *text);
  }

  // A page update in the journal, as the write path records a re-title.
  void retitle(const std::string& page_id, const std::string& old_title, const std::string& old_path,
               const std::string& new_title, const std::string& new_path) {
    const auto form = [&](const std::string& title, const std::string& path) {
      return nlohmann::ordered_json{{"page_id", page_id}, {"title", title}, {"page_class", "anchored"},
                                    {"path", path},       {"status", "published"}, {"created_at", 1},
                                    {"updated_at", 1},    {"frozen", false}}
          .dump();
    };
    journal(page_id, form(old_title, old_path), form(new_title, new_path));
  }

  void journal(const std::string& page_id, const std::string& before, const std::string& after) {
    sql("INSERT INTO vc(target_kind, target_id, op, before, after, at) VALUES ('page', ?1, 'update', ?2, ?3, 0)",
        page_id, before, after);
  }

  void tombstone(const std::string& old_page_id, const std::string& old_title, const std::string& old_path,
                 const std::string& canonical_page_id, std::int64_t created_at = 1) {
    sql("INSERT INTO page_identity_tombstone(old_page_id, old_title, old_path, canonical_page_id, reason, "
        "proof_level, proof_fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, 'duplicate', 'p1', 'proof', ?5)",
        old_page_id, old_title, old_path, canonical_page_id, created_at);
  }

 private:
  store::Connection& conn_;
  std::filesystem::path root_;
};

}  // namespace vellicord::testing
