// A block in transfer: storing its data packets, refusing packets that do not
// belong, assembling the block, the runs of missing packets and the sources.
#include "download/slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "download/download_support.h"
#include "base/ring_buffer.h"
#include "protocol/data_packets.h"

namespace {

// Destination task stamped into every packet these tests build; no test reads it back.
constexpr uint32_t kDestTask = 0x100;

// Lets a unique_ptr free a packet through Release() instead of delete, so a packet the slot
// refused is still freed when the test's pointer leaves scope.
struct ReleasePacket {
  void operator()(CDataPacket* p) const {
    if (p) p->Release();
  }
};
using PacketPtr = std::unique_ptr<CDataPacket, ReleasePacket>;

// Same seed, same bytes: each byte is the low 8 bits of one mt19937 output, so a block rebuilt
// with the same number and length is identical on every run.
std::vector<uint8_t> RandomBytes(uint32_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// A block of random bytes cut into the data packets a partner sends.
struct Block {
  uint32_t number;
  std::vector<uint8_t> bytes;
  // The seed mixes the block number with the length, so two blocks that differ in either one carry
  // different bytes.
  Block(uint32_t n, uint32_t length) : number(n), bytes(RandomBytes(length, n * 7919 + length)) {}
  uint32_t Count() const { return CDataPacket::PacketCount(static_cast<uint32_t>(bytes.size())); }
  // Builds a new packet on each call, so asking twice for one index yields the duplicate the
  // refusal tests need.
  PacketPtr Packet(uint32_t index) const {
    return PacketPtr(CDataPacket::FromBlock(kDestTask, download_test::FilledGameId(0x5A), number,
                                            bytes.data(), static_cast<uint32_t>(bytes.size()),
                                            index));
  }
};

// Hands the packet to the slot; the slot owns it only on success.
int Put(CSlot& slot, PacketPtr packet) {
  // On any nonzero result the unique_ptr still owns the packet and frees it; only a 0 hands it to
  // the slot.
  int rc = slot.PutPacket(packet.get());
  if (rc == 0) packet.release();
  return rc;
}

// A packet of `block` with `payload` bytes at `index`, built as a sender
// would, sent over the wire and decoded as a receiver does.
PacketPtr WirePacket(uint32_t block, uint16_t index, uint16_t payload) {
  // The Encode/Decode round trip means the slot sees only the fields that survive the wire. Encode
  // must write exactly the header plus the payload.
  std::vector<uint8_t> data(payload, 0xAB);
  PacketPtr sent(new CDataPacket(kDestTask, download_test::FilledGameId(1), block, index,
                                 payload, data.data()));
  std::vector<uint8_t> wire(CDataPacket::kBaseLength + payload);
  EXPECT_EQ(sent->Encode(wire.data(), wire.size()), static_cast<int>(wire.size()));
  PacketPtr received(new CDataPacket());
  EXPECT_EQ(received->Decode(wire.data(), wire.size()), 0);
  return received;
}

// A slot that is not full cannot be assembled, so this returns a marker that a test can compare
// against in a single EXPECT.
std::string Assembled(const CSlot& slot) {
  RingBuffer out;
  if (slot.ToBuffer(&out) != 0) return "<refused>";
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The count rounds up per 1024 bytes: 1025 gives 2 and 3000 gives 3. It stops at 0xFFFF, so a
// length one byte past 0xFFFF kilobytes still gives 0xFFFF. A new slot has every packet missing
// and capacity equal to the count.
TEST(Slot, PacketCountIsTheBlockLengthInKilobytesRoundedUp) {
  struct Case {
    uint32_t length;
    uint16_t count;
  };
  const Case cases[] = {{0, 0},       {1, 1},        {1023, 1},         {1024, 1},
                        {1025, 2},    {1500, 2},     {3000, 3},         {8 * 1024, 8},
                        {0x400000, 4096}, {0xFFFF * 1024u, 0xFFFF}, {0xFFFF * 1024u + 1, 0xFFFF}};
  for (const Case& c : cases) {
    CSlot slot(9, c.length);
    EXPECT_EQ(slot.GetPacketCount(), c.count) << c.length;
    EXPECT_EQ(slot.GetCapacity(), c.count) << c.length;
    EXPECT_EQ(slot.GetState(), CSlot::kWaiting) << c.length;
    EXPECT_EQ(slot.GetMissing(), c.count) << c.length;
    EXPECT_EQ(slot.GetBlockLength(), c.length);
  }
  // A default slot has no block and no entries. It is kEmpty, not kWaiting.
  CSlot empty;
  EXPECT_EQ(empty.GetState(), CSlot::kEmpty);
  EXPECT_EQ(empty.GetBlock(), 0u);
  EXPECT_EQ(empty.GetCapacity(), 0u);
}

// Every order of arrival fills the slot, which is full exactly when the last
// missing packet arrives and then assembles the original bytes.
TEST(Slot, PacketsInAnyOrderAssembleTheOriginalBlock) {
  // The lengths sit around the 1024-byte packet boundary. The last one ends in a 7-byte tail
  // packet.
  const uint32_t lengths[] = {1, 1023, 1024, 1025, 1500, 3000, 3 * 1024, 64 * 1024 + 7};
  enum Order { kForward, kReverse, kShuffled };
  for (uint32_t length : lengths) {
    for (Order order : {kForward, kReverse, kShuffled}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " order " << order);
      Block block(40 + length % 97, length);
      std::vector<uint32_t> indexes(block.Count());
      std::iota(indexes.begin(), indexes.end(), 0u);
      if (order == kReverse) std::reverse(indexes.begin(), indexes.end());
      // Seeding the shuffle with the length keeps each failing order reproducible.
      if (order == kShuffled) std::shuffle(indexes.begin(), indexes.end(), std::mt19937(length));

      CSlot slot(block.number, length);
      for (size_t k = 0; k < indexes.size(); ++k) {
        EXPECT_FALSE(slot.IsFull());
        // ToBuffer refuses until every packet is present, even when only the last one is missing.
        EXPECT_EQ(Assembled(slot), "<refused>");
        ASSERT_EQ(Put(slot, block.Packet(indexes[k])), 0);
        EXPECT_EQ(slot.GetReceived(), k + 1);
        // The state stays kPartial through every put but the last, which alone makes it kFull.
        EXPECT_EQ(slot.GetState(), k + 1 == indexes.size() ? CSlot::kFull : CSlot::kPartial);
      }
      EXPECT_EQ(slot.GetMissing(), 0);
      EXPECT_EQ(Assembled(slot), Text(block.bytes));
    }
  }
}

// 1500 bytes split into 1024 + 476. The short tail is put first, so the length check on the last
// index runs before packet 0 arrives.
TEST(Slot, LastPacketCarriesTheRestOfTheBlock) {
  Block block(3, 1500);
  PacketPtr last = block.Packet(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->GetPayloadLen(), 476);
  CSlot slot(3, 1500);
  ASSERT_EQ(Put(slot, std::move(last)), 0);
  ASSERT_EQ(Put(slot, block.Packet(0)), 0);
  EXPECT_EQ(Assembled(slot), Text(block.bytes));
}

// The assembled block is appended after what the buffer already holds.
TEST(Slot, AssemblyAppendsToTheBuffer) {
  // 2100 bytes gives three packets: 1024, 1024 and 52 bytes.
  Block block(12, 2100);
  CSlot slot(12, 2100);
  for (uint32_t i = 0; i < block.Count(); ++i) ASSERT_EQ(Put(slot, block.Packet(i)), 0);
  RingBuffer out;
  ASSERT_EQ(out.Add("head", 4), 0);
  ASSERT_EQ(slot.ToBuffer(&out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()),
            "head" + Text(block.bytes));
  // With no buffer to write to, ToBuffer returns -1.
  EXPECT_EQ(slot.ToBuffer(nullptr), -1);
}

TEST(Slot, ASecondCopyOfAPacketIsRefusedAndStaysWithTheCaller) {
  Block block(5, 3000);
  CSlot slot(5, 3000);
  ASSERT_EQ(Put(slot, block.Packet(1)), 0);
  PacketPtr copy = block.Packet(1);
  // A -1 leaves ownership with the caller, so the slot must not keep or free the refused copy.
  EXPECT_EQ(slot.PutPacket(copy.get()), -1);  // `copy` is still ours and freed here
  EXPECT_EQ(slot.GetReceived(), 1);
  EXPECT_EQ(slot.GetState(), CSlot::kPartial);
  // The duplicate of the last missing packet does not complete anything.
  ASSERT_EQ(Put(slot, block.Packet(0)), 0);
  ASSERT_EQ(Put(slot, block.Packet(2)), 0);
  // After the slot is full, a repeat of the last packet is still refused and the received count
  // stays 3.
  EXPECT_EQ(Put(slot, block.Packet(2)), -1);
  EXPECT_EQ(slot.GetReceived(), 3);
  EXPECT_EQ(Assembled(slot), Text(block.bytes));
}

// Packets from the network that do not belong to the slot: refused with
// their console text, nothing stored, nothing grown.
TEST(Slot, PacketsThatDoNotBelongAreRefused) {
  struct Case {
    const char* what;
    uint32_t block;
    uint16_t index;
    uint16_t payload;
    const char* printed;
  };
  // The slot: block 7 of 3000 bytes (packets of 1024, 1024 and 952 bytes).
  const Case cases[] = {
      {"another block", 8, 0, 1024, "PutPacket erroor \n"},
      {"index at the count", 7, 3, 952, "PutPacket erroor2 \n"},
      {"largest index", 7, 0xFFFF, 1024, "PutPacket erroor2 \n"},
      {"short middle packet", 7, 1, 1000, "PutPacket erroor3 \n"},
      {"long last packet", 7, 2, 1024, "PutPacket erroor3 \n"},
      {"short last packet", 7, 2, 951, "PutPacket erroor3 \n"},
      {"oversized payload", 7, 0, 2048, "PutPacket erroor3 \n"},
  };
  // Slot 7 of 3000 bytes expects 1024, 1024 and 952 bytes at indexes 0 to 2. The first printed
  // text marks a wrong block, the second an index at or past the count, and the third a payload
  // that does not match its position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSlot slot(7, 3000);
    PacketPtr packet = WirePacket(c.block, c.index, c.payload);
    ASSERT_TRUE(packet);
    testing::internal::CaptureStdout();
    int rc = slot.PutPacket(packet.get());
    // Flushing first makes the buffered printf output reach the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(slot.GetReceived(), 0);
    EXPECT_EQ(slot.GetState(), CSlot::kWaiting);
    EXPECT_EQ(slot.GetCapacity(), 3u);
  }
  CSlot slot(7, 3000);
  // A null packet is refused too, with no printed text checked.
  EXPECT_EQ(slot.PutPacket(nullptr), -1);
}

// Without a known length (count 0) the array grows to take a packet beyond
// it, in steps of 16 entries; the count set later completes the slot.
TEST(Slot, ASlotOfUnknownLengthGrowsThenTakesItsCount) {
  struct Case {
    uint16_t index;
    uint32_t capacity;
  };
  // Capacity is the next multiple of 16 above the index, (index / 16 + 1) * 16. So 40 gives 48,
  // and 0xFFFF gives 0x10000. Each growth prints the same line.
  const Case cases[] = {{0, 16}, {15, 16}, {16, 32}, {40, 48}, {0xFFFF, 0x10000}};
  for (const Case& c : cases) {
    CSlot slot;
    testing::internal::CaptureStdout();
    // With no count, the payload length is not checked against the position, so a 10-byte packet
    // at index 0 is taken.
    ASSERT_EQ(Put(slot, WirePacket(0, c.index, 10)), 0) << c.index;
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wa Wa~~~~~~~~~~~~ \n");
    EXPECT_EQ(slot.GetCapacity(), c.capacity) << c.index;
    EXPECT_TRUE(slot.HasPacket(c.index));
  }

  // 2058 bytes gives packets of 1024, 1024 and 10 bytes. Without a count the slot cannot know it
  // has them all, so it stays kPartial until SetPacketCount(3).
  Block block(0, 2 * 1024 + 10);
  CSlot slot;
  ASSERT_EQ(Put(slot, block.Packet(2)), 0);
  ASSERT_EQ(Put(slot, block.Packet(0)), 0);
  ASSERT_EQ(Put(slot, block.Packet(1)), 0);
  EXPECT_EQ(slot.GetState(), CSlot::kPartial);
  EXPECT_EQ(Put(slot, block.Packet(1)), -1);
  slot.SetPacketCount(3);
  EXPECT_EQ(slot.GetState(), CSlot::kFull);
  EXPECT_EQ(Assembled(slot), Text(block.bytes));
}

TEST(Slot, SetPacketCountGrowsTellsThePacketsAndDropsWhatLiesBeyond) {
  CSlot slot;
  ASSERT_EQ(Put(slot, WirePacket(0, 1, 1024)), 0);
  ASSERT_EQ(Put(slot, WirePacket(0, 20, 1024)), 0);
  EXPECT_EQ(slot.GetReceived(), 2);

  // The range set is half-open. Entries at or past the new count are dropped, so the received
  // count falls from 2 to 1.
  slot.SetPacketCount(4);  // packet 20 cannot be part of a 4-packet block
  EXPECT_EQ(slot.GetPacketCount(), 4);
  EXPECT_EQ(slot.GetReceived(), 1);
  EXPECT_EQ(slot.GetMissing(), 3);
  EXPECT_FALSE(slot.HasPacket(20));
  EXPECT_EQ(slot.GetState(), CSlot::kPartial);
  std::vector<PacketRange> gaps;
  ASSERT_EQ(slot.GetMissingRanges(&gaps), 0);
  EXPECT_EQ(gaps, (std::vector<PacketRange>{{0, 1}, {2, 4}}));

  // The array only grows. A smaller count later leaves capacity at 100 or more.
  slot.SetPacketCount(100);  // grows, never shrinks
  EXPECT_GE(slot.GetCapacity(), 100u);
  slot.SetPacketCount(2);
  EXPECT_GE(slot.GetCapacity(), 100u);

  CSlot empty;
  // On an empty slot the count sizes the array exactly and moves it to kWaiting.
  empty.SetPacketCount(3);
  EXPECT_EQ(empty.GetState(), CSlot::kWaiting);
  EXPECT_EQ(empty.GetCapacity(), 3u);
}

TEST(Slot, StoredPacketsLearnTheNewCount) {
  CSlot slot;
  // Released because the slot owns the packet after a successful put. The raw pointer is only read
  // while the slot lives.
  CDataPacket* packet = WirePacket(0, 0, 100).release();
  ASSERT_EQ(slot.PutPacket(packet), 0);
  slot.SetPacketCount(2);
  EXPECT_EQ(packet->GetPacketCount(), 2);
}

TEST(Slot, MissingRangesAreTheRunsOfEmptyEntries) {
  struct Case {
    uint16_t count;
    std::vector<uint16_t> present;
    int rc;
    std::vector<PacketRange> gaps;
  };
  // Each gap is a half-open run [first, end) of empty entries: {0, 1, 4} of 6 gives [2,4) and
  // [5,6). A full slot returns -1 and adds no gap.
  const Case cases[] = {
      {6, {0, 1, 4}, 0, {{2, 4}, {5, 6}}},
      {6, {}, 0, {{0, 6}}},
      {6, {5}, 0, {{0, 5}}},
      {6, {0}, 0, {{1, 6}}},
      {6, {1, 3, 5}, 0, {{0, 1}, {2, 3}, {4, 5}}},
      {6, {0, 1, 2, 3, 4, 5}, -1, {}},  // full
      {1, {}, 0, {{0, 1}}},
  };
  for (const Case& c : cases) {
    CSlot slot(2, c.count * 1024u);
    for (uint16_t i : c.present) ASSERT_EQ(Put(slot, WirePacket(2, i, 1024)), 0);
    std::vector<PacketRange> gaps;
    EXPECT_EQ(slot.GetMissingRanges(&gaps), c.rc);
    EXPECT_EQ(gaps, c.gaps);
  }
  // An empty slot has nothing to report and returns -1 without touching the vector.
  CSlot empty;
  std::vector<PacketRange> gaps;
  EXPECT_EQ(empty.GetMissingRanges(&gaps), -1);
  EXPECT_TRUE(gaps.empty());
}

TEST(Slot, ResetStartsOverForAnotherBlock) {
  Block old_block(30, 4000);
  Block new_block(31, 1500);
  CGuid a;
  a.isp = 1;
  a.publicIp = 0x0A000001;
  CSlot slot(30, 4000);
  ASSERT_EQ(Put(slot, old_block.Packet(0)), 0);
  ASSERT_EQ(Put(slot, old_block.Packet(2)), 0);
  slot.AddSource(a);
  slot.SetDeadline(1234);
  slot.SetScanPosition(4);
  slot.SetScheduledThisTick(true);

  // Reset clears every field: packets, source state, deadline, scan position and schedule flag. It
  // derives the count from the new length, 1500 giving 2.
  slot.Reset(31, 1500);
  EXPECT_EQ(slot.GetBlock(), 31u);
  EXPECT_EQ(slot.GetBlockLength(), 1500u);
  EXPECT_EQ(slot.GetPacketCount(), 2);
  EXPECT_EQ(slot.GetReceived(), 0);
  EXPECT_EQ(slot.GetState(), CSlot::kWaiting);
  EXPECT_EQ(slot.GetScanPosition(), 0);
  EXPECT_EQ(slot.GetDeadline(), 0u);
  EXPECT_FALSE(slot.IsScheduledThisTick());
  EXPECT_TRUE(slot.GetCurrentSource().IsZero());
  EXPECT_EQ(slot.GetSourceRequests(), 0);
  EXPECT_TRUE(slot.GetSourceHistory().empty());
  EXPECT_FALSE(slot.HasPacket(0));

  // A packet of the old block no longer matches the slot's block number.
  EXPECT_EQ(Put(slot, old_block.Packet(1)), -1);
  ASSERT_EQ(Put(slot, new_block.Packet(1)), 0);
  ASSERT_EQ(Put(slot, new_block.Packet(0)), 0);
  EXPECT_EQ(Assembled(slot), Text(new_block.bytes));
}

CGuid Id(uint16_t isp, uint32_t ip) {
  CGuid id;
  id.isp = isp;
  id.publicIp = ip;
  return id;
}

TEST(Slot, SourcesCountRepeatsAndKeepEachEarlierSourceOnce) {
  const CGuid a = Id(1, 0x0A000001);
  const CGuid b = Id(1, 0x0A000002);
  CSlot slot(1, 1024);

  // Repeating the current source only raises its request count. A different source pushes the
  // current one into the history, but only if it is not there already. Trace: a, a → a with 2
  // requests; b → [a]; a → [a, b]; b → history unchanged, b with 1 request.
  slot.AddSource(a);
  slot.AddSource(a);
  uint16_t requests = 0;
  EXPECT_EQ(slot.GetCurrentSource(&requests), a);
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(slot.GetSourceHistory().empty());

  slot.AddSource(b);
  slot.AddSource(a);
  slot.AddSource(b);
  EXPECT_EQ(slot.GetCurrentSource(), b);
  EXPECT_EQ(slot.GetSourceRequests(), 1);
  EXPECT_EQ(slot.GetSourceHistory(), (std::vector<CGuid>{a, b}));
  // Every AddSource call counts as a schedule, five so far; ClearSche adds none.
  EXPECT_EQ(slot.GetScheduleCount(), 5);

  slot.SetDeadline(5000);
  // ClearSche moves the current source to the history, as above, and clears the request count and
  // the deadline.
  slot.ClearSche("too schedule or TimeOut");
  EXPECT_TRUE(slot.GetCurrentSource().IsZero());
  EXPECT_EQ(slot.GetSourceRequests(), 0);
  EXPECT_EQ(slot.GetDeadline(), 0u);
  EXPECT_EQ(slot.GetSourceHistory(), (std::vector<CGuid>{a, b}));
  slot.ClearSche(nullptr);  // no source: nothing to move
  EXPECT_EQ(slot.GetSourceHistory().size(), 2u);

  const CGuid c = Id(2, 0x0A000003);
  slot.AddSource(c);
  slot.ClearSche(nullptr);
  EXPECT_EQ(slot.GetSourceHistory(), (std::vector<CGuid>{a, b, c}));
  EXPECT_EQ(slot.GetScheduleCount(), 6);

  slot.AddSource(a);
  // Unlike ClearSche, ResetSources empties the history as well.
  slot.ResetSources();
  EXPECT_TRUE(slot.GetCurrentSource().IsZero());
  EXPECT_EQ(slot.GetSourceRequests(), 0);
  EXPECT_TRUE(slot.GetSourceHistory().empty());
}

TEST(Slot, DeadlinesExpireAcrossTheTickWrap) {
  struct Case {
    uint32_t deadline;
    uint32_t now;
    bool expired;
  };
  // A deadline of 0 means none. The cases match reading now minus deadline as a signed 32-bit
  // value: 0x100 − 0xFFFFFF00 is +0x200, so it has expired. 0x7FFFFFFF − 0x80000000 is −1, so it
  // has not.
  const Case cases[] = {
      {0, 0xFFFFFFFF, false},       // no deadline
      {1000, 999, false},           {1000, 1000, true},         {1000, 60000, true},
      {0xFFFFFF00, 0xFFFFFEFF, false}, {0xFFFFFF00, 0x00000100, true},  // the tick wrapped
      {0x00000100, 0xFFFFFF00, false},  // a deadline set just across the wrap
      {0x80000000, 0x7FFFFFFF, false},
  };
  for (const Case& c : cases) {
    CSlot slot(1, 1024);
    slot.SetDeadline(c.deadline);
    EXPECT_EQ(slot.IsExpired(c.now), c.expired) << std::hex << c.deadline << " at " << c.now;
  }
}

TEST(Slot, TheProcessCountsItsSlots) {
  // The count is process-wide, so the test checks changes from its starting value rather than
  // absolute numbers.
  const int32_t before = CSlot::ExistingCount();
  {
    CSlot a;
    auto b = std::make_unique<CSlot>(4, 100);
    EXPECT_EQ(CSlot::ExistingCount(), before + 2);
    b.reset();
    EXPECT_EQ(CSlot::ExistingCount(), before + 1);
  }
  EXPECT_EQ(CSlot::ExistingCount(), before);
}

}  // namespace
