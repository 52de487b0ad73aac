/*
 * Checks that the block cache limit is 0x32000000 for client types 4 and 5, and 0x400000 for the
 * other types listed.
 */
#include <gtest/gtest.h>

#include "peer/client_peer.h"

namespace {

TEST(ClientType, BlockCacheLimitIsLargeOnlyForServerTypes) {
  const struct {
    uint16_t type;
    uint32_t limit;
  } cases[] = {{0, 0x400000}, {1, 0x400000}, {3, 0x400000}, {4, 0x32000000},
               {5, 0x32000000}, {6, 0x400000}, {0xFFFF, 0x400000}};
  for (const auto& c : cases) EXPECT_EQ(BlockCacheLimitFor(c.type), c.limit) << c.type;
}

}  // namespace
