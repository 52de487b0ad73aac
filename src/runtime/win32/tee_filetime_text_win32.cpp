// File times as local calendar text on Windows.
#include <windows.h>

#include <cstdio>

#include "runtime/tee_filetime_text.h"
#include "runtime/win32/tee_win32_util.h"

// Returns an empty string when either conversion fails. Passing no time zone to
// SystemTimeToTzSpecificLocalTime applies the currently active zone. The text is month/day/year,
// then the time and milliseconds.
std::string tee_filetime_local_text(uint64_t filetime) {
  const FILETIME utc = tee_win32_filetime(filetime);
  SYSTEMTIME u, local;
  if (!FileTimeToSystemTime(&utc, &u) || !SystemTimeToTzSpecificLocalTime(nullptr, &u, &local)) {
    return std::string();
  }
  char text[64];
  std::snprintf(text, sizeof text, "%02u/%02u/%u %02u:%02u:%02u.%u", local.wMonth, local.wDay,
                local.wYear, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
  return text;
}
