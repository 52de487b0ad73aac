#include "api/library_state.h"

#include "api/shell_commands.h"
#include "api/shell_table.h"
#include "mivoro/mivoro.h"
#include "runtime/tee_time.h"

LibraryState& Library() {
  static LibraryState state;
  return state;
}

namespace {

int32_t MIVORO_CALL CloseCommand(char* /*args*/) { return P2PClose(); }

// Runs when the library is loaded: fills the shell's command table (the
// built-in and library commands, then close_p2p). All
// runtime work starts in P2PInit.
__attribute__((constructor)) void OnLibraryLoad() {
  RegisterShellCommands();
  ShellAddCommand("close_p2p", &CloseCommand, "close_p2p_system");
}

__attribute__((destructor)) void OnLibraryUnload() { tee_debug_output("DLL_PROCESS_DETACH\n"); }

}  // namespace
