// The system log against real files in a fresh temporary log folder.
#include "runtime/system_log.h"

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

#ifdef _WIN32
#include "runtime/os_test_tmpdir.h"  // mkdtemp
#endif

namespace fs = std::filesystem;

namespace {

// Each test starts with the log shut and pointed at a fresh folder of its own, so lines never
// cross between tests.
class SystemLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log is closed before the base folder changes, so a log left open elsewhere is shut
    // first.
    CSystemLog::Uninit();
    char tmpl[] = "/tmp/system_log_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
    tee_log_set_base_dir_for_test(base_.c_str());
  }
  void TearDown() override {
    // Closing comes before removal, so that Uninit's flush lands while the folder still exists.
    CSystemLog::Uninit();
    tee_log_set_base_dir_for_test(nullptr);
    fs::remove_all(base_);
  }
  // Everything in the log folder (the day may change during a test).
  std::string LogText() const {
    std::string all;
    // With no log subfolder, nothing was ever flushed and the text is empty.
    if (!fs::exists(base_ + "/log")) return all;
    // A set orders the files by path. Date-named files therefore come out in day order.
    std::set<fs::path> files;
    for (const auto& e : fs::directory_iterator(base_ + "/log")) files.insert(e.path());
    for (const auto& p : files) {
      std::ifstream f(p, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  std::string base_;
};

// With the threshold 0x80000 and level LOG_ERR, levels numerically above LOG_ERR are dropped,
// including 9. LOG_EMERG is kept. Each line has the form "date time LEVELNAME TAG:text", followed
// by a newline.
TEST_F(SystemLogTest, LevelFilterAndLineFormat) {
  CSystemLog::Init(0x80000, LOG_ERR, 0);
  CSystemLog::Log(LOG_WARNING, "REG", "dropped warning");
  CSystemLog::Log(LOG_ERR, "REG", "kept error %d", 5);
  CSystemLog::Log(9, "REG", "level nine dropped at level 3");
  CSystemLog::Log(LOG_EMERG, "NAT", "emergency");
  ASSERT_GE(CSystemLog::Flush(), 0);
  std::string text = LogText();
  EXPECT_FALSE(Contains(text, "dropped"));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d LOG_ERR REG:kept error 5\n)")))
      << text;
  EXPECT_TRUE(Contains(text, " LOG_EMERG NAT:emergency\n"));

  // A second Init is made without an Uninit. At level LOG_DEBUG the out-of-range levels 9 and -3
  // are both written, under the name LOG_DEBUG.
  CSystemLog::Init(0, LOG_DEBUG, 0);  // the shell's log_level 7
  CSystemLog::Log(9, "X", "nine");
  CSystemLog::Log(-3, "X", "minus");
  ASSERT_GE(CSystemLog::Flush(), 0);
  text = LogText();
  EXPECT_TRUE(Contains(text, " LOG_DEBUG X:nine\n"));
  EXPECT_TRUE(Contains(text, " LOG_DEBUG X:minus\n"));
}

TEST_F(SystemLogTest, ExactlyOneNewline) {
  CSystemLog::Init(0x80000, LOG_DEBUG, 0);
  CSystemLog::Log(LOG_ERR, "T", "no newline");
  CSystemLog::Log(LOG_ERR, "T", "own newline\n");
  CSystemLog::Log(LOG_ERR, "T", "%s", "");
  SYSLOG(LOG_ERR, "MACRO", "value %d", 7);
  ASSERT_GE(CSystemLog::Flush(), 0);
  const std::string text = LogText();
  // The "\n2" means one newline is followed directly by the next line's date, whose year begins
  // with 2.
  EXPECT_TRUE(Contains(text, "T:no newline\n2")) << text;
  EXPECT_TRUE(Contains(text, "T:own newline\n2")) << text;
  EXPECT_TRUE(Contains(text, "T:\n2")) << text;
  // SYSLOG puts "(function:line )" before the text; TestBody is the function gtest generates. The
  // $ requires the macro line to be the last one.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(MACRO:\(TestBody:\d+ \)value 7\n$)"))) << text;
  EXPECT_FALSE(Contains(text, "\n\n"));
}

TEST_F(SystemLogTest, EmergencyReachesTheFileAtOnce) {
  CSystemLog::Init(0x80000, LOG_DEBUG, 0);
  // The first line may be flushed by the 30 s rule; after it the next
  // ordinary line stays in memory for 30 s.
  CSystemLog::Log(LOG_ERR, "T", "first");
  // An ordinary line that is not flushed stays in memory only.
  CSystemLog::Log(LOG_ERR, "T", "buffered");
  EXPECT_FALSE(Contains(LogText(), "buffered"));
  // An emergency line writes itself, and every line buffered before it, with no Flush call.
  CSystemLog::Log(LOG_EMERG, "T", "emergency");
  const std::string text = LogText();
  EXPECT_TRUE(Contains(text, "T:buffered\n"));
  EXPECT_TRUE(Contains(text, "T:emergency\n"));
}

TEST_F(SystemLogTest, FlushesAppendToTheDayFile) {
  CSystemLog::Init(0x80000, LOG_DEBUG, 0);
  CSystemLog::Log(LOG_ERR, "T", "one");
  const int64_t first = CSystemLog::Flush();
  ASSERT_GE(first, 0);
  const size_t after_first = LogText().size();
  CSystemLog::Log(LOG_ERR, "T", "two");
  const int64_t second = CSystemLog::Flush();
  // Flush returns the end position of the file before its write. With one file, that equals the
  // size after the first flush.
  EXPECT_EQ(static_cast<int64_t>(after_first), second) << "end position before the write";
  const std::string text = LogText();
  EXPECT_TRUE(Contains(text, "T:one\n"));
  EXPECT_TRUE(Contains(text, "T:two\n"));
  EXPECT_LT(text.find("T:one"), text.find("T:two"));
  // Both flushes went to a single file named YYYY-MM-DD.log.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(base_ + "/log")) {
    EXPECT_TRUE(std::regex_match(e.path().filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d\.log)")));
    ++files;
  }
  EXPECT_EQ(1u, files);
}

TEST_F(SystemLogTest, MessagesOutsideInitAndUninitAreDropped) {
  CSystemLog::Log(LOG_EMERG, "T", "before init");
  // Before Init, nothing is kept, and Flush reports -1.
  EXPECT_EQ(-1, CSystemLog::Flush());
  CSystemLog::Init(0x80000, LOG_DEBUG, 0);
  CSystemLog::Log(LOG_ERR, "T", "while open");
  CSystemLog::Uninit();  // flushes
  CSystemLog::Log(LOG_EMERG, "T", "after uninit");
  // The second Init starts with nothing from the closed session.
  CSystemLog::Init(0x80000, LOG_DEBUG, 0);
  ASSERT_GE(CSystemLog::Flush(), 0);
  const std::string text = LogText();
  EXPECT_TRUE(Contains(text, "T:while open\n"));
  EXPECT_FALSE(Contains(text, "before init"));
  EXPECT_FALSE(Contains(text, "after uninit"));
}

TEST_F(SystemLogTest, UnwritableFolderKeepsTheLinesForLater) {
  const std::string blocker = base_ + "/not_a_dir";
  // A regular file where the base folder should be makes every write under it fail.
  std::ofstream(blocker) << "x";
  tee_log_set_base_dir_for_test(blocker.c_str());
  CSystemLog::Init(0x80000, LOG_DEBUG, 0);
  CSystemLog::Log(LOG_ERR, "T", "kept across a failed flush");
  // The failed flush returns -1 but keeps the line, and the next flush into the real folder writes
  // it.
  EXPECT_EQ(-1, CSystemLog::Flush());
  tee_log_set_base_dir_for_test(base_.c_str());
  ASSERT_GE(CSystemLog::Flush(), 0);
  EXPECT_TRUE(Contains(LogText(), "T:kept across a failed flush\n"));
}

TEST_F(SystemLogTest, ConcurrentWritersLoseNoLine) {
  // A small threshold makes the writers flush while others append.
  CSystemLog::Init(4096, LOG_DEBUG, 0);
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        CSystemLog::Log(LOG_ERR, "W", "writer %d line %d end", t, i);
        // Every 500th line, a console print is mixed in with the log calls.
        if (i % 500 == 0) ColorPrintf(2, "%s", "");
      }
    });
  }
  for (auto& w : writers) w.join();
  // Uninit flushes the lines that are still in memory.
  CSystemLog::Uninit();
  const std::string text = LogText();
  std::set<std::pair<int, int>> seen;
  // Each match has to be a whole line. A line broken up by another writer would not match.
  std::regex line(R"(LOG_ERR W:writer (\d+) line (\d+) end\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    seen.emplace(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  // All 12000 pairs appear (6 threads times 2000 lines), so no line was lost.
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
  // The newline count equals the number of distinct matches, so there is no duplicate, torn or
  // stray line.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), seen.size());
}

}  // namespace
