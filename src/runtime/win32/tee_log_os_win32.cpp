#include <windows.h>

#include "runtime/tee_log_os.h"
#include "runtime/win32/tee_win32_util.h"

// A console window understands colour escapes only with virtual terminal
// processing, which is switched on here when the console allows it.
bool tee_stdout_is_terminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

uint64_t tee_filetime_now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return tee_win32_u64(ft);
}
