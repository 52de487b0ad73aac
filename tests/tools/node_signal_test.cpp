// "mivoro node" keeps running when its wait for a stop signal is interrupted
// by something that is not a stop request: a stop and continue (what a
// debugger or strace attaching does) makes the wait fail with EINTR.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/process_support.h"

using test_support::ChildProcess;

namespace {

const std::string kMivoro = std::string(MIVORO_BIN_DIR) + "/mivoro";
constexpr int kStartMs = 20000;
constexpr int kStateWaitMs = 20000;

// The state letter of a process ("R", "S", "T"...), or "" once it is gone.
std::string ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return "";
  return line.substr(paren + 2, 1);
}

// The child of this test whose command line holds `marker`, or -1.
pid_t ChildWith(const std::string& marker) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(line.substr(paren + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != getpid()) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    for (char& c : args) {
      if (c == '\0') c = ' ';
    }
    if (args.find(marker) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

bool WaitForState(pid_t pid, bool stopped) {
  for (int waited = 0; waited < kStateWaitMs; waited += 5) {
    const std::string state = ProcessState(pid);
    if (state.empty()) return false;
    if ((state == "T" || state == "t") == stopped) return true;
    usleep(5000);
  }
  return false;
}

TEST(NodeSignals, AStopAndContinueDoesNotEndTheNodeOnlyAStopSignalDoes) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // options after the port
  };
  const Case cases[] = {
      {"until a signal", {}},
      {"with a run time", {"--run-seconds", "3600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = test_support::FreeNodePort(7);
    ASSERT_NE(port, 0);
    std::vector<std::string> argv = {kMivoro, "--log", "/dev/null", "node", "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto node = std::make_unique<ChildProcess>(argv);
    ASSERT_NE(node->WaitForLine("node: running", kStartMs), "") << node->Output();
    const pid_t pid = ChildWith("--port " + std::to_string(port));
    ASSERT_GT(pid, 0);

    // Several rounds: the first may come before the node waits for signals.
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(WaitForState(pid, true)) << node->Output();
      ASSERT_EQ(kill(pid, SIGCONT), 0);
      ASSERT_TRUE(WaitForState(pid, false)) << node->Output();
    }
    EXPECT_EQ(node->Stop(SIGTERM, 20000), 0);
    const std::string out = node->Output();
    EXPECT_EQ(node->CountLines("node: stopping"), 1) << out;
    EXPECT_NE(out.find("node: stopping (SIGTERM)"), std::string::npos) << out;
    EXPECT_NE(out.find("node: stopped (clean)"), std::string::npos) << out;
  }
}

}  // namespace
