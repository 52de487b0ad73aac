// What the scheduler and the buffer manager read and feed: closeness, the
// capacity estimate and its steps, tick budgets, the candidates and owners
// of blocks, the provider choice, request and receive accounting with the
// transfer table, and the slot time-out.
#include "download/peer_partner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download/partner_manager.h"
#include "partner_test_support.h"

namespace {

using partner_test::GameNode;
using partner_test::Id;
using partner_test::kLimit;
using partner_test::kStart;
using partner_test::Node;
using partner_test::PublicUdp;
using partner_test::Record;

struct ClosenessCase {
  CGuid other;
  int level;
};

TEST(Closeness, TheFirstDifferingPartOfTheIdentityDecides) {
  const CGuid me = Id(1, 100, 7, 0x0A141E28u, 0xC0A80001u);  // 10.20.30.40
  const std::vector<ClosenessCase> cases = {
      {Id(2, 100, 7, 0x0A141E28u, 1), 1},
      {Id(1, 101, 7, 0x0A141E28u, 1), 2},
      {Id(1, 100, 8, 0x0A141E28u, 1), 3},
      {Id(1, 100, 7, 0x0B141E28u, 1), 4},   // 11.20.30.40
      {Id(1, 100, 7, 0x0A151E28u, 1), 5},   // 10.21.30.40
      {Id(1, 100, 7, 0x0A141F28u, 1), 6},   // 10.20.31.40
      {Id(1, 100, 7, 0x0A141E29u, 1), 7},   // 10.20.30.41
      {Id(1, 100, 7, 0x0A141E28u, 99), 8},  // only the private address differs
  };
  for (const ClosenessCase& c : cases) {
    EXPECT_EQ(ClosenessLevel(me, c.other), c.level) << c.other.ToString();
    EXPECT_EQ(ClosenessLevel(c.other, me), c.level) << c.other.ToString();
  }
}

CPeerPartner MakePeer(uint16_t instance = 0) {
  const CPeerBase r = Node(1, instance);
  return CPeerPartner(r, PublicUdp(r), kStart, kLimit);
}

TEST(PeerPartner, StartsAsTheTableSays) {
  CPeerPartner p = MakePeer();
  EXPECT_EQ(p.GetState(), Init_BE);
  EXPECT_EQ(p.MaxCapacity(), kLimit / 8);
  EXPECT_EQ(p.MinCapacity(), 10240u);
  EXPECT_EQ(p.Capacity(), 0u);
  EXPECT_EQ(p.SlotTimeout(), 1000u);
  EXPECT_EQ(p.BaseSlotTimeout(), 1000u);
  EXPECT_EQ(p.LastActivity(), kStart);
  EXPECT_EQ(p.Created(), kStart);
  EXPECT_FALSE(p.HasBitmap());
  EXPECT_FALSE(p.IsServer());
  EXPECT_TRUE(MakePeer(CGuid::kServerInstance).IsServer());
  EXPECT_STREQ(PartnerStateName(Partner_A), "Partner_A");
  EXPECT_STREQ(PartnerStateName(Partner_P), "Partner_P");
  EXPECT_STREQ(PartnerStateName(Init_BE), "Init_BE");
  EXPECT_STREQ(PartnerStateName(2), "NULL_BE");
}

struct StartCase {
  int level;
  bool server;
  uint32_t limit;
  uint32_t capacity;
  uint32_t min;
};

TEST(PeerPartner, StartingCapacityScalesWithClosenessAndTheCacheLimit) {
  const uint32_t big = 0x32000000;
  const std::vector<StartCase> cases = {
      {1, false, kLimit, kLimit / 128, kLimit / 128},
      {3, false, kLimit, 3 * (kLimit / 128), kLimit / 128},
      {7, false, kLimit, 7 * (kLimit / 128), kLimit / 128},
      {8, false, kLimit, kLimit / 8, kLimit / 128},
      {2, true, kLimit, 2 * (kLimit / 128), kLimit / 64},
      {5, false, big, 5 * (big / 128), big / 128},
      // Too small a limit for any capacity: the minimum.
      {4, true, 100, 1, 1},
      {4, false, 100, 0, 0},
  };
  for (const StartCase& c : cases) {
    CPeerPartner p = MakePeer(c.server ? CGuid::kServerInstance : 0);
    p.InitCapacity(c.level, c.limit);
    EXPECT_EQ(p.Capacity(), c.capacity) << c.level << " " << c.limit;
    EXPECT_EQ(p.MinCapacity(), c.min) << c.level;
    EXPECT_EQ(p.MaxCapacity(), c.limit / 8);
    EXPECT_EQ(p.ClosenessLevel(), c.level);
  }
}

// One estimator interval: `requested` asked, `received` delivered.
void Interval(CPeerPartner& p, uint32_t requested, uint32_t received) {
  p.AddRequested(requested);
  if (received) p.AddReceived(received, kStart);
  p.UpdateAbility(kLimit);
}

TEST(PeerPartner, CapacityFollowsWhatThePartnerDelivers) {
  const uint32_t top = kLimit / 8;  // 524288
  const uint32_t start = 3 * (kLimit / 128);  // level 3: 98304

  // More arrived than the estimate: the estimate jumps to it.
  CPeerPartner jump = MakePeer();
  jump.InitCapacity(3, kLimit);
  Interval(jump, 200000, 150000);
  EXPECT_EQ(jump.Capacity(), 150000u);
  EXPECT_EQ(jump.LastReceived(), 150000u);
  EXPECT_EQ(jump.IntervalReceived(), 0u);
  // ... but never above L / 8.
  Interval(jump, 900000, 900000);
  EXPECT_EQ(jump.Capacity(), top);

  // Nearly everything asked arrives: raised by what arrived.
  CPeerPartner good = MakePeer();
  good.InitCapacity(3, kLimit);
  Interval(good, 50000, 50000);
  EXPECT_FLOAT_EQ(good.ReceiveRatio(), 1.0f);
  EXPECT_EQ(good.Capacity(), start + 50000);

  // Less than half arrives: lowered by a fifth of what was asked.
  CPeerPartner poor = MakePeer();
  poor.InitCapacity(3, kLimit);
  Interval(poor, 80000, 20000);
  EXPECT_EQ(poor.Capacity(), start - 16000);
  // Never below the minimum.
  Interval(poor, 2000000, 1);
  EXPECT_EQ(poor.Capacity(), poor.MinCapacity());

  // In between: receive ratio x total ratio against 0.7, in steps of 1 KB
  // per tenth.
  CPeerPartner middle = MakePeer();
  middle.InitCapacity(3, kLimit);
  Interval(middle, 50000, 40000);  // 0.8 both: 0.64 - 0.7 = -0.06, no step
  EXPECT_EQ(middle.Capacity(), start);
  Interval(middle, 50000, 30000);  // ratio 70006/100006, total 0.7: -0.21 -> 2 steps down
  EXPECT_NEAR(middle.ReceiveRatio(), 70006.0 / 100006.0, 1e-6);
  EXPECT_NEAR(middle.TotalRatio(), 0.7, 1e-6);
  EXPECT_EQ(middle.Capacity(), start - 2 * 1024);

  // A partner that once delivered more than it was asked for: its total
  // ratio lifts a middling interval.
  CPeerPartner generous = MakePeer();
  generous.InitCapacity(3, kLimit);
  Interval(generous, 0, 90000);  // raised by what arrived
  EXPECT_EQ(generous.Capacity(), start + 90000);
  for (int i = 0; i < 5; ++i) Interval(generous, 0, 0);  // the history forgets it
  EXPECT_EQ(generous.Capacity(), start + 90000);
  Interval(generous, 50000, 40000);  // 0.8 x 2.6 - 0.7 = 1.38: 13 steps up
  EXPECT_NEAR(generous.TotalRatio(), 2.6, 1e-6);
  EXPECT_EQ(generous.Capacity(), start + 90000 + 13 * 1024);
}

TEST(PeerPartner, TheHistoryKeepsTheLastFiveIntervals) {
  CPeerPartner p = MakePeer();
  p.InitCapacity(3, kLimit);
  for (uint32_t i = 1; i <= 7; ++i) Interval(p, i * 1000, i * 100);
  EXPECT_EQ(p.SampleIndex(), 7u);
  // Intervals 6 and 7 took the places of 1 and 2.
  EXPECT_EQ(p.RequestedHistory()[0], 6000u);
  EXPECT_EQ(p.RequestedHistory()[1], 7000u);
  EXPECT_EQ(p.RequestedHistory()[2], 3000u);
  EXPECT_EQ(p.ReceivedHistory()[1], 700u);
  const double expected = (6.0 + 600 + 700 + 300 + 400 + 500) / (6.0 + 25000);
  EXPECT_NEAR(p.ReceiveRatio(), expected, 1e-6);
  EXPECT_FLOAT_EQ(p.RatioHistory()[1], p.ReceiveRatio());
  EXPECT_EQ(p.TotalRequested(), 28000u);
  EXPECT_EQ(p.TotalReceived(), 2800u);
}

TEST(PeerPartner, SeventyFiveSilentIntervalsMakeItDeadAndDataRevivesIt) {
  CPeerPartner p = MakePeer();
  p.InitCapacity(8, kLimit);
  // Intervals without requests do not count.
  for (int i = 0; i < 100; ++i) Interval(p, 0, 0);
  EXPECT_EQ(p.IdleIntervals(), 0);
  for (int i = 0; i < 74; ++i) Interval(p, 1024, 0);
  EXPECT_EQ(p.IdleIntervals(), 74);
  EXPECT_FALSE(p.IsDead());
  Interval(p, 1024, 0);
  EXPECT_TRUE(p.IsDead());
  EXPECT_EQ(p.Capacity(), p.MinCapacity());
  Interval(p, 1024, 0);
  EXPECT_TRUE(p.IsDead());
  Interval(p, 1024, 1024);
  EXPECT_FALSE(p.IsDead());
  EXPECT_EQ(p.IdleIntervals(), 0);
}

TEST(PeerPartner, CountersBudgetsAndSlotTimeOut) {
  CPeerPartner p = MakePeer();
  p.AddRequested(3000);
  p.AddRequested(1000);
  EXPECT_EQ(p.IntervalRequested(), 4000u);
  EXPECT_EQ(p.TotalRequested(), 4000u);
  EXPECT_EQ(p.WindowRequests(), 2u);
  EXPECT_EQ(p.WindowRequestBytes(), 4000u);
  p.AddReceived(500, kStart + 7);
  EXPECT_EQ(p.IntervalReceived(), 500u);
  EXPECT_EQ(p.LastActivity(), kStart + 7);

  p.SetTickBudget(3000);
  p.ConsumeTickBudget(1000);
  EXPECT_EQ(p.TickBudget(), 2000u);
  p.ConsumeTickBudget(5000);
  EXPECT_EQ(p.TickBudget(), 0u);

  // Grows by 200 ms at most every 2 s while below the limit; falls back to
  // the base value 10 s after it was last set.
  EXPECT_FALSE(p.GrowSlotTimeout(kStart + 1999, 2500));
  EXPECT_TRUE(p.GrowSlotTimeout(kStart + 2000, 2500));
  EXPECT_EQ(p.SlotTimeout(), 1200u);
  EXPECT_FALSE(p.GrowSlotTimeout(kStart + 3000, 2500));
  uint32_t now = kStart + 2000;
  while (p.GrowSlotTimeout(now += 2000, 2500)) {
  }
  EXPECT_EQ(p.SlotTimeout(), 2600u);  // the last step started below the limit
  EXPECT_FALSE(p.ResetStaleSlotTimeout(p.SlotTimeoutSet() + 10000));
  EXPECT_TRUE(p.ResetStaleSlotTimeout(p.SlotTimeoutSet() + 10001));
  EXPECT_EQ(p.SlotTimeout(), 1000u);
}

TEST(PeerPartner, PartnersAreCountedInTheProcess) {
  const int before = CPeerPartner::LiveCount();
  {
    CPeerPartner a = MakePeer();
    CPeerPartner b = MakePeer();
    EXPECT_EQ(CPeerPartner::LiveCount(), before + 2);
  }
  EXPECT_EQ(CPeerPartner::LiveCount(), before);
}

class PartnerScheduling : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  // The console lines are shown when a test fails (gtest's own report is
  // among them).
  void TearDown() override {
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stderr);
  }

  CPeerPartner* Add(const CPeerBase& r, const CInetAddr& address) {
    auto* p = new CPeerPartner(r, address, game.node.now, kLimit);
    EXPECT_EQ(game.partners.AddPartner(p), 0);
    return p;
  }
  CPeerPartner* Add(const CPeerBase& r) { return Add(r, PublicUdp(r)); }

  GameNode game;
};

TEST_F(PartnerScheduling, BudgetsAreAFifthOfTheCapacityAndEveryPartnerTakesItsSteps) {
  // Five partners: each one's estimator steps once every fifth pass.
  std::vector<CPeerPartner*> peers;
  for (uint32_t n = 1; n <= 5; ++n) peers.push_back(Add(Node(n)));
  CPeerPartner* server = Add(Node(9, CGuid::kServerInstance),
                             CInetAddr(Node(9).GetPublicIp(), 20019, true));
  // The same network as this node up to the public address: level 7.
  EXPECT_EQ(peers[0]->ClosenessLevel(), 7);
  EXPECT_EQ(peers[0]->Capacity(), 7 * (kLimit / 128));

  uint32_t servers = 0;
  uint32_t sum = game.partners.UpdateAbilities(&servers);
  EXPECT_EQ(peers[0]->TickBudget(), peers[0]->Capacity() / 5);
  EXPECT_EQ(sum, 5 * (peers[0]->Capacity() / 5));
  EXPECT_EQ(servers, server->Capacity() / 5);
  for (CPeerPartner* p : peers) EXPECT_EQ(p->SampleIndex(), 1u);

  for (int pass = 0; pass < 9; ++pass) game.partners.UpdateAbilities(nullptr);
  for (CPeerPartner* p : peers) EXPECT_EQ(p->SampleIndex(), 2u);
  EXPECT_EQ(server->SampleIndex(), 2u);

  // A partner whose capacity is gone starts again from its closeness.
  peers[0]->InitCapacity(4, 0);
  ASSERT_EQ(peers[0]->Capacity(), 0u);
  game.partners.UpdateAbilities(nullptr);
  EXPECT_EQ(peers[0]->Capacity(), 7 * (kLimit / 128));
}

TEST_F(PartnerScheduling, CandidatesArePeersWithABitmapAndServersWithAUsableAddress) {
  CPeerPartner* with_map = Add(Node(1));
  Add(Node(2));  // no bitmap yet
  const CPeerBase server_record = Node(3, CGuid::kServerInstance);
  CPeerPartner* server = Add(server_record, CInetAddr(server_record.GetPublicIp(), 20013, true));
  const CPeerBase blocked_record = Node(4, CGuid::kServerInstance);
  Add(blocked_record, CInetAddr(blocked_record.GetPublicIp(), 20014, true));
  game.partners.unusable.insert(
      CInetAddr(blocked_record.GetPublicIp(), blocked_record.GetPublicTcpPort(), true));
  with_map->MergeBitmap(100, 0, 8, std::vector<uint8_t>{0xFF}.data(), 1);

  std::vector<CPeerPartner*> peers, servers;
  game.partners.CollectSchedulable(&peers, &servers);
  EXPECT_EQ(peers, std::vector<CPeerPartner*>{with_map});
  EXPECT_EQ(servers, std::vector<CPeerPartner*>{server});
  EXPECT_EQ(game.partners.Candidates(), (std::vector<CPeerPartner*>{with_map, server}));
}

TEST_F(PartnerScheduling, CollectingForgetsDeadPartnersRecordsAndStaleTimeOuts) {
  CPeerPartner* dead = Add(Node(1));
  CPeerPartner* alive = Add(Node(2));
  CSlot slot(7, 4096);
  uint16_t begin = 0, end = 0;
  for (CPeerPartner* p : {dead, alive}) {
    slot.SetScanPosition(0);
    ASSERT_EQ(p->SlotRecords().PushPieces(p->SlotContext(), &slot, 1024, &begin, &end,
                                          game.node.now),
              0);
  }
  for (int i = 0; i < CPeerPartner::kIdleLimit; ++i) {
    dead->AddRequested(1);
    dead->UpdateAbility(kLimit);
  }
  game.node.now += 2000;
  ASSERT_TRUE(alive->GrowSlotTimeout(game.node.now, 2500));

  game.partners.CollectSchedulable(nullptr, nullptr);
  EXPECT_EQ(dead->SlotCount(), 0u);
  EXPECT_EQ(alive->SlotCount(), 1u);
  EXPECT_EQ(alive->SlotTimeout(), 1200u);
  game.node.now += 10001;
  game.partners.CollectSchedulable(nullptr, nullptr);
  EXPECT_EQ(alive->SlotTimeout(), 1000u);
}

TEST_F(PartnerScheduling, OwnersAndTheBestProvider) {
  CPeerPartner* near = Add(Record(Id(1, 100, 7, 0x0A0000F0u, 5), 30001));   // level 8
  CPeerPartner* far = Add(Record(Id(2, 100, 7, 0x0B000001u, 6), 30002));    // level 1
  CPeerPartner* middle = Add(Record(Id(1, 100, 7, 0x0A0000F1u, 7), 30003)); // level 7
  CPeerPartner* server = Add(Record(Id(1, 100, 7, 0x0A0000F0u, 8, 3), 30004));
  CPeerPartner* without = Add(Record(Id(1, 100, 7, 0x0A0000F0u, 9), 30005));
  const std::vector<uint8_t> block_9 = {0x00, 0x40};
  for (CPeerPartner* p : {near, far, middle, server}) p->MergeBitmap(100, 0, 16, block_9.data(), 2);
  game.partners.UpdateAbilities(nullptr);

  std::vector<CPeerPartner*> owners;
  EXPECT_EQ(game.partners.CollectOwners(9, &owners), 3u);
  EXPECT_EQ(owners.size(), 4u);
  EXPECT_EQ(game.partners.CollectOwners(8, nullptr), 0u);
  (void)without;

  EXPECT_EQ(game.partners.BestProvider(owners, {}, false), near);
  EXPECT_EQ(game.partners.BestProvider(owners, {near->GetId()}, false), middle);
  // In the end game the partner that delivered best comes first.
  far->AddRequested(1000);
  far->AddReceived(1000, game.node.now);
  far->UpdateAbility(kLimit);
  near->AddRequested(1000);
  near->AddReceived(100, game.node.now);
  near->UpdateAbility(kLimit);
  game.partners.UpdateAbilities(nullptr);
  EXPECT_EQ(game.partners.BestProvider(owners, {}, true), far);
  // Budgets below 1 KB, two slots already or a dead partner do not provide.
  far->SetTickBudget(1023);
  middle->SetTickBudget(1 << 20);
  CSlot a(1, 4096), b(2, 4096);
  uint16_t begin = 0, end = 0;
  ASSERT_EQ(middle->SlotRecords().PushPieces(middle->SlotContext(), &a, 1024, &begin, &end, 1), 0);
  ASSERT_EQ(middle->SlotRecords().PushPieces(middle->SlotContext(), &b, 1024, &begin, &end, 1), 0);
  EXPECT_EQ(game.partners.BestProvider(owners, {}, false), near);
  for (int i = 0; i < CPeerPartner::kIdleLimit; ++i) {
    near->AddRequested(1);
    near->UpdateAbility(kLimit);
  }
  near->SetTickBudget(1 << 20);
  EXPECT_EQ(game.partners.BestProvider(owners, {}, false), nullptr);
  EXPECT_EQ(game.partners.BestProvider({}, {}, false), nullptr);
}

TEST_F(PartnerScheduling, SortingIsAStrictOrderEvenAmongEquals) {
  // Many partners alike but for their ids: a comparator that is not a
  // strict weak order would break the sort.
  std::vector<CPeerPartner*> all;
  for (uint32_t n = 1; n <= 40; ++n) all.push_back(Add(Node(n)));
  game.partners.UpdateAbilities(nullptr);
  all[7]->SetTickBudget(all[7]->TickBudget() + 1);
  std::vector<CPeerPartner*> sorted = all;
  CPartnerManager::SortPartners(&sorted, false);
  EXPECT_EQ(sorted.front(), all[7]);
  // Then the higher id first.
  EXPECT_EQ(sorted[1], all[39]);
  EXPECT_EQ(sorted.back(), all[0]);
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_FALSE(CPartnerManager::ComesBefore(*sorted[i], *sorted[i], false));
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      EXPECT_FALSE(CPartnerManager::ComesBefore(*sorted[j], *sorted[i], false));
    }
  }
}

TEST_F(PartnerScheduling, RequestsAndDataAreAccountedPerPartnerAndAddress) {
  const CPeerBase r = Node(1);
  CPeerPartner* p = Add(r);
  const CInetAddr at = PublicUdp(r);

  game.partners.AccountRequest(p, at, 1);
  game.partners.AccountRequest(p, at, 1024);
  game.partners.AccountRequest(p, at, 1025);
  CPartnerManager::Transfer t;
  ASSERT_TRUE(game.partners.GetTransfer(at, &t));
  EXPECT_EQ(t.requestedKB, 4u);  // 1 + 1 + 2
  EXPECT_EQ(t.receivedKB, 0u);
  EXPECT_EQ(p->TotalRequested(), 2050u);
  EXPECT_EQ(p->WindowRequests(), 3u);

  // Data from another port of the partner's address counts for it; the
  // slot record only when the partner was asked for that block.
  p->SlotRecords().AddRequested(5, 2048);
  game.node.now += 50;
  const CInetAddr other_port(r.GetPublicIp(), 1);
  EXPECT_EQ(game.partners.AccountReceived(other_port, 5, 1000), p);
  EXPECT_EQ(game.partners.AccountReceived(other_port, 6, 1000), p);
  EXPECT_EQ(p->TotalReceived(), 2000u);
  EXPECT_EQ(p->IntervalReceived(), 2000u);
  EXPECT_EQ(p->LastActivity(), game.node.now);
  CPartnerSlotRecords::SlotTransfer slot;
  ASSERT_TRUE(p->SlotRecords().GetTransfer(5, &slot));
  EXPECT_EQ(slot.receivedKB, 1u);
  EXPECT_FALSE(p->SlotRecords().GetTransfer(6, &slot));
  ASSERT_TRUE(game.partners.GetTransfer(other_port, &t));
  EXPECT_EQ(t.receivedKB, 2u);

  // Nobody's data counts for nobody.
  EXPECT_EQ(game.partners.AccountReceived(PublicUdp(Node(9)), 5, 1000), nullptr);
  EXPECT_FALSE(game.partners.GetTransfer(PublicUdp(Node(9)), nullptr));
  game.node.now += 50;
  EXPECT_EQ(game.partners.TouchPartner(CInetAddr(r.GetPrivateIp(), 9)), 0);
  EXPECT_EQ(p->LastActivity(), game.node.now);
  EXPECT_EQ(game.partners.TouchPartner(PublicUdp(Node(9))), -1);
}

TEST_F(PartnerScheduling, TheTransferTableIsBounded) {
  const CPeerBase r = Node(1);
  CPeerPartner* p = Add(r);
  // A partner's address from ever new ports.
  for (uint32_t port = 1; port <= CPartnerManager::kMaxTransferEntries + 100; ++port) {
    game.partners.AccountReceived(CInetAddr(r.GetPublicIp(), static_cast<uint16_t>(port)), 1, 1);
  }
  EXPECT_EQ(game.partners.TransferCount(), CPartnerManager::kMaxTransferEntries);
  EXPECT_EQ(p->TotalReceived(), CPartnerManager::kMaxTransferEntries + 100);
  // Known addresses keep counting.
  game.partners.AddTransferRequested(CInetAddr(r.GetPublicIp(), 1), 2048);
  CPartnerManager::Transfer t;
  ASSERT_TRUE(game.partners.GetTransfer(CInetAddr(r.GetPublicIp(), 1), &t));
  EXPECT_EQ(t.requestedKB, 2u);
}

}  // namespace
