// CPeerMember: another node known to take part in the same game, as one
// download task's member manager sees it: its record (identity and ports)
// and the ticks and counters that pace pings, member requests, gossip,
// identity requests and NAT traversal towards it.
//
// Threads: owned by one CMemberManager and touched only on its download
// task's thread. LiveCount may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/inet_addr.h"
#include "protocol/peer_base.h"

// Where a member stands with this node. The numbers are what the partner
// manager stores and what peers never see.
enum MemberState : int {
  NULL_BE = 0,    // never answered a ping
  INIT_BE = 1,    // answers pings
  WILL_BE = 2,    // an identity request is under way (becoming a partner)
  PARTNER_A = 3,  // active partner: this node requests data from it
  PARTNER_P = 4,  // passive partner: it requests data from this node
};

// "NULL_BE", "INIT_BE", ...; "UNKNOW" for other values.
const char* MemberStateName(int state);
bool IsMemberState(int state);

class CPeerMember : public CPeerBase {
 public:
  // A member that has just become known at `now`.
  CPeerMember(const CPeerBase& record, uint32_t now, uint32_t first_slot, uint32_t places_left);
  ~CPeerMember() override;
  CPeerMember(const CPeerMember&) = delete;
  CPeerMember& operator=(const CPeerMember&) = delete;

  // Members alive in the whole process (the console shows it).
  static int LiveCount() { return live_count_.load(); }

  // Where packets to the member go: its private address and private UDP
  // port when it shares this node's public address (same local network),
  // else its public address and public UDP port.
  CInetAddr UdpAddress(uint32_t own_public_ip) const;

  uint32_t LastPingSent() const { return last_ping_sent_; }
  uint32_t PingSeq() const { return ping_seq_; }
  uint32_t Created() const { return created_; }
  uint32_t LastPong() const { return last_pong_; }
  uint32_t LastMemberReq() const { return last_member_req_; }
  uint32_t MarkTick() const { return mark_tick_; }
  int32_t Rtt() const { return rtt_; }
  uint32_t PartnerPlacesLeft() const { return partner_places_left_; }
  uint32_t FirstSlot() const { return first_slot_; }
  int State() const { return state_; }
  // Whether a pong or a reverse ping ever came from it.
  bool HasAnswered() const { return answered_; }
  uint32_t AnsweredTick() const { return answered_tick_; }
  uint32_t LastNatReq() const { return last_nat_req_; }
  uint32_t LastActive() const { return last_active_; }
  // A "BC" member: a server node, never dropped and never asked for members.
  bool IsBc() const { return is_bc_; }
  uint32_t IdentityReqTick() const { return identity_req_tick_; }
  uint32_t IdentityReqCount() const { return identity_req_count_; }
  uint32_t NatReqCount() const { return nat_req_count_; }
  uint32_t LastGossip() const { return last_gossip_; }
  // Whether a tracker named it (then it may take the places kept for
  // tracker members).
  bool FromTracker() const { return from_tracker_; }
  // Whether `ip` is one of its two addresses: only packets from there speak
  // for it.
  bool HasAddress(uint32_t ip) const {
    return ip != 0 && (ip == GetPublicIp() || ip == GetPrivateIp());
  }

 private:
  friend class CMemberManager;

  // Takes the ping sequence past this ping; 0 is skipped when it wraps.
  void AdvancePingSeq();
  // A pong or a reverse ping: the member answers.
  void RecordAnswer(uint32_t now, int32_t rtt);

  uint32_t last_ping_sent_ = 0;
  uint32_t ping_seq_ = 0;
  uint32_t created_;
  uint32_t last_pong_;
  uint32_t last_member_req_ = 0;
  uint32_t mark_tick_ = 0;
  int32_t rtt_ = -1;
  uint32_t partner_places_left_;
  uint32_t first_slot_;
  int state_ = NULL_BE;
  bool answered_ = false;
  uint32_t answered_tick_ = 0;
  uint32_t last_nat_req_;
  uint32_t last_active_;
  bool is_bc_;
  uint32_t identity_req_tick_ = 0;
  uint32_t identity_req_count_ = 0;
  uint32_t nat_req_count_ = 0;
  uint32_t last_gossip_ = 0;
  bool from_tracker_ = false;
  // A member request went to it and its answer has not come yet.
  bool member_answer_due_ = false;

  static std::atomic<int> live_count_;
};
