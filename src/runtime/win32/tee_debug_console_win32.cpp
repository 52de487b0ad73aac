// The debug console on Windows: a console window made for a host that has
// none, given back when the debug console closes.
#include <windows.h>

#include <cstdio>

#include "runtime/tee_debug_console.h"

namespace {

bool g_made = false;  // the console was made here

bool HasNowhereToGo(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

}  // namespace

int tee_console_window_open() {
  if (GetConsoleWindow() != nullptr) return 0;
  // Streams a host redirected (to a file or a pipe) stay where they are.
  const bool out = HasNowhereToGo(STD_OUTPUT_HANDLE);
  const bool err = HasNowhereToGo(STD_ERROR_HANDLE);
  const bool in = HasNowhereToGo(STD_INPUT_HANDLE);
  if (!AllocConsole()) return -1;
  g_made = true;
  if (out) std::freopen("CONOUT$", "w", stdout);
  if (err) std::freopen("CONOUT$", "w", stderr);
  if (in) std::freopen("CONIN$", "r", stdin);
  return 0;
}

void tee_console_window_close() {
  if (!g_made) return;
  std::fflush(stdout);
  std::fflush(stderr);
  FreeConsole();
  g_made = false;
}

const char* tee_debug_marker_default_path() { return "c:\\mivoro_debug.txt"; }
