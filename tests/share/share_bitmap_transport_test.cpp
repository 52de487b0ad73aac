// A sharing node answers a bitmap request the way it came: on the
// connection for a request sent over TCP (a datagram to the connection's
// source port would reach nobody), by datagram for one sent by datagram.
#include <gtest/gtest.h>

#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

constexpr uint32_t kNumber = 73;

TEST(ShareBitmapTransport, ARequestIsAnsweredOnTheTransportItCameBy) {
  TempDir dir;
  const SharedGame game = MakeSharedGame(dir.path() + "/game", kNumber);
  ShareNode node(0x2F61, 1);
  ASSERT_TRUE(node.ok());
  ASSERT_EQ(node.Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  ASSERT_EQ(node.Share().Start(), 0);

  auto check = [&](const Received& r) {
    auto* bm = dynamic_cast<const CBMPacket*>(r.packet);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->GetType(), TEE_PEER_BUFF_BM);
    EXPECT_EQ(bm->GetGameId(), game.seed.game);
    EXPECT_EQ(bm->GetBeginBlock(), 0u);
    EXPECT_EQ(bm->GetWindow(), game.seed.blocks);
    for (uint32_t b = 0; b < game.seed.blocks; ++b) EXPECT_TRUE(bm->IsSet(b)) << b;
  };

  {
    SCOPED_TRACE("over TCP");
    TcpClient client(node.GetPrivateTcpPort());
    ASSERT_TRUE(client.connected());
    CBMReqPacket request(TEE_TASK_GAME, game.seed.game, 0);
    ASSERT_TRUE(client.Send(request));
    Received r;
    ASSERT_TRUE(client.Receive(10000, &r));
    check(r);
    if (r.packet) r.packet->Release();
  }
  {
    SCOPED_TRACE("by datagram");
    UdpEndpoint requester;
    CBMReqPacket request(TEE_TASK_GAME, game.seed.game, 0);
    requester.SendTo(request, node.UdpAddress());
    Received r;
    ASSERT_TRUE(requester.Receive(TEE_PEER_BUFF_BM, 10000, &r));
    check(r);
    if (r.packet) r.packet->Release();
  }
}

}  // namespace
