// Exports of the debug console and its command shell.
#include <cstdio>

#include "api/debug_console.h"
#include "api/shell_line.h"
#include "api/shell_table.h"
#include "mivoro/mivoro.h"

int32_t MIVORO_CALL P2POpenDbg(void) {
  std::printf("%s---->\n", "P2POpenDbg");
  return OpenDebugConsole();
}

int32_t MIVORO_CALL P2PCloseDbg(void) {
  std::printf("%s---->\n", "P2PCloseDbg");
  return CloseDebugConsole();
}

int32_t MIVORO_CALL P2PBeginShell(void) {
  std::printf("%s---->\n", "P2PBeginShell");
  return RunShellLoop();
}

int32_t MIVORO_CALL P2PShellAddCommand(const char* name, MivoroShellHandler handler,
                                       const char* description) {
  std::printf("%s---->\n", "P2PShellAddCommand");
  ShellAddCommand(name, handler, description);
  return 0;
}
