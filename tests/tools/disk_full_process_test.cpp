// A download onto a file system too small for the game: "mivoro get" stops
// with status 1 and says the disk is full, keeping every block it held; once
// the file system is larger, a rerun fetches only the rest and completes.
// The file system is a tmpfs of its own (the tests run as root); where
// mounting is not permitted the test is skipped.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

using test_support::ChildProcess;
using test_support::MivoroCommand;
using test_support::NumberAfterLast;
using test_support::SmallFileSystem;
using test_support::TempDir;

constexpr int kStartMs = 30000;
constexpr int kDownloadMs = 240000;
constexpr int kStopMs = 30000;
constexpr uint32_t kBlockSize = 256 * 1024;
// Each run may fetch a few blocks twice (in flight when the disk filled up,
// asked again after a deadline).
constexpr int kSlackBlocks = 4;

TEST(DiskFullProcess, AFullDiskStopsTheDownloadKeepingWhatItHeldAndARerunWithRoomCompletes) {
  TempDir work("mivoro-diskfull");
  SmallFileSystem small(work.path() + "/small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();

  TempDir seeds("mivoro-diskfull-seeds");
  const std::string game = work.path() + "/Publisher/Game";
  test_support::WriteRandomFile(game + "/data/a.pak", 5 * 1024 * 1024 + 77, 21);
  test_support::WriteRandomFile(game + "/b.bin", 1024 * 1024 - 1, 22);
  std::string published;
  const std::string url = test_support::PublishGame(game, 51, kBlockSize, seeds.path(), &published);
  ASSERT_NE(url, "") << published;
  const int64_t size = std::stoll(url.substr(url.find('&') + 1));

  test_support::TrackerProcess tracker = test_support::StartTracker(seeds.path());
  ASSERT_NE(tracker.port, 0) << tracker.process->Output();
  ChildProcess sharer(MivoroCommand(work.path() + "/share.log",
                                    {"share", game, "--tracker", tracker.Address(), "--client-type",
                                     "5", "--port", std::to_string(test_support::FreeNodePort(31))}));
  ASSERT_NE(sharer.WaitForLine("share: running", kStartMs), "") << sharer.Output();

  const std::string copy = work.path() + "/small/Game";
  auto get = [&](const std::string& log) {
    return std::make_unique<ChildProcess>(MivoroCommand(
        work.path() + "/" + log,
        {"get", url, copy, "--tracker", tracker.Address(), "--name-server", tracker.HttpAddress(),
         "--port", std::to_string(test_support::FreeNodePort(32))}));
  };

  auto first = get("first.log");
  ASSERT_EQ(first->WaitExit(kDownloadMs), 1) << first->Output();
  const std::string out = first->Output();
  EXPECT_NE(out.find("mivoro get: disk full"), std::string::npos) << out;
  const int64_t held = NumberAfterLast(out, "get: failed; held ");
  EXPECT_GT(held, 0) << out;
  EXPECT_LT(held, size) << out;

  ASSERT_TRUE(small.Grow("32m"));
  auto second = get("second.log");
  ASSERT_EQ(second->WaitExit(kDownloadMs), 0) << second->Output();
  EXPECT_EQ(test_support::TreeDifference(game, copy), "");
  // What the first run held was kept: the rerun fetched only the rest.
  const int64_t received = NumberAfterLast(second->Output(), "received ");
  EXPECT_GE(received, size - held) << second->Output();
  EXPECT_LE(received, size - held + kSlackBlocks * int64_t{kBlockSize}) << second->Output();
  EXPECT_EQ(sharer.Stop(SIGTERM, kStopMs), 0);
}

}  // namespace
