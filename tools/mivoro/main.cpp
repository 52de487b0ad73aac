// mivoro: the host program. "mivoro <command> [args]"; "mivoro help" lists
// the commands.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <fcntl.h>

#include "arguments.h"
#include "command.h"

namespace mivoro_cli {

std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}

static FILE* g_ui = stdout;
static FILE* g_ui_err = stderr;
FILE* Ui() { return g_ui; }
FILE* UiErr() { return g_ui_err; }

// Keeps the program's interface readable: the library prints many diagnostic
// lines on standard output and standard error. The program writes to
// private copies of the original streams; unless --verbose was given, the
// library's streams then go to a log file. Either way the library's stdout
// can be redirected again (the node command captures it) without touching
// the program's own output.
static void SeparateLibraryOutput(const char* log_path) {
  int ui_fd = dup(STDOUT_FILENO);
  int err_fd = dup(STDERR_FILENO);
  FILE* ui = ui_fd >= 0 ? fdopen(ui_fd, "w") : nullptr;
  FILE* ui_err = err_fd >= 0 ? fdopen(err_fd, "w") : nullptr;
  if (!ui || !ui_err) {
    if (ui) fclose(ui); else if (ui_fd >= 0) close(ui_fd);
    if (ui_err) fclose(ui_err); else if (err_fd >= 0) close(err_fd);
    return;
  }
  setvbuf(ui, nullptr, _IOLBF, 0);
  setvbuf(ui_err, nullptr, _IONBF, 0);
  g_ui = ui;
  g_ui_err = ui_err;
  if (!log_path) return;
  int log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::fprintf(g_ui_err, "mivoro: cannot open the log %s; library output stays visible\n",
                 log_path);
    return;
  }
  fflush(stdout);
  fflush(stderr);
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  close(log_fd);
}

int BadUsage(const char* name, const char* help, const std::string& why) {
  std::fprintf(UiErr(), "mivoro %s: %s\n%s", name, why.c_str(), help);
  return 2;
}

static const Command* FindCommand(const char* name) {
  for (const auto& c : Commands())
    if (!std::strcmp(name, c.name)) return &c;
  return nullptr;
}

static void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: mivoro [--verbose] [--log FILE] <command> [args]\n\ncommands:\n");
  for (const auto& c : Commands()) std::fprintf(out, "  %-60s %s\n", c.usage, c.summary);
}

}  // namespace mivoro_cli

int main(int argc, char** argv) {
  using namespace mivoro_cli;
  // Library lines reach their destination (log, pipe, terminal) line by line.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool verbose = false;
  std::string log_path = "mivoro-library.log";
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (!std::strcmp(argv[i], "--verbose")) {
      verbose = true;
    } else if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
      log_path = argv[++i];
    } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      PrintHelp(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "mivoro: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc || (!std::strcmp(argv[i], "help") && i + 1 >= argc)) {
    PrintHelp(i >= argc ? stderr : stdout);
    return i >= argc ? 2 : 0;
  }
  // "mivoro help CMD" and "mivoro CMD --help": the command's usage text.
  const bool help_first = !std::strcmp(argv[i], "help");
  const char* name = help_first ? argv[i + 1] : argv[i];
  const Command* c = FindCommand(name);
  if (!c) {
    std::fprintf(stderr, "mivoro: unknown command %s (try 'mivoro help')\n", name);
    return 2;
  }
  if (help_first || (i + 1 < argc && AsksForHelp(argv[i + 1]))) {
    std::fputs(c->help, stdout);
    return 0;
  }
  SeparateLibraryOutput(verbose ? nullptr : log_path.c_str());
  std::vector<std::string> args(argv + i + 1, argv + argc);
  int rc = c->run(args);
  std::fflush(stdout);
  std::fflush(Ui());
  return rc;
}
