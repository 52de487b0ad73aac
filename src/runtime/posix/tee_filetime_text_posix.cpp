// File times as local calendar text on POSIX.
#include <time.h>

#include <cstdio>

#include "runtime/tee_file.h"
#include "runtime/tee_filetime_text.h"

// Converts the FILETIME to Unix nanoseconds and splits that into whole seconds and milliseconds.
// It prints local time as month/day/year hour:minute:second.millis, and returns an empty string
// when localtime_r fails.
std::string tee_filetime_local_text(uint64_t filetime) {
  int64_t unix_ns = tee_filetime_to_unix_ns(filetime);
  int64_t secs = unix_ns / 1000000000;
  int64_t ms = (unix_ns % 1000000000) / 1000000;
  // Truncating division leaves a negative remainder before 1970: -1500 ms gives secs 0 and ms
  // -500, which this step turns into secs -1 and ms 500.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (!::localtime_r(&t, &tm)) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%02u/%02u/%u %02u:%02u:%02u.%u",
                static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
                static_cast<unsigned>(ms));
  return text;
}
