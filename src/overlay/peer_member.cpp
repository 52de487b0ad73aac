/*
 * Implements CPeerMember: the constructor and destructor keep a process-wide atomic count of live
 * members, and the member picks its packet endpoint, advances its ping sequence and records
 * answers. An answer moves a never-answered member to INIT_BE and leaves other states as they are.
 */
#include "overlay/peer_member.h"

std::atomic<int> CPeerMember::live_count_{0};

const char* MemberStateName(int state) {
  switch (state) {
    case NULL_BE: return "NULL_BE";
    case INIT_BE: return "INIT_BE";
    case WILL_BE: return "WILL_BE";
    case PARTNER_A: return "PARTNER_A";
    case PARTNER_P: return "PARTNER_P";
    default: return "UNKNOW";
  }
}

bool IsMemberState(int state) { return state >= NULL_BE && state <= PARTNER_P; }

// last_pong_, last_nat_req_ and last_active_ start at the creation tick, so silence and NAT pacing
// count from when the member became known.
CPeerMember::CPeerMember(const CPeerBase& record, uint32_t now, uint32_t first_slot,
                         uint32_t places_left)
    : CPeerBase(record),
      created_(now),
      last_pong_(now),
      partner_places_left_(places_left),
      first_slot_(first_slot),
      last_nat_req_(now),
      last_active_(now),
      is_bc_(record.GetId().IsServer()) {
  live_count_.fetch_add(1);
}

CPeerMember::~CPeerMember() { live_count_.fetch_sub(1); }

CInetAddr CPeerMember::UdpAddress(uint32_t own_public_ip) const {
  // Sharing this node's public IP means the same local network, so the private endpoint is used.
  if (GetPublicIp() == own_public_ip) return CInetAddr(GetPrivateIp(), GetPrivateUdpPort());
  return CInetAddr(GetPublicIp(), GetPublicUdpPort());
}

void CPeerMember::AdvancePingSeq() {
  // On wrap 0xFFFFFFFF goes to 0 and then to 1.
  if (++ping_seq_ == 0) ++ping_seq_;
}

void CPeerMember::RecordAnswer(uint32_t now, int32_t rtt) {
  last_pong_ = now;
  // Only the first answer sets answered_tick_.
  if (!answered_) answered_tick_ = now;
  answered_ = true;
  rtt_ = rtt;
  last_active_ = now;
  if (state_ == NULL_BE) state_ = INIT_BE;
}
