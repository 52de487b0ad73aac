// Seed files in the seed directory: written whole under their name or not
// at all, replacing an older one, never outside the directory.
#include "peer/seed_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "http_seed_test_util.h"
#include "runtime/os_test_tmpdir.h"
#include "runtime/tee_file.h"

using http_seed_test::CountedBuffer;
using http_seed_test::ReadFileText;
using http_seed_test::TreeOf;
using http_seed_test::WriteFileText;

namespace {

// A name in the seed form (a number, a hyphen and 40 hex digits), so the name checks pass and only
// the write itself is tested.
const std::string kName = std::string("17-") + http_seed_test::kHex;

// Wraps the bytes in a counted buffer and passes `length` separately, so a test can claim more or
// fewer bytes than the buffer holds; 0 means written, -1 refused.
int Save(const std::string& dir, const std::string& name, const std::string& bytes, uint32_t length) {
  CountedBuffer seed(bytes);
  return SaveSeedFile(dir, name, seed, length);
}

TEST(SeedFile, DefaultDirectoryIsSeedBesideTheProgram) {
  ASSERT_NE(tee_get_module_path(), nullptr);
  EXPECT_EQ(DefaultSeedDir(), std::string(tee_get_module_path()) + "/seed");
}

TEST(SeedFile, WritesTheSeedReplacingAnOlderOneAndMakesTheDirectory) {
  OsTempDir tmp;
  // Two directory levels that do not exist yet: the save has to create both before it writes.
  const std::string dir = tmp / "deep/seed";
  ASSERT_EQ(Save(dir, kName, "first seed bytes", 16), 0);
  EXPECT_EQ(ReadFileText(dir + "/" + kName), "first seed bytes");
  // Only `length` bytes are the seed; a shorter replacement leaves no tail.
  ASSERT_EQ(Save(dir, kName, "second+surplus", 6), 0);
  EXPECT_EQ(ReadFileText(dir + "/" + kName), "second");
  // Only the seed remains; the temporary ".part" file the write goes through is gone after
  // success.
  EXPECT_EQ(TreeOf(dir), std::vector<std::string>{kName});
}

TEST(SeedFile, RefusedSeedsLeaveTheOlderFileAlone) {
  OsTempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = dir + "/" + kName;
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t length;
    bool partIsDirectory;  // a directory where the temporary file goes: the write fails
  } cases[] = {
      {"empty answer", "", 0, false},
      {"fewer bytes than the length", "abc", 4, false},
      {"temporary file cannot be written", "new seed", 8, true},
  };
  for (const Case& c : cases) {
    // Each case starts from the same old file, so a refusal that touched it shows up in the check
    // below.
    WriteFileText(path, "old seed");
    if (c.partIsDirectory) std::filesystem::create_directory(path + ".part");
    // Refusals print a message; capturing it keeps the test output quiet.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Save(dir, kName, c.bytes, c.length), -1) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFileText(path), "old seed") << c.what;
    // Removes the blocking directory so the next case and the final tree check see only the seed.
    std::filesystem::remove(path + ".part");
  }
  EXPECT_EQ(TreeOf(dir), std::vector<std::string>{kName});
}

TEST(SeedFile, AFailedRenameLeavesNoTemporaryFile) {
  OsTempDir tmp;
  // A non-empty directory under the seed's name: the rename cannot replace it.
  std::filesystem::create_directories(tmp / kName + "/inside");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Save(tmp.path(), kName, "seed", 4), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The refusal is reported with the full target path.
  EXPECT_NE(out.find("Seed file " + tmp / kName + " not written"), std::string::npos) << out;
  // The directory stays as it was and no ".part" file is left behind.
  EXPECT_EQ(TreeOf(tmp.path()), (std::vector<std::string>{kName, kName + "/inside"}));
}

TEST(SeedFile, NamesThatLeaveTheDirectoryAreRefused) {
  OsTempDir tmp;
  const std::string dir = tmp / "seed";
  const std::string names[] = {"", "..", "../escaped", "a/../../escaped", "..\\escaped", "sub/name"};
  for (const std::string& name : names) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Save(dir, name, "seed", 4), -1) << name;
    testing::internal::GetCapturedStdout();
  }
  // Nothing was created, not even the seed directory, so names are checked before any directory is
  // made.
  EXPECT_TRUE(TreeOf(tmp.path()).empty());
}

TEST(SeedFile, ADirectoryThatCannotBeMadeIsReported) {
  OsTempDir tmp;
  // A plain file where a directory is needed makes creating "file/seed" fail.
  WriteFileText(tmp / "file", "x");
  const std::string dir = tmp / "file/seed";
  testing::internal::CaptureStdout();
  EXPECT_EQ(Save(dir, kName, "seed", 4), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Create Dir:" + dir + " Error\n"), std::string::npos) << out;
}

}  // namespace
