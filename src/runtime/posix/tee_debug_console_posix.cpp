// The debug console on Linux: the process's own terminal.
#include "runtime/tee_debug_console.h"

int tee_console_window_open() { return 0; }

void tee_console_window_close() {}

const char* tee_debug_marker_default_path() { return "/etc/mivoro/debug.txt"; }
