// A sharer whose copy of a game was damaged after seeding (one byte of one
// block changed, the file's time kept) in a swarm of real processes on
// 127.0.0.1: it never makes a downloader write the bad block, and it
// records the game in "repair-id.task" of its program directory. That
// directory is where the running program lies, so the damaged sharer runs
// a copy of "mivoro" placed in a temporary directory of its own, whose
// record no other test touches.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::TempDir;
using test_support::TreeDifference;
using test_support::WaitFor;

constexpr int kStartMs = 30000;
constexpr int kDownloadMs = 240000;
constexpr int kStopMs = 30000;
constexpr uint32_t kBlockSize = 64 * 1024;
// The damaged byte: in the second block of this file.
constexpr const char* kDamagedFile = "data/level.pak";
constexpr uint64_t kDamagedOffset = kBlockSize + 100;

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Copies a tree keeping every file's time, as the game's seed lists them.
void CopyTreeWithTimes(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::last_write_time(to + "/" + fs::relative(entry.path(), from).string(),
                        fs::last_write_time(entry.path()));
  }
}

class DamagedShareProcess : public testing::Test {
 protected:
  void SetUp() override {
    tracker_ = test_support::StartTracker(seeds_.path());
    ASSERT_NE(tracker_.port, 0) << tracker_.process->Output();
    // The damaged sharer's own program directory.
    fs::create_directories(Path("bin"));
    fs::copy_file(test_support::MivoroPath(), Path("bin/mivoro"));
  }

  std::string Path(const std::string& name) const { return work_.path() + "/" + name; }

  // The published game, and a copy of it damaged in one block whose time
  // still says it is unchanged.
  std::string MakeGames(uint32_t game) {
    const std::string clean = Path("Clean/Game");
    test_support::WriteRandomFile(clean + "/bin/start.exe", 5 * kBlockSize / 2 + 17, 1);
    test_support::WriteRandomFile(clean + "/" + kDamagedFile, 4 * kBlockSize + 333, 2);
    test_support::WriteRandomFile(clean + "/data/readme.txt", 4097, 3);
    std::string output;
    const std::string url =
        test_support::PublishGame(clean, game, kBlockSize, seeds_.path(), &output);
    EXPECT_NE(url, "") << output;
    CopyTreeWithTimes(clean, Path("Damaged/Game"));
    const std::string damaged = Path("Damaged/Game/") + kDamagedFile;
    const fs::file_time_type time = fs::last_write_time(damaged);
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(kDamagedOffset);
    const char byte = static_cast<char>(file.get() ^ 0x5A);
    file.seekp(kDamagedOffset);
    file.put(byte);
    file.close();
    fs::last_write_time(damaged, time);
    return url;
  }

  std::unique_ptr<ChildProcess> Share(const std::string& program, const std::string& dir,
                                      const std::string& log, uint16_t salt) {
    auto p = std::make_unique<ChildProcess>(std::vector<std::string>{
        program, "--log", Path(log), "share", dir, "--tracker", tracker_.Address(), "--port",
        std::to_string(test_support::FreeNodePort(salt))});
    EXPECT_NE(p->WaitForLine("share: running", kStartMs), "") << p->Output();
    return p;
  }
  std::unique_ptr<ChildProcess> ShareDamaged() {
    return Share(Path("bin/mivoro"), Path("Damaged/Game"), "damaged.log", 21);
  }
  std::unique_ptr<ChildProcess> ShareClean() {
    return Share(test_support::MivoroPath(), Path("Clean/Game"), "clean.log", 22);
  }

  std::unique_ptr<ChildProcess> Get(const std::string& url, const std::string& dir,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"get", url, dir, "--tracker", tracker_.Address(),
                                     "--name-server", tracker_.HttpAddress(), "--port",
                                     std::to_string(test_support::FreeNodePort(23))};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(test_support::MivoroCommand(Path("get.log"), args));
  }

  // Lines of the damaged sharer's repair record naming `game`.
  int RepairLines(uint32_t game) const {
    std::ifstream in(Path("bin/repair-id.task"));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == std::to_string(game);
    return count;
  }

  // Whether `dir` holds every byte of the game outside the damaged block.
  bool HoldsAllButTheDamagedBlock(const std::string& dir) const {
    for (const auto& entry : fs::recursive_directory_iterator(Path("Clean/Game"))) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), Path("Clean/Game")).string();
      if (name.starts_with(".mivoro")) continue;
      const std::vector<char> want = ReadFile(entry.path().string());
      std::vector<char> got = ReadFile(dir + "/" + name);
      if (got.size() != want.size()) return false;
      if (name == kDamagedFile) {
        std::copy(want.begin() + kDamagedOffset - 100,
                  want.begin() + kDamagedOffset - 100 + kBlockSize,
                  got.begin() + kDamagedOffset - 100);
      }
      if (got != want) return false;
    }
    return true;
  }

  // The damaged block as `dir` holds it.
  std::vector<char> DamagedBlockIn(const std::string& dir) const {
    const std::vector<char> bytes = ReadFile(dir + "/" + kDamagedFile);
    const uint64_t begin = kDamagedOffset - 100;
    if (bytes.size() < begin + kBlockSize) return {};
    return std::vector<char>(bytes.begin() + begin, bytes.begin() + begin + kBlockSize);
  }

  TempDir work_{"mivoro-damaged"};
  TempDir seeds_{"mivoro-damaged-seeds"};
  test_support::TrackerProcess tracker_;
};

// The download cannot finish: once nothing has arrived for its give-up
// time, with the bad block held by no partner, get says so and stops.
TEST_F(DamagedShareProcess, WithOnlyTheDamagedSharerEverythingButTheBadBlockArrives) {
  const uint32_t game = 41;
  const std::string url = MakeGames(game);
  ASSERT_NE(url, "");
  auto sharer = ShareDamaged();
  auto node = Get(url, Path("Node/Game"), {"--give-up", "10"});

  EXPECT_TRUE(WaitFor([&] { return HoldsAllButTheDamagedBlock(Path("Node/Game")); }, kDownloadMs))
      << node->Output() << sharer->Output();
  EXPECT_TRUE(WaitFor([&] { return RepairLines(game) == 1; }, kDownloadMs)) << sharer->Output();
  ASSERT_EQ(node->WaitExit(kDownloadMs), 1) << node->Output() << sharer->Output();
  EXPECT_NE(node->Output().find("mivoro get: game not completable: 1 block is held by no "
                                "partner; run again to resume"),
            std::string::npos)
      << node->Output();
  EXPECT_TRUE(HoldsAllButTheDamagedBlock(Path("Node/Game")));
  const std::vector<char> held = DamagedBlockIn(Path("Node/Game"));
  EXPECT_NE(held, DamagedBlockIn(Path("Damaged/Game")));
  EXPECT_NE(held, DamagedBlockIn(Path("Clean/Game")));
  EXPECT_EQ(node->Output().find("complete and verified"), std::string::npos) << node->Output();

  EXPECT_EQ(sharer->Stop(SIGTERM, kStopMs), 0) << sharer->Output();
  // Recorded once however often it was asked.
  EXPECT_EQ(RepairLines(game), 1);
}

// The damaged sharer never delivers the bad block although its bitmap, as
// the downloader knows it, still offers it: the block's slot moves to the
// clean sharer that joins later, and the download ends byte-identical.
TEST_F(DamagedShareProcess, WithACleanSharerTooTheDownloadEndsByteIdentical) {
  const uint32_t game = 42;
  const std::string url = MakeGames(game);
  ASSERT_NE(url, "");
  // The damaged sharer alone at first, so the bad block is surely asked of
  // it; then a clean sharer joins.
  auto damaged = ShareDamaged();
  auto node = Get(url, Path("Node/Game"));
  ASSERT_TRUE(WaitFor([&] { return RepairLines(game) == 1; }, kDownloadMs))
      << node->Output() << damaged->Output();
  auto clean = ShareClean();

  ASSERT_EQ(node->WaitExit(kDownloadMs), 0) << node->Output() << damaged->Output()
                                            << clean->Output();
  EXPECT_NE(node->Output().find("get: complete and verified"), std::string::npos)
      << node->Output();
  EXPECT_EQ(TreeDifference(Path("Clean/Game"), Path("Node/Game")), "");

  EXPECT_EQ(damaged->Stop(SIGTERM, kStopMs), 0) << damaged->Output();
  EXPECT_EQ(clean->Stop(SIGTERM, kStopMs), 0) << clean->Output();
  EXPECT_EQ(RepairLines(game), 1);
}

}  // namespace
