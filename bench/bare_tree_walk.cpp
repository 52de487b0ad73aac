// The least any sync must spend to find that nothing changed: reads every
// directory of the given trees and looks at every entry once (getdents64 and
// one fstatat each, relative to the open directory), one thread per tree, and
// nothing else: no lists kept, no compare. Prints the best wall time of
// several passes in milliseconds, measured inside the process.
//
//   bare_tree_walk [--passes N] TREE...
//
// A reference for the sync benchmark, written straight against Linux on
// purpose: it measures the system, not the library.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Entries seen below `name` (relative to `base`); subdirectories after the
// directory itself is read, so one buffer per level is live.
long Walk(int base, const char* name) {
  const int dir = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return 0;
  long seen = 0;
  std::vector<std::string> subdirs;
  static thread_local char buffer[32 << 10];
  for (;;) {
    const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += e->d_reclen;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      struct stat st;
      if (::fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ++seen;
      if (S_ISDIR(st.st_mode)) subdirs.emplace_back(n);
    }
  }
  for (const std::string& sub : subdirs) seen += Walk(dir, sub.c_str());
  ::close(dir);
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 7;
  std::vector<const char*> trees;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else {
      trees.push_back(argv[i]);
    }
  }
  if (trees.empty()) {
    std::fprintf(stderr, "usage: bare_tree_walk [--passes N] TREE...\n");
    return 2;
  }
  double best = 1e300;
  long entries = 0;
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<long> seen(trees.size());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < trees.size(); ++t)
      threads.emplace_back([&, t] { seen[t] = Walk(AT_FDCWD, trees[t]); });
    for (std::thread& t : threads) t.join();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    entries = 0;
    for (long n : seen) entries += n;
  }
  std::printf("%.3f ms %ld entries\n", best, entries);
  return 0;
}
