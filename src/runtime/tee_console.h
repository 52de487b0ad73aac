// The process's console: lines typed at its standard input. On Windows this
// would be the console window the debug console allocates; here the
// process's standard streams are the console.
//
// Thread safety: any thread may read; readers take turns, so a line is never
// split between two of them. A reader blocked in a read keeps its turn until
// a line (or the end of input) arrives.
#pragma once

#include <cstddef>

enum TeeConsoleRead : int {
  TEE_CONSOLE_ERROR = -1,    // the read failed (nothing usable in the buffer)
  TEE_CONSOLE_EOF = 0,       // end of input, nothing read
  TEE_CONSOLE_LINE = 1,      // one line (its line end kept when there was one)
  TEE_CONSOLE_TOO_LONG = 2,  // the line did not fit: its rest was read and dropped
};

// Reads one line of standard input into buf (size bytes, always
// terminated; at most size - 1 characters kept), blocking until it ends.
// The last line of the input may come without a line end.
int tee_console_read_line(char* buf, size_t size);
