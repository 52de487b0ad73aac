// The LAN pull between real processes on 127.0.0.1: "mivoro share" serves a
// game (its block server streams the blocks a puller asks for) and
// "mivoro pull" makes a directory equal to it, fetching only what differs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/process_support.h"

using test_support::ChildProcess;
using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;
using test_support::WaitFor;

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

// ---- a puller killed mid-transfer, a server whose copy went bad ----------------

constexpr uint32_t kBlock = 65536;
// Pieces of the puller's progress line "pull: fetching N of M bytes".
constexpr const char* kFetching = "pull: fetching ";

// A game of several files served by "mivoro share" from a program directory
// of its own (its repair record, "repair-id.task", lies there), and a
// destination holding an older copy of some of the files.
class PullFaults : public testing::Test {
 protected:
  void SetUp() override {
    game_ = tmp_.path() + "/game";
    dst_ = tmp_.path() + "/dst";
    for (int i = 0; i < kFiles; ++i) {
      // Whole blocks and a partial last one.
      WriteFile(game_ + "/" + Name(i), Noise(8 * kBlock + 1000 * (i + 1), 10 + i));
    }
    // The older copy: even files with two blocks that differ, odd files
    // missing.
    for (int i = 0; i < kFiles; i += 2) {
      std::string old = ReadFile(game_ + "/" + Name(i));
      old[kBlock + 7] ^= 0x21;
      old[5 * kBlock + 9] ^= 0x42;
      old_[Name(i)] = old;
      WriteFile(dst_ + "/" + Name(i), old);
    }
    const test_support::ProcessResult seeded =
        RunCapture(Quote(kMivoro) + " seed " + Quote(game_) + " --game " +
                   std::to_string(kGameNumber) + " --block-size " + std::to_string(kBlock) + " 2>&1");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    const std::string seed = ReadFile(game_ + "/.mivoro_seed_info");
    ASSERT_GT(seed.size(), 20u);
    id_ = Hex(seed.substr(seed.size() - 20));
    fs::create_directories(tmp_.path() + "/bin");
    fs::copy_file(kMivoro, tmp_.path() + "/bin/mivoro");
  }
  void TearDown() override {
    if (share_) {
      EXPECT_EQ(share_->Stop(SIGTERM, kTimeoutMs), 0) << share_->Output();
    }
  }

  static std::string Name(int i) { return "data/part" + std::to_string(i) + ".pak"; }

  void StartShare() {
    port_ = test_support::FreeNodePort(24);
    ASSERT_NE(port_, 0);
    share_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        tmp_.path() + "/bin/mivoro", "share", game_, "--port", std::to_string(port_)});
    ASSERT_FALSE(share_->WaitForLine("share: running", kTimeoutMs).empty()) << share_->Output();
  }

  std::vector<std::string> PullArgs(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{kMivoro,
                                  "pull",
                                  "127.0.0.1:" + std::to_string(port_ + 10),
                                  std::to_string(kGameNumber),
                                  id_,
                                  dst_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // What is wrong with the destination for a pull that did not finish:
  // every file under a real name must be the old copy's or the game's, and
  // nothing else may be there. "" when all is well.
  std::string OldOrWhole() const {
    const std::map<std::string, std::string> game = Files(game_);
    std::string wrong;
    for (const auto& [name, bytes] : Files(dst_)) {
      // Unfinished content may only wait under a temporary name.
      if (fs::path(name).filename().string().rfind(".mivoro-part-", 0) == 0) continue;
      const auto in_game = game.find(name);
      const auto in_old = old_.find(name);
      if (in_game != game.end() && bytes == in_game->second) continue;
      if (in_old != old_.end() && bytes == in_old->second) continue;
      wrong += name + " (" + std::to_string(bytes.size()) + " bytes) is neither old nor whole\n";
    }
    return wrong;
  }

  int RepairLines() const {
    std::ifstream in(tmp_.path() + "/bin/repair-id.task");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == std::to_string(kGameNumber);
    return count;
  }

  static constexpr int kFiles = 6;
  TempDir tmp_{"mivoro-pull-faults"};
  std::string game_;
  std::string dst_;
  std::string id_;
  std::map<std::string, std::string> old_;  // the older copy's files
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> share_;
};

TEST_F(PullFaults, AKilledPullerLeavesOldOrWholeFilesAndTheNextPullCompletes) {
  StartShare();
  // Slowed down so it is surely caught mid-way: about 3.3 MiB at 256 KiB/s.
  ChildProcess puller(PullArgs({"--rate", std::to_string(256 * 1024)}));
  ASSERT_TRUE(puller.started());
  // Killed once some bytes but not all have arrived.
  size_t from = 0;
  bool midway = false;
  while (!midway) {
    const std::string line = puller.WaitForLine(kFetching, kTimeoutMs, &from);
    ASSERT_FALSE(line.empty()) << puller.Output();
    unsigned long long got = 0, total = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(kFetching) + std::strlen(kFetching),
                          "%llu of %llu", &got, &total),
              2)
        << line;
    ASSERT_LT(got, total) << "the pull ended before it could be killed:\n" << puller.Output();
    midway = got > 0;
  }
  EXPECT_EQ(puller.Stop(SIGKILL, kTimeoutMs), -1);
  EXPECT_EQ(OldOrWhole(), "");

  const test_support::ProcessResult again =
      RunCapture(Quote(kMivoro) + " pull 127.0.0.1:" + std::to_string(port_ + 10) + " " +
                 std::to_string(kGameNumber) + " " + id_ + " " + Quote(dst_) + " 2>&1");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Files(dst_), Files(game_));
}

TEST_F(PullFaults, AServerWhoseCopyWentBadIsReportedAndItsBlockNeverWritten) {
  // One byte of a block of a file the puller holds an older copy of changes
  // on the serving side after seeding; its time says nothing changed.
  const std::string damaged = game_ + "/" + Name(2);
  const fs::file_time_type time = fs::last_write_time(damaged);
  std::string bytes = ReadFile(damaged);
  bytes[5 * kBlock + 100] ^= 0x5A;
  WriteFile(damaged, bytes);
  fs::last_write_time(damaged, time);
  StartShare();

  const test_support::ProcessResult r =
      RunCapture(Quote(kMivoro) + " pull 127.0.0.1:" + std::to_string(port_ + 10) + " " +
                 std::to_string(kGameNumber) + " " + id_ + " " + Quote(dst_) + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("CMD_GAME_BLOCK_ERROR"), std::string::npos) << r.out;
  // The file that needed the bad block keeps its old bytes, whole.
  EXPECT_EQ(ReadFile(dst_ + "/" + Name(2)), old_.at(Name(2)));
  EXPECT_EQ(OldOrWhole(), "");
  // The server learns of it and records the game for repair, once.
  EXPECT_TRUE(WaitFor([&] { return RepairLines() >= 1; }, kTimeoutMs)) << share_->Output();
  EXPECT_EQ(RepairLines(), 1);
}

}  // namespace
