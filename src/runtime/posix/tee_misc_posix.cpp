// Process memory, byte search, atomic counters and the debug output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/tee_time.h"

int tee_process_memory(uint64_t* working_set, uint64_t* committed) {
  // statm: total program size and resident set, in pages. The resident set
  // stands for the working set, the mapped size for the committed memory.
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (got != 2 || page <= 0) return -1;
  if (working_set != nullptr) *working_set = resident * static_cast<uint64_t>(page);
  if (committed != nullptr) *committed = size * static_cast<uint64_t>(page);
  return 0;
}

const void* tee_memmem(const void* data, size_t len, const void* pattern, size_t pattern_len) {
  if (data == nullptr || pattern == nullptr || pattern_len > len) return nullptr;
  return ::memmem(data, len, pattern, pattern_len);
}

int32_t tee_atomic_inc(volatile int32_t* counter) {
  if (counter == nullptr) return -1;
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int32_t tee_atomic_dec(volatile int32_t* counter) {
  if (counter == nullptr) return -1;
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int tee_atomic_dec_and_test(volatile int32_t* counter) {
  if (counter == nullptr) return 0;
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST) == 0 ? 1 : 0;
}

// The debugger output is invisible unless someone attaches to it; here that
// is the environment variable MIVORO_DEBUG_OUTPUT, which sends it to stderr.
void tee_debug_output(const char* text) {
  if (text == nullptr) return;
  static const bool enabled = std::getenv("MIVORO_DEBUG_OUTPUT") != nullptr;
  if (enabled) std::fputs(text, stderr);
}
