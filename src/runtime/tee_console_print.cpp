// Console prints and who holds them shown. The output itself is plain
// standard output (and standard error), as the debug console shows it; only
// whether anything is written depends on the holders.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/tee_console.h"

namespace tee_console_detail {
// Constant-initialised, so a hold taken during any other static
// initialisation is never lost.
std::atomic<int> g_output_holders{0};
}  // namespace tee_console_detail

namespace {

// A process started with MIVORO_CONSOLE=1 shows the prints for its whole
// life, without a console.
const bool g_shown_by_environment = [] {
  const char* value = std::getenv("MIVORO_CONSOLE");
  const bool on = value != nullptr && std::strcmp(value, "1") == 0;
  if (on) tee_console_output_hold();
  return on;
}();

}  // namespace

void tee_console_output_hold() {
  tee_console_detail::g_output_holders.fetch_add(1, std::memory_order_relaxed);
}

void tee_console_output_release() {
  // A release without its hold must not hide what someone else holds shown.
  int held = tee_console_detail::g_output_holders.load(std::memory_order_relaxed);
  while (held > 0 && !tee_console_detail::g_output_holders.compare_exchange_weak(
                         held, held - 1, std::memory_order_relaxed)) {
  }
}

int tee_console_print(const char* format, ...) {
  (void)g_shown_by_environment;
  va_list args;
  va_start(args, format);
  const int n = std::vprintf(format, args);
  va_end(args);
  return n;
}

int tee_console_error_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(stderr, format, args);
  va_end(args);
  return n;
}
