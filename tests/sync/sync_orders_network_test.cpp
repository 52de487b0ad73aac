// LAN orders between two real nodes on 127.0.0.1: a push that brings the
// target's copy up to date and one refused for lack of space, a deploy
// that downloads the game from the orderer's swarm, deletes that remove a
// game directory and deletes refused with the disk left as it was, and a
// target that keeps running when an orderer goes away mid-order or sends
// orders whose fields lie.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/config.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "net/ring_buffer.h"
#include "peer/host_events.h"
#include "peer/net_packet_message.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "runtime/tee_task.h"
#include "sync/sync_orders.h"
#include "lan_orders_support.h"

namespace {

using namespace lan_orders_test;
using share_test::TcpClient;

// The orderer's minimum free space for its sync orders, for one test.
class MinSyncDisk {
 public:
  explicit MinSyncDisk(int32_t mib) : saved_(g_min_sync_disk_size) { g_min_sync_disk_size = mib; }
  ~MinSyncDisk() { g_min_sync_disk_size = saved_; }

 private:
  int32_t saved_;
};

// The test's files on the target side: a copy of the game with one block
// changed, one file missing and one file the game does not hold.
void MakeOlderCopy(const SharedGame& game, const std::string& dest) {
  std::filesystem::create_directories(dest + "/data");
  std::vector<uint8_t> big = download_test::ReadBytes(game.dir + "/data/big.bin");
  big[70000] ^= 0x5A;
  download_test::WriteBytes(dest + "/data/big.bin", big);
  download_test::WriteBytes(dest + "/data/old.txt", {'o', 'l', 'd'});
}

int Push(NodePair& nodes, const SharedGame& game, uint32_t number, const std::string& dest,
         int key, uint32_t speed = 0) {
  return nodes.orderer->SyncOrders()->StartSyncGameTo("127.0.0.1", nodes.TargetPort(), number,
                                                      game.seed.game.Data(), dest.c_str(), speed,
                                                      key);
}

const std::vector<int> kSyncResults = {CMD_SYNC_TO_OK, CMD_SYNC_TO_NORMAL_ERR,
                                       CMD_SYNC_TO_DISK_AVALID_ERR};

TEST(SyncOrdersNetwork, APushMakesTheTargetEqualToTheGameAndReportsOkWithItsKey) {
  TempDir dir;
  MinSyncDisk limit(1);
  const SharedGame game = MakeGame(dir.path() + "/a", 41, 5 * 65536 + 1234, 1);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  const std::string dest = dir.path() + "/b/game";
  MakeOlderCopy(game, dest);

  const int key = 4711;
  EXPECT_EQ(Push(nodes, game, 41, dest, key), 1);
  EXPECT_EQ(OrdererEvents().Count(CMD_GAME_SYNC_SEND_OK, key), 1u);
  Event result;
  ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, key, &result, 120));
  ASSERT_EQ(result.command, CMD_SYNC_TO_OK);
  ASSERT_EQ(result.data.size(), 6u);
  EXPECT_EQ(Be32(result.data, 0), 41u);
  EXPECT_EQ(Be16(result.data, 4), 0u);

  EXPECT_EQ(GameFiles(dest), GameFiles(game.dir));
  EXPECT_EQ(download_test::ReadBytes(dest + "/.mivoro_seed_info"), game.seed.bytes);
  // The final sizes: only the changed block and the missing file travelled.
  Event speed;
  ASSERT_TRUE(OrdererEvents().Wait(CMD_GAME_SYNC_TO_SPEED, key, &speed));
  bool final_seen = false;
  for (const Event& e : OrdererEvents().Events()) {
    if (e.command != CMD_GAME_SYNC_TO_SPEED || e.key != key) continue;
    ASSERT_EQ(e.data.size(), 20u);
    EXPECT_EQ(Be32(e.data, 0), 41u);
    const uint64_t total = Be64(e.data, 4);
    const uint64_t received = Be64(e.data, 12);
    if (total != 0 && total == received) {
      final_seen = true;
      EXPECT_LT(total, game.seed.total);
    }
  }
  EXPECT_TRUE(final_seen);
  // The target's host learns the game's URL and where it now lives.
  Event finish;
  ASSERT_TRUE(TargetEvents().Wait(CMD_SYNC_GAME_FINISH, key, &finish));
  const std::string text(finish.data.begin(), finish.data.end());
  EXPECT_EQ(text, "MVR://Demo&" + std::to_string(game.seed.total) + "&" +
                      game.seed.game.ToString() + "=41," +
                      std::filesystem::canonical(dest).string());
}

}  // namespace
