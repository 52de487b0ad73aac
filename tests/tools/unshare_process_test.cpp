// Removing a shared game while a node downloads it, with real processes on
// 127.0.0.1: "mivoro share --commands" told "unshare DIR" on its standard
// input stops serving (P2PRemoveShareFile), the "mivoro get" fed by it
// stalls with every block it wrote equal to the source, and once the game is
// shared again ("share DIR") the download ends byte-identical.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

using test_support::ChildProcess;
using test_support::MivoroCommand;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::TreeDifference;
using test_support::WaitFor;

constexpr int kStartMs = 30000;
constexpr int kDownloadMs = 240000;
constexpr int kStopMs = 30000;
constexpr uint32_t kBlockSize = 64 * 1024;
// Big enough that the download is surely under way, not done, when the
// share goes: a few hundred KiB/s on a loaded machine.
constexpr uint32_t kBlocks = 256;
constexpr const char* kFile = "data/level.pak";
// Progress lines come every 2 s: this many in a row showing the same held
// bytes is a download that has stopped.
constexpr int kStalledLines = 4;

// The "held N of" figures of the get's progress lines from `from` on.
std::vector<int64_t> HeldFigures(const std::string& out, size_t from) {
  std::vector<int64_t> held;
  const std::string key = " held ";
  for (size_t at = out.find(key, from); at != std::string::npos; at = out.find(key, at + 1)) {
    held.push_back(std::stoll(out.substr(at + key.size())));
  }
  return held;
}

// The blocks the bitmap file ".mivoro_bitmap_info" of `dir` says are held:
// big-endian first block, window and byte count, then the bits, most
// significant first, counted from the first block rounded down to 8.
std::vector<bool> HeldBlocks(const std::string& dir, uint32_t blocks) {
  const std::vector<char> raw = ReadFile(dir + "/.mivoro_bitmap_info");
  std::vector<bool> held(blocks, false);
  if (raw.size() < 12) return held;
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(raw[at + i]);
    return v;
  };
  const uint32_t first = word(0), window = word(4);
  for (uint32_t b = first; b < first + window && b < blocks; ++b) {
    const size_t byte = 12 + (b - (first & ~7u)) / 8;
    if (byte < raw.size() && (static_cast<uint8_t>(raw[byte]) & (0x80u >> (b % 8)))) {
      held[b] = true;
    }
  }
  return held;
}

class UnshareProcess : public testing::Test {
 protected:
  void SetUp() override {
    tracker_ = test_support::StartTracker(seeds_.path());
    ASSERT_NE(tracker_.port, 0) << tracker_.process->Output();
  }

  std::string Path(const std::string& name) const { return work_.path() + "/" + name; }

  // What is wrong with the bytes of `dir` (the game is one file, so its
  // blocks are the game's): every block is either the
  // source's (and it must be so when the bitmap file lists it) or never
  // written (zeros, or beyond the file's end). "" when all is well; the
  // number of blocks the bitmap lists goes to *held.
  std::string CheckBlocks(const std::string& dir, int* held) const {
    const std::vector<char> want = ReadFile(Path("Source/Game/") + kFile);
    const std::vector<char> got = ReadFile(dir + "/" + kFile);
    const std::vector<bool> listed = HeldBlocks(dir, kBlocks);
    *held = 0;
    for (uint32_t b = 0; b < kBlocks; ++b) {
      const size_t begin = size_t{b} * kBlockSize;
      bool same = got.size() >= begin + kBlockSize, zero = true;
      for (size_t i = begin; i < begin + kBlockSize; ++i) {
        const char c = i < got.size() ? got[i] : 0;
        same = same && c == want[i];
        zero = zero && c == 0;
      }
      if (!same && !zero) return "block " + std::to_string(b) + " holds wrong bytes";
      if (listed[b] && !same) return "block " + std::to_string(b) + " is listed but not there";
      *held += listed[b];
    }
    return "";
  }

  TempDir work_{"mivoro-unshare"};
  TempDir seeds_{"mivoro-unshare-seeds"};
  test_support::TrackerProcess tracker_;
};

TEST_F(UnshareProcess, ADownloadStallsWithCorrectBytesWhileTheGameIsUnsharedAndEndsWhenShared) {
  const std::string game = Path("Source/Game");
  test_support::WriteRandomFile(game + "/" + kFile, uint64_t{kBlocks} * kBlockSize, 7);
  std::string output;
  const std::string url = test_support::PublishGame(game, 51, kBlockSize, seeds_.path(), &output);
  ASSERT_NE(url, "") << output;

  ChildProcess sharer(MivoroCommand(Path("share.log"),
                                    {"share", game, "--commands", "--tracker", tracker_.Address(),
                                     "--port", std::to_string(test_support::FreeNodePort(31))}),
                      true);
  ASSERT_NE(sharer.WaitForLine("share: running", kStartMs), "") << sharer.Output();
  // Commands it cannot carry out are refused with the reason.
  sharer.Type("unshare " + Path("Elsewhere"));
  sharer.Type("pause " + game);
  EXPECT_NE(sharer.WaitForLine("was never shared here", kStartMs), "") << sharer.Output();
  EXPECT_NE(sharer.WaitForLine("unknown command \"pause", kStartMs), "") << sharer.Output();

  ChildProcess node(MivoroCommand(
      Path("get.log"), {"get", url, Path("Node/Game"), "--tracker", tracker_.Address(),
                        "--name-server", tracker_.HttpAddress(), "--port",
                        std::to_string(test_support::FreeNodePort(32)), "--give-up", "0"}));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<int64_t> held = HeldFigures(node.Output(), 0);
        return !held.empty() && held.back() > 0;
      },
      kDownloadMs))
      << node.Output() << sharer.Output();

  sharer.Type("unshare " + game);
  ASSERT_NE(sharer.WaitForLine("share: stopped sharing " + game, kStartMs), "")
      << sharer.Output();
  const size_t unshared_at = node.Output().size();
  // Blocks in flight may still land; then nothing moves.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<int64_t> held = HeldFigures(node.Output(), unshared_at);
        if (held.size() < kStalledLines) return false;
        for (size_t i = held.size() - kStalledLines; i < held.size(); ++i) {
          if (held[i] != held.back()) return false;
        }
        return true;
      },
      kDownloadMs))
      << node.Output();
  EXPECT_EQ(node.WaitExit(0), ChildProcess::kStillRunning) << node.Output();
  int held = 0;
  EXPECT_EQ(CheckBlocks(Path("Node/Game"), &held), "");
  EXPECT_GT(held, 0);
  EXPECT_LT(held, static_cast<int>(kBlocks));

  size_t from = sharer.Output().size();
  sharer.Type("share " + game);
  ASSERT_NE(sharer.WaitForLine("share: sharing " + game, kStartMs, &from), "") << sharer.Output();
  ASSERT_EQ(node.WaitExit(kDownloadMs), 0) << node.Output() << sharer.Output();
  EXPECT_NE(node.Output().find("get: complete and verified"), std::string::npos);
  EXPECT_EQ(TreeDifference(game, Path("Node/Game")), "");
  EXPECT_EQ(sharer.Stop(SIGTERM, kStopMs), 0) << sharer.Output();
}

}  // namespace
