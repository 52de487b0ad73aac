// Console lines from file descriptor 0, read a byte at a time: nothing past
// the line end is taken from the input, so the host (or another reader) finds
// the rest of its standard input where it left it.
#include "runtime/tee_console.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex& ReaderTurn() {
  static std::mutex m;
  return m;
}

// 1 with a byte, 0 at the end of input, -1 on error.
int ReadByte(char* c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, c, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int tee_console_read_line(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return TEE_CONSOLE_ERROR;
  std::lock_guard<std::mutex> turn(ReaderTurn());
  size_t len = 0;
  bool too_long = false;
  for (;;) {
    char c = 0;
    int r = ReadByte(&c);
    if (r <= 0) {
      buf[len] = '\0';
      if (len > 0 || too_long) return too_long ? TEE_CONSOLE_TOO_LONG : TEE_CONSOLE_LINE;
      return r == 0 ? TEE_CONSOLE_EOF : TEE_CONSOLE_ERROR;
    }
    if (c == '\n') {
      // The line end itself is kept when there is room; it never makes a
      // line too long.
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
