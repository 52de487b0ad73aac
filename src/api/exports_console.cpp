// The host's control of the console prints: its own hold on them and the
// sink it may take them into (include/mivoro/mivoro_console.h).
#include <atomic>
#include <cstddef>

#include "mivoro/mivoro_console.h"
#include "runtime/tee_console.h"

namespace {

// Whether the host holds the console output shown: its hold is one holder
// among the debug console and the environment, taken and given back once.
std::atomic<bool> g_host_shows{false};

// The host's sink, called through the runtime's plain function pointer (the
// host's may use another calling convention).
std::atomic<MivoroConsoleSink> g_host_sink{nullptr};

void CallHostSink(void* context, const char* text, size_t length, int to_error) {
  if (MivoroConsoleSink sink = g_host_sink.load(std::memory_order_acquire)) {
    sink(context, text, length, to_error);
  }
}

}  // namespace

int32_t MIVORO_CALL mivoro_console_show(int32_t shown) {
  const bool want = shown != 0;
  const bool was = g_host_shows.exchange(want);
  if (want && !was) tee_console_output_hold();
  if (!want && was) tee_console_output_release();
  return was ? 1 : 0;
}

int32_t MIVORO_CALL mivoro_console_shown(void) { return tee_console_output_on() ? 1 : 0; }

void MIVORO_CALL mivoro_set_console_sink(MivoroConsoleSink sink, void* context) {
  g_host_sink.store(sink, std::memory_order_release);
  tee_console_set_sink(sink != nullptr ? &CallHostSink : nullptr, context);
}
