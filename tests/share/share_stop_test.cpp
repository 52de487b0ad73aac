// A node that stops sharing tells the nodes fetching from it: every share
// partner gets a partnership cancel (this node's id) for each game it
// fetched from here or was handed over for, over real UDP on 127.0.0.1, so
// that its download moves those blocks to other holders at once instead of
// waiting on a node that is gone until it counts as dead.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "download/peer_partner.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_time.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

class ShareStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.ok());
    first_ = MakeSharedGame(dir_.path() + "/first", 71);
    second_ = MakeSharedGame(dir_.path() + "/second", 72, 0x55);
    ASSERT_EQ(share().AddShareFile(first_.url.c_str(), first_.dir.c_str()), 0);
    ASSERT_EQ(share().AddShareFile(second_.url.c_str(), second_.dir.c_str()), 0);
  }
  CShareFileMng& share() { return node_.Share(); }

  // The games named by the cancels `endpoint` receives until `count` came
  // (or 10 s passed); every one must carry this node's id.
  std::multiset<CGameId> Cancels(UdpEndpoint& endpoint, size_t count) {
    std::multiset<CGameId> games;
    Received r;
    while (games.size() < count && endpoint.Receive(TEE_PEER_PARTNER_CANCLE, 10000, &r)) {
      auto* cancel = dynamic_cast<CReqBasePacket*>(r.packet);
      EXPECT_NE(cancel, nullptr);
      if (cancel) {
        EXPECT_EQ(cancel->GetId(), node_.GetId());
        EXPECT_EQ(cancel->GetDestTask(), TEE_TASK_GAME);
        games.insert(cancel->GetGameId());
      }
      if (r.packet) r.packet->Release();
    }
    return games;
  }

  TempDir dir_;
  ShareNode node_{0x2F21, 1};
  SharedGame first_;
  SharedGame second_;
};

TEST_F(ShareStopTest, EachPartnerIsToldForEveryGameItFetchedOrWasHandedOverFor) {
  UdpEndpoint identified, handed, fetching;
  // Partner 1 became one through the identity handshake for the first game.
  share().HandlePacket(new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME,
                                              first_.seed.game,
                                              CPeerBase(PeerId(1), 0, identified.port(), 0, 0)),
                       identified.Address());
  Received ack;
  ASSERT_TRUE(identified.Receive(TEE_PEER_IDENTITY_ACK, 10000, &ack));
  if (ack.packet) ack.packet->Release();
  // Partner 2 fetched from a download of the second game that finished.
  std::vector<std::unique_ptr<CPeerPartner>> partners;
  partners.push_back(std::make_unique<CPeerPartner>(CPeerBase(PeerId(2), 0, handed.port(), 0, 0),
                                                    handed.Address(), tee_get_tick(), 0x400000));
  ASSERT_EQ(share().AddPartners(std::move(partners), second_.seed.game), 0);
  // Partner 3 shook hands for the first game and asks for blocks of both.
  share().HandlePacket(new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME,
                                              first_.seed.game,
                                              CPeerBase(PeerId(3), 0, fetching.port(), 0, 0)),
                       fetching.Address());
  ASSERT_TRUE(fetching.Receive(TEE_PEER_IDENTITY_ACK, 10000, &ack));
  if (ack.packet) ack.packet->Release();
  for (const SharedGame* game : {&first_, &second_}) {
    auto* request = new CDataSlotReqPacket(TEE_TASK_GAME, game->seed.game, PeerId(3), 0);
    request->AddEntry(0, 0);
    share().HandlePacket(request, fetching.Address());
  }
  ASSERT_EQ(share().PartnerCount(), 3u);

  EXPECT_EQ(share().Stop(), 0);
  EXPECT_EQ(Cancels(identified, 1), (std::multiset<CGameId>{first_.seed.game}));
  EXPECT_EQ(Cancels(handed, 1), (std::multiset<CGameId>{second_.seed.game}));
  EXPECT_EQ(Cancels(fetching, 2), (std::multiset<CGameId>{first_.seed.game, second_.seed.game}));
}

}  // namespace
