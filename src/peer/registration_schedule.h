// When the client peer may send its next registration request: UDP attempts
// back off 1, 2, 3, 5, 10, 20 and then every 30 seconds; a TCP attempt goes
// out at most every 30 seconds, the first one 30 s after the peer started.
// Pure bookkeeping over millisecond ticks (wrap-safe), so it can be driven
// by tests.
//
// Thread safety: the heartbeat runs on the client-peer task and on the
// transmitter's loop; the methods are atomic so concurrent heartbeats may at
// worst both send, which trackers tolerate.
#pragma once

#include <atomic>
#include <cstdint>

class CRegistrationSchedule {
 public:
  static constexpr uint32_t kBackoffMs[7] = {1000, 2000, 3000, 5000, 10000, 20000, 30000};
  static constexpr uint32_t kTcpRetryMs = 30000;

  explicit CRegistrationSchedule(uint32_t created_tick) : last_tcp_(created_tick) {}

  // True when a UDP request may go now; then the attempt is recorded.
  bool TakeUdpAttempt(uint32_t now);
  // True when more than 30 s passed since the last TCP attempt (or the
  // start); then the attempt is recorded.
  bool TakeTcpAttempt(uint32_t now);
  // Starts the back-off from the beginning (after a reset of registration).
  void Reset();

 private:
  std::atomic<uint32_t> attempts_{0};
  std::atomic<uint32_t> last_udp_{0};
  std::atomic<uint32_t> last_tcp_;
};
