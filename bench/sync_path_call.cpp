// Times one P2PSyncPath call inside the process, the way a host program that
// is already running calls it: loading the program and the library is not
// part of the figure. Prints "call SECONDS" as its last line (the library's
// own lines come before it) and exits with the call's result.
//
//   sync_path_call SRC DST [MODE]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mivoro/mivoro.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: sync_path_call SRC DST [MODE]\n");
    return 2;
  }
  const int mode = argc == 4 ? std::atoi(argv[3]) : 4;
  char error[1024] = {};
  const auto start = std::chrono::steady_clock::now();
  const int result = P2PSyncPath(argv[1], argv[2], mode, 0, 0, 0, error, sizeof error, nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (result != 0) std::fprintf(stderr, "sync failed (GBK text): %s\n", error);
  std::printf("call %.6f\n", took.count());
  return result;
}
