// Download tasks through the exports: creation from a URL with each start
// mode, pausing and resuming, the values reported for a task, and deletion
// with and without the game's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "content/seed_info.h"
#include "mivoro/mivoro.h"
#include "support/wait_for.h"

namespace {

constexpr char kHash[] = "00112233445566778899AABBCCDDEEFF00112233";

// Gives each asynchronous state change up to 20 seconds, so slow machines do not fail a test that
// only polls.
bool WaitFor(const std::function<bool()>& condition) {
  return test_support::WaitFor(condition, std::chrono::seconds(20));
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class TaskExports : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mivoro-task-exports-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so each run gets its own empty directory under /tmp.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // An odd client id: no default servers, no name look-ups; the name
    // server is a closed local port, so seed requests go nowhere.
    ASSERT_TRUE(P2PInit("task-exports", 20000 + getpid() % 20000, 4321, 0, 0, nullptr, 0));
    ASSERT_EQ(P2PSetNameServer("127.0.0.1", 9), 0);
  }
  void TearDown() override {
    EXPECT_EQ(P2PClose(), 0);
    // The error_code overload keeps remove_all from throwing inside TearDown when the directory is
    // already partly gone.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static std::string Url(int number) {
    return "MVR://Game " + std::to_string(number) + "&123456789&" + kHash + "=" +
           std::to_string(number);
  }
  std::string dir_;
};

TEST_F(TaskExports, StartModeDecidesWhetherTheNewTaskDownloads) {
  struct Case {
    int32_t start_mode;
    uint8_t state;
  };
  // Start mode 0 creates the task paused; 1 and larger values download.
  const Case cases[] = {{1, 4}, {0, 5}, {3, 4}};
  // Each case takes the next number, so the cases use g10, g11 and g12 with distinct URLs, and no
  // two tasks share a URL.
  int number = 10;
  for (const Case& c : cases) {
    // One game at a time: the hash names the game.
    std::string save = dir_ + "/g" + std::to_string(number);
    MivoroTaskHandle task = P2PNewTask(Url(number).c_str(), save.c_str(), c.start_mode);
    ASSERT_NE(task, nullptr) << c.start_mode;
    EXPECT_TRUE(WaitFor([&] { return P2PGetStatus(task) == c.state; })) << c.start_mode;
    // The state holds once the task's runtime task is up and has its timers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(P2PGetStatus(task), c.state) << c.start_mode;
    // The 1 also deletes the save directory, so the next case starts without leftovers.
    EXPECT_TRUE(P2PDelete(task, 1));
    ++number;
  }
}

TEST_F(TaskExports, ATaskReportsItsValuesAndFollowsPauseAndStart) {
  const std::string url = Url(7);
  MivoroTaskHandle task = P2PNewTask(url.c_str(), (dir_ + "/seven/").c_str(), 1);
  ASSERT_NE(task, nullptr);
  // The same URL is refused even with a different save directory, because tasks are looked up by
  // URL.
  EXPECT_EQ(P2PNewTask(url.c_str(), (dir_ + "/again").c_str(), 1), nullptr) << "one task per URL";
  EXPECT_EQ(P2PGetTaskFromUrl(url.c_str()), task);
  // Lookup is by the whole URL, so a longer string with the same prefix finds nothing.
  EXPECT_EQ(P2PGetTaskFromUrl((url + "x").c_str()), nullptr);
  ASSERT_NE(P2PGetFileName(task), nullptr);
  EXPECT_EQ(std::string(P2PGetFileName(task)), dir_ + "/seven");
  EXPECT_EQ(P2PGetFileSize(task), 0u) << "the size comes from the seed, which is not known yet";
  EXPECT_EQ(P2PGetCapability(task), 0u);
  EXPECT_EQ(P2PGetSpeed(task), 0u);
  EXPECT_EQ(P2PGetMemberNum(task), 0);
  EXPECT_EQ(P2PGetPartnerNum(task), 0);

  // The task must be downloading before the pause is meaningful; the status is read right after
  // P2PPause and P2PStart, so both are expected to take effect before they return.
  ASSERT_TRUE(WaitFor([&] { return P2PGetStatus(task) == 4; }));
  EXPECT_TRUE(P2PPause(task));
  EXPECT_EQ(P2PGetStatus(task), 5);
  EXPECT_TRUE(P2PStart(task));
  EXPECT_EQ(P2PGetStatus(task), 4);
}

TEST_F(TaskExports, DeletingKeepsOrRemovesTheFilesAndRetiresTheHandle) {
  struct Case {
    uint8_t delete_files;
    bool dir_left;
  };
  int number = 20;
  for (Case c : {Case{1, false}, Case{0, true}}) {
    const std::string save = dir_ + "/game" + std::to_string(number);
    MivoroTaskHandle task = P2PNewTask(Url(number).c_str(), save.c_str(), 1);
    ASSERT_NE(task, nullptr);
    // std::ofstream does not create directories, so the file only lands if P2PNewTask already
    // created the save directory.
    std::ofstream(save + "/data.pak") << "game bytes";
    ASSERT_TRUE(P2PDelete(task, c.delete_files));
    EXPECT_EQ(IsDirectory(save), c.dir_left) << int(c.delete_files);
    // The deleted handle is still queried, and the test expects a fixed status for it rather than
    // the task's last state.
    EXPECT_EQ(P2PGetStatus(task), 97) << "the handle is no longer a task";
    EXPECT_FALSE(P2PStart(task));
    EXPECT_EQ(P2PGetTaskFromUrl(Url(number).c_str()), nullptr);
    ++number;
  }
  EXPECT_TRUE(IsDirectory(dir_)) << "only the game's own directory goes";
}

TEST_F(TaskExports, AGameAlreadyInItsDirectoryReportsItsSizeAndFinishes) {
  const std::string save = dir_ + "/installed";
  std::filesystem::create_directories(save + "/bin");
  // The two files hold 70000 and 3000 bytes, so the seed built from the directory describes 73000
  // bytes.
  std::ofstream(save + "/bin/game.dat", std::ios::binary) << std::string(70000, 'g');
  std::ofstream(save + "/readme.txt", std::ios::binary) << std::string(3000, 'r');
  CSeedInfo seed;
  ASSERT_EQ(seed.GenerateFromDir(save, 16384, "game.exe", "", "Installed"), 0);
  seed.SetGameNumber(40);
  ASSERT_EQ(seed.SaveSeedFile((save + "/.mivoro_seed_info").c_str()), 0);
  // The hash comes from the generated seed, and "=40" matches SetGameNumber(40), so the task
  // matches the seed file already in the directory; the middle field 1 differs from the real size.
  const std::string url = "MVR://Installed&1&" + seed.GetSeedHashText() + "=40";

  MivoroTaskHandle task = P2PNewTask(url.c_str(), save.c_str(), 1);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(WaitFor([&] { return P2PGetStatus(task) == 6; })) << "found whole on disk";
  EXPECT_EQ(P2PGetFileSize(task), 73000u) << "the seed's size, not the URL's";
  EXPECT_EQ(P2PGetCapability(task), 73000u);
  EXPECT_TRUE(std::filesystem::exists(save + "/.mivoro_bitmap_info"));
  // A 0 keeps the files, so the installed game must survive the task's removal.
  EXPECT_TRUE(P2PDelete(task, 0));
  EXPECT_TRUE(std::filesystem::exists(save + "/bin/game.dat")) << "the game stays";
}

TEST_F(TaskExports, BadUrlsAndDirectoriesMakeNoTask) {
  const std::string file = dir_ + "/a-file";
  // A regular file at this path makes file + "/g" impossible to create as a directory.
  std::ofstream(file) << "x";
  // A hash field of only "123" is expected to be refused, unlike the 40-digit kHash.
  EXPECT_EQ(P2PNewTask("MVR://g&1&123=4", (dir_ + "/g").c_str(), 1), nullptr);
  EXPECT_EQ(P2PNewTask("HTTP://example/seed", (dir_ + "/g").c_str(), 1), nullptr);
  EXPECT_EQ(P2PNewTask(Url(5).c_str(), (file + "/g").c_str(), 1), nullptr);
  EXPECT_EQ(P2PNewTask(nullptr, (dir_ + "/g").c_str(), 1), nullptr);
  EXPECT_EQ(P2PNewTask(Url(5).c_str(), nullptr, 1), nullptr);
}

}  // namespace
