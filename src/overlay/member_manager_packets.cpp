// What the member manager does with each received overlay packet.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "overlay/member_manager.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {

constexpr int kKindTcp = 0;
constexpr int kKindUdp = 1;
constexpr uint32_t kPrunedBarMs = 60000;
constexpr uint32_t kGossipGapMs = 1000;
// Gossip starts with this many hops; a copy claiming more is cut back, so a
// forged copy cannot circle the swarm for ever.
constexpr uint32_t kGossipTtl = 6;
// The ping value that makes a node answer through its NAT.
constexpr uint32_t kNatProbeSeq = 1234;
constexpr int32_t kReversePingRtt = 10;
// Refused packets are logged at most once in this time per kind, so a
// flood of them cannot fill the log.
constexpr uint32_t kRefusedLogGapMs = 10000;

class RefusalLog {
 public:
  // Whether this refusal may be logged now.
  bool Due(uint32_t now) {
    if (logged_.exchange(true) && now - last_.load() < kRefusedLogGapMs) return false;
    last_.store(now);
    return true;
  }

 private:
  std::atomic<uint32_t> last_{0};
  std::atomic<bool> logged_{false};
};

RefusalLog g_not_tracker_log;
RefusalLog g_not_member_log;

void LogDroppedTrackerAnswer(uint16_t type, const CInetAddr& source, uint32_t now) {
  if (!g_not_tracker_log.Due(now)) return;
  SYSLOG(LOG_WARNING, "Member", "%s from %s:%u, not a tracker: dropped", PacketTypeName(type),
         source.IpText().c_str(), source.GetPort());
}

void LogRefused(uint16_t type, const CInetAddr& source, uint32_t now) {
  if (!g_not_member_log.Due(now)) return;
  SYSLOG(LOG_WARNING, "Member", "%s from %s:%u, not from the node it names: dropped",
         PacketTypeName(type), source.IpText().c_str(), source.GetPort());
}

}  // namespace

int CMemberManager::ParsePacket(uint16_t type, CPacketBase* packet, const CInetAddr& source) {
  if (!packet) return -1;
  bool ask_tracker = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t now = Now();
    switch (type) {
      case TEE_PEER_JOIN_ACK:
      case TEE_PEER_SHARE_PEER_ACK:
      case TEE_PEER_MEMBER_ACK: {
        auto* list = dynamic_cast<CPeerListPacket*>(packet);
        if (!list) return -1;
        // A tracker's answer prunes the table and bars members for a
        // minute: only this node's trackers may give one.
        if (type != TEE_PEER_MEMBER_ACK && !IsTracker(source)) {
          LogDroppedTrackerAnswer(type, source, now);
          return 0;
        }
        // A member answer is taken once per request, from the member asked.
        if (type == TEE_PEER_MEMBER_ACK) {
          CPeerMember* asked = FindAsked(source, now);
          if (!asked) {
            LogRefused(type, source, now);
            return 0;
          }
          asked->member_answer_due_ = false;
        }
        ask_tracker = ProcessPeerList(*list, type != TEE_PEER_MEMBER_ACK, now);
        break;
      }
      case TEE_PEER_PING:
      case TEE_PEER_PONG: {
        auto* ping = dynamic_cast<CPeerPingPongPacket*>(packet);
        if (!ping) return -1;
        if (type == TEE_PEER_PING) {
          ProcessPing(*ping, source, now);
        } else {
          ProcessPong(*ping, source, now);
        }
        break;
      }
      case TEE_PEER_GOSSIP: {
        auto* gossip = dynamic_cast<CPeerGossipPacket*>(packet);
        if (!gossip) return -1;
        ProcessGossip(*gossip, source, now);
        break;
      }
      case TEE_PEER_MEMBER_REQ: {
        auto* request = dynamic_cast<CPeerRequestPacket*>(packet);
        if (!request) return -1;
        ProcessRequest(*request, source, now);
        break;
      }
      case TEE_NAT_TRANS_CMD: {
        auto* command = dynamic_cast<CNatTransCmdPkt*>(packet);
        if (!command) return -1;
        ProcessNatCommand(*command, source);
        break;
      }
      default:
        return 0;
    }
  }
  // Outside the lock: the task's join and recruiting ask this manager for
  // its count and members.
  if (ask_tracker) AskTrackerForPeers();
  TellFirstAnswer();
  return 0;
}

void CMemberManager::OnLanPing(const CGuid& id, uint16_t port) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ReversePing(id, port, Now());
  }
  TellFirstAnswer();
}

void CMemberManager::TellFirstAnswer() {
  bool answered = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    answered = first_answer_;
    first_answer_ = false;
  }
  if (answered) OnFirstAnswer();
}

bool CMemberManager::Reply(CPacketBase* packet, const CInetAddr& source) {
  if (source.IsTcp()) {
    if (!IsAddressUsable(source, kKindTcp)) {
      packet->Release();
      return false;
    }
    return Send(packet, source, kKindTcp);
  }
  return Send(packet, source, kKindUdp);
}

void CMemberManager::ResetAddress(CPeerMember* member, const CInetAddr& source) {
  // The source port of a TCP connection says nothing about the UDP port.
  if (source.IsTcp()) return;
  const uint32_t ip = source.GetIp();
  const uint16_t port = source.GetPort();
  if (ip == member->GetPublicIp() && port != member->GetPublicUdpPort()) {
    tee_console_printf("Member Will Reset Public Addr UDP Port:(%s) form:%u to %u\n",
                source.IpText().c_str(), member->GetPublicUdpPort(), port);
    member->SetPublicUdpPort(port);
  } else if (ip == member->GetPrivateIp() && port != member->GetPrivateUdpPort()) {
    tee_console_printf("Member Will Reset Private Addr UDP Port:(%s) form:%u to %u\n",
                source.IpText().c_str(), member->GetPrivateUdpPort(), port);
    member->SetPrivateUdpPort(port);
  }
}

void CMemberManager::ProcessPing(const CPeerPingPongPacket& ping, const CInetAddr& source,
                                 uint32_t now) {
  const CPeerBase& record = ping.GetPeer();
  // Only the node itself may announce or update itself: a ping from
  // elsewhere would put members at a third party's address or move a real
  // member's port.
  if (!SpeaksFor(record, source)) {
    LogRefused(TEE_PEER_PING, source, now);
    return;
  }
  CPeerMember* member = Find(record.GetId());
  if (!member) {
    if (members_.size() >= kMaxMembers) return;
    member = CreateUntrackedMember(record, ping.GetFirstSlot(), ping.GetPartnerPlacesLeft(), now);
    if (!member) return;
    // A node that pings us is alive, whatever the dead list says.
    dead_.Remove(record.GetId());
    tee_console_printf("ProcessPing add member:%s:%u\n",
                CInetAddr::FormatIp(record.GetPrivateIp()).c_str(), source.GetPort());
  }
  ResetAddress(member, source);
  member->last_active_ = now;
  member->first_slot_ = ping.GetFirstSlot();
  member->partner_places_left_ = ping.GetPartnerPlacesLeft();
  CPeerBase self;
  if (!Self(&self)) return;
  Reply(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, Game(), ping.GetSeq(), first_slot_,
                                partner_places_left_, self),
        source);
}

void CMemberManager::ProcessPong(const CPeerPingPongPacket& pong, const CInetAddr& source,
                                 uint32_t now) {
  CPeerMember* member = FindEitherIsp(pong.GetPeer().GetId());
  if (!member) {
    tee_console_printf("ProcessPong :Receive not my member's PONG! From %s:%d:%s\n",
                source.IpText().c_str(), source.GetPort(),
                pong.GetPeer().GetId().ToString().c_str());
    return;
  }
  if (!member->HasAddress(source.GetIp())) {
    LogRefused(TEE_PEER_PONG, source, now);
    return;
  }
  ResetAddress(member, source);
  const uint32_t rtt = member->last_ping_sent_ == 0 ? 10 : now - member->last_ping_sent_;
  if (member->State() == NULL_BE) first_answer_ = true;
  member->RecordAnswer(now, static_cast<int32_t>(rtt));
  member->first_slot_ = pong.GetFirstSlot();
  member->partner_places_left_ = pong.GetPartnerPlacesLeft();
  OnMemberRtt(member->GetId(), source, rtt);
}

void CMemberManager::ReversePing(const CGuid& id, uint16_t port, uint32_t now) {
  CPeerMember* member = FindEitherIsp(id);
  if (!member) {
    tee_console_printf("ReversePing :Receive not my member's ReversePing! From :%d:%s\n", port,
                id.ToString().c_str());
    return;
  }
  // A BC member is reached over TCP, everyone else over UDP.
  if (member->IsBc()) {
    member->SetPublicTcpPort(port);
  } else {
    member->SetPublicUdpPort(port);
  }
  if (member->State() == NULL_BE) first_answer_ = true;
  member->RecordAnswer(now, kReversePingRtt);
  OnMemberRtt(member->GetId(), CInetAddr(member->GetPublicIp(), port, member->IsBc()),
              kReversePingRtt);
}

void CMemberManager::ProcessGossip(const CPeerGossipPacket& gossip, const CInetAddr& source,
                                   uint32_t now) {
  const CPeerBase& announced = gossip.GetPeer();
  // Gossip comes from the announced node itself or is passed on by a
  // member; from anyone else it is not believed, nor passed on.
  const bool first_hand = SpeaksFor(announced, source);
  if (!first_hand && !FindByAddress(source.GetIp())) {
    LogRefused(TEE_PEER_GOSSIP, source, now);
    return;
  }
  if (CPeerMember* member = Find(announced.GetId())) {
    if (first_hand) ResetAddress(member, source);
    member->last_active_ = now;
    member->first_slot_ = gossip.GetFirstSlot();
  } else if (members_.size() < kMaxMembers &&
             CreateUntrackedMember(announced, gossip.GetFirstSlot(),
                                   gossip.GetPartnerPlacesLeft(), now)) {
    dead_.Remove(announced.GetId());
    tee_console_printf("ProcessGossip add member:%s:%u\n",
                CInetAddr::FormatIp(announced.GetPrivateIp()).c_str(),
                announced.GetPrivateUdpPort());
  }

  // ttl 1 (or a bogus 0) ends the copy's travel.
  if (gossip.GetTtl() <= 1) return;
  CPeerMember* next = RandomMember();
  if (!next || now - next->last_gossip_ < kGossipGapMs || next->GetId() == announced.GetId()) {
    return;
  }
  const uint32_t ttl = std::min(gossip.GetTtl(), kGossipTtl) - 1;
  auto* copy = new CPeerGossipPacket(TEE_TASK_GAME, Game(), ttl, first_slot_,
                                     partner_places_left_, announced);
  if (Send(copy, AddressOf(*next), kKindUdp)) next->last_gossip_ = now;
}

void CMemberManager::ProcessRequest(const CPeerRequestPacket& request, const CInetAddr& source,
                                    uint32_t now) {
  const CPeerBase& requester = request.GetPeer();
  // The answer is ten times the request: only a member asking from its own
  // address gets one, so a forged source cannot have it sent elsewhere.
  CPeerMember* member = Find(requester.GetId());
  if (!member || !SpeaksFor(requester, source)) {
    LogRefused(TEE_PEER_MEMBER_REQ, source, now);
    return;
  }
  ResetAddress(member, source);
  member->last_active_ = now;
  std::vector<const CPeerMember*> nearest =
      SelectMembers(requester.GetId(), kMemberAnswerLimit, kSelectAnswered);
  if (nearest.empty()) return;
  auto* answer = new CPeerListPacket(TEE_PEER_MEMBER_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, Game());
  for (const CPeerMember* member : nearest) {
    if (answer->PeerCount() >= kMemberAnswerLimit) break;
    // Server members are found through the tracker, not passed around.
    if (member->IsBc()) continue;
    answer->AddPeer(*member);
  }
  Reply(answer, source);
}

bool CMemberManager::ProcessPeerList(const CPeerListPacket& list, bool join_answer,
                                     uint32_t now) {
  const size_t count = list.PeerCount();
  tee_console_printf(join_answer ? "[PeerJoinACK]:return :%u \n" : "[ResponseACK]:return :%u \n",
              static_cast<unsigned>(count));
  // Members that answer but take no passive partners are of no use to
  // anyone: make room for the new ones.
  for (auto it = members_.begin(); it != members_.end();) {
    const CPeerMember& member = *it->second;
    if (member.State() == INIT_BE && member.PartnerPlacesLeft() == 0) {
      dead_.Add(it->first, now, kPrunedBarMs);
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  UpdateCount();

  CPeerBase self;
  const bool have_self = Self(&self);
  size_t taken = 0;
  for (const CPeerBase& record : list.Peers()) {
    if (members_.size() >= kMaxMembers) break;
    // A member answer never lists more than this; the rest is not read.
    if (!join_answer && taken++ >= kMemberAnswerLimit) break;
    const CGuid& id = record.GetId();
    if (CPeerMember* known = Find(id)) {
      if (join_answer) known->from_tracker_ = true;
      continue;
    }
    if (dead_.Contains(id)) continue;
    if (!join_answer && have_self && id == self.GetId()) continue;
    CPeerMember* added = join_answer ? CreateMember(record, 0, kPartnerPlaces, now)
                                     : CreateUntrackedMember(record, 0, kPartnerPlaces, now);
    if (added && join_answer) added->from_tracker_ = true;
    // Pinged now rather than at the next pass (up to a second later): its
    // pong makes it a candidate partner.
    if (added) SendPing(added, now);
    if (added && !join_answer) {
      tee_console_printf("CMemberManager::ProcessResponse() add %s:%d  %s:%d \n",
                  CInetAddr::FormatIp(record.GetPublicIp()).c_str(), record.GetPublicUdpPort(),
                  CInetAddr::FormatIp(record.GetPrivateIp()).c_str(), record.GetPrivateUdpPort());
    }
  }
  return join_answer && count < kFullJoinAnswer;
}

void CMemberManager::ProcessNatCommand(const CNatTransCmdPkt& command, const CInetAddr& source) {
  // Only a tracker may make this node probe an address; anyone else could
  // aim the probes at a third party.
  if (!IsTracker(source)) {
    SYSLOG(LOG_WARNING, "NAT", "TEE_NAT_TRANS_CMD from %s:%u, not a tracker: dropped",
           source.IpText().c_str(), source.GetPort());
    return;
  }
  CInetAddr target(command.GetIp(), command.GetPort());
  CPeerBase self;
  if (target.GetIp() == 0 || target.GetPort() == 0 || !Self(&self)) return;
  Send(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, Game(), kNatProbeSeq, first_slot_,
                               partner_places_left_, self),
       target, kKindUdp);
  tee_console_printf("ProcessNatTransCmdPacket %s:%d\n", target.IpText().c_str(), target.GetPort());
}
