// When a download task asks the tracker for peers of its game, which kind of
// join it sends, and over which transport.
//
// Without members a task asks every 5 s (over TCP at most once in 180 s, in
// case UDP is filtered); with members at most every 20 s. Joins rotate
// left, right, plain so the answers cover both neighbourhoods of the node.
//
// Threads: used only on the owning download task's thread.
#pragma once

#include <cstdint>

struct TrackerJoin {
  uint16_t code;  // TEE_PEER_JOIN_REQ, _LEFT_REQ or _RIGHT_REQ
  bool tcp;
};

class TrackerJoinPlan {
 public:
  static constexpr uint32_t kIdleRetryMs = 5000;
  static constexpr uint32_t kMemberRetryMs = 20000;
  static constexpr uint32_t kTcpRetryMs = 180000;

  explicit TrackerJoinPlan(uint32_t created_ms) : last_tcp_join_(created_ms) {}

  // Whether a join may go out now: false while the last one is too recent.
  // When true the join's time is recorded.
  bool Due(uint32_t now_ms, int member_count);
  // The next join's kind and transport; advances the rotation.
  TrackerJoin Next(uint32_t now_ms, int member_count);

 private:
  uint32_t last_join_ = 0;
  uint32_t join_counter_ = 0x1201;
  uint32_t last_tcp_join_;
};
