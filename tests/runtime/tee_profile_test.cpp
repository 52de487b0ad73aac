/*
 * Reads integers and strings from an INI-style file written in SetUp, whose lines mix CRLF and LF
 * endings, commented lines, section names with odd case and inner spaces, and values that are
 * signed, malformed, empty, too large or quoted. Each lookup is checked against either the stored
 * value or the caller's default, including lookups in missing files, null paths and null sections.
 */
#include "runtime/tee_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/os_test_tmpdir.h"

namespace {

class TeeProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file opens with three marker bytes before its first comment line, and the section
    // written as "[ client ]" must still match lookups for "Client".
    tmp_.Write("p.ini",
               "\xEF\xBB\xBF; comment line\r\n"
               "[Server]\r\n"
               "SendBuf = 4096\r\n"
               "IoCache=77\r\n"
               "  ; IoCache=5\r\n"
               "[ client ]\n"
               "ioCACHE=300\n"
               "Neg=-12\n"
               "Plus=+7\n"
               "Junk=abc\n"
               "Tail=42kb\n"
               "Empty=\n"
               "Huge=99999999999\n"
               "Name = \"quoted text\" \n"
               "noequals\n"
               "[Other]\n"
               "SendBuf=1\n");
    file_ = tmp_ / "p.ini";
  }
  OsTempDir tmp_;
  std::string file_;
};

TEST_F(TeeProfile, IntegersWithDefaults) {
  struct Case {
    const char* section;
    const char* key;
    int32_t expected;
  };
  // Integer rule traced below: an optional sign, then leading digits, so "abc" gives 0, "42kb"
  // gives 42 and 99999999999 clamps to INT32_MAX; a line without '=' defines no key.
  const Case cases[] = {
      {"Server", "SendBuf", 4096},   // spaces around '=', CRLF
      {"server", "SENDBUF", 4096},   // names ignore case
      {"Server", "IoCache", 77},     // the commented-out line does not count
      {"Client", "IoCache", 300},    // same key, other section
      {"Client", "Neg", -12},
      {"Client", "Plus", 7},
      {"Client", "Junk", 0},         // no leading digit
      {"Client", "Tail", 42},        // digits up to the first non-digit
      {"Client", "Empty", 0},
      {"Client", "Huge", INT32_MAX}, // saturates
      {"Client", "Missing", -5},     // missing key: default
      {"Nowhere", "SendBuf", -5},    // missing section: default
      {"Client", "noequals", -5},
      {"Other", "SendBuf", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tee_profile_get_int(file_.c_str(), c.section, c.key, -5), c.expected)
        << c.section << "/" << c.key;
  }
}

TEST_F(TeeProfile, StringsAndMissingFiles) {
  // Surrounding quotes and spaces are stripped from the value, and a null default yields an empty
  // string.
  EXPECT_EQ(tee_profile_get_string(file_.c_str(), "CLIENT", "name", "d"), "quoted text");
  EXPECT_EQ(tee_profile_get_string(file_.c_str(), "Client", "Empty", "d"), "");
  EXPECT_EQ(tee_profile_get_string(file_.c_str(), "Client", "gone", "d"), "d");
  EXPECT_EQ(tee_profile_get_string(file_.c_str(), "Client", "gone", nullptr), "");
  const std::string missing = tmp_ / "missing.ini";
  EXPECT_EQ(tee_profile_get_int(missing.c_str(), "Server", "SendBuf", 9), 9);
  EXPECT_EQ(tee_profile_get_int(nullptr, "Server", "SendBuf", 9), 9);
  EXPECT_EQ(tee_profile_get_int(file_.c_str(), nullptr, "SendBuf", 9), 9);
  // A directory is not a profile file.
  EXPECT_EQ(tee_profile_get_int(tmp_.path().c_str(), "Server", "SendBuf", 9), 9);
  // Paths may use backslashes.
  const std::string back = tmp_.path() + "\\p.ini";
  // A path joined with a backslash must still reach the same file and read 4096.
  EXPECT_EQ(tee_profile_get_int(back.c_str(), "Server", "SendBuf", 9), 4096);
}

}  // namespace
