// The share manager of a real node: which games it shares (new, repeated,
// refused, replaced by a newer version, removed) and the finished-game
// list it sends to a tracker played by the test on a UDP socket.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "protocol/packet_catalogue.h"
#include "protocol/storage_packets.h"
#include "protocol/wire_io.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

// An id whose first byte orders the ids as their numbers do.
CGameId OrderedGameId(uint32_t n) {
  // Only the low byte of n is kept, so the ids differ for n below 256; the tests here use 1 to
  // 120.
  uint8_t bytes[CGameId::kSize] = {};
  bytes[0] = static_cast<uint8_t>(n);
  // The last byte is fixed and non-zero, so no id built here is all zero, whatever n is.
  bytes[19] = 0x5A;
  return CGameId(bytes);
}

// Each test gets a fresh temporary directory and node, plus game 41 built on disk before the test
// body runs.
class ShareFileMngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.ok());
    game_ = MakeSharedGame(dir_.path() + "/game", 41);
  }
  CShareFileMng& share() { return node_.Share(); }

  TempDir dir_;
  ShareNode node_{0x2F01, 1};
  SharedGame game_;
};

TEST_F(ShareFileMngTest, AddShareFileSharesOnceAndRefusesWhatCannotBeShared) {
  const std::string url = game_.url;
  // Another version of game 41 and a game being downloaded.
  const std::string newer = download_test::TaskUrl("Game", 10, download_test::FilledGameId(0xAB), 41);
  const std::string downloading = download_test::TaskUrl("Other", 10, download_test::FilledGameId(0x11), 77);
  ASSERT_NE(node_.GetDownLoadManager()->CreateTask(downloading.c_str(),
                                                   (dir_.path() + "/dl").c_str()),
            nullptr);
  // Only the first six characters are swapped for lower case, so the rest of this URL is well
  // formed; the case below shows the prefix alone decides the refusal.
  std::string lower = download_test::TaskUrl("Game", 10, download_test::FilledGameId(0x22), 55);
  lower.replace(0, 6, "mvr://");

  struct Case {
    const char* what;
    std::string url;
    std::string dir;
    int result;
    std::set<CGameId> shared;  // afterwards
  };
  // The cases run in order on one manager, so each expected set is the state after every earlier
  // case. A repeat returns 0 without a second entry; a URL already held by a download task gets
  // -2; other failures get -1; the last case swaps game 41's id for the newer one.
  const std::vector<Case> cases = {
      {"a new game", url, game_.dir, 0, {game_.seed.game}},
      {"the same game again", url, game_.dir, 0, {game_.seed.game}},
      {"a URL being downloaded", downloading, game_.dir, -2, {game_.seed.game}},
      {"a lower-case prefix", lower, game_.dir, -1, {game_.seed.game}},
      {"a URL that does not parse", "MVR://broken", game_.dir, -1, {game_.seed.game}},
      {"a missing directory", download_test::TaskUrl("G", 1, download_test::FilledGameId(0x33), 56),
       dir_.path() + "/missing", -1, {game_.seed.game}},
      // A newer version that cannot be shared leaves the working one alone.
      {"a newer version in a missing directory", newer, dir_.path() + "/missing", -1,
       {game_.seed.game}},
      {"a newer version", newer, game_.dir, 0, {download_test::FilledGameId(0xAB)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(share().AddShareFile(c.url.c_str(), c.dir.c_str()), c.result);
    const std::vector<CGameId> games = share().SharedGames();
    EXPECT_EQ(std::set<CGameId>(games.begin(), games.end()), c.shared);
  }
  // The guard is held while the task pointer from the share manager is read.
  auto guard = share().ShareLock();
  MivoroDownLoadTask* task = share().FindShareTaskByGameNumber(41);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetGameId(), download_test::FilledGameId(0xAB));
  EXPECT_EQ(task->GetUrl(), newer);
  EXPECT_EQ(task->GetSaveDir(), game_.dir);
  // A share task is never a download task.
  EXPECT_EQ(node_.GetDownLoadManager()->FindTaskByGameNumber(41), nullptr);
}

TEST_F(ShareFileMngTest, RemovingAShareKeepsTheFiles) {
  ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
  // An id never shared, and a URL that does not parse, both fail without touching the share.
  EXPECT_EQ(share().RemoveShareTask(download_test::FilledGameId(0x44)), -1);
  EXPECT_EQ(share().RemoveShareByUrl("MVR://broken", nullptr), -1);
  // This URL has the shared game number 41 but another id, and it still fails, so removal matches
  // the id and not the number.
  EXPECT_EQ(share().RemoveShareByUrl(
                download_test::TaskUrl("Game", 1, download_test::FilledGameId(0x44), 41).c_str(),
                nullptr),
            -1);
  EXPECT_TRUE(share().IsShared(game_.seed.game));
  // The second argument is a non-null string here and still does not change the result.
  EXPECT_EQ(share().RemoveShareByUrl(game_.url.c_str(), "ignored"), 0);
  EXPECT_FALSE(share().IsShared(game_.seed.game));
  EXPECT_EQ(share().RemoveShareTask(game_.seed.game), -1);
  // Removal stops sharing only; the seed file and game data stay on disk, which is why the same
  // directory can be shared again below.
  EXPECT_TRUE(download_test::FileExists(game_.dir + "/.mivoro_seed_info"));
  EXPECT_TRUE(download_test::FileExists(game_.dir + "/data/file0.pak"));

  ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
  EXPECT_EQ(share().RemoveShareTask(game_.seed.game), 0);
  EXPECT_EQ(share().ShareTaskCount(), 0u);
}

// ---- the finished-game list ---------------------------------------------------------------

class HeartbeatTest : public ShareFileMngTest {
 protected:
  // Every test of this fixture starts with the test's socket registered as the node's tracker.
  void SetUp() override {
    ShareFileMngTest::SetUp();
    node_.AddTracker(tracker_.Address());
  }

  // The entries of the next list the tracker receives, in order.
  std::vector<uint32_t> NextList() {
    Received r;
    EXPECT_TRUE(tracker_.Receive(STORAGE_NETBAR_FINISHEDGAME_LIST, 10000, &r));
    auto* list = dynamic_cast<CSeedListPacket*>(r.packet);
    EXPECT_NE(list, nullptr);
    std::vector<uint32_t> numbers;
    if (!list) return numbers;
    for (const auto& [number, game] : list->Entries()) {
      EXPECT_EQ(game, OrderedGameId(number));
      numbers.push_back(number);
    }
    last_ = r;
    return numbers;
  }

  UdpEndpoint tracker_;
  Received last_;
};

// Both ends are included: Range(1, 50) holds 50 numbers.
std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t n = first; n <= last; ++n) v.push_back(n);
  return v;
}

// With 120 games, beats go 1 to 50, then 50 to 99, each starting again at the last number sent.
// The third gives 99 to 120 with game 1 first, and the fourth starts over at 1 to 50.
TEST_F(HeartbeatTest, OneHundredTwentyGamesAreNamedFiftyABeatResumingWithTheLastSent) {
  for (uint32_t n = 1; n <= 120; ++n) {
    const std::string url = download_test::TaskUrl("G" + std::to_string(n), n, OrderedGameId(n), n);
    ASSERT_EQ(share().AddShareFile(url.c_str(), game_.dir.c_str()), 0) << n;
  }
  // Registration is set only after the games are added, and the manual beats below need it.
  node_.SetRegState(kRegDone);

  ASSERT_EQ(share().SendHeartBeatPacket(), 0);
  EXPECT_EQ(NextList(), Range(1, 50));
  // The header: the list's type, task and length, the client type, and the
  // node's LAN address in place of a game.
  ASSERT_NE(last_.packet, nullptr);
  EXPECT_EQ(last_.packet->GetType(), STORAGE_NETBAR_FINISHEDGAME_LIST);
  EXPECT_EQ(last_.packet->GetDestTask(), TEE_TASK_TRACKER_REPORT);
  EXPECT_EQ(last_.packet->GetCode(), node_.ClientType());
  // A 52-byte header and 24 bytes per entry: 52 + 24 * 50 = 1252 bytes, the same in the header
  // field and on the wire.
  EXPECT_EQ(last_.packet->GetLength(), 52u + 24u * 50u);
  EXPECT_EQ(last_.bytes.size(), 52u + 24u * 50u);
  // The header's game field at offset 32 carries the LAN address instead: a 4-byte address, the
  // TCP port, the UDP port, then 8 zero bytes, all big-endian.
  const uint8_t* lan = last_.bytes.data() + 32;
  EXPECT_EQ(LoadBe32(lan), kLoopback);
  EXPECT_EQ(LoadBe16(lan + 4), node_.GetPrivateTcpPort());
  EXPECT_EQ(LoadBe16(lan + 6), node_.GetPrivateUdpPort());
  for (int i = 8; i < 16; ++i) EXPECT_EQ(lan[i], 0) << i;
  last_.packet->Release();

  ASSERT_EQ(share().SendHeartBeatPacket(), 0);
  // The second list starts at 50 again.
  EXPECT_EQ(NextList(), Range(50, 99));
  last_.packet->Release();
  ASSERT_EQ(share().SendHeartBeatPacket(), 0);
  std::vector<uint32_t> wrapped = Range(99, 120);
  wrapped.insert(wrapped.begin(), 1);  // the list is in game-number order
  EXPECT_EQ(NextList(), wrapped);
  last_.packet->Release();
  ASSERT_EQ(share().SendHeartBeatPacket(), 0);
  EXPECT_EQ(NextList(), Range(1, 50));
  last_.packet->Release();
}

TEST_F(HeartbeatTest, NothingIsSentUnregisteredOrWithNothingShared) {
  // Each refusal below has one cause: first no share at all, then no registration, then a share
  // removed after registering.
  EXPECT_EQ(share().SendHeartBeatPacket(), -1);  // nothing shared
  ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
  EXPECT_EQ(share().SendHeartBeatPacket(), -1);  // not registered
  node_.SetRegState(kRegDone);
  ASSERT_EQ(share().RemoveShareTask(game_.seed.game), 0);
  EXPECT_EQ(share().SendHeartBeatPacket(), -1);  // nothing shared again

  // The first list the tracker ever sees is the one sent now.
  ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
  ASSERT_EQ(share().SendHeartBeatPacket(), 0);
  Received r;
  // Nothing was sent by the refused beats, so the first packet that arrives must be this list.
  ASSERT_TRUE(tracker_.Receive(0, 10000, &r));
  ASSERT_NE(r.packet, nullptr);
  auto* list = dynamic_cast<CSeedListPacket*>(r.packet);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Entries().size(), 1u);
  // The single entry is keyed by game number 41 and holds the shared game's id.
  EXPECT_EQ(list->Entries().at(41), game_.seed.game);
  r.packet->Release();
}

TEST_F(HeartbeatTest, ANewlySharedGameIsAnnouncedOnceTheNodeIsRegisteredWithoutWaitingForTheBeat) {
  // A second Start while the first is running is refused with -1.
  ASSERT_EQ(share().Start(), 0);
  EXPECT_EQ(share().Start(), -1);
  ASSERT_TRUE(WaitFor([&] { return share().IsRunning(); }));
  ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
  // Unregistered: held back (the regular beat is 30 s away).
  Received r;
  // Waiting 2.5 s before registering shows the share alone does not send the list.
  EXPECT_FALSE(tracker_.Receive(STORAGE_NETBAR_FINISHEDGAME_LIST, 2500, &r));
  node_.SetRegState(kRegDone);
  // Well within the 30 s period: the early beat.
  ASSERT_TRUE(tracker_.Receive(STORAGE_NETBAR_FINISHEDGAME_LIST, 15000, &r));
  auto* list = dynamic_cast<CSeedListPacket*>(r.packet);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Entries().count(41), 1u);
  r.packet->Release();
  EXPECT_EQ(share().Stop(), 0);
  EXPECT_FALSE(share().IsRunning());
  // After Stop the manager reports no task id, -1.
  EXPECT_EQ(share().TaskId(), -1);
}

}  // namespace
