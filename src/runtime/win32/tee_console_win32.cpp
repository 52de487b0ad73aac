// Console lines from the process's standard input handle (the console window
// the debug console allocates, or whatever the host redirected), read a byte
// at a time: nothing past the line end is taken from the input.
#include <windows.h>

#include <mutex>

#include "runtime/tee_console.h"

namespace {

std::mutex& ReaderTurn() {
  static std::mutex m;
  return m;
}

// 1 with a byte, 0 at the end of input, -1 on error.
int ReadByte(char* c) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
  DWORD n = 0;
  if (!ReadFile(in, c, 1, &n, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return n == 1 ? 1 : 0;
}

}  // namespace

int tee_console_read_line(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return TEE_CONSOLE_ERROR;
  std::lock_guard<std::mutex> turn(ReaderTurn());
  size_t len = 0;
  bool too_long = false;
  for (;;) {
    char c = 0;
    const int r = ReadByte(&c);
    if (r <= 0) {
      buf[len] = '\0';
      if (len > 0 || too_long) return too_long ? TEE_CONSOLE_TOO_LONG : TEE_CONSOLE_LINE;
      return r == 0 ? TEE_CONSOLE_EOF : TEE_CONSOLE_ERROR;
    }
    // A console line ends with "\r\n": the carriage return is dropped so
    // callers see the same line as from a pipe.
    if (c == '\r') continue;
    if (c == '\n') {
      if (len + 1 < size) buf[len++] = c;
      buf[len] = '\0';
      return too_long ? TEE_CONSOLE_TOO_LONG : TEE_CONSOLE_LINE;
    }
    if (len + 1 < size) {
      buf[len++] = c;
    } else {
      too_long = true;
    }
  }
}
