// The debug shell's command table: filled when the library is loaded, grown
// by P2PShellAddCommand, never emptied. Safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "mivoro/mivoro.h"

struct ShellCommand {
  const char* name;  // not copied: the adder keeps it alive
  MivoroShellHandler handler;
  const char* description;
};

void ShellAddCommand(const char* name, MivoroShellHandler handler, const char* description);
std::vector<ShellCommand> ShellCommands();
// The entry named `name` (exact match), or false.
bool ShellFindCommand(const char* name, ShellCommand* out);
