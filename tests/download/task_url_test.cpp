// Task URLs and the task record.
#include <gtest/gtest.h>

#include <string>

#include "download/download_task.h"

namespace {

const std::string kHash = "0123456789ABCDEFabcdef0123456789abcdef01";

struct UrlCase {
  const char* why;
  std::string url;
  bool ok;
  std::string name;
  int64_t length;
  uint32_t number;
};

TEST(TaskUrl, ParsesOrRefusesEveryForm) {
  const UrlCase cases[] = {
      {"plain", "MVR://Game One&123456789&" + kHash + "=42", true, "Game One", 123456789, 42},
      {"prefix in lower case", "mvr://g&1&" + kHash + "=7", true, "g", 1, 7},
      {"sync suffix after the number", "MVR://g&10&" + kHash + "=17,3,abc", true, "g", 10, 17},
      {"41 hash digits use the first 40", "MVR://g&10&" + kHash + "F=5", true, "g", 10, 5},
      {"only 15 length digits count", "MVR://g&1234567890123456789&" + kHash + "=1", true, "g",
       123456789012345, 1},
      {"empty name", "MVR://&5&" + kHash + "=1", true, "", 5, 1},
      {"number stops at a non-digit", "MVR://g&5&" + kHash + "=12x9", true, "g", 5, 12},
      {"39 hash digits", "MVR://g&5&" + kHash.substr(0, 39) + "=1", false, "", 0, 0},
      {"non-hex in the hash", "MVR://g&5&" + kHash.substr(0, 39) + "G=1", false, "", 0, 0},
      {"ftp", "FTP://g&5&" + kHash + "=1", false, "", 0, 0},
      {"http", "http://g&5&" + kHash + "=1", false, "", 0, 0},
      {"other prefix", "XYZ://g&5&" + kHash + "=1", false, "", 0, 0},
      {"no second &", "MVR://g&5" + kHash + "=1", false, "", 0, 0},
      {"no =", "MVR://g&5&" + kHash, false, "", 0, 0},
      {"= only before the hash", "MVR://g=1&5&" + kHash, false, "", 0, 0},
      {"name of 256 characters", "MVR://" + std::string(256, 'n') + "&5&" + kHash + "=1", false,
       "", 0, 0},
      {"name of 255 characters", "MVR://" + std::string(255, 'n') + "&5&" + kHash + "=1", true,
       std::string(255, 'n'), 5, 1},
  };
  for (const UrlCase& c : cases) {
    // The name buffer is prefilled, so an accepted empty name only matches if ParseUrl actually
    // writes the terminator. Its 256 bytes fit a 255-character name plus terminator, which is why
    // 256 characters fail.
    char name[256] = "unchanged";
    // Sentinels that no accepted case expects, so an output left unwritten shows up as a mismatch.
    int64_t length = -1;
    CGameId game;
    uint32_t number = 0;
    int rc = DownLoadTask::ParseUrl(c.url.c_str(), name, sizeof name, &length, &game, &number);
    ASSERT_EQ(rc, c.ok ? 0 : -1) << c.why;
    if (!c.ok) {
      // A refused URL leaves the game id zero, even in cases like "no =" or "ftp" whose hash
      // digits are well formed.
      EXPECT_TRUE(game.IsZero()) << c.why;
      continue;
    }
    EXPECT_EQ(std::string(name), c.name) << c.why;
    EXPECT_EQ(length, c.length) << c.why;
    EXPECT_EQ(number, c.number) << c.why;
    // The mixed-case digits of kHash come back all upper case.
    EXPECT_EQ(game.ToString(), "0123456789ABCDEFABCDEF0123456789ABCDEF01") << c.why;
  }
}

// Name, length and number may be null. A null game id is refused.
TEST(TaskUrl, OptionalOutputsAndSmallNameBuffers) {
  const std::string url = "MVR://abcdef&5&" + kHash + "=9";
  CGameId game;
  EXPECT_EQ(DownLoadTask::ParseUrl(url.c_str(), nullptr, 0, nullptr, &game, nullptr), 0);
  EXPECT_FALSE(game.IsZero());
  // Six bytes cannot hold "abcdef" plus its terminator, so the parse fails. Seven bytes is the
  // exact fit.
  char small[6];
  EXPECT_EQ(DownLoadTask::ParseUrl(url.c_str(), small, sizeof small, nullptr, &game, nullptr), -1);
  char exact[7];
  EXPECT_EQ(DownLoadTask::ParseUrl(url.c_str(), exact, sizeof exact, nullptr, &game, nullptr), 0);
  EXPECT_STREQ(exact, "abcdef");
  // A null URL is refused rather than read.
  EXPECT_EQ(DownLoadTask::ParseUrl(nullptr, exact, sizeof exact, nullptr, &game, nullptr), -1);
  EXPECT_EQ(DownLoadTask::ParseUrl(url.c_str(), exact, sizeof exact, nullptr, nullptr, nullptr),
            -1);
}

// Only TASK_STATUS_CALC_HASH keeps its prefix in the printed name.
TEST(TaskState, NamesForTheConsole) {
  EXPECT_STREQ(TaskStateName(TASK_STATUS_DOWNLOAD_ING), "DOWNLOAD_ING");
  EXPECT_STREQ(TaskStateName(TASK_STATUS_DOWNLOAD_ED), "DOWNLOAD_ED");
  EXPECT_STREQ(TaskStateName(TASK_STATUS_CALC_HASH), "TASK_STATUS_CALC_HASH");
  // Values outside the known states, such as 0 and 10, fall back to "UNKNOW".
  EXPECT_STREQ(TaskStateName(0), "UNKNOW");
  EXPECT_STREQ(TaskStateName(10), "UNKNOW");
}

}  // namespace
