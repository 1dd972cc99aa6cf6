#include "store/vault_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vellicord::store {
namespace {

struct PathCase {
  std::string path;
  bool safe;
};

TEST(VaultPath, SafeRelativePaths) {
  const std::vector<PathCase> cases = {
      {"wiki/x.md", true},
      {"raw/deep/er/note.md", true},
      {"wiki/..x.md", true},  // dots inside a name are just a name
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"../x.md", false},
      {"a/../b", false},
      {"wiki/..", false},
      {"./wiki/x.md", false},
      {"wiki//x.md", false},
      {"wiki/", false},
      {std::string("wiki/x\0.md", 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << '"' << c.path << '"';
  }
}

TEST(VaultPath, ResolveJoinsSafePathsAndRefusesEscapes) {
  testing::TempDir vault;
  vault.write("wiki/a.md", "a");
  auto ok = resolve_in_vault(vault.path(), "wiki/a.md");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, vault.path() / "wiki" / "a.md");
  // A file that does not exist yet resolves too: publishing creates it.
  EXPECT_TRUE(resolve_in_vault(vault.path(), "wiki/new/b.md"));

  auto unsafe = resolve_in_vault(vault.path(), "a/../../b");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "a/../../b");

  // A link inside the vault that leads out of it is refused; one that stays
  // inside is followed.
  testing::TempDir outside;
  std::filesystem::create_symlink(outside.path(), vault.path() / "wiki" / "out");
  std::filesystem::create_symlink(vault.path() / "wiki", vault.path() / "alias");
  auto escaped = resolve_in_vault(vault.path(), "wiki/out/x.md");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "wiki/out/x.md");
  EXPECT_TRUE(resolve_in_vault(vault.path(), "alias/a.md"));
}

}  // namespace
}  // namespace vellicord::store
