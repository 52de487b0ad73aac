// Clock and time texts on POSIX.
#include <time.h>

#include <cstdio>

#include "runtime/tee_time.h"

namespace {

uint64_t MonotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Local broken-down time and the milliseconds of now.
void LocalNow(struct tm* tm, unsigned* ms) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  ::localtime_r(&secs, tm);
  *ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
}

}  // namespace

uint32_t tee_get_tick() { return static_cast<uint32_t>(MonotonicMs()); }

uint64_t tee_get_tick64() { return MonotonicMs(); }

// The three texts use one buffer per thread, so a text stays valid until the
// same thread asks again, whatever other threads do.
const char* tee_time_text() {
  thread_local char text[32];
  struct tm tm;
  unsigned ms;
  LocalNow(&tm, &ms);
  std::snprintf(text, sizeof(text), "%02u:%02u:%02u.%03u", static_cast<unsigned>(tm.tm_hour),
                static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec), ms);
  return text;
}

const char* tee_date_text() {
  thread_local char text[32];
  struct tm tm;
  unsigned ms;
  LocalNow(&tm, &ms);
  std::snprintf(text, sizeof(text), "%d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

const char* tee_datetime_text() {
  thread_local char text[48];
  struct tm tm;
  unsigned ms;
  LocalNow(&tm, &ms);
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}
