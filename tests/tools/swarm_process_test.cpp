// A swarm of real processes on 127.0.0.1: "mivoro-tracker" (tracker and
// name server), a game published with "mivoro seed --publish", "mivoro
// share" serving it and "mivoro get" nodes downloading it, each into a
// directory of its own. Every child is killed when its object goes, so a
// failing test leaves nothing running.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

using test_support::ChildProcess;
using test_support::MivoroCommand;
using test_support::NumberAfterLast;
using test_support::TempDir;
using test_support::TreeDifference;

constexpr int kStartMs = 30000;
// Downloads run at a few hundred KiB/s on a loaded machine; sharing starts
// within seconds but a node needs registration, a join and a partner first.
constexpr int kDownloadMs = 240000;
constexpr int kStopMs = 30000;
constexpr uint32_t kBlockSize = 256 * 1024;

// The size field of a game URL ("MVR://name&size&HASH=N").
int64_t SizeOf(const std::string& url) { return std::stoll(url.substr(url.find('&') + 1)); }

class SwarmProcess : public testing::Test {
 protected:
  void SetUp() override {
    tracker_ = test_support::StartTracker(seeds_.path());
    ASSERT_NE(tracker_.port, 0) << tracker_.process->Output();
  }

  std::string Path(const std::string& name) const { return work_.path() + "/" + name; }

  // A game with nested directories (one of them empty), a file whose size
  // is no multiple of anything, a file below one block and an empty file.
  std::string MakeGame(const std::string& dir, uint32_t game) {
    test_support::WriteRandomFile(dir + "/bin/start.exe", 5 * kBlockSize / 2 + 17, 1);
    test_support::WriteRandomFile(dir + "/data/maps/deep/level.pak", 7 * kBlockSize + 333, 2);
    test_support::WriteRandomFile(dir + "/data/readme.txt", 4097, 3);
    test_support::WriteRandomFile(dir + "/data/empty.cfg", 0, 4);
    std::filesystem::create_directories(dir + "/saves");
    std::string output;
    const std::string url = test_support::PublishGame(dir, game, kBlockSize, seeds_.path(), &output);
    EXPECT_NE(url, "") << output;
    return url;
  }

  std::unique_ptr<ChildProcess> Share(const std::string& dir, const std::string& log) {
    auto p = std::make_unique<ChildProcess>(MivoroCommand(
        Path(log), {"share", dir, "--tracker", tracker_.Address(), "--port",
                    std::to_string(test_support::FreeNodePort(11))}));
    EXPECT_NE(p->WaitForLine("share: running", kStartMs), "") << p->Output();
    return p;
  }

  std::unique_ptr<ChildProcess> Get(const std::string& url, const std::string& dir,
                                    const std::string& log, bool share = false) {
    std::vector<std::string> args{"get", url, dir, "--tracker", tracker_.Address(),
                                  "--name-server", tracker_.HttpAddress(), "--port",
                                  std::to_string(test_support::FreeNodePort(12))};
    if (share) args.push_back("--share");
    return std::make_unique<ChildProcess>(MivoroCommand(Path(log), args));
  }

  TempDir work_{"mivoro-swarm"};
  TempDir seeds_{"mivoro-swarm-seeds"};
  test_support::TrackerProcess tracker_;
};

TEST_F(SwarmProcess, OneSharerAndThreeDownloadersEndWithByteIdenticalCopies) {
  const std::string game = Path("Publisher/Game");
  const std::string url = MakeGame(game, 31);
  ASSERT_NE(url, "");
  const int64_t size = SizeOf(url);
  auto sharer = Share(game, "share.log");

  std::vector<std::unique_ptr<ChildProcess>> nodes;
  for (int n = 0; n < 3; ++n) {
    nodes.push_back(Get(url, Path("Node" + std::to_string(n) + "/Game"),
                        "get" + std::to_string(n) + ".log"));
  }
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    ChildProcess& node = *nodes[n];
    ASSERT_EQ(node.WaitExit(kDownloadMs), 0) << node.Output() << sharer->Output();
    const std::string out = node.Output();
    EXPECT_NE(out.find("get: complete and verified; held " + std::to_string(size) + " of " +
                       std::to_string(size) + " bytes"),
              std::string::npos)
        << out;
    // Every byte came over the network (none was on disk), and the node
    // did not take the game in several times over.
    const int64_t received = NumberAfterLast(out, "received ");
    EXPECT_GE(received, size) << out;
    EXPECT_LE(received, 2 * size) << out;
    // Everything arrives, the empty file included.
    EXPECT_EQ(TreeDifference(game, Path("Node" + std::to_string(n) + "/Game")), "");
    EXPECT_TRUE(std::filesystem::exists(Path("Node" + std::to_string(n) + "/Game/data/empty.cfg")));
  }
  EXPECT_EQ(TreeDifference(Path("Node0/Game"), Path("Node1/Game")), "");
  EXPECT_EQ(TreeDifference(Path("Node0/Game"), Path("Node2/Game")), "");

  EXPECT_EQ(sharer->Stop(SIGTERM, kStopMs), 0) << sharer->Output();
  EXPECT_GT(NumberAfterLast(sharer->Output(), "share: stopped; served "), 0) << sharer->Output();
}

TEST_F(SwarmProcess, ANodeThatFinishedWithShareServesTheNextNodeAfterTheFirstSharerLeaves) {
  const std::string game = Path("Publisher/Game");
  const std::string url = MakeGame(game, 32);
  ASSERT_NE(url, "");
  const int64_t size = SizeOf(url);
  auto sharer = Share(game, "share.log");

  auto first = Get(url, Path("First/Game"), "first.log", true);
  ASSERT_NE(first->WaitForLine("get: sharing", kDownloadMs), "") << first->Output()
                                                                  << sharer->Output();
  EXPECT_NE(first->Output().find("get: complete and verified"), std::string::npos);
  // From now on only the first downloader holds the game.
  EXPECT_EQ(sharer->Stop(SIGTERM, kStopMs), 0) << sharer->Output();

  auto next = Get(url, Path("Next/Game"), "next.log");
  ASSERT_EQ(next->WaitExit(kDownloadMs), 0) << next->Output() << first->Output();
  EXPECT_EQ(TreeDifference(game, Path("Next/Game")), "");

  // Still serving until told to stop, which is its normal end.
  EXPECT_EQ(first->Stop(SIGINT, kStopMs), 0) << first->Output();
  const std::string out = first->Output();
  EXPECT_GE(NumberAfterLast(out, "get: stopped sharing; served "), size) << out;
  EXPECT_EQ(out.find("timed out"), std::string::npos) << out;
}

}  // namespace
