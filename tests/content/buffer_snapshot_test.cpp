/*
 * Checks two bitmaps through their public calls. CGameBitMap keeps one bit per block, top bit
 * first, over bytes it either makes itself or adopts from the caller. CBufferSnapshot maps a
 * window of slot numbers onto a byte grid that starts at a multiple of eight at or below the first
 * slot. It counts and searches only inside that window, and it round-trips a twelve-byte
 * big-endian header followed by the grid bytes. And, Or and Xor pair bytes that cover the same
 * slots, and the result keeps the receiver's frame.
 */
#include "content/buffer_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "content/game_bitmap.h"
#include "base/ring_buffer.h"

namespace {

TEST(GameBitMap, BitsAndBytes) {
  CGameBitMap map;
  // Nine blocks need two bytes, since 9 / 8 rounded up is 2; with no bytes given, false leaves
  // every block clear.
  ASSERT_EQ(map.ParseBuffer(9, nullptr, 0, false), 0);
  EXPECT_EQ(map.GetByteCount(), 2u);
  ASSERT_EQ(map.SetBit(8), 0);
  // Block 8 is the top bit of byte 1, so bits run from the most significant end of each byte.
  EXPECT_EQ(map.GetBytes()[1], 0x80);
  EXPECT_TRUE(map.TestBit(8));
  // Byte 1 has room for bits 9 to 15, but only blocks 0 to 8 exist, so block 9 is refused.
  EXPECT_EQ(map.SetBit(9), -1);
  EXPECT_FALSE(map.TestBit(9));
  EXPECT_EQ(map.ClearBit(8), 0);
  // The text has one character per block, nine here, and shows no padding bits.
  EXPECT_EQ(map.ToText(), "000000000");
  // A wrong byte count or no blocks are refused; the old bytes stay.
  EXPECT_EQ(map.ParseBuffer(9, nullptr, 1, false), -1);
  EXPECT_EQ(map.ParseBuffer(0, nullptr, 0, false), -1);
  // Both refused parses left the nine-block map in place.
  EXPECT_EQ(map.GetBlockCount(), 9u);
  // With no bytes given, true sets every block.
  ASSERT_EQ(map.ParseBuffer(9, nullptr, 0, true), 0);
  EXPECT_TRUE(map.IsFull());
  EXPECT_EQ(map.ClearAll(), 0);
  EXPECT_FALSE(map.IsFull());
  CGameBitMap none;
  // A map that was never parsed has no bytes, so every change is refused.
  EXPECT_EQ(none.ClearAll(), -1);
  EXPECT_EQ(none.SetBit(0), -1);
}

TEST(GameBitMap, Searches) {
  CGameBitMap full;
  ASSERT_EQ(full.ParseBuffer(10, nullptr, 0, true), 0);
  EXPECT_EQ(full.GetFirstEmpty(0), 10);   // none: the block count
  EXPECT_EQ(full.GetFirstEmpty(10), -1);  // starting at the end
  // The search includes its start block.
  EXPECT_EQ(full.GetFirstFull(3), 3);

  uint8_t bytes[] = {0xCC};  // blocks 0, 1, 4, 5 set
  CGameBitMap map(8, bytes, 1, true);
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  ASSERT_EQ(map.GetEmptyList(&runs), 0);
  // Runs are half-open begin and end pairs: {2, 4} holds blocks 2 and 3.
  EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 4}, {6, 8}}));
  EXPECT_EQ(map.GetFirstFull(2), 4);
  EXPECT_EQ(map.GetFirstEmpty(4), 6);

  runs.clear();
  ASSERT_EQ(full.GetEmptyList(&runs), 0);
  EXPECT_TRUE(runs.empty());

  uint8_t mixed[] = {0x00, 0x00, 0x01};  // only block 23 set, 20 blocks valid
  CGameBitMap tail(20, mixed, 3, true);
  // No set block lies below 20, so the search reports the block count, the same not-found answer
  // as on the full map; padding bit 23 is never taken as a hit.
  EXPECT_EQ(tail.GetFirstFull(0), 20);
  EXPECT_EQ(tail.GetFirstFull(17), -1);  // the hit inside the start byte lies past the end
  runs.clear();
  ASSERT_EQ(tail.GetEmptyList(&runs), 0);
  // Padding bits neither split nor lengthen the run, which ends at the block count.
  EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 20}}));
}

TEST(GameBitMap, AdoptedBytesAreSharedNotCopied) {
  uint8_t bytes[2] = {0, 0};
  {
    // Given bytes and false, the map writes into the caller's array and leaves it behind on
    // destruction, so block 15, the low bit of byte 1, is still set afterwards.
    CGameBitMap view(16, bytes, 2, false);
    view.SetBit(15);
  }
  EXPECT_EQ(bytes[1], 0x01);
}

TEST(BufferSnapshot, ByteGridIsAnchoredBelowTheFirstSlot) {
  struct Case {
    uint32_t first, win, bytes;
  };
  // {13, 3}: slots 13 to 15 all fall in grid byte 1, so one byte; {13, 4}: slot 16 starts byte 2,
  // so two bytes; {0, 9}: the ninth slot spills into a second byte.
  const Case cases[] = {{13, 3, 1}, {13, 4, 2}, {0, 8, 1}, {0, 9, 2}, {7, 1, 1}, {7, 2, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(CBufferSnapshot::ByteCountFor(c.first, c.win), c.bytes) << c.first << "+" << c.win;
  }
  CBufferSnapshot snap;
  ASSERT_EQ(snap.Set(13, 3), 0);
  for (uint32_t s = 13; s <= 15; ++s) ASSERT_EQ(snap.SetSlotBit(s), 0);
  EXPECT_EQ(snap.GetBytes()[0], 0x07);  // masks 0x04, 0x02, 0x01
  // Slots 12 and 16 share grid bytes with the window but lie outside it, so both are refused.
  EXPECT_EQ(snap.SetSlotBit(12), -1);
  EXPECT_EQ(snap.SetSlotBit(16), -1);
  EXPECT_TRUE(snap.IsFull());
  EXPECT_EQ(snap.Set(0, 0), -1);
  EXPECT_EQ(snap.Set(0xFFFFFFF0u, 0x20), -1);  // would pass the last slot number
}

TEST(BufferSnapshot, CountsAndSearchesStayInsideTheWindow) {
  CBufferSnapshot snap;
  ASSERT_EQ(snap.Set(5, 10), 0);  // slots 5..14 over bytes 0..1
  uint32_t n = 99;
  // A fresh window is all clear, so there is no full slot to find.
  EXPECT_EQ(snap.GetFirstFullSlot(&n), -1);
  ASSERT_EQ(snap.GetFirstEmptySlot(&n), 0);
  EXPECT_EQ(n, 5u);
  snap.SetSlotBit(5);
  snap.SetSlotBit(14);
  ASSERT_EQ(snap.CountFull(&n), 0);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(snap.CountEmpty(&n), 0);
  // 10 slots minus the 2 set gives 8; the padding bits for slots 0 to 4 and 15 are not counted.
  EXPECT_EQ(n, 8u);
  ASSERT_EQ(snap.GetFirstEmptySlot(&n), 0);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(snap.GetFirstFullSlotFrom(&n), 0);
  // The test accepts either set slot, so it fixes no order for this search.
  EXPECT_TRUE(n == 5 || n == 14);
  ASSERT_EQ(snap.Invert(), 0);
  ASSERT_EQ(snap.CountFull(&n), 0);
  EXPECT_EQ(n, 8u);  // bits outside the window do not count
  EXPECT_FALSE(snap.TestSlotBit(5));
  EXPECT_TRUE(snap.TestSlotBit(6));
  CBufferSnapshot empty;
  // A snapshot that was never Set refuses to count.
  EXPECT_EQ(empty.CountFull(&n), -1);
  EXPECT_FALSE(empty.IsFull());
}

TEST(BufferSnapshot, WireFormRoundTripAndRefusals) {
  CBufferSnapshot snap;
  ASSERT_EQ(snap.Set(13, 20), 0);
  snap.SetSlotBit(13);
  snap.SetSlotBit(32);
  std::vector<uint8_t> wire;
  ASSERT_EQ(snap.ToBuffer(&wire), 0);
  // The header is 12 bytes, followed by 4 grid bytes: slots 13 to 32 cover grid bytes 1 to 4.
  ASSERT_EQ(wire.size(), 12u + 4u);
  EXPECT_EQ((std::vector<uint8_t>(wire.begin(), wire.begin() + 12)),
            (std::vector<uint8_t>{0, 0, 0, 13, 0, 0, 0, 20, 0, 0, 0, 4}));
  CBufferSnapshot back;
  size_t used = 0;
  ASSERT_EQ(back.FromBuffer(wire.data(), wire.size(), &used), 0);
  // used reports every byte the parse consumed, header and grid alike.
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(back.ToText(), snap.ToText());

  RingBuffer ring;
  ASSERT_EQ(snap.ToBuffer(&ring), 0);
  // The ring buffer form is byte for byte the vector form.
  EXPECT_EQ(std::vector<uint8_t>(ring.Data(), ring.Data() + ring.Length()), wire);

  std::vector<uint8_t> too_many = wire;
  too_many[11] = 5;  // sent byte count one too large
  too_many.push_back(0);
  EXPECT_EQ(back.FromBuffer(too_many.data(), too_many.size()), -1);
  EXPECT_EQ(back.ToText(), snap.ToText());  // unchanged
  // Every prefix shorter than the whole form is refused, including prefixes that hold the full
  // header but lack grid bytes.
  for (size_t n = 0; n < wire.size(); ++n) EXPECT_EQ(CBufferSnapshot().FromBuffer(wire.data(), n), -1);
  // A huge window whose bytes are not there is refused before any allocation.
  uint8_t huge[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0x1F, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(CBufferSnapshot().FromBuffer(huge, sizeof huge), -1);
}

TEST(BufferSnapshot, CombineOnTheCommonGrid) {
  CBufferSnapshot low, high, mid, result;
  ASSERT_EQ(low.Set(0, 16), 0);
  ASSERT_EQ(high.Set(16, 16), 0);
  ASSERT_EQ(mid.Set(8, 16), 0);
  for (uint32_t s = 0; s < 16; ++s) low.SetSlotBit(s);
  mid.SetSlotBit(9);
  mid.SetSlotBit(20);
  EXPECT_EQ(low.And(high, &result), -1);  // no shared byte
  // The result takes low's frame: slot 0, window 16.
  ASSERT_EQ(low.And(mid, &result), 0);    // one shared byte: slots 8..15
  EXPECT_EQ(result.GetFirstSlot(), 0u);
  EXPECT_EQ(result.GetWinSize(), 16u);
  EXPECT_EQ(result.GetBytes()[0], 0x00);  // no partner: stays 0
  EXPECT_EQ(result.GetBytes()[1], 0x40);  // slot 9
  ASSERT_EQ(mid.Or(low, &result), 0);
  // Or into a result framed like mid: 0x40 | 0xFF.
  EXPECT_EQ(result.GetBytes()[0], 0xFF);  // mid's byte 0 (slots 8..15) with low's byte 1
  // Even for Or, a byte with no partner is zero in a separate result, so slot 20 is not carried
  // over.
  EXPECT_EQ(result.GetBytes()[1], 0x00);  // slots 16..23: no partner in low
  ASSERT_EQ(low.Xor(mid, &result), 0);
  // 0xFF ^ 0x40 on the bytes for slots 8 to 15.
  EXPECT_EQ(result.GetBytes()[1], 0xBF);

  CBufferSnapshot in_place = mid;
  // In place, an unpartnered byte keeps its old bits, unlike a separate result.
  ASSERT_EQ(in_place.And(low), 0);
  EXPECT_EQ(in_place.GetBytes()[0], 0x40);
  EXPECT_EQ(in_place.GetBytes()[1], mid.GetBytes()[1]);  // unpartnered bytes unchanged
  CBufferSnapshot empty;
  EXPECT_EQ(empty.Or(low, &result), -1);
  EXPECT_EQ(low.Or(empty, &result), -1);

  // Not flips only inside the window: slot 9 clears and slot 8 sets.
  ASSERT_EQ(mid.Not(&result), 0);
  EXPECT_FALSE(result.TestSlotBit(9));
  EXPECT_TRUE(result.TestSlotBit(8));
}

// A result written over one of its own operands is what the same call gives
// into a separate snapshot.
TEST(BufferSnapshot, ResultOverAnOperandEqualsAFreshResult) {
  CBufferSnapshot a, b;
  // a covers grid bytes 0 to 2 and b covers bytes 1 to 5, so only bytes 1 and 2 pair up.
  ASSERT_EQ(a.Set(0, 24), 0);
  ASSERT_EQ(b.Set(8, 40), 0);
  for (uint32_t s : {1u, 9u, 12u, 17u}) a.SetSlotBit(s);
  for (uint32_t s : {9u, 13u, 30u, 47u}) b.SetSlotBit(s);
  using Call = int (CBufferSnapshot::*)(const CBufferSnapshot&, CBufferSnapshot*) const;
  const struct {
    const char* name;
    Call call;
  } ops[] = {{"And", &CBufferSnapshot::And}, {"Or", &CBufferSnapshot::Or},
             {"Xor", &CBufferSnapshot::Xor}};
  for (const auto& op : ops) {
    for (bool onto_left : {true, false}) {
      SCOPED_TRACE(std::string(op.name) + (onto_left ? " onto the left" : " onto the right"));
      CBufferSnapshot left = a, right = b, fresh;
      // The fresh result is computed from the untouched originals before the operands are copied
      // into the target.
      ASSERT_EQ((a.*op.call)(b, &fresh), 0);
      CBufferSnapshot* target = onto_left ? &left : &right;
      // The target aliases one operand, so the call reads that operand while also writing it.
      ASSERT_EQ((left.*op.call)(right, target), 0);
      EXPECT_EQ(target->ToText(), fresh.ToText());
    }
    CBufferSnapshot self = a, fresh;
    ASSERT_EQ((a.*op.call)(a, &fresh), 0);
    ASSERT_EQ((self.*op.call)(self, &self), 0);
    EXPECT_EQ(self.ToText(), fresh.ToText()) << op.name << " with itself";
  }
  CBufferSnapshot self = a, fresh;
  ASSERT_EQ(a.Not(&fresh), 0);
  ASSERT_EQ(self.Not(&self), 0);
  EXPECT_EQ(self.ToText(), fresh.ToText());
}

TEST(BufferSnapshot, ByteHelpersRefuseShiftsAboveEight) {
  EXPECT_EQ(CBufferSnapshot::ByteCountBits(0xF0, 2, 4), 2);
  // Positions count from the top bit, so the set bit of 0x10 is position 3; the two numbers bound
  // the bits examined.
  EXPECT_EQ(CBufferSnapshot::ByteFirstSet(0x10, 1, 7), 3);
  EXPECT_EQ(CBufferSnapshot::ByteFirstClear(0xFE, 0, 8), 7);
  EXPECT_EQ(CBufferSnapshot::ByteCountBits(0xFF, 0, 9), -1);
  EXPECT_EQ(CBufferSnapshot::ByteFirstSet(0xFF, 9, 0), -1);
}

TEST(BufferSnapshot, PictureFitsTheCallersBuffer) {
  CBufferSnapshot snap;
  ASSERT_EQ(snap.Set(0, 4), 0);
  snap.SetSlotBit(1);
  char buf[40];
  snap.Picture(buf, sizeof buf, 2, 1);
  EXPECT_EQ(std::string(buf).substr(0, 26), "FirstSlot:0-WinSize4\n--0#0");
  // The picture text is cut to fit, filling all 39 characters plus the terminator.
  EXPECT_EQ(std::string(buf).size(), sizeof buf - 1);
}

}  // namespace
