// The LAN pull between real processes on 127.0.0.1: "mivoro share" serves a
// game (its block server streams the blocks a puller asks for) and
// "mivoro pull" makes a directory equal to it, fetching only what differs.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/process_support.h"

using test_support::ChildProcess;
using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;

namespace {

namespace fs = std::filesystem;

const std::string kMivoro = std::string(MIVORO_BIN_DIR) + "/mivoro";
constexpr int kTimeoutMs = 30000;
constexpr uint32_t kGameNumber = 23;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Files of the tree (relative paths) with their bytes; the node's own files
// (seed, bitmap) left out.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (!e.is_regular_file() || rel.rfind(".mivoro", 0) == 0) continue;
    out[rel] = ReadFile(e.path().string());
  }
  return out;
}

class PullProcess : public testing::Test {
 protected:
  void SetUp() override {
    game_ = tmp_.path() + "/game";
    WriteFile(game_ + "/game.exe", Noise(700000, 1));
    WriteFile(game_ + "/data/level.pak", Noise(200000, 2));
    WriteFile(game_ + "/data/small.txt", "small");
    const test_support::ProcessResult seeded =
        RunCapture(Quote(kMivoro) + " seed " + Quote(game_) + " --game " +
                   std::to_string(kGameNumber) + " --block-size 65536 2>&1");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    const std::string seed = ReadFile(game_ + "/.mivoro_seed_info");
    ASSERT_GT(seed.size(), 20u);
    id_ = Hex(seed.substr(seed.size() - 20));
    port_ = test_support::FreeNodePort(23);
    ASSERT_NE(port_, 0);
    share_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        kMivoro, "share", game_, "--port", std::to_string(port_)});
    ASSERT_FALSE(share_->WaitForLine("share: running", kTimeoutMs).empty()) << share_->Output();
  }
  void TearDown() override {
    if (share_) {
      EXPECT_EQ(share_->Stop(SIGTERM, kTimeoutMs), 0) << share_->Output();
    }
  }

  test_support::ProcessResult Pull(const std::string& dir, const std::string& id) {
    return RunCapture(Quote(kMivoro) + " pull 127.0.0.1:" + std::to_string(port_ + 10) + " " +
                      std::to_string(kGameNumber) + " " + id + " " + Quote(dir) + " 2>&1");
  }

  TempDir tmp_{"mivoro-pull-process"};
  std::string game_;
  std::string id_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> share_;
};

TEST_F(PullProcess, PullMakesTheDirectoryEqualToTheSharedGame) {
  const std::string dst = tmp_.path() + "/dst";
  // An older copy: one changed block, one file missing, one too many.
  WriteFile(dst + "/game.exe", ReadFile(game_ + "/game.exe"));
  std::string pak = ReadFile(game_ + "/data/level.pak");
  pak[100000] ^= 0x5A;
  WriteFile(dst + "/data/level.pak", pak);
  WriteFile(dst + "/old/leftover.bin", Noise(1000, 3));
  const test_support::ProcessResult r = Pull(dst, id_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("equals the game"), std::string::npos) << r.out;
  EXPECT_EQ(Files(dst), Files(game_));
  EXPECT_FALSE(fs::exists(dst + "/old"));
  EXPECT_EQ(ReadFile(dst + "/.mivoro_seed_info"), ReadFile(game_ + "/.mivoro_seed_info"));
  // The sharing node keeps serving afterwards: a second, empty directory.
  const std::string fresh = tmp_.path() + "/fresh";
  const test_support::ProcessResult again = Pull(fresh, id_);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Files(fresh), Files(game_));
}

TEST_F(PullProcess, FailuresExitOneWithTheirReason) {
  {
    SCOPED_TRACE("a version the node does not share");
    const std::string dst = tmp_.path() + "/other";
    const test_support::ProcessResult r = Pull(dst, std::string(40, 'A'));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Read Seed Data Error!"), std::string::npos) << r.out;
  }
  {
    SCOPED_TRACE("a block on the serving side that no longer matches its seed");
    std::string exe = ReadFile(game_ + "/game.exe");
    exe[300000] ^= 0x01;
    WriteFile(game_ + "/game.exe", exe);
    const std::string dst = tmp_.path() + "/damaged";
    const test_support::ProcessResult r = Pull(dst, id_);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Recv Block Hash is Different to Seed Block Hash!"), std::string::npos)
        << r.out;
    // The file that needed the block was never put in place half-made.
    EXPECT_FALSE(fs::exists(dst + "/game.exe"));
  }
  {
    SCOPED_TRACE("bad arguments");
    const test_support::ProcessResult r = RunCapture(Quote(kMivoro) + " pull 127.0.0.1 1 2 3 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
  }
}

}  // namespace
