// What the debug console needs of the system: a console window to show it
// in, and the place of the debug marker file whose existence opens it.
//
// On Windows a host program may have no console (a GUI program): opening
// makes one (AllocConsole) and points the standard streams that had
// nowhere to go at it; closing gives back a console made here
// (FreeConsole). On Linux the process's terminal is the console and both do
// nothing. Called by the debug console under its own lock; not for
// concurrent use otherwise.
#pragma once

// 0 when a console is there afterwards, -1 when the system refused one.
int tee_console_window_open();
// Frees the console made by tee_console_window_open, if any.
void tee_console_window_close();

// The debug marker file's fixed path when MIVORO_DEBUG_MARKER names none:
// "c:\mivoro_debug.txt" on Windows, "/etc/mivoro/debug.txt" on Linux.
const char* tee_debug_marker_default_path();
