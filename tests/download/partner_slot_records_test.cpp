// What a partner was asked for per block: in-order pushing, the wait before
// gaps are asked for again, the gap re-requests and the bookkeeping.
#include "download/partner_slot_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "download/download_support.h"
#include "base/ring_buffer.h"
#include "protocol/data_packets.h"

namespace {

constexpr uint32_t kBlock = 20;
constexpr uint32_t kStart = 100000;  // a tick well after start-up

PartnerSlotContext Partner(bool server = false, uint32_t slot_timeout = 1000) {
  PartnerSlotContext p;
  p.name = "10.0.0.1";
  p.port = 5000;
  p.isServer = server;
  p.slotTimeoutMs = slot_timeout;
  return p;
}

std::vector<uint8_t> RandomBytes(uint32_t length) {
  std::mt19937 rng(length);
  std::vector<uint8_t> bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Stores packet `index` of the block; the slot owns it afterwards.
void Deliver(CSlot& slot, const std::vector<uint8_t>& block, uint32_t index) {
  CDataPacket* p = CDataPacket::FromBlock(0x100, download_test::FilledGameId(3), slot.GetBlock(),
                                          block.data(), static_cast<uint32_t>(block.size()),
                                          index);
  ASSERT_NE(p, nullptr);
  if (slot.PutPacket(p) != 0) {
    p->Release();
    FAIL() << "packet " << index << " refused";
  }
}

void Deliver(CSlot& slot, uint32_t index) {
  Deliver(slot, RandomBytes(slot.GetBlockLength()), index);
}

struct Pushed {
  int rc;
  PacketRange range;
};

Pushed Push(CPartnerSlotRecords& records, CSlot& slot, uint32_t budget, uint32_t now = kStart,
            const PartnerSlotContext& partner = Partner()) {
  Pushed out{};
  out.rc = records.PushPieces(partner, &slot, budget, &out.range.begin, &out.range.end, now);
  return out;
}

std::vector<PacketRange> AskGaps(CPartnerSlotRecords& records, CSlot& slot, uint32_t budget,
                                 uint32_t now, const PartnerSlotContext& partner = Partner(),
                                 uint32_t* packets_out = nullptr) {
  std::vector<PacketRange> ranges;
  uint32_t packets = 0;
  EXPECT_EQ(records.AddSchePiece2(partner, &slot, budget, &ranges, &packets, now), 0);
  uint32_t sum = 0;
  for (const PacketRange& r : ranges) sum += r.end - r.begin;
  EXPECT_EQ(packets, sum);
  if (packets_out) *packets_out = packets;
  return ranges;
}

TEST(PartnerSlotRecords, PushesTheBlockInOrderAndRecordsOneRange) {
  CSlot slot(kBlock, 10 * 1024);
  CPartnerSlotRecords records;
  const PacketRange expected[] = {{0, 3}, {3, 6}, {6, 9}, {9, 10}};
  for (const PacketRange& r : expected) {
    CPartnerSlotRecords::ScanRecord scan;
    EXPECT_FALSE(records.GetScanRecord(kBlock, &scan));
    Pushed p = Push(records, slot, 3000);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.range, r);
    EXPECT_EQ(slot.GetScanPosition(), r.end);
  }
  EXPECT_EQ(*records.GetRanges(kBlock), (std::vector<PacketRange>{{0, 10}}));
  EXPECT_EQ(records.SlotCount(), 1u);
  EXPECT_EQ(records.GetCurrentSlot(), kBlock);
  CPartnerSlotRecords::ScanRecord scan;
  ASSERT_TRUE(records.GetScanRecord(kBlock, &scan));
  EXPECT_EQ(scan.position, 10);
  EXPECT_EQ(scan.time, kStart);
  // Everything pushed: the gaps are for AddSchePiece2.
  EXPECT_EQ(Push(records, slot, 3000).rc, -1);
}

TEST(PartnerSlotRecords, TheBudgetIsRoundedUpToWholePackets) {
  struct Case {
    uint32_t budget;
    int rc;
    uint16_t end;
  };
  const Case cases[] = {{0, -1, 0},           {1, 0, 1},  {1024, 0, 1}, {1025, 0, 2},
                        {10 * 1024, 0, 10}, {0xFFFFFC01u, 0, 10}, {0xFFFFFFFFu, 0, 10}};
  for (const Case& c : cases) {
    CSlot slot(kBlock, 10 * 1024);
    CPartnerSlotRecords records;
    Pushed p = Push(records, slot, c.budget);
    EXPECT_EQ(p.rc, c.rc) << c.budget;
    EXPECT_EQ(p.range.end, c.end) << c.budget;
    EXPECT_EQ(records.SlotCount(), c.rc == 0 ? 1u : 0u);
  }
}

TEST(PartnerSlotRecords, APushThatDoesNotFollowOnIsKeptApartAndReported) {
  CSlot slot(kBlock, 10 * 1024);
  CPartnerSlotRecords records;
  ASSERT_EQ(Push(records, slot, 3 * 1024).rc, 0);
  slot.SetScanPosition(5);
  testing::internal::CaptureStdout();
  Pushed p = Push(records, slot, 3 * 1024);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "===========================================================Merget Slot:20ERROR\n");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(*records.GetRanges(kBlock), (std::vector<PacketRange>{{0, 3}, {5, 8}}));
}

// A partner taking over a block that another source has partly delivered is
// not pushed the block from the start: it counts as pushed and is asked for
// the gaps at once.
TEST(PartnerSlotRecords, ANewPartnerOfAPartlyDeliveredBlockIsAskedForItsGaps) {
  CSlot slot(kBlock, 10 * 1024);
  Deliver(slot, 0);
  Deliver(slot, 6);
  slot.SetScanPosition(4);  // the earlier source was pushed packets 0 to 3
  CPartnerSlotRecords records;

  Pushed p = Push(records, slot, 3 * 1024);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(slot.GetScanPosition(), 10);
  EXPECT_EQ(records.GetCurrentSlot(), kBlock);
  EXPECT_EQ(records.SlotCount(), 0u);
  CPartnerSlotRecords::ScanRecord scan;
  ASSERT_TRUE(records.GetScanRecord(kBlock, &scan));
  EXPECT_EQ(scan.position, 10);
  EXPECT_EQ(scan.time, 0u);

  uint32_t packets = 0;
  EXPECT_EQ(AskGaps(records, slot, 0xFFFF, kStart, Partner(), &packets),
            (std::vector<PacketRange>{{1, 6}, {7, 10}}));
  EXPECT_EQ(packets, 8u);
  // The partner now holds the block, with everything asked.
  EXPECT_EQ(*records.GetRanges(kBlock), (std::vector<PacketRange>{{0, 10}}));
  ASSERT_TRUE(records.GetScanRecord(kBlock, &scan));
  EXPECT_EQ(scan.position, 10);
  EXPECT_EQ(scan.time, kStart);
}

// A partner asked for the whole block gets time to deliver before its gaps
// are asked for again: one slot time-out for a waiting block, three for a
// partly received one, never more than 10 s; a server gets 20 s. The start
// lies just before the tick wraps.
TEST(PartnerSlotRecords, GapsAreAskedOnlyAfterThePartnerHadItsTime) {
  struct Case {
    bool server;
    uint32_t slot_timeout;
    bool partial;
    uint32_t elapsed;
    bool asked;
  };
  const Case cases[] = {
      {false, 1000, false, 999, false},   {false, 1000, false, 1000, true},
      {false, 1000, true, 2999, false},   {false, 1000, true, 3000, true},
      {false, 5000, false, 4999, false},  {false, 5000, false, 5000, true},
      {false, 5000, true, 9999, false},   {false, 5000, true, 10000, true},
      {false, 20000, false, 9999, false}, {false, 20000, false, 10000, true},
      {true, 1000, false, 19999, false},  {true, 1000, true, 20000, true},
  };
  const uint32_t start = 0xFFFFFC00u;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "server " << c.server << " timeout " << c.slot_timeout
                                    << " partial " << c.partial << " after " << c.elapsed);
    const PartnerSlotContext partner = Partner(c.server, c.slot_timeout);
    CSlot slot(kBlock, 4 * 1024);
    CPartnerSlotRecords records;
    ASSERT_EQ(Push(records, slot, 4 * 1024, start, partner).rc, 0);
    if (c.partial) Deliver(slot, 0);

    std::vector<PacketRange> asked = AskGaps(records, slot, 4 * 1024, start + c.elapsed, partner);
    std::vector<PacketRange> expected;
    if (c.asked) expected.push_back(c.partial ? PacketRange{1, 4} : PacketRange{0, 4});
    EXPECT_EQ(asked, expected);
  }
}

// Packets 0, 1 and 4 of 6 are here, the gaps are [2, 4) and [5, 6). Each
// call asks for as many packets as the budget covers, continuing where the
// last call stopped; having asked for the last gap, the partner waits again.
TEST(PartnerSlotRecords, GapsAreWalkedWithinTheBudget) {
  struct Case {
    uint32_t budget;
    std::vector<std::vector<PacketRange>> calls;
  };
  const Case cases[] = {
      {1024, {{{2, 3}}, {{3, 4}}, {{5, 6}}, {}}},
      {2048, {{{2, 4}}, {{5, 6}}, {}}},
      {3 * 1024, {{{2, 4}, {5, 6}}, {}}},
      {100 * 1024, {{{2, 4}, {5, 6}}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    CSlot slot(kBlock, 6 * 1024);
    CPartnerSlotRecords records;
    ASSERT_EQ(Push(records, slot, 6 * 1024, kStart).rc, 0);
    for (uint32_t i : {0u, 1u, 4u}) Deliver(slot, i);
    const uint32_t later = kStart + 5000;
    for (size_t k = 0; k < c.calls.size(); ++k) {
      EXPECT_EQ(AskGaps(records, slot, c.budget, later), c.calls[k]) << "call " << k;
    }
  }
}

TEST(PartnerSlotRecords, GapAskingStartsOverWhenThePositionPassedTheLastGap) {
  CSlot slot(kBlock, 6 * 1024);
  const std::vector<uint8_t> block = RandomBytes(6 * 1024);
  CPartnerSlotRecords records;
  ASSERT_EQ(Push(records, slot, 6 * 1024, kStart).rc, 0);
  for (uint32_t i : {0u, 1u, 4u}) Deliver(slot, block, i);
  const uint32_t later = kStart + 5000;
  EXPECT_EQ(AskGaps(records, slot, 1024, later), (std::vector<PacketRange>{{2, 3}}));
  EXPECT_EQ(AskGaps(records, slot, 1024, later), (std::vector<PacketRange>{{3, 4}}));
  Deliver(slot, block, 5);  // the gap after the position is gone
  EXPECT_EQ(AskGaps(records, slot, 1024, later), (std::vector<PacketRange>{{2, 3}}));
}

TEST(PartnerSlotRecords, NothingIsAskedBeforeTheBlockWasPushedOrOnceItIsComplete) {
  CPartnerSlotRecords records;
  std::vector<PacketRange> ranges;
  uint32_t packets = 0;
  EXPECT_EQ(records.AddSchePiece2(Partner(), nullptr, 1024, &ranges, &packets, kStart), -1);

  CSlot fresh(kBlock, 3 * 1024);
  EXPECT_TRUE(AskGaps(records, fresh, 3 * 1024, kStart).empty());
  EXPECT_EQ(records.SlotCount(), 0u);
  EXPECT_FALSE(records.GetScanRecord(kBlock, nullptr));

  CSlot full(kBlock + 1, 2 * 1024);
  ASSERT_EQ(Push(records, full, 2 * 1024).rc, 0);
  Deliver(full, 0);
  Deliver(full, 1);
  EXPECT_TRUE(AskGaps(records, full, 2 * 1024, kStart + 60000).empty());
}

TEST(PartnerSlotRecords, DeletingABlockForgetsAllItsRecords) {
  CPartnerSlotRecords records;
  CSlot a(kBlock, 4 * 1024);
  CSlot b(kBlock + 10, 4 * 1024);
  ASSERT_EQ(Push(records, a, 4 * 1024).rc, 0);
  ASSERT_EQ(Push(records, b, 1024).rc, 0);
  records.AddRequested(kBlock, 3000);
  records.AddRequested(kBlock, 1);
  EXPECT_TRUE(records.AddReceived(kBlock, 1025));
  EXPECT_FALSE(records.AddReceived(kBlock + 99, 1024));  // no record: not counted
  CPartnerSlotRecords::SlotTransfer t;
  ASSERT_TRUE(records.GetTransfer(kBlock, &t));
  EXPECT_EQ(t.requestedKB, 4u);
  EXPECT_EQ(t.receivedKB, 2u);
  EXPECT_FALSE(records.GetTransfer(kBlock + 99, nullptr));

  uint32_t current = 0;
  ASSERT_TRUE(records.GetCurSlot(&current));
  EXPECT_EQ(current, kBlock + 10);  // the block pushed last
  records.DelSlot(Partner(), kBlock + 10, "Peer Dead");
  ASSERT_TRUE(records.GetCurSlot(&current));
  EXPECT_EQ(current, kBlock);  // falls back to the first block held

  testing::internal::CaptureStdout();
  records.DelSlot(Partner(), kBlock, nullptr);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(records.GetCurSlot(&current));
  EXPECT_FALSE(records.GetScanRecord(kBlock, nullptr));
  EXPECT_FALSE(records.GetTransfer(kBlock, nullptr));
  EXPECT_EQ(records.GetRanges(kBlock), nullptr);
}

TEST(PartnerSlotRecords, DeletingABlockWithoutRangesIsReportedWhenAReasonIsGiven) {
  struct Case {
    const char* reason;
    const char* printed;
  };
  const Case cases[] = {
      {"At End Need More Speed up",
       "Partner:10.0.0.1-------------------------------------delete: no this picec:20, reason: "
       "At End Need More Speed up\n"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    // The partner took over a partly delivered block: a scan record, no ranges.
    CSlot slot(kBlock, 4 * 1024);
    Deliver(slot, 2);
    CPartnerSlotRecords records;
    ASSERT_EQ(Push(records, slot, 1024).rc, -1);
    ASSERT_TRUE(records.GetScanRecord(kBlock, nullptr));

    testing::internal::CaptureStdout();
    records.DelSlot(Partner(), kBlock, c.reason);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_FALSE(records.GetScanRecord(kBlock, nullptr));
  }
}

TEST(PartnerSlotRecords, ClearingForgetsEveryBlock) {
  CPartnerSlotRecords records;
  CSlot a(1, 2048), b(2, 2048);
  ASSERT_EQ(Push(records, a, 2048).rc, 0);
  ASSERT_EQ(Push(records, b, 1024).rc, 0);
  records.AddRequested(1, 2048);
  records.Clear();
  EXPECT_EQ(records.SlotCount(), 0u);
  EXPECT_FALSE(records.GetCurSlot(nullptr));
  EXPECT_FALSE(records.GetScanRecord(1, nullptr));
  EXPECT_FALSE(records.GetTransfer(1, nullptr));
}

// One block through two partners: the first is pushed the whole block and
// loses two packets; after its time-out the second is asked for exactly the
// lost packets, and the slot assembles the original bytes.
TEST(PartnerSlotRecords, ASecondPartnerFetchesExactlyWhatTheFirstLost) {
  const std::vector<uint8_t> block = RandomBytes(5000);
  CSlot slot(kBlock, 5000);
  PartnerSlotContext first = Partner();
  PartnerSlotContext second = Partner();
  second.name = "10.0.0.2";
  CGuid first_id, second_id;
  first_id.publicIp = 0x0A000001;
  second_id.publicIp = 0x0A000002;
  CPartnerSlotRecords first_records, second_records;

  uint32_t now = kStart;
  std::vector<PacketRange> asked_first;
  for (;;) {
    Pushed p = Push(first_records, slot, 2048, now, first);
    if (p.rc != 0) break;
    asked_first.push_back(p.range);
    slot.AddSource(first_id);
    now += 200;
  }
  EXPECT_EQ(asked_first, (std::vector<PacketRange>{{0, 2}, {2, 4}, {4, 5}}));
  for (uint32_t i : {0u, 2u, 4u}) Deliver(slot, block, i);

  // The first partner's turn ends; the block goes to the second one.
  slot.ClearSche("too schedule or TimeOut");
  first_records.DelSlot(first, kBlock, nullptr);
  EXPECT_EQ(Push(second_records, slot, 8 * 1024, now, second).rc, -1);
  std::vector<PacketRange> gaps = AskGaps(second_records, slot, 8 * 1024, now, second);
  EXPECT_EQ(gaps, (std::vector<PacketRange>{{1, 2}, {3, 4}}));
  slot.AddSource(second_id);
  EXPECT_EQ(slot.GetSourceHistory(), std::vector<CGuid>{first_id});

  for (const PacketRange& r : gaps) {
    for (uint32_t i = r.begin; i < r.end; ++i) Deliver(slot, block, i);
  }
  ASSERT_TRUE(slot.IsFull());
  RingBuffer out;
  ASSERT_EQ(slot.ToBuffer(&out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.Data(), out.Data() + out.Length()), block);
}

}  // namespace
