// Packets the member manager sends on its own, each paced per member so a
// pass every second does not flood anyone.
#include <cstdio>

#include "overlay/member_manager.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"

namespace {

constexpr int kKindUdp = 1;
constexpr uint32_t kPingGapMs = 3000;
// A member request needs 5 s since the last one to anyone and 15 s since the last one to that
// member. For example, after asking A at 0 s, B may be asked at 5 s but A again only at 15 s.
constexpr uint32_t kMemberReqGapMs = 5000;        // to anyone
constexpr uint32_t kMemberReqPerMemberMs = 15000;  // to one member
constexpr uint32_t kGossipGapMs = 10000;
constexpr uint32_t kIdentityReqGapMs = 1000;
// Unsigned subtraction in Elapsed survives tick wrap: since 0xFFFFFF00 and now 0x100 give 512 ms.
constexpr uint32_t kNatReqGapMs = 6000;
constexpr uint32_t kNatReqMax = 3;
constexpr uint32_t kGossipTtl = 6;

// "More than gap - 1 ms have passed": true once `gap` ms have.
bool Elapsed(uint32_t now, uint32_t since, uint32_t gap) { return now - since >= gap; }

}  // namespace

uint32_t CMemberManager::OwnPublicIp() const {
  CPeerBase self;
  return Self(&self) ? self.GetPublicIp() : 0;
}

CInetAddr CMemberManager::AddressOf(const CPeerMember& member) const {
  return member.UdpAddress(OwnPublicIp());
}

// Ticks and counters here change only after Send succeeds, so a failed send is retried on the next
// pass.
bool CMemberManager::SendPing(CPeerMember* member, uint32_t now) {
  CPeerBase self;
  if (!Elapsed(now, member->last_ping_sent_, kPingGapMs) || !Self(&self)) return false;
  // The ping carries the member's current sequence, which is advanced only once the send succeeds.
  auto* ping = new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, Game(), member->ping_seq_,
                                       first_slot_, partner_places_left_, self);
  if (!Send(ping, AddressOf(*member), kKindUdp)) return false;
  member->last_ping_sent_ = now;
  member->AdvancePingSeq();
  return true;
}

// A return of false means nothing was sent, either because of pacing, a missing self record or a
// failed send.
bool CMemberManager::SendMemberRequest(CPeerMember* member, uint32_t now) {
  // A server node keeps no members worth asking for; one that never
  // answered would not answer this either.
  if (member->IsBc() || member->State() == NULL_BE) return false;
  if (!Elapsed(now, last_member_req_, kMemberReqGapMs) ||
      !Elapsed(now, member->last_member_req_, kMemberReqPerMemberMs)) {
    return false;
  }
  CPeerBase self;
  if (!Self(&self)) return false;
  const CInetAddr to = AddressOf(*member);
  if (!Send(new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, Game(), self), to,
            kKindUdp)) {
    return false;
  }
  last_member_req_ = now;
  member->last_member_req_ = now;
  // This lets one TEE_PEER_MEMBER_ACK from this member be accepted; ParsePacket clears the flag
  // when it arrives.
  member->member_answer_due_ = true;
  tee_console_printf("-----------------------------------Send member request to :%s\n",
              to.ToString().c_str());
  return true;
}

// Announces this node itself with the full hop count, at most once every 10 s per member.
bool CMemberManager::SendGossip(CPeerMember* member, uint32_t now) {
  CPeerBase self;
  if (member->IsBc() || !Elapsed(now, member->last_gossip_, kGossipGapMs) || !Self(&self)) {
    return false;
  }
  auto* gossip = new CPeerGossipPacket(TEE_TASK_GAME, Game(), kGossipTtl, first_slot_,
                                       partner_places_left_, self);
  if (!Send(gossip, AddressOf(*member), kKindUdp)) return false;
  member->last_gossip_ = now;
  return true;
}

bool CMemberManager::SendIdentityRequest(CPeerMember* member, uint32_t now) {
  CPeerBase self;
  // Each sent request adds to identity_req_count_. Maintain gives the member up to INIT_BE once
  // the count passes 29, which is the pass after the 30th request.
  if (!Elapsed(now, member->identity_req_tick_, kIdentityReqGapMs) || !Self(&self)) return false;
  const CInetAddr to = AddressOf(*member);
  tee_console_printf("send to %s-%d TEE_PEER_IDENTITY_REQ\n", to.IpText().c_str(), to.GetPort());
  if (!Send(new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME, Game(), self), to,
            kKindUdp)) {
    return false;
  }
  member->identity_req_tick_ = now;
  ++member->identity_req_count_;
  return true;
}

bool CMemberManager::SendNatRequest(CPeerMember* member, uint32_t now) {
  CPeerBase self;
  if (!Self(&self)) return false;
  // NAT requests are at most three per member and 6 s apart. last_nat_req_ starts at creation, so
  // the first one comes 6 s after the member became known.
  if (!Elapsed(now, member->last_nat_req_, kNatReqGapMs) || member->nat_req_count_ >= kNatReqMax) {
    return false;
  }
  CInetAddr tracker = Tracker();
  // An IP of 0 means no tracker is known, so nothing is sent.
  if (tracker.GetIp() == 0) return false;
  // The request goes over UDP even when the tracker entry is a TCP address.
  tracker.SetTcp(false);
  const CInetAddr target = AddressOf(*member);
  tee_console_printf("NAT REQ:From %s:%d===BY=>", CInetAddr::FormatIp(self.GetPublicIp()).c_str(),
              self.GetPublicUdpPort());
  tee_console_printf("%s:%u TO=>", tracker.IpText().c_str(), tracker.GetPort());
  tee_console_printf("%s:%d PingSeq:%u PreNAT:%u out_num:%u\n", target.IpText().c_str(),
              target.GetPort(), member->ping_seq_, now - member->last_nat_req_,
              member->nat_req_count_);
  // The request names both ends: this node's public UDP endpoint and the member's chosen endpoint.
  auto* request = new CNatTransReqPkt(self.GetPublicIp(), self.GetPublicUdpPort(), target.GetIp(),
                                      target.GetPort());
  if (!Send(request, tracker, kKindUdp)) return false;
  member->last_nat_req_ = now;
  ++member->nat_req_count_;
  return true;
}
