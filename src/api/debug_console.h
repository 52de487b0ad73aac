// The debug console: on this platform the process's own standard streams.
// Opening it starts a reader thread that runs every line typed on standard
// input as a shell command, and shows the library's console prints (it holds
// the console output, runtime/tee_console.h); closing it stops the running
// of lines and lets go of that hold.
//
// A thread blocked in a read cannot be stopped safely, so closing only marks
// the console closed: the reader ends when its next line (or the end of
// input) arrives, without running that line. The reader is detached; it
// never holds up P2PClose or the end of the process. Opening again while
// the old reader still waits for its line hands the console back to that
// reader, so there is never more than one.
//
// Thread safety: any thread may open, close and query.
#pragma once

#include <cstdint>

// 1 when the console was already open; otherwise opens it and returns the
// reader's handle (a nonzero number other than 1).
int32_t OpenDebugConsole();
// 0 when the console was not open; otherwise closes it and returns 1.
int32_t CloseDebugConsole();
// Closes an open console and opens a closed one (the remote switch).
int32_t ToggleDebugConsole();
bool DebugConsoleOpen();
// Whether a reader thread still runs (it may wait for a line after close).
bool DebugConsoleReaderRunning();
