// The host program's capture of the library's console: every byte the library
// prints still reaches the original standard output, and every line reaches
// the watcher, up to the last one printed before the capture ends.
#include "library_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mivoro_cli {
namespace {

// Points standard output at a scratch file for the life of the fixture.
class ConsoleCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mivoro-console-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    path_ = pattern;
    std::fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout_, 0);
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    close(fd);
  }

  void TearDown() override {
    std::fflush(stdout);
    if (saved_stdout_ >= 0) {
      dup2(saved_stdout_, STDOUT_FILENO);
      close(saved_stdout_);
    }
    if (!path_.empty()) unlink(path_.c_str());
  }

  std::string WrittenToStdout() {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_stdout_ = -1;
};

// Far more than a pipe holds, so lines are still in the pipe when the
// capture ends.
TEST_F(ConsoleCaptureTest, EveryLinePrintedBeforeTheEndReachesStdoutAndTheWatcher) {
  constexpr int kLines = 40000;
  std::vector<std::string> seen;
  std::string expected;
  {
    LibraryConsole console([&seen](const std::string& line) { seen.push_back(line); });
    ASSERT_TRUE(console.ok());
    for (int i = 0; i < kLines; ++i) {
      std::printf("library line %06d with some padding to fill the pipe quickly\n", i);
      expected += "library line " + std::string(6 - std::to_string(i).size(), '0') +
                  std::to_string(i) + " with some padding to fill the pipe quickly\n";
    }
    std::printf("PPClose OK\n");
    expected += "PPClose OK\n";
  }
  EXPECT_EQ(WrittenToStdout(), expected);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kLines + 1));
  EXPECT_EQ(seen.front(), "library line 000000 with some padding to fill the pipe quickly");
  EXPECT_EQ(seen.back(), "PPClose OK");
}

TEST_F(ConsoleCaptureTest, ALastLineWithoutNewlineStillReachesTheWatcher) {
  std::vector<std::string> seen;
  {
    LibraryConsole console([&seen](const std::string& line) { seen.push_back(line); });
    ASSERT_TRUE(console.ok());
    std::printf("first\nunfinished");
  }
  EXPECT_EQ(WrittenToStdout(), "first\nunfinished");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "unfinished"}));
}

}  // namespace
}  // namespace mivoro_cli
