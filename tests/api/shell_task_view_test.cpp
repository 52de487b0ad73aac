// The shell's views of a running download: "c" prints the game's block
// bitmap in its text form, "p" and "m" the partner and member dumps, each
// made on the task's own thread; a game number no task has prints nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/console_support.h"
#include "content/bt_file_info.h"
#include "content/seed_info.h"
#include "mivoro/mivoro.h"

namespace {

using test_support::RunShellLine;
using test_support::WaitFor;

constexpr int kBlockSize = 16384;

class ShellTaskView : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mivoro-shell-view-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // An odd client id: no default servers; the name server is a closed
    // local port, so nothing is fetched.
    ASSERT_TRUE(P2PInit("shell-view", 20000 + getpid() % 20000, 4321, 0, 0, nullptr, 0));
    ASSERT_EQ(P2PSetNameServer("127.0.0.1", 9), 0);
  }
  void TearDown() override {
    EXPECT_EQ(P2PClose(), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(ShellTaskView, TheBitmapAndDumpsOfARunningDownload) {
  // Four blocks of game.dat and readme.txt's one. After the seed is made,
  // the second block of game.dat changes: the check finds it missing.
  const std::string save = dir_ + "/game";
  std::filesystem::create_directories(save + "/bin");
  std::ofstream(save + "/bin/game.dat", std::ios::binary) << std::string(4 * kBlockSize, 'g');
  std::ofstream(save + "/readme.txt", std::ios::binary) << std::string(3000, 'r');
  CSeedInfo seed;
  ASSERT_EQ(seed.GenerateFromDir(save, kBlockSize, "game.exe", "", "Viewed"), 0);
  seed.SetGameNumber(41);
  ASSERT_EQ(seed.SaveSeedFile((save + "/.mivoro_seed_info").c_str()), 0);
  ASSERT_EQ(seed.GetBlockCount(), 5u);
  {
    std::fstream f(save + "/bin/game.dat", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(kBlockSize + 10);
    f << 'X';
  }
  const std::string url = "MVR://Viewed&1&" + seed.GetSeedHashText() + "=41";
  MivoroTaskHandle task = P2PNewTask(url.c_str(), save.c_str(), 1);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(WaitFor([&] { return P2PGetStatus(task) == 4; }, 20000)) << "downloading";

  // game.dat's second block is missing, wherever the seed put the file.
  uint32_t game_begin = 0;
  for (const auto& [begin, file] : seed.GetFileMap()) {
    if (file->m_strName == "\\bin\\game.dat") game_begin = begin;
  }
  std::string bits(5, '1');
  bits[game_begin + 1] = '0';
  const test_support::ShellRun c = RunShellLine("c 41");
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.out, "First Slot Num:0 winsize:5 Byte:1\n" + bits + "\n");

  const test_support::ShellRun p = RunShellLine("p 41");
  EXPECT_NE(p.out.find(" All Partner :0 Active Partner :0\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("Total Requested:0KB Received:0KB"), std::string::npos) << p.out;
  EXPECT_EQ(RunShellLine("m 41").rc, 0);

  // No task of that number: nothing at all.
  EXPECT_EQ(RunShellLine("c 42").out, "");
  EXPECT_EQ(RunShellLine("p 42").out, "");
  EXPECT_TRUE(P2PDelete(task, 0));
}

}  // namespace
