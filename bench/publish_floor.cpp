// The floor of a publication: what writing a page file and committing one
// row costs with nothing else around it, measured in process.
//
// usage: publish_floor SOURCE_DIR TARGET_DIR DATABASE
// For every *.md file of SOURCE_DIR, in name order, and timed per file:
//   write its bytes to TARGET_DIR/.F.publish.tmp, fsync, close;
//   rename it to TARGET_DIR/F; fsync TARGET_DIR;
//   BEGIN; INSERT one row (name, text) into a table of DATABASE; COMMIT.
// DATABASE is opened as the program opens its own (rollback journal, full
// sync). Prints the median seconds per file; the file count on stderr.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool write_synced(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: publish_floor SOURCE_DIR TARGET_DIR DATABASE\n");
    return 2;
  }
  const fs::path source = argv[1], target = argv[2];
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().extension() == ".md" && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(target);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[3], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", argv[3]);
    return 1;
  }
  if (!exec(db, "CREATE TABLE IF NOT EXISTS publish_floor (name TEXT, text TEXT)")) return 1;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO publish_floor (name, text) VALUES (?1, ?2)", -1, &insert, nullptr);

  std::vector<double> times;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = file.filename().string();
    const auto start = std::chrono::steady_clock::now();
    const fs::path temporary = target / ("." + name + ".publish.tmp");
    if (!write_synced(temporary, bytes)) return 1;
    if (::rename(temporary.c_str(), (target / name).c_str()) != 0) return 1;
    sync_directory(target);
    if (!exec(db, "BEGIN")) return 1;
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE || !exec(db, "COMMIT")) return 1;
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  if (times.empty()) return 1;
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  std::fprintf(stderr, "publish_floor: %zu files\n", files.size());
  return 0;
}
