// Seed names: splitting "<number>-<40 hex digits>[-<number>]", taking the
// name out of a request path, and which names may name a file.
#include "peer/seed_name.h"

#include <gtest/gtest.h>

#include <string>

#include "base/game_id.h"

namespace {

const std::string kHex = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(ParseSeedName, AcceptedNamesGiveNumberIdAndTrailingNumber) {
  struct Case {
    std::string name;
    uint32_t number;
    uint64_t extra;  // 7 when no trailing number is present (left unchanged)
  } cases[] = {
      {"17-" + kHex, 17, 7},
      {"17-" + kHex + "-99", 17, 99},
      {"17-0123456789abcdef0123456789abcdef01234567", 17, 7},  // lower case
      {"0-" + kHex, 0, 7},
      {"4294967295-" + kHex, 4294967295u, 7},
      {"4294967296-" + kHex, 0, 7},  // cut to 32 bits
      // Game numbers above 2^31 - 1 are requested with "%d".
      {"-1294967296-" + kHex, 3000000000u, 7},
      {"-1-" + kHex + "-5", 4294967295u, 5},
      {"17abc-" + kHex, 17, 7},                        // the number stops at a non-digit
      {"17-" + kHex + "-18446744073709551615", 17, 18446744073709551615ull},
      {"17-" + kHex + "-12x", 17, 12},
      {"17-" + kHex + "tail", 17, 7},                  // what follows the digits is not checked
  };
  for (const Case& c : cases) {
    uint32_t number = 1;
    uint64_t extra = 7;
    CGameId game;
    ASSERT_EQ(ParseSeedName(c.name.c_str(), &number, &game, &extra), 0) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
    EXPECT_EQ(extra, c.extra) << c.name;
    EXPECT_EQ(game.ToString(), kHex) << c.name;
  }
}

TEST(ParseSeedName, NamesWithoutTheFormAreRefused) {
  const std::string refused[] = {
      "",
      "17",
      "17-",
      "17-" + kHex.substr(0, 39),        // 39 digits
      "17-" + kHex.substr(0, 39) + "G",  // a non-digit among the 40
      "17-" + kHex.substr(0, 39) + "-99",
      "-" + kHex,                        // the sign's hyphen is no separator
      "17_" + kHex,
  };
  for (const std::string& name : refused) {
    uint32_t number = 0;
    CGameId game;
    EXPECT_EQ(ParseSeedName(name.c_str(), &number, &game), -1) << name;
    EXPECT_TRUE(game.IsZero()) << name;
  }
  CGameId game;
  uint32_t number = 0;
  EXPECT_EQ(ParseSeedName(nullptr, &number, &game), -1);
  EXPECT_EQ(ParseSeedName(("17-" + kHex).c_str(), &number, nullptr), -1);
  // The number and the trailing number are optional outputs.
  EXPECT_EQ(ParseSeedName(("17-" + kHex + "-3").c_str(), nullptr, &game), 0);
}

TEST(SeedNameOfPath, TakesTheTextAfterTheFirstSeedSlash) {
  struct Case {
    const char* path;
    bool found;
    const char* name;
  } cases[] = {
      {"/seed/17-AB", true, "17-AB"},
      {"/seed/", true, ""},
      {"/x/seed/seed/1", true, "seed/1"},
      {"/a/myseed/2", true, "2"},
      {"/Seed/17", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string name = "unchanged";
    EXPECT_EQ(SeedNameOfPath(c.path, &name), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(name, c.name) << c.path;
    }
  }
}

TEST(IsSafeSeedFileName, OnlyPlainNamesInsideTheDirectory) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"17-" + kHex, true},
      {"-1294967296-" + kHex + "-2", true},
      {"", false},
      {"..", false},
      {"17-" + kHex + "/../../x", false},
      {"../17-" + kHex, false},
      {"a/b", false},
      {"a\\b", false},
      {"..\\x", false},
      {"a..b", false},
      {std::string("a\nb"), false},
      {std::string("a\x7f"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeSeedFileName(c.name), c.safe) << c.name;
}

}  // namespace
