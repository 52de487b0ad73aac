// The dead list: how long an identity stays barred, unbarring by address,
// and the bound on its size.
#include "overlay/dead_member_list.h"

#include <gtest/gtest.h>

#include "member_test_support.h"

namespace {

using overlay_test::Id;

TEST(DeadMemberList, AnEntryLastsExactlyItsTimeOut) {
  CDeadMemberList dead;
  const CGuid a = Id(1, 1, 1, 1, 1);
  // Add takes the identity, the current time and the time-out.
  dead.Add(a, 1000, 60000);
  EXPECT_TRUE(dead.Contains(a));
  EXPECT_FALSE(dead.Contains(Id(1, 1, 1, 1, 2)));
  // Expire removes an entry only once more than the time-out has passed: added at 1000 with 60000,
  // it survives 61000 and goes at 61001.
  dead.Expire(61000);
  EXPECT_TRUE(dead.Contains(a)) << "gone only once more than the time-out has passed";
  dead.Expire(61001);
  EXPECT_FALSE(dead.Contains(a));

  // Barring again restarts the clock.
  dead.Add(a, 1000, 60000);
  // Re-adding at 50000 restarts the clock: at 61001 only 11001 ms have passed, and the identity
  // still holds a single entry.
  dead.Add(a, 50000, 60000);
  dead.Expire(61001);
  EXPECT_TRUE(dead.Contains(a));
  EXPECT_EQ(dead.Size(), 1u);

  // Across the tick counter's wrap.
  CDeadMemberList wrapped;
  // Times are compared by unsigned difference: 0x00001000 - 0xFFFFF000 wraps to 0x2000, i.e. 8192
  // ms, below the time-out.
  wrapped.Add(a, 0xFFFFF000u, 60000);
  wrapped.Expire(0x00001000u);
  EXPECT_TRUE(wrapped.Contains(a));
  wrapped.Expire(0xFFFFF000u + 60001u);
  EXPECT_FALSE(wrapped.Contains(a));
}

TEST(DeadMemberList, AnAddressUnbarsTheFirstEntryInOrderThatHasIt) {
  CDeadMemberList dead;
  const CGuid low = Id(0, 1, 1, 0x0A000001u, 0xC0A80001u);
  const CGuid high = Id(2, 1, 1, 0x0A000002u, 0x0A000001u);  // private equals low's public
  // high is added first yet low is the one unbarred first, so the order searched is not insertion
  // order.
  dead.Add(high, 0, 1000);
  dead.Add(low, 0, 1000);
  EXPECT_TRUE(dead.RemoveAddress(0x0A000001u));
  EXPECT_FALSE(dead.Contains(low));
  EXPECT_TRUE(dead.Contains(high));
  EXPECT_TRUE(dead.RemoveAddress(0x0A000001u)) << "now by its private address";
  EXPECT_FALSE(dead.RemoveAddress(0x0A000001u));
  EXPECT_EQ(dead.Size(), 0u);
}

TEST(DeadMemberList, AFullListDropsTheEntryNearestToItsEnd) {
  CDeadMemberList dead;
  for (uint32_t n = 0; n < CDeadMemberList::kMaxEntries; ++n) {
    // Entry 77 gets a 10 ms time-out, so its end at 1010 is the nearest of all; the extra entry
    // takes its place while 78 stays.
    dead.Add(Id(1, 1, 1, n, n), 1000, n == 77 ? 10 : 1800000);
  }
  ASSERT_EQ(dead.Size(), CDeadMemberList::kMaxEntries);
  const CGuid extra = Id(1, 1, 1, 0xFFFFFFFFu, 0);
  dead.Add(extra, 2000, 60000);
  EXPECT_EQ(dead.Size(), CDeadMemberList::kMaxEntries);
  EXPECT_TRUE(dead.Contains(extra));
  EXPECT_FALSE(dead.Contains(Id(1, 1, 1, 77, 77)));
  EXPECT_TRUE(dead.Contains(Id(1, 1, 1, 78, 78)));
}

}  // namespace
