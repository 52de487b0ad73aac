// The partner timer's pass and the bitmaps: asking partners for bitmaps and
// taking their answers in (every bound a peer's answer could break),
// smoothing, the sweeps of dead, useless and silent partners, the
// replacement of a weak partner when every active place is taken, and the
// release of idle upload caches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download/partner_manager.h"
#include "net/bt_blk_cache.h"
#include "partner_test_support.h"
#include "protocol/data_packets.h"

namespace {

using partner_test::GameNode;
using partner_test::Node;
using partner_test::PublicUdp;
using partner_test::SentPacket;

using Ack = CPeerPartnerIdentityAckPacket;

class PartnerUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  // The console lines are shown when a test fails (gtest's own report is
  // among them).
  void TearDown() override {
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stderr);
  }
  std::string Output() {
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }

  // Makes `r` an active partner through the handshake.
  CPeerPartner* Active(const CPeerBase& r) {
    game.AddMember(r);
    game.partners.GetMorePartners();
    EXPECT_EQ(game.Ack(r, Ack::kAccepted), 0);
    return game.partners.FindPartner(r.GetId());
  }
  // Makes `r` a passive partner: it asks us.
  CPeerPartner* Passive(const CPeerBase& r) {
    game.AddMember(r);
    EXPECT_EQ(game.Request(r), 0);
    return game.partners.FindPartner(r.GetId());
  }
  // A bitmap answer from `id`: `bits` as text ("1" set), from `begin`.
  int Bitmap(const CGuid& id, uint32_t begin, const std::string& bits, const CInetAddr& from,
             uint32_t window = UINT32_MAX) {
    std::vector<uint8_t> bytes((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
    if (window == UINT32_MAX) window = static_cast<uint32_t>(bits.size());
    return game.Deliver(new CBMPacket(TEE_TASK_GAME, GameNode::Game(), id, begin, window,
                                      static_cast<uint16_t>(bytes.size()), bytes.data()),
                        from);
  }
  std::vector<const SentPacket*> BitmapRequests() const {
    return game.partners.out.Of(TEE_PEER_BUFF_BM_REQ);
  }
  // Runs the partner timer `times` times, `step` ms apart.
  void Pass(int times = 1, uint32_t step = 1000) {
    for (int i = 0; i < times; ++i) {
      game.node.now += step;
      game.partners.Maintain();
    }
  }

  GameNode game;
};

TEST_F(PartnerUpkeepTest, BitmapsAreAskedEveryTenSecondsFromWhereTheLastAnswerEnded) {
  const CPeerBase r = Node(1);
  CPeerPartner* p = Active(r);
  ASSERT_NE(p, nullptr);
  game.partners.Maintain();  // starts the pass clock
  // Without a seed of our own nobody is asked.
  Pass(12);
  EXPECT_TRUE(BitmapRequests().empty());

  game.GiveOwnBitmap(100);
  Pass();
  ASSERT_EQ(BitmapRequests().size(), 1u);
  const SentPacket* first = BitmapRequests()[0];
  EXPECT_EQ(first->to, PublicUdp(r));
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->As<CBMReqPacket>().GetBeginBlock(), 0u);
  EXPECT_EQ(game.members.FindMember(r.GetId())->LastPingSent(), game.node.now);

  ASSERT_EQ(Bitmap(r.GetId(), 0, std::string(40, '1'), PublicUdp(r)), 0);
  EXPECT_EQ(p->BitmapEnd(), 40u);
  EXPECT_TRUE(p->HasBlock(39));
  EXPECT_FALSE(p->HasBlock(40));
  EXPECT_EQ(p->Bitmap().GetWinSize(), 100u);
  EXPECT_NE(Output().find("[77] Recv BM 10.0.0.1:20001 First Slot:0"), std::string::npos);

  Pass(9);
  EXPECT_EQ(BitmapRequests().size(), 1u);
  Pass();
  ASSERT_EQ(BitmapRequests().size(), 2u);
  EXPECT_EQ(BitmapRequests()[1]->As<CBMReqPacket>().GetBeginBlock(), 40u);

  // The answer reaching the last block: the next request starts over.
  ASSERT_EQ(Bitmap(r.GetId(), 96, "1010", PublicUdp(r)), 0);
  EXPECT_TRUE(p->HasBlock(96));
  EXPECT_FALSE(p->HasBlock(97));
  EXPECT_TRUE(p->HasBlock(39));  // answers accumulate
  Pass(10);
  ASSERT_EQ(BitmapRequests().size(), 3u);
  EXPECT_EQ(BitmapRequests()[2]->As<CBMReqPacket>().GetBeginBlock(), 0u);

  // A partner holding everything is not asked again; the game complete,
  // nobody is.
  ASSERT_EQ(Bitmap(r.GetId(), 0, std::string(100, '1'), PublicUdp(r)), 0);
  Pass(10);
  EXPECT_EQ(BitmapRequests().size(), 3u);
}

TEST_F(PartnerUpkeepTest, PartnersOfThisNetworkAreAskedAtTheirPrivateAddress) {
  CPeerBase neighbour = Node(1);
  CGuid id = neighbour.GetId();
  id.publicIp = game.node.self.GetPublicIp();
  neighbour.SetId(id);
  ASSERT_NE(Active(neighbour), nullptr);
  game.GiveOwnBitmap();
  game.partners.Maintain();
  Pass();
  ASSERT_EQ(BitmapRequests().size(), 1u);
  EXPECT_EQ(BitmapRequests()[0]->to,
            CInetAddr(neighbour.GetPrivateIp(), neighbour.GetPrivateUdpPort()));
}

TEST_F(PartnerUpkeepTest, ACompleteGameAsksNoBitmapsAndRecruitsNobody) {
  ASSERT_NE(Active(Node(1)), nullptr);
  game.AddMember(Node(2));
  game.GiveOwnBitmap();
  game.partners.complete = true;
  game.partners.out.Clear();
  game.partners.Maintain();
  Pass(12);
  EXPECT_TRUE(game.partners.out.sent.empty());
}

struct IspCase {
  uint16_t partner_isp;
  uint16_t sender_isp;
  bool found;
};

class BitmapSender : public PartnerUpkeepTest, public ::testing::WithParamInterface<IspCase> {};

TEST_P(BitmapSender, IsFoundUnderEitherOfItsTwoIspIdentities) {
  const IspCase& c = GetParam();
  CPeerBase r = Node(1);
  CGuid id = r.GetId();
  id.isp = c.partner_isp;
  r.SetId(id);
  auto* partner = new CPeerPartner(r, PublicUdp(r), game.node.now, partner_test::kLimit);
  ASSERT_EQ(game.partners.AddPartner(partner), 0);
  CGuid sender = id;
  sender.isp = c.sender_isp;
  EXPECT_EQ(Bitmap(sender, 0, "11", PublicUdp(r)), c.found ? 0 : -1);
  EXPECT_EQ(partner->HasBlock(1), c.found);
  if (!c.found) {
    EXPECT_NE(Output().find("UpdateBufferSnapshot not found//////////////////////"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BitmapSender,
                         ::testing::Values(IspCase{1, 1, true}, IspCase{1, 0, true},
                                           IspCase{0, 1, true}, IspCase{2, 3, false},
                                           IspCase{1, 3, false}));

struct WindowCase {
  const char* name;
  uint32_t begin;
  uint32_t window;
  std::string bits;
  std::vector<uint32_t> set;  // blocks held afterwards
  uint32_t end;               // the bitmap end recorded
};

class BitmapWindow : public PartnerUpkeepTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(BitmapWindow, OnlyBlocksOfTheGameAndOfTheBitsCarriedAreTaken) {
  const WindowCase& c = GetParam();
  const CPeerBase r = Node(1);
  auto* partner = new CPeerPartner(r, PublicUdp(r), game.node.now, partner_test::kLimit);
  ASSERT_EQ(game.partners.AddPartner(partner), 0);
  ASSERT_EQ(Bitmap(r.GetId(), c.begin, c.bits, PublicUdp(r), c.window), 0);
  uint32_t full = 0;
  ASSERT_EQ(partner->Bitmap().CountFull(&full), 0);
  EXPECT_EQ(full, c.set.size());
  for (uint32_t block : c.set) EXPECT_TRUE(partner->HasBlock(block)) << block;
  EXPECT_EQ(partner->Bitmap().GetWinSize(), 100u);
  EXPECT_EQ(partner->BitmapEnd(), c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitmapWindow,
    ::testing::Values(
        WindowCase{"Plain", 8, 4, "1101", {8, 9, 11}, 12},
        // Not a multiple of 8: block begin + i is bit i all the same.
        WindowCase{"Unaligned", 13, 3, "101", {13, 15}, 16},
        WindowCase{"PastTheLastBlock", 96, 16, "1111111111111111", {96, 97, 98, 99}, 100},
        WindowCase{"BeyondTheGame", 200, 8, "11111111", {}, 100},
        WindowCase{"WrapsTheSlotRange", 0xFFFFFFF8u, 64, "11111111", {}, 100},
        // A window claiming more than the bytes carried.
        WindowCase{"WindowLongerThanBits", 0, 4000, "10000001", {0, 7}, 100},
        WindowCase{"WindowShorterThanBits", 0, 2, "11111111", {0, 1}, 2}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST_F(PartnerUpkeepTest, BitmapsWaitForTheSeed) {
  GameNode unseeded(240, 0);
  const CPeerBase r = Node(1);
  ASSERT_EQ(unseeded.partners.AddPartner(
                new CPeerPartner(r, PublicUdp(r), unseeded.node.now, partner_test::kLimit)),
            0);
  std::vector<uint8_t> bits = {0xFF};
  EXPECT_EQ(unseeded.Deliver(new CBMPacket(TEE_TASK_GAME, GameNode::Game(), r.GetId(), 0, 8, 1,
                                           bits.data()),
                             PublicUdp(r)),
            -1);
  EXPECT_FALSE(unseeded.partners.FindPartner(r.GetId())->HasBitmap());
}

TEST_F(PartnerUpkeepTest, RequestCountsAreSmoothedEveryThirtySeconds) {
  CPeerPartner* p = Active(Node(1));
  ASSERT_NE(p, nullptr);
  game.partners.Maintain();
  for (int i = 0; i < 10; ++i) p->AddRequested(1000);
  Pass(29);
  EXPECT_EQ(p->SmoothedRequests(), 0u);
  Pass();
  EXPECT_EQ(p->SmoothedRequests(), 5u);
  EXPECT_EQ(p->SmoothedRequestBytes(), 5000u);
  EXPECT_EQ(p->WindowRequests(), 0u);
  for (int i = 0; i < 4; ++i) p->AddRequested(1000);
  Pass(30);
  EXPECT_EQ(p->SmoothedRequests(), 4u);  // (5 + 4) / 2
  EXPECT_EQ(p->SmoothedRequestBytes(), 4500u);
}

// A partner that was asked for data in every estimator interval and never
// delivered: dead after 75 intervals.
void KillByIdling(CPeerPartner* p) {
  for (int i = 0; i < CPeerPartner::kIdleLimit; ++i) {
    p->AddRequested(1024);
    p->UpdateAbility(partner_test::kLimit);
  }
  ASSERT_TRUE(p->IsDead());
}

TEST_F(PartnerUpkeepTest, TheSweepRemovesDeadUselessAndSilentPartnersAndCancelsThem) {
  CPeerPartner* dead = Active(Node(1));
  CPeerPartner* useless = Active(Node(2));
  CPeerPartner* good = Active(Node(3));
  ASSERT_NE(Passive(Node(4)), nullptr);  // never heard again
  CPeerPartner* talking = Passive(Node(5));
  const CPeerBase server = Node(6, CGuid::kServerInstance);
  game.AddMember(server);
  game.partners.GetMorePartners();
  CPeerPartner* server_partner = game.partners.FindPartner(server.GetId());
  ASSERT_NE(server_partner, nullptr);
  ASSERT_EQ(game.partners.ActiveCount(), 3u);
  ASSERT_EQ(game.members.PartnerPlacesLeft(), CMemberManager::kPartnerPlaces - 2);

  // It delivered plenty once, so its total ratio alone would keep it.
  dead->AddRequested(1024);
  dead->AddReceived(200000, game.node.now);
  dead->UpdateAbility(partner_test::kLimit);
  KillByIdling(dead);
  useless->AddRequested(100000);
  useless->AddReceived(1000, game.node.now);
  useless->UpdateAbility(partner_test::kLimit);
  good->AddRequested(1000);
  good->AddReceived(1000, game.node.now);
  good->UpdateAbility(partner_test::kLimit);
  server_partner->AddRequested(1000);
  server_partner->UpdateAbility(partner_test::kLimit);  // total ratio 0

  std::vector<CPeerPartner*> peers;
  game.partners.CollectSchedulable(&peers, nullptr);
  ASSERT_EQ(game.partners.Candidates().size(), 1u);  // no bitmaps yet: the server alone
  const std::vector<uint8_t> bits = {0xFF};
  for (CPeerPartner* p : {dead, useless, good}) p->MergeBitmap(100, 0, 8, bits.data(), 1);
  game.partners.CollectSchedulable(&peers, nullptr);
  ASSERT_EQ(game.partners.Candidates().size(), 4u);  // with the server

  game.partners.Maintain();
  game.partners.out.Clear();
  // Young partners stay whatever they did.
  Pass(15);
  EXPECT_EQ(game.partners.PartnerCount(), 6u);

  // Over a minute old; the talking passive partner was heard lately.
  Pass(46);
  talking->SetLastActivity(game.node.now);
  Pass(14);
  EXPECT_EQ(game.partners.FindPartner(Node(1).GetId()), nullptr);
  EXPECT_EQ(game.partners.FindPartner(Node(2).GetId()), nullptr);
  EXPECT_EQ(game.partners.FindPartner(Node(4).GetId()), nullptr);
  EXPECT_EQ(game.partners.FindPartner(Node(3).GetId()), good);
  EXPECT_EQ(game.partners.FindPartner(Node(5).GetId()), talking);
  EXPECT_EQ(game.partners.FindPartner(server.GetId()), server_partner);
  EXPECT_EQ(game.partners.ActiveCount(), 1u);
  // The scheduler's candidates lost the removed ones with them.
  EXPECT_EQ(game.partners.Candidates(), (std::vector<CPeerPartner*>{good, server_partner}));
  for (uint32_t n : {1u, 2u, 4u}) EXPECT_EQ(game.MemberState(Node(n)), INIT_BE) << n;
  EXPECT_EQ(game.members.PartnerPlacesLeft(), CMemberManager::kPartnerPlaces - 1);
  // The server stays; its member is probed again.
  EXPECT_EQ(game.MemberState(server), NULL_BE);

  // Each removed partner is told, with the id it knows us by.
  const auto cancels = game.partners.out.Of(TEE_PEER_PARTNER_CANCLE);
  ASSERT_EQ(cancels.size(), 3u);
  std::vector<CInetAddr> to;
  for (const SentPacket* s : cancels) {
    EXPECT_EQ(s->As<CReqBasePacket>().GetId(), game.node.self.GetId());
    EXPECT_EQ(s->packet->GetGameId(), GameNode::Game());
    EXPECT_EQ(s->kind, 1);
    to.push_back(s->to);
  }
  EXPECT_EQ(to, (std::vector<CInetAddr>{PublicUdp(Node(1)), PublicUdp(Node(2)), PublicUdp(Node(4))}));
}

TEST_F(PartnerUpkeepTest, ACompleteGameKeepsDeadPartnersThatDelivered) {
  CPeerPartner* dead = Active(Node(1));
  dead->AddRequested(1024);
  dead->AddReceived(200000, game.node.now);
  dead->UpdateAbility(partner_test::kLimit);
  KillByIdling(dead);
  game.partners.complete = true;
  game.partners.Maintain();
  Pass(75);
  EXPECT_EQ(game.partners.FindPartner(Node(1).GetId()), dead);
  game.partners.complete = false;
  Pass(15);
  EXPECT_EQ(game.partners.FindPartner(Node(1).GetId()), nullptr);
}

// Gives `p` a history of `requests` requests (smoothed) that it all delivered.
void Deliverer(CPeerPartner* p, uint32_t requests, uint32_t now) {
  for (uint32_t i = 0; i < 2 * requests; ++i) p->AddRequested(1024);
  p->SmoothRequests();
  p->AddReceived(2 * requests * 1024, now);
  p->UpdateAbility(partner_test::kLimit);
}

TEST_F(PartnerUpkeepTest, WithEveryActivePlaceTakenOneWeakPartnerIsReplacedAMinute) {
  // A server with no requests at all is never the one replaced, nor is a
  // passive partner.
  const CPeerBase server = Node(50, CGuid::kServerInstance);
  game.AddMember(server);
  game.partners.GetMorePartners();
  ASSERT_NE(game.partners.FindPartner(server.GetId()), nullptr);
  CPeerPartner* passive = Passive(Node(51));
  ASSERT_NE(passive, nullptr);
  for (uint32_t n = 1; n <= CPartnerManager::kMaxActive; ++n) {
    CPeerPartner* p = Active(Node(n));
    ASSERT_NE(p, nullptr);
    Deliverer(p, n, game.node.now);  // node 1 is the weakest, node 2 next
  }
  ASSERT_EQ(game.partners.ActiveCount(), CPartnerManager::kMaxActive);

  // Fresh members keep answering; the passive partner keeps fetching.
  for (uint32_t n = 60; n < 70; ++n) game.AddMember(Node(n));
  auto pass = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      game.node.now += 1000;
      for (uint32_t n = 60; n < 70; ++n) game.members.SetActive(Node(n).GetId(), game.node.now);
      passive->SetLastActivity(game.node.now);
      game.partners.Maintain();
    }
  };
  game.partners.out.Clear();
  pass(60);
  EXPECT_TRUE(game.partners.out.Of(TEE_PEER_IDENTITY_REQ).empty());
  EXPECT_EQ(game.partners.PartnerCount(), CPartnerManager::kMaxActive + 2);

  pass(2);
  EXPECT_EQ(game.partners.FindPartner(Node(1).GetId()), nullptr);
  EXPECT_EQ(game.MemberState(Node(1)), INIT_BE);
  EXPECT_EQ(game.partners.ActiveCount(), CPartnerManager::kMaxActive - 1);
  const auto requests = game.partners.out.Of(TEE_PEER_IDENTITY_REQ);
  ASSERT_EQ(requests.size(), 1u);
  // The replacement answers and delivers well.
  const CInetAddr asked = requests[0]->to;
  for (uint32_t n = 60; n < 70; ++n) {
    if (PublicUdp(Node(n)) != asked) continue;
    ASSERT_EQ(game.Ack(Node(n), Ack::kAccepted), 0);
    Deliverer(game.partners.FindPartner(Node(n).GetId()), 100, game.node.now);
  }
  ASSERT_EQ(game.partners.ActiveCount(), CPartnerManager::kMaxActive);

  // The next one goes only a minute later.
  pass(60);
  EXPECT_NE(game.partners.FindPartner(Node(2).GetId()), nullptr);
  pass(2);
  EXPECT_EQ(game.partners.FindPartner(Node(2).GetId()), nullptr);
  EXPECT_NE(game.partners.FindPartner(server.GetId()), nullptr);
  EXPECT_EQ(game.partners.FindPartner(Node(51).GetId()), passive);
}

TEST_F(PartnerUpkeepTest, RecordsOfPartnersReachedOverTcpGoWithTheirConnection) {
  const CPeerBase server = Node(6, CGuid::kServerInstance);
  game.AddMember(server);
  game.partners.GetMorePartners();
  CPeerPartner* s = game.partners.FindPartner(server.GetId());
  ASSERT_NE(s, nullptr);
  CPeerPartner* peer = Active(Node(1));

  CSlot slot(3, 4096);
  uint16_t begin = 0, end = 0;
  for (CPeerPartner* p : {s, peer}) {
    slot.SetScanPosition(0);
    ASSERT_EQ(p->SlotRecords().PushPieces(p->SlotContext(), &slot, 2048, &begin, &end,
                                          game.node.now),
              0);
  }
  game.partners.connected.insert(s->GetAddress());
  game.partners.Maintain();
  EXPECT_EQ(s->SlotCount(), 1u);
  EXPECT_EQ(peer->SlotCount(), 1u);

  game.partners.connected.clear();
  Pass();
  EXPECT_EQ(s->SlotCount(), 0u);
  EXPECT_EQ(peer->SlotCount(), 1u);  // a UDP partner has no connection to lose
}

TEST_F(PartnerUpkeepTest, UploadCachesAreReleasedAfterAMinuteUnused) {
  CPeerPartner* p = Passive(Node(1));
  ASSERT_NE(p, nullptr);
  auto* recent = new CBtBlkCache(4);
  auto* old = new CBtBlkCache(5);
  old->m_nLastUseTime = game.node.now;
  recent->m_nLastUseTime = game.node.now;
  p->SetCache(0, old);
  p->SetCache(1, recent);
  game.partners.Maintain();
  game.node.now += 30000;
  recent->m_nLastUseTime = game.node.now;  // served again
  game.node.now += 30001;
  p->SetLastActivity(game.node.now);
  game.partners.Maintain();
  EXPECT_EQ(p->GetCache(0), nullptr);
  EXPECT_EQ(p->GetCache(1), recent);
  game.node.now += 30000;
  p->SetLastActivity(game.node.now);
  game.partners.Maintain();
  EXPECT_EQ(p->GetCache(1), nullptr);
}

}  // namespace
