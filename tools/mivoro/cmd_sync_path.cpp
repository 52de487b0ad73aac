// "mivoro sync-path SRC DST": makes DST agree with SRC through the library's
// P2PSyncPath, with a progress bar on a terminal.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "arguments.h"
#include "command.h"
#include "mivoro/mivoro.h"
#include "progress_bar.h"
#include "runtime/tee_codepage.h"

namespace mivoro_cli {
namespace {

// What the progress callback shows; the callback runs on this thread only.
struct SyncView {
  ProgressBar* bar = nullptr;
  std::string last_file;  // host code page
  uint32_t files = 0;     // files started so far
  uint64_t bytes = 0;     // bytes copied so far
  std::chrono::steady_clock::time_point next_update{};
};
SyncView g_view;

// The bar redraws at most ten times a second; a tree of small files calls
// back thousands of times a second, so the text is built only when it may
// be shown (and always for the last file).
constexpr std::chrono::milliseconds kUpdateEvery{50};

void OnProgress(uint32_t, uint64_t total, uint64_t done, uint64_t, uint64_t file_done,
                const char* path, double rate, unsigned char*) {
  if (path && g_view.last_file != path) {
    g_view.last_file = path;
    ++g_view.files;
  }
  g_view.bytes = done + file_done;
  const auto now = std::chrono::steady_clock::now();
  if (now < g_view.next_update && done + file_done != total) return;
  g_view.next_update = now + kUpdateEvery;
  std::string text = std::to_string(g_view.files) + " files  " + tee_gbk_to_utf8(g_view.last_file);
  g_view.bar->Update(done + file_done, total, rate, text);
}

bool ParseMode(const std::string& s, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || errno != 0 || *end != '\0' || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(v);
  return true;
}

constexpr const char* kSyncPathHelp =
    "usage: mivoro sync-path SRC DST [--mode N] [--rate BYTES_PER_S] [--min-free BYTES]\n"
    "  modes: 0 copy missing files, 1 size or time differs, 2 source newer,\n"
    "         3 all, 4 mirror (default), 5 mirror, 6 mirror and always .EXE,\n"
    "         7 delete DST\n";

int Usage(const std::string& why) { return BadUsage("sync-path", kSyncPathHelp, why); }

int RunSyncPath(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  int32_t mode = 4;
  uint64_t rate = 0, min_free = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--mode") {
      if (!has_value || !ParseMode(args[++i], &mode)) return Usage("--mode needs a number");
    } else if (a == "--rate") {
      if (!has_value || !ParseUnsigned(args[++i], std::numeric_limits<uint32_t>::max(), &rate))
        return Usage("--rate needs a number of bytes per second below 4 GiB");
    } else if (a == "--min-free") {
      if (!has_value || !ParseUnsigned(args[++i], std::numeric_limits<uint64_t>::max(), &min_free))
        return Usage("--min-free needs a number of bytes");
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return Usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return Usage("SRC and DST are needed");

  ProgressBar bar(Ui());
  g_view = SyncView();
  g_view.bar = &bar;
  char error[1024] = {0};
  int32_t rc = P2PSyncPath(positional[0].c_str(), positional[1].c_str(), mode,
                           static_cast<uint32_t>(rate), 0, min_free, error,
                           static_cast<int32_t>(sizeof error), &OnProgress);
  bar.Finish();
  if (rc != 0) {
    std::string text = tee_gbk_to_utf8(error);
    std::fprintf(UiErr(), "mivoro sync-path: %s\n", text.empty() ? "failed" : text.c_str());
    return 1;
  }
  std::fprintf(Ui(), "synced %s -> %s (%s copied)\n", positional[0].c_str(),
               positional[1].c_str(), HumanBytes(static_cast<double>(g_view.bytes)).c_str());
  return 0;
}

}  // namespace

MIVORO_COMMAND(sync_path, "sync-path",
               "sync-path SRC DST [--mode N] [--rate BYTES_PER_S] [--min-free BYTES]",
               "make directory DST agree with SRC (mode 4: mirror)", &RunSyncPath,
               kSyncPathHelp);

}  // namespace mivoro_cli
