// Console prints and who holds them shown. The output itself is plain
// standard output (and standard error), as the debug console shows it; only
// whether anything is written depends on the holders.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "runtime/tee_console.h"
#include "runtime/tee_format.h"

namespace tee_console_detail {
// Constant-initialised, so a hold taken during any other static
// initialisation is never lost.
std::atomic<int> g_output_holders{0};
}  // namespace tee_console_detail

namespace {

// The sink and its context, each read on its own: a print racing a change
// may pair the new sink with the old context only when both change at once,
// which the host interface rules out (set before the library runs).
std::atomic<tee_console_sink> g_sink{nullptr};
std::atomic<void*> g_sink_context{nullptr};

int PrintTo(FILE* stream, int to_error, const char* format, va_list args) {
  if (g_sink.load(std::memory_order_acquire) == nullptr) return std::vfprintf(stream, format, args);
  std::string text;
  if (tee_append_vformat(&text, format, args) < 0) return -1;
  if (!tee_console_to_sink(text.data(), text.size(), to_error)) {
    std::fwrite(text.data(), 1, text.size(), stream);  // the sink went meanwhile
  }
  return static_cast<int>(text.size());
}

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

void tee_console_set_sink(tee_console_sink sink, void* context) {
  // The context first: a print that sees the new sink finds its context.
  g_sink_context.store(context, std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
}

bool tee_console_to_sink(const char* text, size_t length, int to_error) {
  const tee_console_sink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return false;
  if (length > 0) sink(g_sink_context.load(std::memory_order_acquire), text, length, to_error);
  return true;
}

int tee_console_print(const char* format, ...) {
  (void)g_shown_by_environment;
  va_list args;
  va_start(args, format);
  const int n = PrintTo(stdout, 0, format, args);
  va_end(args);
  return n;
}

int tee_console_error_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = PrintTo(stderr, 1, format, args);
  va_end(args);
  return n;
}
