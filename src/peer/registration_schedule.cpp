/*
 * attempts_ stops at 6, so kBackoffMs[6] repeats; tick gaps use unsigned subtraction, and Reset
 * leaves the TCP timer alone.
 */
#include "peer/registration_schedule.h"

bool CRegistrationSchedule::TakeUdpAttempt(uint32_t now) {
  uint32_t n = attempts_.load();
  if (now - last_udp_.load() < kBackoffMs[n % 7]) return false;
  last_udp_.store(now);
  if (n < 6) attempts_.store(n + 1);
  return true;
}

bool CRegistrationSchedule::TakeTcpAttempt(uint32_t now) {
  if (now - last_tcp_.load() <= kTcpRetryMs) return false;
  last_tcp_.store(now);
  return true;
}

void CRegistrationSchedule::Reset() {
  attempts_.store(0);
  last_udp_.store(0);
}
