// Module logs against real files in a fresh temporary log folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system_log.h"
#include "runtime/tee_file.h"
#include "runtime/tee_log_os.h"
#include "runtime/tee_time.h"

#ifdef _WIN32
#include "runtime/os_test_tmpdir.h"  // mkdtemp
#endif

namespace fs = std::filesystem;

namespace {

// Exercises CModuleLog and ColorPrintf against real files. Before each test the fixture makes a
// fresh folder with mkdtemp and points the log base directory at it; after the test it resets the
// directory and removes the folder, so every test starts with no log files. Logs land in the
// DownCoreLog subfolder under day-stamped names. FileText reads back every day file of one log,
// and SetAgeDays backdates files for the clean-up test.
class ModuleLogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/module_log_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
    dir_ = base_ + "/DownCoreLog/";
    tee_log_set_base_dir_for_test(base_.c_str());
  }
  void TearDown() override {
    tee_log_set_base_dir_for_test(nullptr);
    fs::remove_all(base_);
  }
  // Every day file of the named log, concatenated.
  std::string FileText(const std::string& name) const {
    std::string all;
    if (!fs::exists(dir_)) return all;
    // A sorted set joins the day files in path order, which is date order for the YYYY-MM-DD---
    // prefix.
    std::set<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (std::regex_match(e.path().filename().string(),
                           std::regex(R"(\d{4}-\d\d-\d\d---)" + name))) {
        files.insert(e.path());
      }
    }
    for (const auto& p : files) {
      std::ifstream f(p, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }
  static void SetAgeDays(const std::string& path, int days) {
    // File times count 100-nanosecond ticks, so one day is 86400 × 10^7 ticks and three days back
    // is 2.592 × 10^12 ticks earlier.
    const uint64_t t = tee_filetime_now() - static_cast<uint64_t>(days) * 86400ull * 10000000ull;
    ASSERT_EQ(0, tee_set_file_times(path.c_str(), t, t));
  }
  std::string base_;
  std::string dir_;
};

TEST_F(ModuleLogTest, WriteAddsNothingAndFlushesAppend) {
  CModuleLog log("SYNC.txt", false);
  // Write returns the number of characters formatted, 6 for "a=123\n", and adds no prefix or
  // newline of its own.
  EXPECT_EQ(6, log.Write("a=%d\n", 123));
  EXPECT_EQ(3, log.Write("raw"));
  EXPECT_EQ(0, log.Write("%s", ""));
  EXPECT_EQ(0, log.Flush());
  EXPECT_EQ(0u, log.Buffered());
  EXPECT_EQ("a=123\nraw", FileText("SYNC.txt"));
  EXPECT_EQ(0, log.Flush()) << "nothing buffered";
  // A later flush appends to the same day file rather than replacing it.
  log.Write("|second");
  EXPECT_EQ(0, log.Flush());
  EXPECT_EQ("a=123\nraw|second", FileText("SYNC.txt"));
}

TEST_F(ModuleLogTest, MacroPrefixAndDestructorFlush) {
  {
    CModuleLog log("syncto-3.txt", true);
    // MODLOG puts a time stamp and the calling function and line before the text. Leaving the
    // scope flushes it with no explicit Flush.
    MODLOG(log, "RECV %d\n", 9);
  }
  const std::string text = FileText("syncto-3.txt");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}-\[TestBody:\(line:\d+\)\]RECV 9\n)")))
      << text;
}

TEST_F(ModuleLogTest, LargeBufferFlushesOnTheNextWrite) {
  CModuleLog log("big.txt", false);
  // 0x40001 bytes is one past 256 KiB. The write that crosses the mark stays buffered, and the
  // next write flushes that text before keeping its own 4 bytes.
  const std::string chunk(0x40001, 'x');
  log.Write("%s", chunk.c_str());
  EXPECT_EQ("", FileText("big.txt"));
  log.Write("tail");
  EXPECT_EQ(chunk, FileText("big.txt"));
  EXPECT_EQ(4u, log.Buffered());
}

TEST_F(ModuleLogTest, FailedFlushKeepsTheText) {
  const std::string blocker = base_ + "/blocker";
  std::ofstream(blocker) << "x";
  // With a regular file as the base directory the log folder cannot be made. Flush fails and keeps
  // all 9 bytes for a later attempt.
  tee_log_set_base_dir_for_test(blocker.c_str());
  CModuleLog log("keep.txt", false);
  log.Write("precious\n");
  EXPECT_EQ(-1, log.Flush());
  EXPECT_EQ(9u, log.Buffered());
  tee_log_set_base_dir_for_test(base_.c_str());
  EXPECT_EQ(0, log.Flush());
  EXPECT_EQ("precious\n", FileText("keep.txt"));
}

TEST_F(ModuleLogTest, CleanUpDeletesOldFilesOnly) {
  CModuleLog log("share_mng.txt", false);
  log.Write("today\n");
  ASSERT_EQ(0, log.Flush());
  const std::string old_file = dir_ + "2001-01-01---SYNC.txt";
  const std::string young_file = dir_ + "yesterday.txt";
  const std::string old_dir = dir_ + "archive";
  const std::string file_in_dir = old_dir + "/inner.txt";
  std::ofstream(old_file) << "old";
  std::ofstream(young_file) << "young";
  fs::create_directory(old_dir);
  std::ofstream(file_in_dir) << "inner";
  // The files aged 3 and 5 days are old enough to go and the 1-day file is not. CleanUp returns
  // the number of files it deleted, here only the 3-day one, since the folder and its contents are
  // skipped.
  SetAgeDays(old_file, 3);
  SetAgeDays(young_file, 1);
  SetAgeDays(file_in_dir, 5);
  SetAgeDays(old_dir, 5);

  EXPECT_EQ(1, log.CleanUp());
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
  EXPECT_TRUE(fs::is_directory(old_dir)) << "folders are left alone";
  EXPECT_TRUE(fs::exists(file_in_dir)) << "only the folder itself is cleaned";
  EXPECT_EQ("today\n", FileText("share_mng.txt"));
}

TEST_F(ModuleLogTest, LockedLogTakesConcurrentWriters) {
  CModuleLog log("SYNC.txt", true);
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each line is unique per writer and index, so the set below counts the lines that came
    // through whole.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        // Long lines pass the 256 KiB mark often, so writers flush while
        // others append.
        log.Write("writer %d line %d %0100d end\n", t, i, 0);
        if (i % 700 == 0) log.Flush();
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(0, log.Flush());
  const std::string text = FileText("SYNC.txt");
  std::set<std::pair<int, int>> seen;
  std::regex line(R"(writer (\d+) line (\d+) 0{100} end\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    seen.emplace(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
  // As many newlines as matched lines means no line was cut or mixed into another.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), seen.size());
}

TEST(ColorPrintf, PlainTextWhenNotATerminal) {
  testing::internal::CaptureStdout();
  // Colors 1 and 7 both print just the formatted text, and ColorPrintf returns 0.
  EXPECT_EQ(0, ColorPrintf(1, "red %d\n", 1));
  EXPECT_EQ(0, ColorPrintf(7, "plain\n"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("red 1\nplain\n", out);  // captured output is a file, not a terminal
}

}  // namespace
