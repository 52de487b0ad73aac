// Counting the blocks a download lacks that no partner's bitmap holds.
#include "download/unheld_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/buffer_snapshot.h"

namespace {

// A bitmap of `bits.size()` blocks from "1"/"0" text; empty text: no bitmap.
CBufferSnapshot Bits(const std::string& bits) {
  CBufferSnapshot map;
  if (bits.empty()) return map;
  map.Set(0, static_cast<uint32_t>(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') map.SetSlotBit(static_cast<uint32_t>(i));
  }
  return map;
}

TEST(UnheldBlocks, CountsMissingBlocksNoPartnerHolds) {
  struct Case {
    const char* name;
    std::string own;
    std::vector<std::string> partners;
    uint32_t want;
  };
  const Case cases[] = {
      {"no partners: every missing block", "1010000001", {}, 7},
      {"complete: nothing", "1111", {"0000"}, 0},
      {"one partner holds all", "0000", {"1111"}, 0},
      {"partners together hold all", "00000", {"11000", "00111"}, 0},
      {"a block held by nobody", "10000", {"11000", "00101"}, 1},
      {"held blocks need no partner", "11100", {"00011"}, 0},
      {"a partner without a bitmap holds nothing", "000", {"", "110"}, 1},
      // Across a byte boundary of the bitmap.
      {"ninth block", "111111110", {"111111110"}, 1},
      {"odd count, last byte", "0000000000000", {"1111111111110"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CBufferSnapshot own = Bits(c.own);
    std::vector<CBufferSnapshot> maps;
    for (const std::string& p : c.partners) maps.push_back(Bits(p));
    std::vector<const CBufferSnapshot*> pointers;
    for (const CBufferSnapshot& m : maps) pointers.push_back(&m);
    pointers.push_back(nullptr);
    EXPECT_EQ(CountUnheldBlocks(own, static_cast<uint32_t>(c.own.size()), pointers), c.want);
  }
}

// Partners' bitmaps shorter than the game (an answer that covered only the
// start) hold nothing beyond their end.
TEST(UnheldBlocks, BlocksBeyondAPartnersBitmapAreNotHeld) {
  const CBufferSnapshot own = Bits("00000000000000000000");
  const CBufferSnapshot partner = Bits("1111111111");
  EXPECT_EQ(CountUnheldBlocks(own, 20, {&partner}), 10u);
}

}  // namespace
