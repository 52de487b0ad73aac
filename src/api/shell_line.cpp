/*
 * Turns a typed console line into a command call. ExecuteShellLine trims the line, splits off the
 * first word, looks it up with ShellFindCommand and passes the rest as argument text. RunShellLoop
 * repeats prompt, ReadShellLine and ExecuteShellLine until the exit flag is set or the input ends.
 * The flag is only ever set, so any later RunShellLoop returns 0 at once. ShellGameNumber and
 * ParseShellTarget give commands a common way to read their arguments.
 */
#include "api/shell_line.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/shell_table.h"
#include "base/inet_addr.h"
#include "runtime/tee_console.h"

namespace {

// Written by RequestShellExit from any thread and read once per loop turn. A set flag takes effect
// after the current command returns.
std::atomic<bool> g_shell_exit{false};

char* SkipSpace(char* p) {
  while (*p && IsShellSpace(*p)) ++p;
  return p;
}

}  // namespace

bool IsShellSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Example: "  help  log_level \n" becomes word "help" and args "log_level". Trailing blanks are
// cut first, so args never ends in white space.
int32_t ExecuteShellLine(char* line) {
  if (line == nullptr) return 0;
  char* word = SkipSpace(line);
  size_t len = std::strlen(word);
  while (len > 0 && IsShellSpace(word[len - 1])) word[--len] = '\0';
  if (len == 0) return 0;

  char* args = word;
  while (*args && !IsShellSpace(*args)) ++args;
  // Only the first separator becomes the terminator. SkipSpace then passes any further blanks, so
  // args is "" when no argument follows.
  if (*args) *args++ = '\0';
  args = SkipSpace(args);

  ShellCommand command{};
  if (!ShellFindCommand(word, &command)) {
    tee_console_eprintf("%s: No such command.\n", word);
    return -1;
  }
  if (command.handler == nullptr) return -1;
  return command.handler(args);
}

// Digits are read until the first non-digit, so "12ab" gives 12. n is 64-bit and checked after
// each digit, so "5000000000" stops at UINT32_MAX without overflowing.
uint32_t ShellGameNumber(const char* args) {
  if (args == nullptr) return 0;
  uint64_t n = 0;
  for (const char* p = args; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(n);
}

int ParseShellTarget(const char* args, uint16_t default_port, uint32_t* ip, uint16_t* port) {
  if (args == nullptr || *args == '\0') return kShellTargetEmpty;
  size_t addr_len = std::strspn(args, "0123456789.");
  char addr[16] = {};
  // A dotted quad is at most 15 characters. A longer run of digits and dots is rejected before the
  // copy, so addr always keeps its terminator.
  if (addr_len == 0 || addr_len >= sizeof addr) return kShellTargetBad;
  std::memcpy(addr, args, addr_len);
  uint32_t parsed_ip = 0;
  if (!CInetAddr::ParseDotted(addr, parsed_ip)) return kShellTargetBad;

  const char* p = args + addr_len;
  if (*p != '\0' && !IsShellSpace(*p)) return kShellTargetBad;
  while (*p && IsShellSpace(*p)) ++p;
  // The port is taken in 16 bits, as the wire carries it; 0 means "the
  // command's default".
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = (value * 10 + static_cast<uint32_t>(*p++ - '0')) & 0xFFFF;
  while (*p && IsShellSpace(*p)) ++p;
  if (*p != '\0') return kShellTargetBad;
  *ip = parsed_ip;
  *port = value == 0 ? default_port : static_cast<uint16_t>(value);
  return kShellTargetOk;
}

int ReadShellLine(char* buf) {
  // The buffer is cleared first, so nothing from the previous line stays behind what the read
  // writes.
  std::memset(buf, 0, kShellLineSize);
  switch (tee_console_read_line(buf, kShellLineSize)) {
    case TEE_CONSOLE_LINE:
      return 1;
    case TEE_CONSOLE_TOO_LONG:
      // Running a cut line, or its tail as a command of its own, would do
      // something nobody typed.
      tee_console_eprintf("Line too long (at most %zu characters): ignored.\n",
                   kShellLineSize - 1);
      return 0;
    default:
      return -1;
  }
}

void PrintShellPrompt() {
  tee_console_printf("->");
  std::fflush(stdout);
}

int RunShellLoop() {
  char line[kShellLineSize];
  // Checked before each prompt, so "exit yes" ends the loop after its own line, without another
  // read.
  while (!ShellExitRequested()) {
    PrintShellPrompt();
    int r = ReadShellLine(line);
    // At the end of input there is nothing more to run; waiting on would
    // spin on a closed input for ever.
    if (r < 0) break;
    if (r > 0) ExecuteShellLine(line);
  }
  return 0;
}

bool ShellExitRequested() { return g_shell_exit.load(); }
void RequestShellExit() { g_shell_exit.store(true); }
