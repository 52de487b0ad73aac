/*
 * Tests CBtBlkCache's process-wide byte count and its constructors. The count rises only through
 * explicit AddTotalBytes calls, falls when a cache is released or destroyed, and is clamped at
 * zero. Because that count is shared, each test measures relative to what it finds or first drains
 * it to zero. The constructors either use a malloc'd buffer in place or copy a range of a
 * RingBuffer, clamped to its end.
 */
#include "net/bt_blk_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The process-wide count is shared by every test here: each test works
// relative to the value it finds.
TEST(CBtBlkCache, DestructorSubtractsItsLength) {
  const uint32_t before = CBtBlkCache::TotalBytes();
  auto* cache = new CBtBlkCache(7);
  ASSERT_EQ(0, cache->Add(std::string(1000, 'b').data(), 1000));
  // The constructor and Add do not touch the shared count, so the test adds the cache's length by
  // hand, as its owner would.
  CBtBlkCache::AddTotalBytes(cache->Length());
  EXPECT_EQ(before + 1000, CBtBlkCache::TotalBytes());
  EXPECT_EQ(7u, cache->m_nBlock);
  EXPECT_EQ(0u, cache->m_nUseCount);
  // Release gives the 1000 bytes back: the count returns exactly to the value found at the start.
  cache->Release();
  EXPECT_EQ(before, CBtBlkCache::TotalBytes());
}

TEST(CBtBlkCache, CountNeverGoesBelowZero) {
  // Subtracting the current total drains the shared count to zero whatever earlier tests left, so
  // the clamp can be checked from a known base.
  CBtBlkCache::SubTotalBytes(CBtBlkCache::TotalBytes());
  ASSERT_EQ(0u, CBtBlkCache::TotalBytes());
  {
    CBtBlkCache cache(1);
    ASSERT_EQ(0, cache.Add("abc", 3));  // never added to the count
  }
  EXPECT_EQ(0u, CBtBlkCache::TotalBytes());
  CBtBlkCache::AddTotalBytes(2);
  // 2 − 10 would wrap an unsigned count to a huge value; the expected 0 shows the subtraction
  // stops at zero.
  CBtBlkCache::SubTotalBytes(10);
  EXPECT_EQ(0u, CBtBlkCache::TotalBytes());
}

TEST(CBtBlkCache, ConstructorsWrapOrCopy) {
  char* mem = static_cast<char*>(std::malloc(4));
  std::memcpy(mem, "wxyz", 4);
  CBtBlkCache wrapped(2, mem, 4, true);
  EXPECT_EQ(4u, wrapped.Length());
  // The cache's Data is the malloc'd pointer itself, so this constructor uses the buffer in place
  // without copying it.
  EXPECT_EQ(mem, reinterpret_cast<char*>(wrapped.Data()));

  RingBuffer src;
  ASSERT_EQ(0, src.Add("0123456789", 10));
  // Offset 2, length 5 over "0123456789" copies bytes 2..6, giving "23456".
  CBtBlkCache part(3, src, 2, 5);
  EXPECT_EQ(std::string("23456"), std::string(reinterpret_cast<const char*>(part.Data()), 5));
  CBtBlkCache whole(4, src);
  EXPECT_EQ(10u, whole.Length());
  // A length running past the end is cut to what remains: 10 − 8 = 2 bytes.
  CBtBlkCache past(5, src, 8, 100);
  EXPECT_EQ(2u, past.Length());
  // An offset beyond the ten buffered bytes gives an empty cache rather than a failure.
  CBtBlkCache none(6, src, 50, 1);
  EXPECT_EQ(0u, none.Length());
  EXPECT_FALSE(src.IsFrozen()) << "copies hold no reference";
}

}  // namespace
