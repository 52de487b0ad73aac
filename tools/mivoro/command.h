// Subcommands of the host program. Each command lives in its own file and
// registers itself with MIVORO_COMMAND; main() dispatches on the first word.
#pragma once

#include <string>
#include <vector>

namespace mivoro_cli {

struct Command {
  const char* name;
  const char* usage;    // one line: "seed DIR --game N [...]"
  const char* summary;  // one line of help
  int (*run)(const std::vector<std::string>& args);  // exit status
  // The whole usage text ("usage: mivoro seed ...\n" and any lines that
  // explain it), shown by "mivoro CMD --help", "mivoro help CMD" and with
  // every usage error.
  const char* help;
};

std::vector<Command>& Commands();

struct CommandRegistrar {
  explicit CommandRegistrar(const Command& c) { Commands().push_back(c); }
};

// The program's own interface writes to Ui() (standard output) and its error
// messages to UiErr() (standard error). The library writes nothing there
// unless --verbose shows its console lines (or its debug console is open:
// then they go to the --log file).
FILE* Ui();
FILE* UiErr();

// A usage error: "mivoro NAME: WHY" and the command's usage text on UiErr().
// Returns 2, the exit status of bad usage.
int BadUsage(const char* name, const char* help, const std::string& why);

}  // namespace mivoro_cli

#define MIVORO_COMMAND(ident, ...) \
  static const ::mivoro_cli::CommandRegistrar ident##_registrar{::mivoro_cli::Command{__VA_ARGS__}}
