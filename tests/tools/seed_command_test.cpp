// "mivoro seed" and "mivoro check" run as processes on real trees; the seed
// is read back by tests/tools/seed_reader.py, written from the seed layout
// alone.
#include <gtest/gtest.h>

#include "tools/process_support.h"
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = test_support::ProcessResult;
Result Capture(const std::string& cmd) { return test_support::RunCapture(cmd); }

// Drops trailing newlines, then returns what follows the last newline left, or the whole text if
// there is none; "a\nb\n\n" gives "b". The seed command prints its URL last, which is why this is
// used.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t cut = t.find_last_of('\n');
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

// Fills the file with n bytes from a linear congruential generator, taking bits 16 to 23 of each
// state, so the same seed always gives the same content. Parent directories are created first, and
// n of 0 leaves an empty file.
void Write(const fs::path& path, size_t n, int seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 16));
  }
}

class SeedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and base_ is
    // copied only after it returns with the created name.
    std::string tmpl = (fs::temp_directory_path() / "mivoro-seedcmd-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // The space in "Game Dir" checks that the commands quote paths; every shell line below wraps
    // paths in single quotes.
    game_ = base_ + "/Game Dir";
    const size_t S = 4096;
    Write(game_ + "/start.exe", 3 * S + S / 3, 1);         // 4 blocks
    Write(game_ + "/big.dat", 3 * S + S / 3 - 1, 2);       // 3 blocks
    Write(game_ + "/exact.dat", S, 3);
    Write(game_ + "/tiny.txt", 10, 4);
    Write(game_ + "/Data/Maps/m1.map", 2 * S + 7, 5);
    Write(game_ + "/Data/readme.txt", 255, 6);
    // An empty file and an empty directory take no blocks, but the reader checks further down that
    // both are still recorded.
    Write(game_ + "/zero.cfg", 0, 7);
    fs::create_directories(game_ + "/Saves/Empty");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Library lines go to lib.log inside base_, so TearDown removes them, and stderr joins stdout so
  // usage and error texts can be searched in r.out.
  Result Mivoro(const std::string& args) {
    return Capture(std::string(MIVORO_BIN_DIR) + "/mivoro --log '" + base_ + "/lib.log' " + args +
                   " 2>&1");
  }
  Result Reader(const std::string& args) {
    return Capture("python3 '" + std::string(MIVORO_SOURCE_DIR) + "/tests/tools/seed_reader.py' " +
                   args + " 2>&1");
  }

  std::string base_, game_;
};

TEST_F(SeedCommand, WritesASeedAnIndependentReaderAcceptsAndPrintsTheUrl) {
  Result r = Mivoro("seed '" + game_ + "' --game 77 --block-size 4096 --name Demo --exe start.exe"
                    " --params '-window'");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string seed_file = game_ + "/.mivoro_seed_info";
  ASSERT_TRUE(fs::exists(seed_file));

  Result read = Reader("'" + seed_file + "' '" + game_ + "'");
  ASSERT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find("\"game\": 77"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\"name\": \"Demo\""), std::string::npos);
  EXPECT_NE(read.out.find("\"exe\": \"start.exe\""), std::string::npos);
  EXPECT_NE(read.out.find("\"params\": \"-window\""), std::string::npos);
  EXPECT_NE(read.out.find("\"blocks\": 12"), std::string::npos) << read.out;  // 4+3+1+1+2+1
  // The empty directory is stored with a leading backslash and backslash separators; the reader's
  // quoted output doubles each backslash.
  EXPECT_NE(read.out.find("\"\\\\Saves\\\\Empty\""), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("zero.cfg"), std::string::npos) << read.out;  // recorded, no blocks

  // The last line is the task URL: name, total size, seed hash, game number.
  size_t hash_at = read.out.find("\"seed_hash\": \"") + 14;
  std::string hash = read.out.substr(hash_at, 40);
  // Sum of the file sizes: 13653 + 13652 + 4096 + 10 + 8199 + 255 = 39865; zero.cfg adds nothing.
  uint64_t total = 3 * 4096 + 4096 / 3 + 3 * 4096 + 4096 / 3 - 1 + 4096 + 10 + 2 * 4096 + 7 + 255;
  EXPECT_EQ(LastLine(r.out), "MVR://Demo&" + std::to_string(total) + "&" + hash + "=77");

  Result check = Mivoro("check '" + game_ + "'");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("12 of 12 blocks intact"), std::string::npos) << check.out;
}

TEST_F(SeedCommand, ChecksFindDamage) {
  ASSERT_EQ(Mivoro("seed '" + game_ + "' --game 3 --block-size 4096").status, 0);
  {
    // Opening with in|out keeps the file's length. Bytes 5000 and 5001 fall in the second
    // 4096-byte range of big.dat, and the closing brace flushes them before check runs.
    std::fstream f(game_ + "/big.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put('\x7f');
    f.put('\x01');
  }
  Result check = Mivoro("check '" + game_ + "'");
  // Damage makes check exit with 1 rather than 0.
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("11 of 12 blocks intact"), std::string::npos) << check.out;
}

TEST_F(SeedCommand, TheLargestBlockThatCanTravelIsAccepted) {
  // 65535 packets of 1024 bytes: every file of the tree fits in one block.
  Result r = Mivoro("seed '" + game_ + "' --game 9 --block-size 67107840");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("blocks of 67107840 bytes"), std::string::npos) << r.out;
  Result check = Mivoro("check '" + game_ + "'");
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(SeedCommand, UsageAndFailures) {
  struct Case {
    std::string args;
    int status;
    const char* text;
  };
  // Status 2 marks bad usage caught while parsing, and 1 a failure found afterwards. 68157440 is
  // 65 MiB, 67107841 is one past the limit, and 99999999999 does not fit in 32 bits.
  const Case cases[] = {
      {"seed '" + game_ + "'", 2, "missing --game"},
      {"seed --game 5", 2, "missing DIR"},
      {"seed '" + game_ + "' --game 0", 2, "--game"},
      {"seed '" + game_ + "' --game x", 2, "--game"},
      {"seed '" + game_ + "' --game 5 --block-size 0", 2, "--block-size"},
      {"seed '" + game_ + "' --game 5 --block-size 1x", 2, "--block-size"},
      // Blocks above 65535 packets of 1024 bytes could never be downloaded.
      {"seed '" + game_ + "' --game 5 --block-size 68157440", 1, "too large"},
      {"seed '" + game_ + "' --game 5 --block-size 67107841", 1, "at most 67107840 bytes"},
      {"seed '" + game_ + "' --game 5 --block-size 3221225471", 1, "too large"},
      {"seed '" + game_ + "' --game 5 --block-size 99999999999", 1, "too large"},
      {"seed '" + game_ + "' --game 5 --name 'a&b'", 2, "'&'"},
      {"seed '" + game_ + "' --game 5 --frob", 2, "unknown option"},
      {"seed '" + base_ + "/nothing' --game 5", 1, "not a directory"},
      {"check '" + base_ + "'", 1, "not a valid seed"},
  };
  for (const auto& c : cases) {
    Result r = Mivoro(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
  }
  // None of the cases, including those that got past option parsing, may leave a seed file behind.
  EXPECT_FALSE(fs::exists(game_ + "/.mivoro_seed_info"));
}

}  // namespace
