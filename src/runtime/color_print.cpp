// Coloured console prints. Terminals get ANSI escapes (bright red, green,
// yellow); anything else (a pipe, a file) gets the plain text.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_format.h"
#include "runtime/tee_log_os.h"

void system_log_detail::WriteColored(int color, const char* text, size_t len) {
  const bool terminal = tee_stdout_is_terminal();
  const char* start = nullptr;
  switch (color) {
    case 1: start = "\033[1;31m"; break;
    case 2: start = "\033[1;32m"; break;
    case 3: start = "\033[1;33m"; break;
    default: break;
  }
  if (terminal && start != nullptr) std::fputs(start, stdout);
  if (len > 0) std::fwrite(text, 1, len, stdout);
  if (terminal && start != nullptr) std::fputs("\033[0m", stdout);
  std::fflush(stdout);
}

int ColorPrintf(int color, const char* format, ...) {
  if (format == nullptr || !tee_console_output_on()) return 0;
  va_list args;
  va_start(args, format);
  std::string text;
  tee_append_vformat(&text, format, args);
  va_end(args);
  // A host's sink takes the plain text: colours are for terminals.
  if (tee_console_to_sink(text.data(), text.size(), 0)) return 0;
  std::lock_guard<std::recursive_mutex> lock(system_log_detail::ConsoleMutex());
  system_log_detail::WriteColored(color, text.data(), text.size());
  return 0;
}
