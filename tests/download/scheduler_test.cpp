// The block scheduler of a download and the receive path of the game
// buffer: which blocks go to which partner within their budgets and the
// host's limit, deadlines and re-requests, a block moving to another partner
// when its source stops answering, and data packets from partners filling a
// slot, verified against the seed and written into a real game directory.
#include "download/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "settings/debug_switches.h"
#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/peer_partner.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "partner_test_support.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_task.h"

namespace {

using namespace download_test;
using namespace partner_test;

constexpr uint32_t kNumber = 77;
constexpr uint32_t kPass = 200;     // one scheduler tick
constexpr uint32_t kLater = 30000;  // beyond every deadline and wait

class TestScheduler : public CScheduler {
 public:
  TestScheduler(MivoroDownLoadTask* task, Scripted* node, CPartnerManager* partners)
      : CScheduler(task), node_(node), partners_(partners) {}
  Outbox out;
  uint32_t budget = 0;

  // Blocks asked of the node at `to` in the requests sent so far, with the
  // packet indexes asked per block.
  std::map<uint32_t, std::set<uint16_t>> AskedOf(const CInetAddr& to) const {
    std::map<uint32_t, std::set<uint16_t>> asked;
    for (const SentPacket* s : out.Of(TEE_PEER_DATA_REQ_PKT)) {
      if (!(s->to == to)) continue;
      for (const auto& block : s->As<CDataPktReqPacket>().Blocks()) {
        for (const auto& zone : block.zones) {
          for (uint32_t k = zone.first; k < zone.end; ++k) {
            asked[block.slot].insert(static_cast<uint16_t>(k));
          }
        }
      }
    }
    return asked;
  }
  std::set<uint32_t> BlocksAskedOf(const CInetAddr& to) const {
    std::set<uint32_t> blocks;
    for (const auto& [block, packets] : AskedOf(to)) blocks.insert(block);
    return blocks;
  }

 protected:
  uint32_t Now() const override { return node_->now; }
  CPartnerManager* Partners() const override { return partners_; }
  bool Self(CPeerBase* self) const override {
    *self = node_->self;
    return true;
  }
  uint32_t DownloadBudget() const override { return budget; }
  int Send(CPacketBase* packet, const CInetAddr& to, int transport) override {
    out.sent.push_back(SentPacket{packet, to, transport});
    return 0;
  }

 private:
  Scripted* node_;
  CPartnerManager* partners_;
};

RingBuffer* Buffer(const std::vector<uint8_t>& bytes) {
  auto* buffer = new RingBuffer();
  buffer->Add(bytes.data(), bytes.size());
  return buffer;
}

// A game of a few blocks from real files, and a download task (never
// started, no client peer) over an empty directory that has taken its seed.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() + "/source";
    save_ = dir_.path() + "/save";
    MakeSeed(source_, kNumber);
    seed_ = GenerateSeed(source_, kNumber, block_size_);
    ASSERT_GE(seed_.blocks, 5u);
    const std::string url = TaskUrl("Game", seed_.total, seed_.game, kNumber);
    task_ = std::make_unique<MivoroDownLoadTask>(&manager_, url, save_, false, "");
    task_->SetGameId(seed_.game);
    task_->SetGameNumber(kNumber);
    task_->SetBlockCount(static_cast<int>(seed_.blocks));
    GameBufferManager* buffer = task_->GetBufferManager();
    ASSERT_EQ(buffer->RestoreState(), 0);
    ASSERT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
    ASSERT_TRUE(buffer->IsInited());
    node_.now = kStart;
  }

  GameBufferManager* Buf() { return task_->GetBufferManager(); }

  // Node n as a partner holding `blocks`, added to `partners`.
  CPeerPartner* AddPartner(CPartnerManager* partners, uint32_t n,
                           const std::vector<uint32_t>& blocks, uint16_t instance = 0) {
    const CPeerBase record = Node(n, instance);
    const CInetAddr address = instance == 3
        ? CInetAddr(record.GetPublicIp(), record.GetPublicTcpPort(), true)
        : PublicUdp(record);
    auto* partner = new CPeerPartner(record, address, node_.now, kLimit);
    partner->SetState(Partner_A);
    Hold(partner, blocks);
    EXPECT_EQ(partners->AddPartner(partner), 0);
    return partner;
  }
  void Hold(CPeerPartner* partner, const std::vector<uint32_t>& blocks) {
    if (partner->Bitmap().Empty()) partner->Bitmap().Set(0, seed_.blocks);
    for (uint32_t b : blocks) partner->Bitmap().SetSlotBit(b);
  }

  // The data packets of `block` built from `bytes` (caller hands them on).
  std::vector<CDataPacket*> Packets(uint32_t block, const std::vector<uint8_t>& bytes) const {
    std::vector<CDataPacket*> packets;
    const uint32_t count = CDataPacket::PacketCount(static_cast<uint32_t>(bytes.size()));
    for (uint32_t k = 0; k < count; ++k) {
      packets.push_back(CDataPacket::FromBlock(TEE_TASK_GAME, seed_.game, block, bytes.data(),
                                               static_cast<uint32_t>(bytes.size()), k));
    }
    return packets;
  }
  // Hands a packet to the buffer as its packet handler does.
  int Deliver(CDataPacket* packet, const CInetAddr& from) {
    int rc = Buf()->HandleDataPacket(packet, from);
    if (rc != 0) packet->Release();
    return rc;
  }
  // Delivers every packet of `block` (from the source game, or `bytes`).
  void DeliverBlock(uint32_t block, const CInetAddr& from, std::vector<uint8_t> bytes = {}) {
    if (bytes.empty()) bytes = BlockBytes(seed_, source_, block);
    for (CDataPacket* p : Packets(block, bytes)) EXPECT_EQ(Deliver(p, from), 0);
  }
  uint32_t Packets(uint32_t block) const {
    return CDataPacket::PacketCount(BlockLength(seed_, block));
  }
  std::set<uint32_t> Held() {
    auto bits = SetBits(*Buf()->Bitmap());
    return std::set<uint32_t>(bits.begin(), bits.end());
  }

  uint32_t block_size_ = 4096;  // a few blocks: always the end game
  TempDir dir_;
  std::string source_;
  std::string save_;
  SeedBytes seed_;
  DownLoadManager manager_{nullptr};
  std::unique_ptr<MivoroDownLoadTask> task_;
  Scripted node_;
};

// A scheduler over scripted partners.
class ScriptedSchedulerTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    partners_ = std::make_unique<TestPartners>(task_.get(), &node_, nullptr);
    scheduler_ = std::make_unique<TestScheduler>(task_.get(), &node_, partners_.get());
  }
  void TearDown() override {
    scheduler_.reset();
    partners_.reset();
  }
  int Pass() {
    node_.now += kPass;
    return scheduler_->Maintain();
  }

  std::unique_ptr<TestPartners> partners_;
  std::unique_ptr<TestScheduler> scheduler_;
};

// ---- passes that do nothing ----------------------------------------------------------------------

TEST_F(ScriptedSchedulerTest, APassNeedsAReadyBufferAndSomebodyToAsk) {
  // Nobody to ask: nothing sent.
  EXPECT_EQ(Pass(), -1);
  EXPECT_TRUE(scheduler_->out.sent.empty());

  // A buffer that has no seed yet.
  TempDir other;
  MivoroDownLoadTask bare(&manager_, TaskUrl("Game", 1, seed_.game, kNumber), other.path(), false,
                          "");
  TestScheduler unready(&bare, &node_, partners_.get());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(unready.Maintain(), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("buffer manager not ininited"),
            std::string::npos);
}

TEST_F(ScriptedSchedulerTest, ACompleteGameAsksForNothing) {
  std::vector<uint32_t> all;
  for (uint32_t b = 0; b < seed_.blocks; ++b) {
    all.push_back(b);
    auto bytes = BlockBytes(seed_, source_, b);
    ASSERT_EQ(Buf()->CompleteBlock(b, bytes.data(), static_cast<uint32_t>(bytes.size())),
              GameBufferManager::BlockResult::kWritten);
  }
  AddPartner(partners_.get(), 1, all);
  EXPECT_EQ(Pass(), 0);
  EXPECT_TRUE(scheduler_->out.sent.empty());
  EXPECT_EQ(scheduler_->SlotCount(), 0u);
}

TEST_F(ScriptedSchedulerTest, ATimerTickTooSoonOnlyRefreshesBudgets) {
  CPeerPartner* a = AddPartner(partners_.get(), 1, {0, 1});
  ASSERT_EQ(Pass(), 0);
  const size_t sent = scheduler_->out.sent.size();
  EXPECT_EQ(sent, 1u);
  node_.now += 10 * kLater;
  ASSERT_EQ(scheduler_->Maintain(), 0);
  const size_t after = scheduler_->out.sent.size();
  node_.now += 100;  // below the 150 ms gap
  EXPECT_EQ(scheduler_->Maintain(), 0);
  EXPECT_EQ(scheduler_->out.sent.size(), after);
  EXPECT_EQ(a->TickBudget(), a->Capacity() / 5);
}

// ---- choosing blocks and partners -----------------------------------------------------------

// The first partner in order takes the missing blocks in order, up to its
// slots (more than this game has); the next finds none left to double.
TEST_F(ScriptedSchedulerTest, PartnersGetBlocksInOrderUpToTheirSlotsAndNoBlockTwice) {
  CPeerPartner* a = AddPartner(partners_.get(), 1, {1, 2, 3, 4});
  CPeerPartner* b = AddPartner(partners_.get(), 2, {1, 2, 3, 4});
  // A block held already is never asked for.
  auto held = BlockBytes(seed_, source_, 1);
  ASSERT_EQ(Buf()->CompleteBlock(1, held.data(), static_cast<uint32_t>(held.size())),
            GameBufferManager::BlockResult::kWritten);

  ASSERT_EQ(Pass(), 0);
  // Same closeness and budget: the higher id comes first.
  static_assert(CScheduler::kMaxSlotsPerPartner >= 3);
  EXPECT_EQ(scheduler_->BlocksAskedOf(b->GetAddress()), (std::set<uint32_t>{2, 3, 4}));
  EXPECT_EQ(scheduler_->BlocksAskedOf(a->GetAddress()), (std::set<uint32_t>{}));
  EXPECT_EQ(scheduler_->SlotCount(), 3u);
  EXPECT_EQ(b->SlotCount(), 3u);
  EXPECT_EQ(a->SlotCount(), 0u);

  // Each block is asked whole, with its packet count; the last packet's
  // real length is what the pass counts.
  uint32_t bytes = 0;
  for (const SentPacket* s : scheduler_->out.Of(TEE_PEER_DATA_REQ_PKT)) {
    EXPECT_EQ(s->kind, 1) << "peers are asked over UDP";
    for (const auto& block : s->As<CDataPktReqPacket>().Blocks()) {
      EXPECT_EQ(block.packetCount, Packets(block.slot));
      ASSERT_EQ(block.zones.size(), 1u);
      EXPECT_EQ(block.zones[0].first, 0);
      EXPECT_EQ(block.zones[0].end, Packets(block.slot));
      bytes += BlockLength(seed_, block.slot);
    }
  }
  EXPECT_EQ(scheduler_->RequestedThisPass(), bytes);
  EXPECT_EQ(b->TotalRequested(), uint64_t{BlockLength(seed_, 2)} + BlockLength(seed_, 3) +
                                     BlockLength(seed_, 4));

  // Later passes before the deadline ask nothing again.
  ASSERT_EQ(Pass(), 0);
  EXPECT_EQ(scheduler_->out.Of(TEE_PEER_DATA_REQ_PKT).size(), 1u);
}

TEST_F(ScriptedSchedulerTest, ServersAreAskedOverTcpAndTheSwitchesLeaveThemOut) {
  CPeerPartner* server = AddPartner(partners_.get(), 5, {0}, 3);
  ASSERT_TRUE(server->IsServer());
  use_bc.store(false);
  EXPECT_EQ(Pass(), -1);
  EXPECT_TRUE(scheduler_->out.sent.empty());
  use_bc.store(true);
  node_.now += kLater;
  ASSERT_EQ(Pass(), 0);
  auto requests = scheduler_->out.Of(TEE_PEER_DATA_REQ_PKT);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->kind, 0);
  EXPECT_EQ(requests[0]->to, server->GetAddress());

  use_bc.store(false);
  use_peer.store(false);
  node_.now += kLater;
  EXPECT_EQ(Pass(), -1);
  use_bc.store(true);
  use_peer.store(true);
}

TEST_F(ScriptedSchedulerTest, ThePartnerBehindTheSamePublicAddressIsAskedOnItsLanAddress) {
  CPeerBase self = Node(240);
  self.GetId().publicIp = Node(1).GetPublicIp();
  node_.self = self;
  CPeerPartner* a = AddPartner(partners_.get(), 1, {0});
  ASSERT_EQ(Pass(), 0);
  auto requests = scheduler_->out.Of(TEE_PEER_DATA_REQ_PKT);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->to, CInetAddr(a->GetPrivateIp(), a->GetPrivateUdpPort()));
}

TEST_F(ScriptedSchedulerTest, TheHostLimitCapsWhatOnePassAsks) {
  AddPartner(partners_.get(), 1, {0, 1, 2, 3});
  AddPartner(partners_.get(), 2, {0, 1, 2, 3});
  scheduler_->budget = 2048;
  ASSERT_EQ(Pass(), 0);
  EXPECT_GT(scheduler_->AbilityAtStart(), 0u);
  EXPECT_LE(scheduler_->AbilityAtStart(), 2048u);
  EXPECT_GT(scheduler_->RequestedThisPass(), 0u);
  EXPECT_LE(scheduler_->RequestedThisPass(), 2048u);
}

// ---- deadlines, re-requests and moving a block ---------------------------------------------

TEST_F(ScriptedSchedulerTest, MissingPacketsAreAskedAgainAfterTheDeadline) {
  const uint32_t block = 4;  // a whole first block of a file
  ASSERT_GE(Packets(block), 3u);
  CPeerPartner* a = AddPartner(partners_.get(), 1, {block});
  ASSERT_EQ(Pass(), 0);
  ASSERT_EQ(scheduler_->BlocksAskedOf(a->GetAddress()), (std::set<uint32_t>{block}));
  // Packet 1 arrives; the others do not.
  auto packets = Packets(block, BlockBytes(seed_, source_, block));
  CSlot* slot = scheduler_->FindSlot(block);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(slot->PutPacket(packets[1]), 0);
  packets[1] = nullptr;
  for (CDataPacket* p : packets) {
    if (p) p->Release();
  }
  scheduler_->out.Clear();

  node_.now += kLater;
  ASSERT_EQ(Pass(), 0);
  auto asked = scheduler_->AskedOf(a->GetAddress());
  ASSERT_EQ(asked.count(block), 1u);
  std::set<uint16_t> want;
  for (uint16_t k = 0; k < Packets(block); ++k) {
    if (k != 1) want.insert(k);
  }
  EXPECT_EQ(asked[block], want) << "only the gaps are asked again";
}

TEST_F(ScriptedSchedulerTest, ABlockItsSourceNeverDeliversMovesToAnotherPartner) {
  const uint32_t block = 0;
  CPeerPartner* a = AddPartner(partners_.get(), 1, {block});
  ASSERT_EQ(Pass(), 0);
  ASSERT_EQ(scheduler_->BlocksAskedOf(a->GetAddress()), (std::set<uint32_t>{block}));
  // A second owner shows up; the source keeps being asked while it is
  // still within its tries.
  CPeerPartner* b = AddPartner(partners_.get(), 2, {block});
  bool moved = false;
  for (int i = 0; i < 40 && !moved; ++i) {
    node_.now += kLater;
    ASSERT_EQ(Pass(), 0);
    moved = scheduler_->BlocksAskedOf(b->GetAddress()).count(block) != 0;
  }
  EXPECT_TRUE(moved);
  // Each request counts twice against its source (when assigned and when
  // sent): near the end more than 10 marks, six requests, and the block
  // moves (the last request sent here is B's).
  const size_t asked_of_a = scheduler_->out.Of(TEE_PEER_DATA_REQ_PKT).size() - 1;
  EXPECT_EQ(asked_of_a, 6u) << "the source is given its tries first";
  CSlot* slot = scheduler_->FindSlot(block);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetCurrentSource(), b->GetId());
  EXPECT_FALSE(a->SlotRecords().HasSlot(block));
}

// A server is never a best provider: a block whose peer source went away
// reaches a server that holds it only as a slot nobody serves. Whether the
// source said it goes (a cancel) or just fell silent until it was found
// dead, the server is asked for the block within a few passes, and only
// for what is missing when part of the block had arrived.
TEST_F(ScriptedSchedulerTest, ABlockWhoseSourceWentAwayIsAskedOfAServerHoldingIt) {
  const uint32_t block = 4;  // a whole first block of a file
  ASSERT_GE(Packets(block), 3u);
  enum class Gone { kCancelled, kFellSilent };
  for (Gone gone : {Gone::kCancelled, Gone::kFellSilent}) {
    SCOPED_TRACE(gone == Gone::kCancelled ? "cancelled" : "fell silent");
    scheduler_.reset();
    partners_ = std::make_unique<TestPartners>(task_.get(), &node_, nullptr);
    scheduler_ = std::make_unique<TestScheduler>(task_.get(), &node_, partners_.get());
    CPeerPartner* peer = AddPartner(partners_.get(), 1, {block});
    CPeerPartner* server = AddPartner(partners_.get(), 5, {block}, 3);
    ASSERT_EQ(Pass(), 0);
    // Peers come first; the block is in progress, so not the server's.
    ASSERT_EQ(scheduler_->BlocksAskedOf(peer->GetAddress()), (std::set<uint32_t>{block}));
    ASSERT_TRUE(scheduler_->BlocksAskedOf(server->GetAddress()).empty());
    // Packet 0 arrives before the peer goes.
    auto packets = Packets(block, BlockBytes(seed_, source_, block));
    ASSERT_EQ(scheduler_->FindSlot(block)->PutPacket(packets[0]), 0);
    for (size_t k = 1; k < packets.size(); ++k) packets[k]->Release();

    if (gone == Gone::kCancelled) {
      const CPeerBase record = Node(1);
      auto* cancel = new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, seed_.game,
                                        record.GetId());
      EXPECT_EQ(partners_->ParsePacket(TEE_PEER_PARTNER_CANCLE, cancel, PublicUdp(record)), 0);
      cancel->Release();
      ASSERT_EQ(partners_->FindPartner(record.GetId()), nullptr);
    } else {
      for (int i = 0; i < 1000 && !peer->IsDead(); ++i) {
        peer->AddRequested(1024);
        partners_->UpdateAbilities(nullptr);
      }
      ASSERT_TRUE(peer->IsDead());
    }

    scheduler_->out.Clear();
    std::map<uint32_t, std::set<uint16_t>> asked;
    for (int i = 0; i < 5 && asked.empty(); ++i) {
      node_.now += kLater;
      ASSERT_EQ(Pass(), 0);
      asked = scheduler_->AskedOf(server->GetAddress());
    }
    ASSERT_EQ(asked.count(block), 1u) << "the server was never asked for the block";
    std::set<uint16_t> missing;
    for (uint16_t k = 1; k < Packets(block); ++k) missing.insert(k);
    EXPECT_EQ(asked[block], missing);
    EXPECT_EQ(scheduler_->FindSlot(block)->GetCurrentSource(), server->GetId());
  }
}

// Small blocks: more than ten are missing, so the game is not near its end.
class ManyBlocksTest : public ScriptedSchedulerTest {
 protected:
  void SetUp() override {
    block_size_ = 1024;
    ScriptedSchedulerTest::SetUp();
    ASSERT_GT(seed_.blocks, CScheduler::kEndGameBlocks);
  }
};

TEST_F(ManyBlocksTest, ASourceAskedTooOftenLosesTheBlockToAnotherOwner) {
  const uint32_t block = 3;
  CPeerPartner* a = AddPartner(partners_.get(), 1, {block});
  ASSERT_EQ(Pass(), 0);
  ASSERT_EQ(scheduler_->BlocksAskedOf(a->GetAddress()), (std::set<uint32_t>{block}));
  ASSERT_GT(scheduler_->EmptyCount(), CScheduler::kEndGameBlocks);
  CPeerPartner* b = AddPartner(partners_.get(), 2, {block});
  int asked_of_a = 1;
  bool moved = false;
  for (int i = 0; i < 40 && !moved; ++i) {
    scheduler_->out.Clear();
    node_.now += kLater;
    ASSERT_EQ(Pass(), 0);
    asked_of_a += static_cast<int>(scheduler_->BlocksAskedOf(a->GetAddress()).size());
    moved = scheduler_->BlocksAskedOf(b->GetAddress()).count(block) != 0;
  }
  ASSERT_TRUE(moved);
  // Each request counts twice against its source, when assigned and when
  // sent: max(10, packet count / 5) marks are five requests, then one
  // more that finds it over.
  EXPECT_EQ(asked_of_a, 6);
  EXPECT_FALSE(a->SlotRecords().HasSlot(block));
  EXPECT_EQ(scheduler_->FindSlot(block)->GetCurrentSource(), b->GetId());
}

// 24 blocks, five partners: each takes at most its slots, and every block
// is asked of exactly one partner.
TEST_F(ManyBlocksTest, ManyCandidateBlocksAreSpreadButNeverDoubled) {
  std::vector<uint32_t> all;
  for (uint32_t b = 0; b < seed_.blocks; ++b) all.push_back(b);
  std::vector<CPeerPartner*> partners;
  for (uint32_t n = 1; n <= 5; ++n) partners.push_back(AddPartner(partners_.get(), n, all));
  std::set<uint32_t> seen;
  size_t total = 0;
  ASSERT_EQ(Pass(), 0);
  for (CPeerPartner* p : partners) {
    auto blocks = scheduler_->BlocksAskedOf(p->GetAddress());
    EXPECT_LE(blocks.size(), CScheduler::kMaxSlotsPerPartner);
    total += blocks.size();
    seen.insert(blocks.begin(), blocks.end());
  }
  EXPECT_EQ(seen.size(), total) << "no block is asked of two partners";
  EXPECT_EQ(total, size_t{seed_.blocks}) << "every block is asked";
  size_t most = 0;
  for (CPeerPartner* p : partners) {
    most = std::max(most, scheduler_->BlocksAskedOf(p->GetAddress()).size());
  }
  EXPECT_EQ(most, std::min<size_t>(seed_.blocks, CScheduler::kMaxSlotsPerPartner))
      << "the first partner in order is given all its slots";
  EXPECT_EQ(scheduler_->SlotCount(), total);
  EXPECT_EQ(scheduler_->InProgressCount(), total);
}

TEST_F(ScriptedSchedulerTest, DroppingASlotMakesItsSourceForgetTheBlock) {
  CPeerPartner* a = AddPartner(partners_.get(), 1, {2});
  ASSERT_EQ(Pass(), 0);
  ASSERT_TRUE(a->SlotRecords().HasSlot(2));
  EXPECT_EQ(scheduler_->DelSchSlot(2, nullptr), 0);
  EXPECT_FALSE(a->SlotRecords().HasSlot(2));
  EXPECT_EQ(scheduler_->FindSlot(2), nullptr);
  EXPECT_FALSE(scheduler_->IsInProgress(2));
  EXPECT_EQ(scheduler_->DelSchSlot(2, nullptr), -1);
  // The block is open again for a new slot.
  node_.now += kLater;
  ASSERT_EQ(Pass(), 0);
  EXPECT_NE(scheduler_->FindSlot(2), nullptr);
}

// One assignment sent is two marks against the source: the one made when
// the slot is given to it and the one made when the request goes out.
TEST_F(ScriptedSchedulerTest, ARequestSentCountsTwiceAgainstItsSource) {
  const uint32_t block = 4;
  CPeerPartner* a = AddPartner(partners_.get(), 1, {block});
  ASSERT_EQ(Pass(), 0);
  ASSERT_EQ(scheduler_->BlocksAskedOf(a->GetAddress()), (std::set<uint32_t>{block}));
  uint16_t marks = 0;
  EXPECT_EQ(scheduler_->FindSlot(block)->GetCurrentSource(&marks), a->GetId());
  EXPECT_EQ(marks, 2);
  node_.now += kLater;
  ASSERT_EQ(Pass(), 0);
  ASSERT_EQ(scheduler_->out.Of(TEE_PEER_DATA_REQ_PKT).size(), 2u);
  scheduler_->FindSlot(block)->GetCurrentSource(&marks);
  EXPECT_EQ(marks, 4);
}

// A source whose requests run out before its block is whole is given a
// longer slot time-out, 200 ms at a time and at most once per 2 s, while
// it is below the shell's "slot_timeout" limit.
TEST_F(ScriptedSchedulerTest, ASlowSourcesSlotTimeoutGrowsUpToTheLimit) {
  const uint32_t block = 4;
  struct Case {
    uint32_t limit;
    uint32_t gap_ms;
    uint32_t want;
  };
  const Case cases[] = {
      {600, 3000, 1000},   // at or above the limit already: never grows
      {1500, 3000, 1600},  // 1200, 1400, 1600, then no more
      {2500, 3000, 1800},  // once per run-out request
      {2500, 1000, 1400},  // every other pass: at most once per 2 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " ms limit, passes " << c.gap_ms << " ms apart");
    scheduler_.reset();
    partners_ = std::make_unique<TestPartners>(task_.get(), &node_, nullptr);
    scheduler_ = std::make_unique<TestScheduler>(task_.get(), &node_, partners_.get());
    g_slot_timeout_limit_ms.store(c.limit);
    CPeerPartner* a = AddPartner(partners_.get(), 1, {block});
    ASSERT_EQ(a->SlotTimeout(), 1000u);
    ASSERT_EQ(Pass(), 0);
    ASSERT_EQ(scheduler_->BlocksAskedOf(a->GetAddress()), (std::set<uint32_t>{block}));
    // Nothing ever arrives.
    for (int i = 0; i < 4; ++i) {
      node_.now += c.gap_ms - kPass;
      ASSERT_EQ(Pass(), 0);
    }
    EXPECT_EQ(a->SlotTimeout(), c.want);
  }
  g_slot_timeout_limit_ms.store(kDefaultSlotTimeoutLimitMs);
}

TEST_F(ScriptedSchedulerTest, ADeadPartnerIsProbedWithOneSourcelessSlotPerPass) {
  CPeerPartner* live = AddPartner(partners_.get(), 9, {0, 2});
  CPeerPartner* dead = AddPartner(partners_.get(), 1, {0, 2});
  // Asked again and again without ever delivering, the partner is dead.
  for (int i = 0; i < 1000 && !dead->IsDead(); ++i) {
    dead->AddRequested(1024);
    partners_->UpdateAbilities(nullptr);
  }
  ASSERT_TRUE(dead->IsDead());
  ASSERT_EQ(Pass(), 0);
  EXPECT_EQ(scheduler_->BlocksAskedOf(live->GetAddress()), (std::set<uint32_t>{0, 2}));
  EXPECT_TRUE(scheduler_->BlocksAskedOf(dead->GetAddress()).empty()) << "no new work for the dead";

  // The live source goes away: its slots lose their source.
  std::vector<std::unique_ptr<CPeerPartner>> taken;
  partners_->TakeAllPartners(&taken);
  for (auto& p : taken) {
    if (p.get() == dead) {
      ASSERT_EQ(partners_->AddPartner(p.release()), 0);
    }
  }
  int probed = 0;
  for (int i = 0; i < 6; ++i) {
    scheduler_->out.Clear();
    node_.now += kLater;
    ASSERT_EQ(Pass(), 0);
    const auto asked = scheduler_->BlocksAskedOf(dead->GetAddress());
    EXPECT_LE(asked.size(), 1u) << "pass " << i;
    probed += static_cast<int>(asked.size());
    for (uint32_t block : asked) {
      EXPECT_FALSE(scheduler_->IsInProgress(block)) << "a probe does not make a slot go on";
      EXPECT_TRUE(scheduler_->FindSlot(block)->GetCurrentSource().IsZero());
    }
  }
  EXPECT_GT(probed, 0);
  EXPECT_EQ(scheduler_->SlotCount(), 2u);
}

// ---- the receive path, through the task's own scheduler and partners -----------------------

class ReceiveTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    scheduler_ = task_->GetScheduler();
    ASSERT_NE(scheduler_, nullptr);
  }
  CScheduler* scheduler_ = nullptr;
};

TEST_F(ReceiveTest, PacketsOfScheduledBlocksAssembleVerifyAndWriteTheBlocks) {
  std::vector<uint32_t> all;
  for (uint32_t b = 0; b < seed_.blocks; ++b) all.push_back(b);
  CPeerPartner* a = AddPartner(task_->GetPartnerManager(), 1, all);
  int rounds = 0;
  while (Held().size() < seed_.blocks && rounds++ < 50) {
    scheduler_->Maintain();
    std::vector<uint32_t> blocks = scheduler_->SlotBlocks();
    ASSERT_FALSE(blocks.empty());
    for (uint32_t b : blocks) DeliverBlock(b, a->GetAddress());
    tee_sleep(kPass);  // the next pass is a full tick later
  }
  EXPECT_EQ(Held().size(), seed_.blocks);
  EXPECT_EQ(scheduler_->SlotCount(), 0u);
  EXPECT_TRUE(Buf()->IsFinished());
  for (const char* name : {"data/file0.pak", "data/file1.pak", "data/file2.pak"}) {
    EXPECT_EQ(ReadBytes(save_ + "/" + name), ReadBytes(source_ + "/" + name)) << name;
  }
  CBufferSnapshot saved;
  ASSERT_TRUE(ReadBitmapFile(save_, &saved));
  EXPECT_EQ(SetBits(saved).size(), seed_.blocks);
  EXPECT_EQ(Buf()->Statistics().DiscardedBytes(), 0u);
  EXPECT_EQ(a->TotalReceived(), seed_.total);
}

TEST_F(ReceiveTest, ABlockFailingItsHashIsDroppedAndItsSenderLosesIt) {
  CPeerPartner* a = AddPartner(task_->GetPartnerManager(), 1, {3});
  scheduler_->Maintain();
  ASSERT_NE(scheduler_->FindSlot(3), nullptr);
  auto bytes = BlockBytes(seed_, source_, 3);
  bytes[10] ^= 0xFF;
  ::testing::internal::CaptureStdout();
  DeliverBlock(3, a->GetAddress(), bytes);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("CLERA PARTNER BIT IF HASH ERR GameId:77 BLkId:3"), std::string::npos);
  EXPECT_EQ(scheduler_->FindSlot(3), nullptr);
  EXPECT_FALSE(a->HasBlock(3));
  EXPECT_FALSE(a->SlotRecords().HasSlot(3));
  EXPECT_FALSE(Buf()->Bitmap()->TestSlotBit(3));
  EXPECT_EQ(Buf()->Statistics().DiscardedBytes(), bytes.size());
}

TEST_F(ReceiveTest, StrayAndMalformedPacketsAreRefusedWithoutHarm) {
  CPeerPartner* a = AddPartner(task_->GetPartnerManager(), 1, {0});
  scheduler_->Maintain();
  ASSERT_NE(scheduler_->FindSlot(0), nullptr);
  const auto bytes = BlockBytes(seed_, source_, 0);
  const uint32_t length = static_cast<uint32_t>(bytes.size());

  // A block nobody asked for, even far beyond the game.
  for (uint32_t block : {1u, seed_.blocks, 0xFFFFFFFFu}) {
    auto* p = new CDataPacket(TEE_TASK_GAME, seed_.game, block, 0, 1024, bytes.data());
    EXPECT_EQ(Deliver(p, a->GetAddress()), -1) << block;
  }
  EXPECT_EQ(Buf()->Statistics().DiscardedBytes(), 0u);

  // An address that is no partner: counted as discarded.
  auto* stranger = CDataPacket::FromBlock(TEE_TASK_GAME, seed_.game, 0, bytes.data(), length, 0);
  EXPECT_EQ(Deliver(stranger, CInetAddr(0x7F000009u, 4000)), -1);
  EXPECT_EQ(Buf()->Statistics().DiscardedBytes(), 1024u);

  // An index beyond the block, a wrong size and a duplicate are refused.
  auto* beyond = new CDataPacket(TEE_TASK_GAME, seed_.game, 0, 0xFFFF, 1024, bytes.data());
  EXPECT_EQ(Deliver(beyond, a->GetAddress()), -1);
  auto* short_one = new CDataPacket(TEE_TASK_GAME, seed_.game, 0, 0, 10, bytes.data());
  EXPECT_EQ(Deliver(short_one, a->GetAddress()), -1);
  auto* first = CDataPacket::FromBlock(TEE_TASK_GAME, seed_.game, 0, bytes.data(), length, 0);
  EXPECT_EQ(Deliver(first, a->GetAddress()), 0);
  auto* again = CDataPacket::FromBlock(TEE_TASK_GAME, seed_.game, 0, bytes.data(), length, 0);
  EXPECT_EQ(Deliver(again, a->GetAddress()), -1);
  EXPECT_EQ(scheduler_->FindSlot(0)->GetReceived(), 1u);

  // The rest completes the block all the same.
  auto rest = Packets(0, bytes);
  rest[0]->Release();
  for (size_t k = 1; k < rest.size(); ++k) EXPECT_EQ(Deliver(rest[k], a->GetAddress()), 0);
  EXPECT_TRUE(Buf()->Bitmap()->TestSlotBit(0));
  EXPECT_EQ(scheduler_->FindSlot(0), nullptr);
}

}  // namespace
