// The share manager's own partners, the nodes fetching shared games from
// this one: the identity handshake and its limit of 30, pongs telling the
// places left, cancels, hand-overs from finished downloads, and the data
// and bitmap requests served to partners only. Requests are handed to the
// share task's handler as the dispatcher would; the answers come back over
// real UDP to the test's endpoint, which plays every requesting node.
#include <gtest/gtest.h>

#include <map>
#include <memory>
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

class SharePartnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.ok());
    game_ = MakeSharedGame(dir_.path() + "/game", 61);
    ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
  }
  CShareFileMng& share() { return node_.Share(); }
  CPeerBase Record(uint32_t n) const { return CPeerBase(PeerId(n), 0, client_.port(), 0, 0); }

  // The result of node n's identity request, -1 when none came back.
  int Identity(uint32_t n, const CGameId& game) {
    share().HandlePacket(
        new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME, game, Record(n)),
        client_.Address());
    Received r;
    if (!client_.Receive(TEE_PEER_IDENTITY_ACK, 10000, &r)) return -1;
    auto* ack = dynamic_cast<CPeerPartnerIdentityAckPacket*>(r.packet);
    const int result = ack ? ack->GetResult() : -1;
    if (ack) {
      EXPECT_EQ(ack->GetPeer().GetId(), node_.GetId());
    }
    if (r.packet) r.packet->Release();
    return result;
  }

  void Ping(uint32_t seq, const CGameId& game) {
    share().HandlePacket(
        new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, game, seq, 0, 0, Record(99)),
        client_.Address());
  }

  // The next pong's places left (its seq must be `seq`); -1 when none.
  int64_t PongPlaces(uint32_t seq) {
    Received r;
    if (!client_.Receive(TEE_PEER_PONG, 10000, &r)) return -1;
    auto* pong = dynamic_cast<CPeerPingPongPacket*>(r.packet);
    int64_t places = -1;
    if (pong) {
      EXPECT_EQ(pong->GetSeq(), seq);
      EXPECT_EQ(pong->GetFirstSlot(), 0u);
      EXPECT_EQ(pong->GetPeer().GetId(), node_.GetId());
      places = pong->GetPartnerPlacesLeft();
    }
    if (r.packet) r.packet->Release();
    return places;
  }

  void RequestBlocks(uint32_t n, const CGameId& game, const std::vector<uint16_t>& blocks) {
    auto* request = new CDataSlotReqPacket(TEE_TASK_GAME, game, PeerId(n), 0);
    for (uint16_t block : blocks) request->AddEntry(block, 0);
    share().HandlePacket(request, client_.Address());
  }

  // Data packets until `packets` arrived (or 10 s passed): the bytes of
  // each block in packet order.
  std::map<uint32_t, std::vector<uint8_t>> Collect(const CGameId& game, size_t packets) {
    std::map<uint32_t, std::map<uint16_t, std::vector<uint8_t>>> parts;
    size_t got = 0;
    Received r;
    while (got < packets && client_.Receive(TEE_PEER_DATA_MSG, 10000, &r)) {
      auto* data = dynamic_cast<CDataPacket*>(r.packet);
      if (data) {
        EXPECT_EQ(data->GetGameId(), game);
        parts[data->GetSlot()][data->GetPacketIndex()].assign(
            data->GetPayload(), data->GetPayload() + data->GetPayloadLen());
        ++got;
      }
      if (r.packet) r.packet->Release();
    }
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    for (auto& [block, pieces] : parts) {
      for (auto& [index, bytes] : pieces) blocks[block].insert(blocks[block].end(), bytes.begin(), bytes.end());
    }
    return blocks;
  }

  static size_t PacketsOf(const SharedGame& game, uint32_t block) {
    return CDataPacket::PacketCount(download_test::BlockLength(game.seed, block));
  }

  TempDir dir_;
  ShareNode node_{0x2F11, 1};
  UdpEndpoint client_;
  SharedGame game_;
};

TEST_F(SharePartnerTest, ThirtyNodesBecomePartnersAndTheRestAreTurnedAwayAndNotServed) {
  for (uint32_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Identity(n, game_.seed.game), n <= CShareFileMng::kMaxPartners ? 1 : 0);
  }
  EXPECT_EQ(Identity(1, game_.seed.game), 3);  // already a partner
  EXPECT_EQ(share().PartnerCount(), CShareFileMng::kMaxPartners);
  EXPECT_FALSE(share().HasPartner(PeerId(35)));
  Ping(7, game_.seed.game);
  EXPECT_EQ(PongPlaces(7), 0);

  // Node 35 asks for block 0 and is dropped; partner 5's block 1 comes.
  RequestBlocks(35, game_.seed.game, {0});
  RequestBlocks(5, game_.seed.game, {1});
  std::map<uint32_t, std::vector<uint8_t>> served = Collect(game_.seed.game, PacketsOf(game_, 1));
  EXPECT_EQ(served.count(0), 0u);
  ASSERT_EQ(served.count(1), 1u);
  EXPECT_EQ(served[1], download_test::BlockBytes(game_.seed, game_.dir, 1));
  EXPECT_EQ(share().PartnerCount(), CShareFileMng::kMaxPartners);
}

TEST_F(SharePartnerTest, DataGoesOnlyToAPartnersOwnEndpointAndAnUnknownIdIsToldToHandshake) {
  ASSERT_EQ(Identity(1, game_.seed.game), 1);
  UdpEndpoint forger;  // another port of the partner's address
  auto request = [&](uint32_t n, const CInetAddr& from) {
    auto* r = new CDataSlotReqPacket(TEE_TASK_GAME, game_.seed.game, PeerId(n), 0);
    r->AddEntry(0, 0);
    share().HandlePacket(r, from);
  };
  // Partner 1's id from the other port, then an id that never shook hands.
  request(1, forger.Address());
  request(7, forger.Address());
  EXPECT_FALSE(share().HasPartner(PeerId(7)));
  // Partner 1 itself is still served, at its own endpoint.
  request(1, client_.Address());
  std::map<uint32_t, std::vector<uint8_t>> served = Collect(game_.seed.game, PacketsOf(game_, 0));
  EXPECT_EQ(served[0], download_test::BlockBytes(game_.seed, game_.dir, 0));
  // Everything sent to the forger left before that block: one cancel
  // naming this node for the unknown id, no data.
  Received r;
  ASSERT_TRUE(forger.Receive(0, 2000, &r));
  ASSERT_EQ(r.packet ? r.packet->GetType() : 0, TEE_PEER_PARTNER_CANCLE);
  auto* cancel = dynamic_cast<CReqBasePacket*>(r.packet);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->GetId(), node_.GetId());
  EXPECT_EQ(cancel->GetGameId(), game_.seed.game);
  r.packet->Release();
  Received more;
  EXPECT_FALSE(forger.Receive(0, 200, &more));
  if (more.packet) more.packet->Release();
  EXPECT_EQ(share().PartnerCount(), 1u);
}

TEST_F(SharePartnerTest, APongTellsThePlacesLeftNeverBelowZero) {
  Ping(1, game_.seed.game);
  EXPECT_EQ(PongPlaces(1), 30);
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(Identity(n, game_.seed.game), 1);
  Ping(2, game_.seed.game);
  EXPECT_EQ(PongPlaces(2), 25);
  // Hand-overs are taken beyond the limit.
  std::vector<std::unique_ptr<CPeerPartner>> handed;
  for (uint32_t n = 100; n < 140; ++n) {
    handed.push_back(std::make_unique<CPeerPartner>(Record(n), client_.Address(), tee_get_tick(),
                                                    0x400000));
  }
  ASSERT_EQ(share().AddPartners(std::move(handed)), 0);
  EXPECT_EQ(share().PartnerCount(), 45u);
  Ping(3, game_.seed.game);
  EXPECT_EQ(PongPlaces(3), 0);
  EXPECT_EQ(Identity(200, game_.seed.game), 0);
}

TEST_F(SharePartnerTest, AGameThatIsNotSharedGetsResultZeroAndNoPong) {
  const CGameId other = download_test::FilledGameId(0x3C);
  EXPECT_EQ(Identity(1, other), 0);
  EXPECT_EQ(share().PartnerCount(), 0u);
  // The pong that comes is the one for the shared game.
  Ping(8, other);
  Ping(9, game_.seed.game);
  EXPECT_EQ(PongPlaces(9), 30);
}

TEST_F(SharePartnerTest, HandedOverPartnersKeepTheFirstOfAnId) {
  ASSERT_EQ(Identity(1, game_.seed.game), 1);
  const int live = CPeerPartner::LiveCount();
  std::vector<std::unique_ptr<CPeerPartner>> handed;
  for (uint32_t n : {1u, 2u, 3u, 2u}) {
    handed.push_back(std::make_unique<CPeerPartner>(Record(n), client_.Address(), tee_get_tick(),
                                                    0x400000));
  }
  ASSERT_EQ(share().AddPartners(std::move(handed)), 0);
  EXPECT_EQ(share().PartnerCount(), 3u);
  // The repeated ids were destroyed, not kept.
  EXPECT_EQ(CPeerPartner::LiveCount(), live + 2);
}

TEST_F(SharePartnerTest, OnlyThePartnerItselfEndsItsPartnership) {
  ASSERT_EQ(Identity(1, game_.seed.game), 1);
  ASSERT_EQ(Identity(2, game_.seed.game), 1);
  const CInetAddr elsewhere(0x7F000002u, client_.port());
  share().HandlePacket(
      new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, game_.seed.game, PeerId(1)),
      elsewhere);
  EXPECT_TRUE(share().HasPartner(PeerId(1)));
  share().HandlePacket(
      new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, game_.seed.game, PeerId(1)),
      client_.Address());
  EXPECT_FALSE(share().HasPartner(PeerId(1)));
  EXPECT_TRUE(share().HasPartner(PeerId(2)));
}

TEST_F(SharePartnerTest, APartnerFetchingTwoGamesGetsEachGamesOwnBlocks) {
  // The same block number of another game, with other bytes.
  const SharedGame other = MakeSharedGame(dir_.path() + "/other", 62, 0x77);
  ASSERT_EQ(share().AddShareFile(other.url.c_str(), other.dir.c_str()), 0);
  ASSERT_NE(download_test::BlockBytes(other.seed, other.dir, 0),
            download_test::BlockBytes(game_.seed, game_.dir, 0));
  ASSERT_EQ(Identity(1, game_.seed.game), 1);

  RequestBlocks(1, game_.seed.game, {0});
  std::map<uint32_t, std::vector<uint8_t>> first = Collect(game_.seed.game, PacketsOf(game_, 0));
  EXPECT_EQ(first[0], download_test::BlockBytes(game_.seed, game_.dir, 0));
  RequestBlocks(1, other.seed.game, {0});
  std::map<uint32_t, std::vector<uint8_t>> second = Collect(other.seed.game, PacketsOf(other, 0));
  EXPECT_EQ(second[0], download_test::BlockBytes(other.seed, other.dir, 0));
}

TEST_F(SharePartnerTest, ABitmapRequestIsAnsweredWithTheWholeGameHeld) {
  share().HandlePacket(new CBMReqPacket(TEE_TASK_GAME, game_.seed.game, 0), client_.Address());
  Received r;
  ASSERT_TRUE(client_.Receive(TEE_PEER_BUFF_BM, 10000, &r));
  auto* bitmap = dynamic_cast<CBMPacket*>(r.packet);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->GetGameId(), game_.seed.game);
  EXPECT_EQ(bitmap->GetBeginBlock(), 0u);
  ASSERT_EQ(bitmap->GetWindow(), game_.seed.blocks);
  for (uint32_t block = 0; block < game_.seed.blocks; ++block) {
    EXPECT_TRUE(bitmap->GetBits()[block / 8] & (0x80 >> (block % 8))) << block;
  }
  r.packet->Release();
}

}  // namespace
