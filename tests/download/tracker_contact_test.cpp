// The download task's rules for talking to the tracker and to peers: join
// kinds and pacing, and addresses whose TCP connections failed.
#include <gtest/gtest.h>

#include <vector>

#include "download/dead_address_table.h"
#include "download/tracker_join_plan.h"
#include "protocol/packet_catalogue.h"

namespace {

// The kind is the join counter modulo 3 (0 plain, 1 left, 2 right) and the
// counter starts at 0x1201: left, right, plain, and round again.
TEST(TrackerJoinPlan, JoinsRotateLeftRightPlain) {
  // Every Next call advances the counter, so six calls cover two rounds. 0x1201 is 4609, and 4609
  // % 3 is 1, so the first join is left.
  TrackerJoinPlan plan(1000);
  std::vector<uint16_t> codes;
  for (int i = 0; i < 6; ++i) codes.push_back(plan.Next(2000, 1).code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{TEE_PEER_JOIN_LEFT_REQ, TEE_PEER_JOIN_RIGHT_REQ,
                                          TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ,
                                          TEE_PEER_JOIN_RIGHT_REQ, TEE_PEER_JOIN_REQ}));
}

// Without members a join may follow 5000 ms after the last. With members the gap is 20000 ms,
// inclusive at both bounds.
TEST(TrackerJoinPlan, PacingDependsOnWhetherTheGameHasMembers) {
  struct Case {
    int members;
    uint32_t gap_ms;
    bool due;
  };
  const Case cases[] = {
      {0, 4999, false}, {0, 5000, true},   {0, 19999, true},
      {3, 5000, false}, {3, 19999, false}, {3, 20000, true},
  };
  for (const Case& c : cases) {
    TrackerJoinPlan plan(0);
    const uint32_t first = 100000;
    // A fresh plan for each case, so each gap is measured from this one answered join.
    ASSERT_TRUE(plan.Due(first, c.members)) << "the first join is always due";
    EXPECT_EQ(plan.Due(first + c.gap_ms, c.members), c.due)
        << c.members << " members, " << c.gap_ms << " ms";
  }
}

// The TCP interval runs from creation, then from the last TCP join. 180000 ms is not yet past,
// 180001 is, and the next one needs 180001 + 180001 = 360002.
TEST(TrackerJoinPlan, TcpAtMostEvery180sAndOnlyWithoutMembers) {
  const uint32_t created = 50000;
  TrackerJoinPlan plan(created);
  EXPECT_FALSE(plan.Next(created + 5000, 0).tcp);
  EXPECT_FALSE(plan.Next(created + 180000, 0).tcp);
  // Asking with members does not use up the turn: the same moment with no members still gets TCP.
  EXPECT_FALSE(plan.Next(created + 180001, 2).tcp) << "members: UDP is evidently working";
  EXPECT_TRUE(plan.Next(created + 180001, 0).tcp);
  EXPECT_FALSE(plan.Next(created + 185000, 0).tcp);
  EXPECT_TRUE(plan.Next(created + 360002, 0).tcp);
}

// The second argument of IsUsable is 0 to ask about TCP. A nonzero value means UDP, which is never
// refused.
TEST(DeadAddressTable, RefusedForTcpFor30sAndForgottenAfter90s) {
  DeadAddressTable table;
  const CInetAddr peer(0x7F000005u, 4000, true);
  const uint32_t t0 = 1000000;
  table.Report(peer, t0);
  EXPECT_FALSE(table.IsUsable(peer, 0, t0 + 1));
  EXPECT_FALSE(table.IsUsable(CInetAddr(0x7F000005u, 4000, false), 0, t0 + 1))
      << "the address counts, not the flag it was given with";
  EXPECT_TRUE(table.IsUsable(peer, 1, t0 + 1)) << "UDP is never refused";
  EXPECT_TRUE(table.IsUsable(CInetAddr(0x7F000005u, 4001, true), 0, t0 + 1));
  EXPECT_TRUE(table.IsUsable(CInetAddr(), 0, t0 + 1)) << "an invalid address is not judged";
  // The refusal holds through t0 + 30000 inclusive and ends one millisecond later.
  EXPECT_FALSE(table.IsUsable(peer, 0, t0 + 30000));
  EXPECT_TRUE(table.IsUsable(peer, 0, t0 + 30001));

  // A later report prunes entries 90 s old.
  table.Report(CInetAddr(0x7F000006u, 4000, true), t0 + 89999);
  // At t0 + 89999 the first report is not yet 90 s old, so both stay. At t0 + 90000 it is pruned
  // as the third arrives, leaving two again.
  EXPECT_EQ(table.Size(), 2u);
  table.Report(CInetAddr(0x7F000007u, 4000, true), t0 + 90000);
  EXPECT_EQ(table.Size(), 2u);
}

}  // namespace
