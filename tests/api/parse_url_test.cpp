/*
 * Drives PPParseUrl through a table of URLs and name-buffer sizes, checking the return code, the
 * name copied out and the size read from the field between the first two '&' characters, then
 * checks null and negative arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivoro/mivoro.h"

namespace {

// One expected outcome: the name is compared only when it is non-null, and the size only when the
// result is 0.
struct UrlCase {
  const char* url;
  int32_t name_size;  // 0: no name buffer
  int32_t result;
  const char* name;
  uint64_t size;
};

TEST(PPParseUrl, NameAndSizeFields) {
  // Names of 256 and 255 characters mark the refused and the accepted edge.
  const std::string long_name(256, 'n');
  const std::string max_name(255, 'n');
  const std::string url_long = "MVR://" + long_name + "&1&H=1";
  const std::string url_max = "MVR://" + max_name + "&1&H=1";
  const UrlCase cases[] = {
      {"MVR://game&1234&ABCD=7", 4, -1, nullptr, 0},  // no room for the terminator
      {"MVR://game&1234&ABCD=7", 5, 0, "game", 1234},
      {"MVR://game&1234&ABCD=7", 16, 0, "game", 1234},
      {"mvr://game&1234&ABCD=7", 16, 0, "game", 1234},  // prefix case does not matter
      {"MVR://game&1234", 16, -1, nullptr, 0},          // no second '&'
      {"MVR://game", 16, -1, nullptr, 0},               // no '&' at all
      {"HTTP://game&1&2", 16, -1, nullptr, 0},
      {"MVR:/", 16, -1, nullptr, 0},
      {"MVR://g&1234567890123456789&x", 16, 0, "g", 123456789012345ull},  // 15 digits count
      {"MVR://g&12ab&x", 16, 0, "g", 12},               // stops at the first non-digit
      {"MVR://&7&x", 16, 0, "", 7},
      {url_long.c_str(), 0, -1, nullptr, 0},            // names of 256 characters are refused
      {url_max.c_str(), 0, 0, nullptr, 1},
  };
  for (const auto& c : cases) {
    // Made fresh for each case, so one case's writes cannot pass for the next case's.
    char name[300] = "untouched";
    uint64_t size = 99;
    int32_t rc = PPParseUrl(c.url, c.name_size ? name : nullptr, c.name_size, &size);
    EXPECT_EQ(rc, c.result) << c.url << " / " << c.name_size;
    if (rc == 0) {
      EXPECT_EQ(size, c.size) << c.url;
      if (c.name) {
        EXPECT_STREQ(name, c.name) << c.url;
      }
    }
  }
}

TEST(PPParseUrl, NullArgumentsAreSafe) {
  EXPECT_EQ(PPParseUrl(nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(PPParseUrl("MVR://a&1&b", nullptr, 0, nullptr), 0);
  char name[8];
  EXPECT_EQ(PPParseUrl("MVR://a&1&b", name, -5, nullptr), -1);
}

}  // namespace
