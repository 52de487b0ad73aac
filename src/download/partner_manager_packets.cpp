// What the partner manager does with each received packet: bitmaps from
// partners, the identity handshake and the end of a partnership.
#include <cstdio>

#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "overlay/member_manager.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"

namespace {

constexpr int kKindUdp = 1;

}  // namespace

int CPartnerManager::ParsePacket(uint16_t type, CPacketBase* packet, const CInetAddr& source) {
  if (!packet) return -1;
  switch (type) {
    case TEE_PEER_BUFF_BM: {
      auto* bitmap = dynamic_cast<CBMPacket*>(packet);
      return bitmap ? UpdateBufferSnapshot(*bitmap, source) : -1;
    }
    case TEE_PEER_IDENTITY_REQ: {
      auto* request = dynamic_cast<CPeerRequestPacket*>(packet);
      return request ? ProcessIdentityReq(*request, source) : -1;
    }
    case TEE_PEER_IDENTITY_ACK: {
      auto* ack = dynamic_cast<CPeerPartnerIdentityAckPacket*>(packet);
      return ack ? ProcessIdentityAck(*ack, source) : -1;
    }
    case TEE_PEER_PARTNER_CANCLE: {
      auto* cancel = dynamic_cast<CReqBasePacket*>(packet);
      return cancel ? ProcessCanclePartner(*cancel, source) : -1;
    }
    default:
      return 0;
  }
}

int CPartnerManager::UpdateBufferSnapshot(const CBMPacket& bitmap, const CInetAddr& source) {
  tee_console_printf("[%u] Recv BM %s:%u First Slot:%u\n", task_ ? task_->GetGameNumber() : 0u,
              source.IpText().c_str(), source.GetPort(), bitmap.GetBeginBlock());
  const uint32_t block_count = BlockCount();
  if (block_count == 0) return -1;
  CPeerPartner* partner = FindEitherIsp(bitmap.GetId());
  if (!partner) {
    tee_console_printf("UpdateBufferSnapshot not found//////////////////////\n");
    return -1;
  }
  const uint32_t end = partner->MergeBitmap(block_count, bitmap.GetBeginBlock(),
                                            bitmap.GetWindow(), bitmap.GetBits(),
                                            bitmap.GetByteCount());
  partner->SetLastActivity(Now());
  partner->SetBitmapEnd(end);
  return 0;
}

int CPartnerManager::ProcessIdentityReq(const CPeerRequestPacket& request,
                                        const CInetAddr& source) {
  CMemberManager* members = Members();
  const CGuid& sender = request.GetPeer().GetId();
  const CPeerMember* member = members ? members->FindMember(sender) : nullptr;
  CPeerBase self;
  if (!member || !Self(&self)) return -1;

  uint8_t result = CPeerPartnerIdentityAckPacket::kAccepted;
  if (FindPartner(sender)) {
    result = CPeerPartnerIdentityAckPacket::kAlreadyPartners;
  } else if (members->PartnerPlacesLeft() == 0) {
    result = CPeerPartnerIdentityAckPacket::kNoPlaceLeft;
  } else if (member->State() == WILL_BE) {
    // Both sides asked: the lower id takes the other as its passive
    // partner, the higher one becomes the active side through the answer.
    result = self.GetId() < sender ? CPeerPartnerIdentityAckPacket::kAccepted
                                   : CPeerPartnerIdentityAckPacket::kNotMember;
  }

  const CInetAddr member_address = AddressFor(*member, self.GetPublicIp());
  if (result == CPeerPartnerIdentityAckPacket::kAccepted) {
    std::unique_ptr<CPeerPartner> partner = MakePartner(*member, member_address);
    CPeerPartner* raw = partner.get();
    if (AddPartner(raw) != 0) return -1;
    partner.release();
    raw->SetState(Partner_P);
    members->SetMemberState(sender, PARTNER_P);
    tee_console_printf("P_Partner %15s|%4u|%4u\n", raw->GetAddress().IpText().c_str(),
                raw->GetAddress().GetPort(), static_cast<unsigned>(PartnerCount()));
    // Its bitmap now rather than at the next bitmap pass (up to a
    // maintenance period later): until it comes, nothing is asked of it.
    RequestBitMap(0, raw);
  }
  // The answer goes back by datagram; a request that came over TCP is
  // answered at the member's UDP address.
  const CInetAddr to = source.IsTcp() ? member_address : source;
  Send(new CPeerPartnerIdentityAckPacket(TEE_TASK_GAME, Game(), result, self), to, kKindUdp);
  return 0;
}

int CPartnerManager::ProcessIdentityAck(const CPeerPartnerIdentityAckPacket& ack,
                                        const CInetAddr& source) {
  (void)source;
  CMemberManager* members = Members();
  const CPeerBase& record = ack.GetPeer();
  const CGuid& sender = record.GetId();
  const CPeerMember* member = members ? members->FindMember(sender) : nullptr;
  if (!member) return -1;
  const uint8_t result = ack.GetResult();
  CPeerPartner* partner = FindPartner(sender);

  if (result == CPeerPartnerIdentityAckPacket::kNotMember ||
      result == CPeerPartnerIdentityAckPacket::kAccepted ||
      result == CPeerPartnerIdentityAckPacket::kAlreadyPartners) {
    if (result == CPeerPartnerIdentityAckPacket::kAlreadyPartners) {
      tee_console_printf("reject by partner(%15s) (exist in its partner map)\n",
                  CInetAddr::FormatIp(record.GetPublicIp()).c_str());
    }
    if (!partner) {
      // Only an answer to a request of ours makes a partner.
      if (member->State() != WILL_BE) return -1;
      std::unique_ptr<CPeerPartner> fresh = MakePartner(*member, AddressFor(*member, OwnPublicIp()));
      partner = fresh.get();
      if (AddPartner(partner) != 0) return -1;
      fresh.release();
      partner->SetState(Partner_A);
      active_count_.fetch_add(1);
    }
    if (partner->GetState() == Partner_P) {
      // The crossed handshake: this side already took the sender as its
      // passive partner, and the member keeps the passive place it holds.
      members->SetMemberState(sender, PARTNER_P);
      return 0;
    }
    members->SetMemberState(sender, PARTNER_A);
    tee_console_printf("A_Partner %15s|%4u|%4u\n", partner->GetAddress().IpText().c_str(),
                partner->GetAddress().GetPort(), static_cast<unsigned>(ActiveCount()));
    // As for a passive partner: its bitmap at once.
    RequestBitMap(0, partner);
    return 0;
  }

  // A refusal. A partnership that exists already stays as it is.
  if (!partner) members->SetMemberState(sender, INIT_BE);
  members->MarkMember(sender);
  if (result == CPeerPartnerIdentityAckPacket::kNoPlaceLeft) {
    tee_console_printf("reject by partner(%15s) (its left full)\n",
                CInetAddr::FormatIp(record.GetPublicIp()).c_str());
  }
  return 0;
}

int CPartnerManager::ProcessCanclePartner(const CReqBasePacket& cancel, const CInetAddr& source) {
  auto it = partners_.find(cancel.GetId());
  if (it == partners_.end()) return 0;
  CPeerPartner& partner = *it->second;
  // Only the partner itself may end the partnership.
  const uint32_t ip = source.GetIp();
  if (!partner.HasIp(ip) && partner.GetAddress().GetIp() != ip) {
    tee_console_printf("Partner cancel for %s from %s refused, not its address\n",
                partner.GetAddress().ToString().c_str(), source.ToString().c_str());
    return 0;
  }
  if (CMemberManager* members = Members()) members->SetMemberState(partner.GetId(), INIT_BE);
  DropActive(partner);
  Erase(it);
  return 0;
}
