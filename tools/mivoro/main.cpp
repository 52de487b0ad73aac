// mivoro: the host program. "mivoro <command> [args]"; "mivoro help" lists
// the commands.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <fcntl.h>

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
// lines on standard output; they go to a log file instead, and the program
// writes to a private copy of the original standard output.
static void RedirectLibraryOutput(const char* log_path) {
  int ui_fd = dup(STDOUT_FILENO);
  int err_fd = dup(STDERR_FILENO);
  int log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (ui_fd < 0 || err_fd < 0 || log_fd < 0) {
    if (ui_fd >= 0) close(ui_fd);
    if (err_fd >= 0) close(err_fd);
    if (log_fd >= 0) close(log_fd);
    return;
  }
  FILE* ui = fdopen(ui_fd, "w");
  FILE* ui_err = fdopen(err_fd, "w");
  if (!ui || !ui_err) {
    if (ui) fclose(ui); else close(ui_fd);
    if (ui_err) fclose(ui_err); else close(err_fd);
    close(log_fd);
    return;
  }
  fflush(stdout);
  fflush(stderr);
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  close(log_fd);
  g_ui = ui;
  g_ui_err = ui_err;
  setvbuf(g_ui, nullptr, _IOLBF, 0);
  setvbuf(g_ui_err, nullptr, _IONBF, 0);
}

static void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: mivoro [--verbose] [--log FILE] <command> [args]\n\ncommands:\n");
  for (const auto& c : Commands()) std::fprintf(out, "  %-60s %s\n", c.usage, c.summary);
}

}  // namespace mivoro_cli

int main(int argc, char** argv) {
  using namespace mivoro_cli;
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
  if (i >= argc || !std::strcmp(argv[i], "help")) {
    PrintHelp(i >= argc ? stderr : stdout);
    return i >= argc ? 2 : 0;
  }
  for (const auto& c : Commands()) {
    if (!std::strcmp(argv[i], c.name)) {
      if (!verbose) RedirectLibraryOutput(log_path.c_str());
      std::vector<std::string> args(argv + i + 1, argv + argc);
      int rc = c.run(args);
      std::fflush(stdout);
      return rc;
    }
  }
  std::fprintf(stderr, "mivoro: unknown command %s (try 'mivoro help')\n", argv[i]);
  return 2;
}
