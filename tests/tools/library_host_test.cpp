// A host that loads libmivoro.so with dlopen, as a real host application
// does, and checks what the library exports and that start/stop cycles leave
// nothing behind.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>

#include "mivoro/mivoro.h"
#include "mivoro/mivoro_host.h"

// UBSan's check of calls through dlsym'd pointers keeps type records for the
// life of the process; they are not the library's.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libubsan.so\n"; }

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

TEST(LibraryHost, ExportsExactlyThePublicFunctions) {
  const std::set<std::string> expected = {
      "P2PInit", "P2PClose", "P2PSetNameServer", "P2PSetTracker", "P2PModifyLisen",
      "PPParseUrl", "P2PNewTask", "P2PGetTaskFromUrl", "P2PAddShareFile", "P2PRemoveShareFile",
      "P2PStart", "P2PPause", "P2PDelete", "P2PGetFileName", "P2PGetFileSize", "P2PGetSpeed",
      "P2PGetCapability", "P2PGetStatus", "P2PGetMemberNum", "P2PGetPartnerNum",
      "P2PSetSpeedLimit", "P2PSetSyncSpeed", "P2PSetClientType", "P2PGetClientType",
      "P2PPeerSetUserId", "P2PSetTmpDownload", "P2PSyncPath", "P2PSyncGameTo",
      "P2PSyncGameFrom", "P2PDeployGameTo", "P2PDeleteNodeGame", "P2POpenDbg", "P2PCloseDbg",
      "P2PBeginShell", "P2PShellAddCommand"};
  ASSERT_EQ(expected.size(), 35u);
  // Beside them, the host statistics of mivoro_host.h.
  const std::set<std::string> host = {"mivoro_received_data_bytes", "mivoro_served_data_bytes",
                                      "mivoro_served_peer_count", "mivoro_unheld_block_count"};
  // And the pull with a rate limit of mivoro_pull.h.
  const std::set<std::string> pull = {"mivoro_sync_game_from"};
  // And the trusted orderers of mivoro_orders.h.
  const std::set<std::string> orders = {"mivoro_set_orderers"};
  // And the version query of mivoro_version.h.
  const std::set<std::string> version = {"mivoro_version", "mivoro_version_number"};
  // And the console control of mivoro_console.h and the node state of mivoro_node.h.
  const std::set<std::string> console = {"mivoro_console_show", "mivoro_console_shown",
                                         "mivoro_set_console_sink"};
  const std::set<std::string> node = {"mivoro_registration_state", "mivoro_last_registration",
                                      "mivoro_bound_port", "mivoro_pongs", "mivoro_refused_orders"};
  std::string out = RunCommand(std::string("nm -D --defined-only ") + MIVORO_LIB_PATH);
  std::set<std::string> exported;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // "<address> <type> <name>"; only functions and data count, not the
    // version node the linker adds.
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos || sp < 2) continue;
    char type = line[sp - 1];
    if (type == 'A') continue;
    exported.insert(line.substr(sp + 1));
  }
  std::set<std::string> all = expected;
  all.insert(host.begin(), host.end());
  all.insert(pull.begin(), pull.end());
  all.insert(orders.begin(), orders.end());
  all.insert(version.begin(), version.end());
  all.insert(console.begin(), console.end());
  all.insert(node.begin(), node.end());
  EXPECT_EQ(exported, all);
}

TEST(LibraryHost, TwentyStartStopCyclesLeaveNoThreadBehind) {
  void* lib = dlopen(MIVORO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<decltype(&P2PInit)>(dlsym(lib, "P2PInit"));
  auto close = reinterpret_cast<decltype(&P2PClose)>(dlsym(lib, "P2PClose"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(close, nullptr);
  const int before = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    // Odd client id: the library contacts no server.
    ASSERT_TRUE(init("library-host-test", 20000 + getpid() % 20000, 2u * i + 1, i, 0, nullptr, 0))
        << "cycle " << i;
    ASSERT_EQ(close(), 0) << "cycle " << i;
  }
  EXPECT_EQ(ThreadCount(), before);
  // The library stays loaded, as in a real host: its process-wide singletons
  // live until the process ends.
}

// The count of blocks nobody holds answers for live tasks only, and
// tells "not known" apart from a count while the task has no seed.
TEST(LibraryHost, UnheldBlockCountKnowsOnlyLiveTasks) {
  void* lib = dlopen(MIVORO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<decltype(&P2PInit)>(dlsym(lib, "P2PInit"));
  auto close = reinterpret_cast<decltype(&P2PClose)>(dlsym(lib, "P2PClose"));
  auto new_task = reinterpret_cast<decltype(&P2PNewTask)>(dlsym(lib, "P2PNewTask"));
  auto remove = reinterpret_cast<decltype(&P2PDelete)>(dlsym(lib, "P2PDelete"));
  auto unheld = reinterpret_cast<decltype(&mivoro_unheld_block_count)>(
      dlsym(lib, "mivoro_unheld_block_count"));
  ASSERT_TRUE(init && close && new_task && remove && unheld);
  int not_a_task = 0;
  auto* bogus = reinterpret_cast<MivoroTaskHandle>(&not_a_task);
  EXPECT_EQ(unheld(nullptr), -1);
  EXPECT_EQ(unheld(bogus), -1);

  char dir[] = "/tmp/mivoro-unheld-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(init("library-host-test", 20000 + getpid() % 20000, 1, 0, 0, nullptr, 0));
  EXPECT_EQ(unheld(bogus), -1);
  const std::string url = "MVR://Unheld&1000&" + std::string(40, 'A') + "=77";
  MivoroTaskHandle task = new_task(url.c_str(), (std::string(dir) + "/Game").c_str(), 1);
  ASSERT_NE(task, nullptr);
  // Odd client id: no server is asked, so no seed comes and nothing can be counted.
  EXPECT_EQ(unheld(task), -2);
  EXPECT_TRUE(remove(task, 1));
  EXPECT_EQ(unheld(task), -1);
  ASSERT_EQ(close(), 0);
  EXPECT_EQ(unheld(task), -1);
  RunCommand(std::string("rm -rf ") + dir);
}

}  // namespace
