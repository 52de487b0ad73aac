// Two nodes on 127.0.0.1: A shares a whole game through its share manager
// only (no download task), B downloads it with a real download task from
// an empty directory. Told of A by a join answer, B pings A, makes it a
// partner, learns its bitmap and fetches every block; the game arrives byte
// for byte. Once A stops sharing, requests for the game get nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

constexpr uint32_t kNumber = 91;
constexpr uint32_t kMarkerNumber = 92;

TEST(ShareNetwork, ANodeDownloadsAWholeGameFromANodeThatOnlySharesIt) {
  TempDir dir;
  const SharedGame game = MakeSharedGame(dir.path() + "/a", kNumber);
  const SharedGame marker = MakeSharedGame(dir.path() + "/marker", kMarkerNumber, 0x33);
  ASSERT_GE(game.seed.blocks, 5u);
  ShareNode a(0x2F51, 1), b(0x2F52, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(a.Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  ASSERT_EQ(a.Share().AddShareFile(marker.url.c_str(), marker.dir.c_str()), 0);
  ASSERT_EQ(a.Share().Start(), 0);
  ASSERT_EQ(a.GetDownLoadManager()->TaskCount(), 0u);

  const std::string at_b = dir.path() + "/b";
  auto* task = static_cast<MivoroDownLoadTask*>(
      b.GetDownLoadManager()->CreateTask(game.url.c_str(), at_b.c_str()));
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Start(), 0);
  auto* seed = new RingBuffer();
  seed->Add(game.seed.bytes.data(), game.seed.bytes.size());
  ASSERT_TRUE(download_test::PostToTask(task, TEE_PEER_SEED_DATA, nullptr, seed,
                   static_cast<uint32_t>(game.seed.bytes.size())));
  ASSERT_TRUE(WaitFor([&] { return task->HasSeed(); }, 60));
  // The join answer comes as if from B's tracker.
  b.AddTracker(CInetAddr(download_test::kLoopback, download_test::kPostSourcePort));
  auto* join = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, game.seed.game);
  join->AddPeer(a.Self());
  ASSERT_TRUE(download_test::PostToTask(task, TEE_PEER_JOIN_ACK, join, nullptr, 0));

  // To the end: every block verified and written, the download finished.
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ED; }, 90))
      << task->GetBufferManager()->GetDownloadedSize() << " of " << game.seed.total;
  for (const char* name : {"data/file0.pak", "data/file1.pak", "data/file2.pak"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(download_test::ReadBytes(at_b + "/" + name),
              download_test::ReadBytes(game.dir + "/" + name));
  }
  // Complete, B fetches no more: it ends the partnership, which frees
  // A's place for another node.
  EXPECT_TRUE(WaitFor([&] { return !a.Share().HasPartner(b.GetId()); }, 60));

  // A stops sharing: a bitmap request and a ping for the game get nothing;
  // the first answer that comes is the pong for the game still shared.
  ASSERT_EQ(a.Share().RemoveShareTask(game.seed.game), 0);
  UdpEndpoint requester;
  const CPeerBase self(PeerId(5), 0, requester.port(), 0, requester.port());
  CBMReqPacket bitmap(TEE_TASK_GAME, game.seed.game, 0);
  requester.SendTo(bitmap, a.UdpAddress());
  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, game.seed.game, 1, 0, 0, self);
  requester.SendTo(ping, a.UdpAddress());
  CPeerPingPongPacket still(TEE_PEER_PING, TEE_TASK_GAME, marker.seed.game, 2, 0, 0, self);
  requester.SendTo(still, a.UdpAddress());
  Received r;
  ASSERT_TRUE(requester.Receive(0, 10000, &r));
  ASSERT_NE(r.packet, nullptr);
  EXPECT_EQ(r.type, TEE_PEER_PONG);
  EXPECT_EQ(r.packet->GetGameId(), marker.seed.game);
  r.packet->Release();
}

}  // namespace
