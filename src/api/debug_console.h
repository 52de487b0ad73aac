// The debug console: whether it is open. Its reader thread and command
// shell run on top of the shell table.
#pragma once

#include <cstdint>

// Nonzero; opens the console unless it is open.
int32_t OpenDebugConsole();
// 0 when the console was not open, 1 when it was closed now.
int32_t CloseDebugConsole();
bool DebugConsoleOpen();
