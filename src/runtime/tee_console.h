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

// ---------------------------------------------------------------------------
// Console prints: the library's plain diagnostic lines on standard output.
//
// They are shown only while someone holds the console output: the debug
// console while it is open, a shell loop while it runs, and the process as a
// whole when it starts with MIVORO_CONSOLE=1 in its environment. While nobody
// holds it a print is one relaxed load and a branch: its arguments are not
// even evaluated, nothing is formatted and nothing is written.
//
// Shown prints go to standard output (standard error), or to the sink when
// one is set: a host may take them into a log of its own.
//
// Thread safety: any thread may print, hold and release. A print racing a
// hold or release may go either way.

#include <atomic>

namespace tee_console_detail {
// Holders of the console output; prints are shown while this is above 0.
extern std::atomic<int> g_output_holders;
}  // namespace tee_console_detail

// Whether console prints are shown now.
inline bool tee_console_output_on() {
  return tee_console_detail::g_output_holders.load(std::memory_order_relaxed) > 0;
}
// One more holder of the console output; every hold is ended by one release.
void tee_console_output_hold();
void tee_console_output_release();

// Receives shown console text instead of the standard streams: `length`
// bytes (not terminated), to_error 1 for what would go to standard error.
// Called on the printing thread, possibly on several at once.
using tee_console_sink = void (*)(void* context, const char* text, size_t length, int to_error);
// Sets the sink (null: back to the standard streams). A print racing the
// change may still reach the old sink.
void tee_console_set_sink(tee_console_sink sink, void* context);
// Hands already formatted text to the sink: true when a sink took it, false
// when there is none (the caller writes it to the stream itself).
bool tee_console_to_sink(const char* text, size_t length, int to_error);

// Writes the formatted text to standard output (tee_console_error_print: to
// standard error), or to the sink, whether or not the output is held; the
// number of characters written, negative on failure.
// Call sites use the macros below, which check first.
int tee_console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int tee_console_error_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf to the console: the number of characters written, 0 when the console
// output is not shown (the arguments are then not evaluated).
#define tee_console_printf(...) \
  (tee_console_output_on() ? tee_console_print(__VA_ARGS__) : 0)
// The same for standard error.
#define tee_console_eprintf(...) \
  (tee_console_output_on() ? tee_console_error_print(__VA_ARGS__) : 0)
