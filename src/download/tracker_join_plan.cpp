/*
 * Due spaces joins 20 s apart, or 5 s apart while there are no members; Next rotates the join kind
 * and picks TCP only without members and over 180 s after the previous TCP join.
 */
#include "download/tracker_join_plan.h"

#include "protocol/packet_catalogue.h"

bool TrackerJoinPlan::Due(uint32_t now_ms, int member_count) {
  const uint32_t since = now_ms - last_join_;
  if (last_join_ != 0 && since < kMemberRetryMs) {
    if (member_count > 0 || since < kIdleRetryMs) return false;
  }
  last_join_ = now_ms;
  return true;
}

TrackerJoin TrackerJoinPlan::Next(uint32_t now_ms, int member_count) {
  static constexpr uint16_t kKinds[3] = {TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ,
                                         TEE_PEER_JOIN_RIGHT_REQ};
  // The counter starts at 0x1201, which leaves 1 mod 3, so the order runs left, right, plain.
  TrackerJoin join{kKinds[join_counter_ % 3], false};
  ++join_counter_;
  if (member_count == 0 && now_ms - last_tcp_join_ > kTcpRetryMs) {
    last_tcp_join_ = now_ms;
    join.tcp = true;
  }
  return join;
}
