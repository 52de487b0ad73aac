// mivoro: the host program. "mivoro <command> [args]"; "mivoro help" lists
// the commands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "arguments.h"
#include "command.h"
#include "mivoro/mivoro_console.h"

namespace mivoro_cli {

std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}

FILE* Ui() { return stdout; }
FILE* UiErr() { return stderr; }

// The library prints nothing unless its console lines are shown: --verbose
// shows them on this program's own streams; otherwise the ones that are
// shown anyway (the debug console opened, MIVORO_CONSOLE=1) go to the log
// file, opened when the first one comes.
class LibraryLog {
 public:
  explicit LibraryLog(std::string path) : path_(std::move(path)) {}
  static void MIVORO_CALL Write(void* context, const char* text, size_t length, int32_t) {
    static_cast<LibraryLog*>(context)->Append(text, length);
  }

 private:
  void Append(const char* text, size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!file_ && !failed_) {
      file_ = std::fopen(path_.c_str(), "ae");
      failed_ = file_ == nullptr;
      if (failed_) {
        std::fprintf(UiErr(), "mivoro: cannot open the log %s: %s; library lines are dropped\n",
                     path_.c_str(), std::strerror(errno));
      }
    }
    if (!file_) return;
    std::fwrite(text, 1, length, file_);
    std::fflush(file_);
  }

  std::string path_;
  std::mutex lock_;
  FILE* file_ = nullptr;
  bool failed_ = false;
};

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
  // Lines reach their destination (pipe, terminal) one by one, the
  // program's and, with --verbose, the library's in the order written.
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
  // Never destroyed: library threads may still print while the process ends.
  static LibraryLog* const library_log = new LibraryLog(log_path);
  if (verbose) {
    mivoro_console_show(1);
  } else {
    mivoro_set_console_sink(&LibraryLog::Write, library_log);
  }
  std::vector<std::string> args(argv + i + 1, argv + argc);
  int rc = c->run(args);
  std::fflush(stdout);
  return rc;
}
