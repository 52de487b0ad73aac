// Resuming after a crash: a "mivoro get" of a 64 MiB game is killed with
// SIGKILL at random points and started again on the same directory each
// time. The copy ends byte-identical, and the one node serving the game
// sends hardly more than the game itself: what a run held when it was killed
// is never fetched again, only the blocks in flight at the kill.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

using test_support::ChildProcess;
using test_support::MivoroCommand;
using test_support::NumberAfterLast;
using test_support::TempDir;

constexpr int kStartMs = 30000;
constexpr int kDownloadMs = 240000;
constexpr int kStopMs = 30000;
constexpr uint32_t kBlockSize = 256 * 1024;
constexpr int kKills = 10;
// A run is killed at a random time after it starts: early ones fall into
// the start-up (registration, seed, restore), later ones into the transfer.
constexpr int kKillAfterMinMs = 500;
constexpr int kKillAfterMaxMs = 12000;
// What one run may have in flight when it dies: the 16 blocks the
// scheduler asks of a partner at a time, the blocks written since the
// bitmap file was last saved (it is saved at most every 200 ms while blocks
// arrive: about 26 blocks at 33 MB/s), and one more for packets asked again
// after a deadline.
constexpr int kInFlightBlocks = 48;

TEST(ResumeProcess, AGetKilledAtRandomPointsResumesToAByteIdenticalCopyFetchingHeldBlocksOnce) {
  TempDir work("mivoro-resume");
  TempDir seeds("mivoro-resume-seeds");
  const std::string game = work.path() + "/Publisher/Big";
  test_support::WriteRandomFile(game + "/part1.bin", 40 * 1024 * 1024 + 5, 11);
  test_support::WriteRandomFile(game + "/maps/part2.bin", 24 * 1024 * 1024 + 1021, 12);
  test_support::WriteRandomFile(game + "/maps/small.txt", 999, 13);
  std::string published;
  const std::string url = test_support::PublishGame(game, 41, kBlockSize, seeds.path(), &published);
  ASSERT_NE(url, "") << published;
  const int64_t size = std::stoll(url.substr(url.find('&') + 1));
  ASSERT_GE(size, 64 * 1024 * 1024);

  test_support::TrackerProcess tracker = test_support::StartTracker(seeds.path());
  ASSERT_NE(tracker.port, 0) << tracker.process->Output();
  // A site's server machine (client type 5) serves without the upload
  // pacing of client machines, so 64 MiB fits the test's time.
  ChildProcess sharer(MivoroCommand(work.path() + "/share.log",
                                    {"share", game, "--tracker", tracker.Address(), "--client-type",
                                     "5", "--port", std::to_string(test_support::FreeNodePort(21))}));
  ASSERT_NE(sharer.WaitForLine("share: running", kStartMs), "") << sharer.Output();

  const std::string copy = work.path() + "/Node/Big";
  auto start_get = [&](int run) {
    return std::make_unique<ChildProcess>(MivoroCommand(
        work.path() + "/get" + std::to_string(run) + ".log",
        {"get", url, copy, "--tracker", tracker.Address(), "--name-server", tracker.HttpAddress(),
         "--port", std::to_string(test_support::FreeNodePort(22))}));
  };

  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("kill times drawn with seed " + std::to_string(seed));
  testing::Test::RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after(kKillAfterMinMs, kKillAfterMaxMs);
  int kills = 0;
  std::string history;
  for (int run = 0; run < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto node = start_get(run);
    ASSERT_NE(node->WaitForLine("get: downloading", kStartMs), "")
        << "status " << node->WaitExit(0) << "\n" << node->Output();
    const int after = kill_after(random);
    ASSERT_EQ(node->WaitExit(after), ChildProcess::kStillRunning) << node->Output();
    ASSERT_EQ(node->Stop(SIGKILL, kStopMs), -1);
    ++kills;
    history += "run " + std::to_string(run) + " killed after " + std::to_string(after) +
               " ms, last seen holding " + std::to_string(NumberAfterLast(node->Output(), "held ")) +
               " bytes\n";
  }
  SCOPED_TRACE(history);

  auto last = start_get(kKills);
  ASSERT_EQ(last->WaitExit(kDownloadMs), 0) << last->Output() << sharer.Output();
  EXPECT_EQ(test_support::TreeDifference(game, copy), "");

  ASSERT_EQ(sharer.Stop(SIGTERM, kStopMs), 0) << sharer.Output();
  // Only this node fetched from the sharer, so what it served bounds what
  // all the runs together received.
  const int64_t served = NumberAfterLast(sharer.Output(), "share: stopped; served ");
  EXPECT_GE(served, size) << sharer.Output();
  testing::Test::RecordProperty("served_beyond_game", std::to_string(served - size));
  EXPECT_LE(served, size + int64_t{kills + 1} * kInFlightBlocks * kBlockSize)
      << "runs received " << served - size << " bytes beyond the game\n"
      << last->Output();
}

}  // namespace
