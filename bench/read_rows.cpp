// The floor of a read: the time SQLite takes to run one query and hand
// over every column of every row, measured in process with nothing else
// around it. Benchmarks compare a command with the query it is built on.
//
// usage: read_rows DATABASE SQL PARAM [RUNS]
// Binds PARAM to ?1, steps every row reading each column as text, RUNS
// times (default 5); prints the median wall time in seconds, and the rows
// and bytes of one run on standard error.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: read_rows DATABASE SQL PARAM [RUNS]\n");
    return 2;
  }
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<double> times;
  long long rows = 0, bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, argv[2], -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_bind_text(stmt, 1, argv[3], -1, SQLITE_STATIC);
    rows = bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
        (void)sqlite3_column_text(stmt, col);
        bytes += sqlite3_column_bytes(stmt, col);
      }
    }
    sqlite3_finalize(stmt);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  sqlite3_close(db);
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "%lld rows, %lld bytes\n", rows, bytes);
  std::printf("%.4f\n", times[times.size() / 2]);
  return 0;
}
