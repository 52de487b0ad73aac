// Clock, time texts, process memory, atomic counters and the debugger output
// on Windows.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "runtime/tee_time.h"

// The 64-bit millisecond tick count is cut to its low 32 bits, so this value wraps after about
// 49.7 days. An unsigned difference of two ticks stays right across one wrap.
uint32_t tee_get_tick() { return static_cast<uint32_t>(GetTickCount64()); }
uint64_t tee_get_tick64() { return GetTickCount64(); }

// The three texts use one buffer per thread, so a text stays valid until the
// same thread asks again, whatever other threads do.
const char* tee_time_text() {
  // Each thread has its own buffer. "HH:MM:SS.mmm" needs 13 bytes with its terminator, so snprintf
  // has ample room.
  thread_local char text[32];
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::snprintf(text, sizeof(text), "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond,
                t.wMilliseconds);
  return text;
}

const char* tee_date_text() {
  thread_local char text[32];
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::snprintf(text, sizeof(text), "%d-%02d-%02d", t.wYear, t.wMonth, t.wDay);
  return text;
}

const char* tee_datetime_text() {
  thread_local char text[48];
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return text;
}

int tee_process_memory(uint64_t* working_set, uint64_t* committed) {
  PROCESS_MEMORY_COUNTERS pmc;
  // On failure both outputs are left untouched. PagefileUsage is the process's commit charge in
  // bytes, reported as `committed`.
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  if (working_set != nullptr) *working_set = pmc.WorkingSetSize;
  if (committed != nullptr) *committed = pmc.PagefileUsage;
  return 0;
}

// An empty pattern matches at the start of `data`. A pattern longer than the data never matches.
const void* tee_memmem(const void* data, size_t len, const void* pattern, size_t pattern_len) {
  if (data == nullptr || pattern == nullptr || pattern_len > len) return nullptr;
  if (pattern_len == 0) return data;
  const auto* d = static_cast<const unsigned char*>(data);
  const auto* p = static_cast<const unsigned char*>(pattern);
  const size_t last = len - pattern_len;
  for (size_t i = 0; i <= last; ++i) {
    // memchr jumps to the next byte equal to the pattern's first, searching only start positions
    // i..last. For example, len 10 and pattern_len 3 give last 7 and a first scan of 8 bytes.
    // After a failed compare, the loop's ++i moves one past that candidate.
    const void* hit = std::memchr(d + i, p[0], last - i + 1);
    if (hit == nullptr) return nullptr;
    i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - d);
    if (std::memcmp(d + i, p, pattern_len) == 0) return d + i;
  }
  return nullptr;
}

int32_t tee_atomic_inc(volatile int32_t* counter) {
  if (counter == nullptr) return -1;
  return InterlockedIncrement(reinterpret_cast<volatile LONG*>(counter));
}

int32_t tee_atomic_dec(volatile int32_t* counter) {
  if (counter == nullptr) return -1;
  return InterlockedDecrement(reinterpret_cast<volatile LONG*>(counter));
}

int tee_atomic_dec_and_test(volatile int32_t* counter) {
  if (counter == nullptr) return 0;
  // InterlockedDecrement returns the new value, so only the caller whose decrement took the
  // counter from 1 to 0 gets 1.
  return InterlockedDecrement(reinterpret_cast<volatile LONG*>(counter)) == 0 ? 1 : 0;
}

void tee_debug_output(const char* text) {
  if (text != nullptr) OutputDebugStringA(text);
}
