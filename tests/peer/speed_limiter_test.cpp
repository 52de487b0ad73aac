/*
 * Checks the speed limiter's arithmetic: how a limit is widened when several tasks share it, and
 * how the upload budget is refilled each tick and spent.
 */
#include "peer/speed_limiter.h"

#include <gtest/gtest.h>

namespace {

struct LimitCase {
  uint32_t limit;
  uint32_t active;
  uint32_t expected;
};

TEST(SpeedLimiter, EffectiveLimitGrowsByATenthPerExtraTaskUpToFive) {
  // Each active task past the first adds a tenth of the limit in whole units, at most four times:
  // 1005 with 3 active gives 1005 + 2 * 100 = 1205, 9 gains nothing as 9 / 10 is 0, and the
  // largest limit does not wrap.
  const LimitCase cases[] = {
      {0, 3, 0},          {1000, 0, 1000},     {1000, 1, 1000},      {1000, 2, 1100},
      {1000, 5, 1400},    {1000, 9, 1400},     {1005, 3, 1205},      {9, 4, 9},
      {UINT32_MAX, 5, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSpeedLimiter::EffectiveLimit(c.limit, c.active), c.expected)
        << c.limit << " with " << c.active;
  }
}

TEST(SpeedLimiter, UploadBudgetIsAFifthPerTickAndNeverGoesNegative) {
  CSpeedLimiter limiter;
  uint32_t budget = 99;
  EXPECT_TRUE(limiter.QueryUpload(&budget));  // no limit: always allowed
  EXPECT_EQ(budget, 0u);

  limiter.SetLimits(0, 5000);
  EXPECT_FALSE(limiter.QueryUpload(&budget));  // limit set, not yet refilled
  limiter.Tick(1);
  EXPECT_TRUE(limiter.QueryUpload(&budget));
  EXPECT_EQ(budget, 1000u);
  limiter.ConsumeUpload(400);
  EXPECT_TRUE(limiter.QueryUpload(&budget));
  EXPECT_EQ(budget, 600u);
  // Overspending reports a budget of 0, and the overspend is not carried: the next tick still
  // gives a full 1200.
  limiter.ConsumeUpload(4000);
  EXPECT_FALSE(limiter.QueryUpload(&budget));
  EXPECT_EQ(budget, 0u);
  limiter.Tick(3);  // 5000 + 2 * 500 per second
  EXPECT_TRUE(limiter.QueryUpload(&budget));
  EXPECT_EQ(budget, 1200u);
  EXPECT_EQ(limiter.DownloadBudget(), 0u);
}

}  // namespace
