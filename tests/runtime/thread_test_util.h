// Helpers for tests of threads, tasks and timers.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/wait_for.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace test_support {

// Threads of this process right now. ThreadSanitizer starts a thread of its
// own at the first thread a program creates; one short thread before the
// first count makes it part of every baseline.
inline int ThreadCount() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)started;
  int n = 0;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te;
  te.dwSize = sizeof te;
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
#else
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
  return n;
}


}  // namespace test_support
