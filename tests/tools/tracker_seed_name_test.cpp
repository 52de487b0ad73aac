// Seed names a node may ask for, and the file names they map to.
#include "seed_name.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

// 40 upper-case hex digits, the form file names use.
constexpr const char* kHex = "0123456789ABCDEF0123456789ABCDEF01234567";

// Accepted names are normalised: hex goes to upper case and leading zeros are dropped. Numbers run
// from 0 to 4294967295. A negative number down to -2147483648 is read as a signed 32-bit print and
// adds 2^32: -1294967296 + 4294967296 = 3000000000, and -1 gives 4294967295.
TEST(SeedName, AcceptedNamesMapToOneFileName) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {std::string("17-") + kHex, std::string("17-") + kHex},
      {"17-0123456789abcdef0123456789abcdef01234567", std::string("17-") + kHex},
      {std::string("0017-") + kHex, std::string("17-") + kHex},
      {std::string("0-") + kHex, std::string("0-") + kHex},
      {std::string("4294967295-") + kHex, std::string("4294967295-") + kHex},
      // A number above 2^31 - 1 as a node prints it with "%d".
      {std::string("-1294967296-") + kHex, std::string("3000000000-") + kHex},
      {std::string("-1-") + kHex, std::string("4294967295-") + kHex},
  };
  for (const Case& c : cases) {
    std::string file;
    ASSERT_TRUE(SeedFileName(c.name, &file)) << c.name;
    EXPECT_EQ(file, c.file) << c.name;
  }
}

// Refused names include "-0", -2147483649 (below the signed range), 4294967296 (above 32 bits), 39
// or 41 digits, any suffix, slashes or "%2F", a doubled sign, and a trailing NUL byte.
TEST(SeedName, AnythingElseIsRefused) {
  const std::string hex = kHex;
  const std::string refused[] = {
      "",
      "17",
      "17-",
      "-" + hex,
      "17-" + hex.substr(0, 39),       // 39 digits
      "17-" + hex + "0",               // 41 digits
      "17-" + hex + "-99",             // a suffix
      "17-" + hex.substr(0, 39) + "G",
      "x17-" + hex,
      "4294967296-" + hex,             // above 32 bits
      "12345678901-" + hex,
      "-0-" + hex,
      "-2147483649-" + hex,
      "--17-" + hex,
      "../17-" + hex,
      "17-../../../../etc/passwd" + hex.substr(0, 15),
      "17/-" + hex,
      "17-" + hex.substr(0, 20) + "/" + hex.substr(21),
      "17-" + hex.substr(0, 20) + "%2F" + hex.substr(23),
      "17-" + hex.substr(0, 39) + std::string(1, '\0'),
  };
  for (const std::string& name : refused) {
    // Preset so the test can check that a refused name leaves the output untouched.
    std::string file = "unchanged";
    EXPECT_FALSE(SeedFileName(name, &file)) << name;
    EXPECT_EQ(file, "unchanged");
  }
}

}  // namespace
}  // namespace tracker
