#include "peer/registration_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives the schedule with a once-a-second heartbeat, as the check timer
// does, and returns the seconds (after the first) at which requests leave.
std::vector<uint32_t> UdpAttemptSeconds(uint32_t start_tick, uint32_t seconds) {
  CRegistrationSchedule schedule(start_tick);
  std::vector<uint32_t> at;
  uint32_t first = 0;
  for (uint32_t s = 0; s <= seconds; ++s) {
    uint32_t now = start_tick + s * 1000;
    if (schedule.TakeUdpAttempt(now)) {
      if (at.empty()) first = s;
      at.push_back(s - first);
    }
  }
  return at;
}

TEST(RegistrationSchedule, UdpRequestsBackOffThenRepeatEveryThirtySeconds) {
  const std::vector<uint32_t> expected = {0, 2, 5, 10, 20, 40, 70, 100, 130, 160};
  EXPECT_EQ(UdpAttemptSeconds(5000, 160), expected);
  // Across the 32-bit tick wrap the spacing is the same.
  EXPECT_EQ(UdpAttemptSeconds(0xFFFFFFFFu - 30000, 160), expected);
}

TEST(RegistrationSchedule, TcpAttemptsWaitThirtySecondsFromStartAndBetween) {
  CRegistrationSchedule schedule(1000);
  EXPECT_FALSE(schedule.TakeTcpAttempt(1000));
  EXPECT_FALSE(schedule.TakeTcpAttempt(31000));  // exactly 30 s is not more than 30 s
  EXPECT_TRUE(schedule.TakeTcpAttempt(31001));
  EXPECT_FALSE(schedule.TakeTcpAttempt(50000));
  EXPECT_TRUE(schedule.TakeTcpAttempt(61002));
}

TEST(RegistrationSchedule, ResetStartsTheBackOffAgain) {
  CRegistrationSchedule schedule(0);
  uint32_t now = 100000;
  ASSERT_TRUE(schedule.TakeUdpAttempt(now));
  ASSERT_TRUE(schedule.TakeUdpAttempt(now += 2000));
  ASSERT_FALSE(schedule.TakeUdpAttempt(now += 1000));
  schedule.Reset();
  EXPECT_TRUE(schedule.TakeUdpAttempt(now += 1000));
  EXPECT_TRUE(schedule.TakeUdpAttempt(now += 2000));
}

}  // namespace
