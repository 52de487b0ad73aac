#include "api/debug_console.h"

#include "api/library_state.h"

int32_t OpenDebugConsole() {
  Library().console_open.store(true);
  return 1;
}

int32_t CloseDebugConsole() { return Library().console_open.exchange(false) ? 1 : 0; }

bool DebugConsoleOpen() { return Library().console_open.load(); }
