/*
 * Checks CBufferBase, a fixed-capacity buffer with a position and a limit: Put calls write at the
 * position and advance it, Flip turns the written span into the readable span, and Get calls read
 * it back in network byte order. Peek calls read at an absolute offset without moving the
 * position. Any read or write that does not fit is refused with -1, or with null or 0 for
 * TakeBytes and Peek, and leaves the position where it was. Compact and Clear reset the buffer for
 * more writing, and a second constructor wraps memory the caller supplies.
 */
#include "base/buffer_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(CBufferBase, FlipMakesWrittenBytesReadable) {
  // Three 8-byte writes fill 24 of the 56 bytes; after Flip the limit is 24 and the position is 0,
  // so exactly 24 remain, and a zero or negative count is expected to report false.
  CBufferBase b(56);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, b.PutU64(0x0102030405060708ull));
  b.Flip();
  EXPECT_EQ(24u, b.Remaining());
  EXPECT_TRUE(b.Has(24));
  EXPECT_FALSE(b.Has(25));
  EXPECT_FALSE(b.Has(0));
  EXPECT_FALSE(b.Has(-1));
}

TEST(CBufferBase, NetworkByteOrderRoundTrip) {
  CBufferBase b(64);
  ASSERT_EQ(0, b.PutU8(0xAA));
  ASSERT_EQ(0, b.PutU16(0x0102));
  ASSERT_EQ(0, b.PutU32(0x03040506));
  ASSERT_EQ(0, b.PutU64(0x0708090A0B0C0D0Eull));
  ASSERT_EQ(0, b.PutString("seed"));
  ASSERT_EQ(0, b.PutBytes("xyz", 3));
  // Shows big-endian layout, with 0x0102 stored as 1, 2, and a PutString length prefix of two
  // big-endian bytes, 0, 4, before "seed".
  const uint8_t head[] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 4, 's'};
  EXPECT_EQ(0, std::memcmp(head, b.Data(), sizeof head));
  b.Flip();

  // The offsets follow the layout: the u8 takes byte 0, the u16 starts at 1, the u32 at 3 and the
  // u64 at 7.
  EXPECT_EQ(0x0102u, b.PeekU16(1));
  EXPECT_EQ(0x03040506u, b.PeekU32(3));
  EXPECT_EQ(0x0708090A0B0C0D0Eull, b.PeekU64(7));
  EXPECT_EQ(0u, b.Position()) << "peeks do not advance";

  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  std::string s;
  char bytes[3];
  ASSERT_EQ(0, b.GetU8(&u8));
  ASSERT_EQ(0, b.GetU16(&u16));
  ASSERT_EQ(0, b.GetU32(&u32));
  ASSERT_EQ(0, b.GetU64(&u64));
  ASSERT_EQ(0, b.GetString(&s));
  ASSERT_EQ(0, b.GetBytes(bytes, 3));
  EXPECT_EQ(0xAA, u8);
  EXPECT_EQ(0x0102, u16);
  EXPECT_EQ(0x03040506u, u32);
  EXPECT_EQ(0x0708090A0B0C0D0Eull, u64);
  EXPECT_EQ("seed", s);
  EXPECT_EQ(0, std::memcmp(bytes, "xyz", 3));
  EXPECT_EQ(0u, b.Remaining());
}

// A record that claims more than the buffer holds never reads outside it.
TEST(CBufferBase, ReadsPastTheLimitAreRefused) {
  CBufferBase b(8);
  // 500 is stored as two bytes, so after Flip only 3 bytes are readable and the string length can
  // never be met.
  ASSERT_EQ(0, b.PutU16(500));  // a string length far beyond the data
  ASSERT_EQ(0, b.PutU8(1));
  b.Flip();
  std::string s;
  EXPECT_EQ(-1, b.GetString(&s));
  EXPECT_EQ(0u, b.Position());
  uint32_t u32;
  EXPECT_EQ(-1, b.GetU32(&u32));
  EXPECT_EQ(nullptr, b.TakeBytes(4));
  char out[4];
  EXPECT_EQ(-1, b.GetBytes(out, 4));
  EXPECT_EQ(0, b.GetBytes(nullptr, 4)) << "a null destination reads nothing";
  // PeekU32(1) needs bytes 1..4 but only 0..2 exist, so it yields 0, as the overflowing offset on
  // the next line also does.
  EXPECT_EQ(0u, b.PeekU32(1));
  EXPECT_EQ(0u, b.PeekU16(0xFFFFFFFFu));
  EXPECT_EQ(0u, b.Position());
  auto taken = b.TakeBytes(3);
  ASSERT_NE(nullptr, taken);
  // The third byte is the PutU8(1) value, and TakeBytes advances the position by the count taken.
  EXPECT_EQ(1, taken[2]);
  EXPECT_EQ(3u, b.Position());
}

TEST(CBufferBase, WritesPastTheCapacityAreRefused) {
  CBufferBase b(5);
  // The 4-byte write leaves 1 byte free, so the 2-byte and 4-byte writes fail while a single byte
  // still fits exactly.
  ASSERT_EQ(0, b.PutU32(1));
  EXPECT_EQ(-1, b.PutU16(2));
  EXPECT_EQ(-1, b.PutString("ab"));
  EXPECT_EQ(-1, b.PutString(std::string(70000, 'x')));
  EXPECT_EQ(0, b.PutU8(3));
  EXPECT_EQ(-1, b.PutU8(4));
  EXPECT_EQ(5u, b.Position());
}

TEST(CBufferBase, CompactKeepsTheUnreadBytes) {
  CBufferBase b(16);
  ASSERT_EQ(0, b.PutBytes("abcdefgh", 8));
  b.Flip();
  char three[3];
  ASSERT_EQ(0, b.GetBytes(three, 3));
  // Compact moves the 5 unread bytes "defgh" to the front, leaves the position after them and sets
  // the limit back to the full 16-byte capacity.
  b.Compact();
  EXPECT_EQ(5u, b.Position());
  EXPECT_EQ(16u, b.Limit());
  EXPECT_EQ(0, std::memcmp(b.Data(), "defgh", 5));
  b.Clear();
  EXPECT_EQ(0u, b.Position());
  EXPECT_EQ(16u, b.Remaining());
}

TEST(CBufferBase, WrapsCallerMemory) {
  uint8_t mem[4] = {0, 0, 0, 0x2A};
  // Wrapped memory is readable at once with limit 4, so GetU32 works without Flip and decodes
  // big-endian 0,0,0,0x2A as 42.
  CBufferBase b(mem, sizeof mem, false);
  uint32_t v = 0;
  ASSERT_EQ(0, b.GetU32(&v));
  EXPECT_EQ(42u, v);
  EXPECT_EQ(-1, b.SetPosition(5));
  EXPECT_EQ(-1, b.SetLimit(5));
  // Values beyond the 4-byte size are refused; lowering the limit to 2, below the position 4,
  // pulls the position down to 2.
  ASSERT_EQ(0, b.SetLimit(2));
  EXPECT_EQ(2u, b.Position());
}

}  // namespace
