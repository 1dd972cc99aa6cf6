// Every command's request path: the first byte picks the command, the rest
// is the request text. It is validated against the command's schema,
// decoded, and run against an empty vault whose database lives in memory;
// every input is undone afterwards so each one meets the same state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "cli/command.h"
#include "cli/dispatch.h"
#include "store/store.h"

namespace {

struct World {
  World() {
    root = std::filesystem::temp_directory_path() / "vellicord-fuzz-vault";
    std::filesystem::create_directories(root / "raw");
    std::filesystem::create_directories(root / "wiki");
    auto opened = vellicord::store::open(":memory:");
    if (!opened) __builtin_trap();
    conn = std::move(*opened);
  }
  std::filesystem::path root;
  vellicord::store::Connection conn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const auto& table = vellicord::cli::command_table();
  const auto command = table[data[0] % table.size()].command;
  const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!world.conn.exec("SAVEPOINT fuzz_input")) __builtin_trap();
  const vellicord::cli::Vault vault{world.root, world.root / ".vellicord" / "vellicord.db"};
  auto response = vellicord::cli::dispatch(command, world.conn, vault, request);
  if (response) (void)response->str();
  (void)world.conn.exec("ROLLBACK TO fuzz_input; RELEASE fuzz_input");
  return 0;
}
