// Exports of the debug console and its command shell.
#include <cstdio>

#include "api/debug_console.h"
#include "api/shell_line.h"
#include "api/shell_table.h"
#include "mivoro/mivoro.h"
#include "runtime/tee_console.h"

int32_t MIVORO_CALL P2POpenDbg(void) {
  tee_console_printf("%s---->\n", "P2POpenDbg");
  return OpenDebugConsole();
}

int32_t MIVORO_CALL P2PCloseDbg(void) {
  tee_console_printf("%s---->\n", "P2PCloseDbg");
  return CloseDebugConsole();
}

int32_t MIVORO_CALL P2PBeginShell(void) {
  // The shell is a console of its own: the library's prints show while it runs.
  tee_console_output_hold();
  tee_console_printf("%s---->\n", "P2PBeginShell");
  const int32_t rc = RunShellLoop();
  tee_console_output_release();
  return rc;
}

int32_t MIVORO_CALL P2PShellAddCommand(const char* name, MivoroShellHandler handler,
                                       const char* description) {
  tee_console_printf("%s---->\n", "P2PShellAddCommand");
  ShellAddCommand(name, handler, description);
  return 0;
}
