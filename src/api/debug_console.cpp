#include "api/debug_console.h"

#include <climits>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/library_state.h"
#include "api/shell_line.h"
#include "runtime/tee_console.h"
#include "runtime/tee_debug_console.h"

namespace {

// The reader's state, guarded by ConsoleLock(). `console_open` in
// LibraryState mirrors `open` for readers of the flag.
struct ConsoleState {
  bool open = false;
  bool reader_running = false;
  int32_t reader_handle = 0;
  int32_t next_handle = 2;  // 1 means "already open"
};

std::mutex& ConsoleLock() {
  static std::mutex m;
  return m;
}

ConsoleState& State() {
  static ConsoleState s;
  return s;
}

// True when the reader may run the line it just read; false ends the
// reader (the console was closed meanwhile).
bool ReaderMayContinue() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  if (State().open) return true;
  State().reader_running = false;
  return false;
}

void ReaderEnded() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  State().reader_running = false;
}

// The console reader: prompt, read a line, run it, until the console is
// closed or the input ends.
void ConsoleReader() {
  char line[kShellLineSize];
  PrintShellPrompt();
  for (;;) {
    int r = ReadShellLine(line);
    if (r < 0) break;
    if (!ReaderMayContinue()) return;
    if (r > 0) ExecuteShellLine(line);
    PrintShellPrompt();
  }
  ReaderEnded();
}

}  // namespace

namespace {

int32_t OpenLocked() {
  ConsoleState& s = State();
  if (s.open) return 1;
  // A host without a console gets one (Windows); the reader reads it.
  tee_console_window_open();
  // The library's prints show while it is open; from before the reader
  // starts, so that its first prompt is shown too.
  tee_console_output_hold();
  if (!s.reader_running) {
    try {
      std::thread(&ConsoleReader).detach();
    } catch (const std::system_error&) {
      tee_console_output_release();
      return 1;  // no thread: the console stays closed; the result is still nonzero
    }
    s.reader_running = true;
    s.reader_handle = s.next_handle;
    s.next_handle = s.next_handle == INT32_MAX ? 2 : s.next_handle + 1;
  }
  s.open = true;
  Library().console_open.store(true);
  return s.reader_handle;
}

int32_t CloseLocked() {
  if (!State().open) return 0;
  State().open = false;
  Library().console_open.store(false);
  tee_console_output_release();
  tee_console_window_close();
  return 1;
}

}  // namespace

int32_t OpenDebugConsole() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  return OpenLocked();
}

int32_t CloseDebugConsole() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  return CloseLocked();
}

int32_t ToggleDebugConsole() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  return State().open ? CloseLocked() : OpenLocked();
}

bool DebugConsoleOpen() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  return State().open;
}

bool DebugConsoleReaderRunning() {
  std::lock_guard<std::mutex> guard(ConsoleLock());
  return State().reader_running;
}
