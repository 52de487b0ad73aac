/*
 * Tells whether stdout is a terminal, and reads the wall clock as a FILETIME by way of Unix
 * nanoseconds.
 */
#include <time.h>
#include <unistd.h>

#include "runtime/tee_file.h"
#include "runtime/tee_log_os.h"

bool tee_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

uint64_t tee_filetime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return tee_filetime_from_unix_ns(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}
