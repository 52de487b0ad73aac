// CShareFileMng: the packets of shared games that reach the share task:
// data and bitmap requests served by the game's buffer manager, pings,
// identity requests and cancels from the nodes that fetch from here.
#include <cstdio>

#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "net/bt_blk_cache.h"
#include "peer/client_peer.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"
#include "share/share_file_mng.h"

namespace {
constexpr const char* kTag = "SHARE_GAME";

// A data request by datagram from an id that is no share partner: it is not
// served, and its source is sent a cancel for the game.
void RefuseUnknownRequester(CClientPeer* peer, const CGameId& game, const CInetAddr& source) {
  if (!peer || source.GetIp() == 0 || source.GetPort() == 0) return;
  peer->Send(new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, game, peer->Self().GetId()),
             CInetAddr(source.GetIp(), source.GetPort(), false), kPortUdp);
}
}  // namespace

int CShareFileMng::HandlePacket(CPacketBase* packet, const CInetAddr& source) {
  if (!packet) return 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    HandleLocked(packet, source);
  }
  RecordDamagedGames();
  return 0;
}

void CShareFileMng::HandleLocked(CPacketBase* packet, const CInetAddr& source) {
  int rc = -1;
  const uint16_t type = packet->GetType();
  switch (type) {
    case TEE_PEER_DATA_REQ_SLOT:
    case TEE_PEER_DATA_REQ_PKT:
      rc = HandleDataRequest(type, packet, source);
      break;
    case TEE_PEER_FILE_BM_REQ:
    case TEE_PEER_BUFF_BM_REQ:
    case TEE_PEER_FILE_BM:
    case TEE_PEER_BUFF_BM:
      rc = HandleBMReqPacket(packet, source);
      break;
    case TEE_PEER_PING:
      rc = HandlePing(packet, source);
      break;
    case TEE_PEER_IDENTITY_REQ:
      rc = HandleIdentityReq(packet, source);
      break;
    case TEE_PEER_PARTNER_CANCLE:
      rc = HandleCancel(packet, source);
      break;
    case TEE_PEER_JOIN_ACK:
    case TEE_PEER_DATA_MSG:
    case TEE_PEER_PONG:
    case TEE_PEER_GOSSIP:
    case TEE_PEER_MEMBER_REQ:
    case TEE_PEER_MEMBER_ACK:
    case TEE_PEER_IDENTITY_ACK:
      break;
    default:
      tee_console_printf(" CShareFileMng::HandlePacket Unknown packet:%s\n", PacketTypeName(type));
      break;
  }
  if (rc == -1) packet->Release();
}

int CShareFileMng::HandleDataRequest(uint16_t type, CPacketBase* packet, const CInetAddr& source) {
  const CGameId game = packet->GetGameId();
  GameBufferManager* buffer = ShareBuffer(game);
  if (!buffer) return -1;
  auto* slots = type == TEE_PEER_DATA_REQ_SLOT ? dynamic_cast<CDataSlotReqPacket*>(packet) : nullptr;
  auto* pieces = type == TEE_PEER_DATA_REQ_PKT ? dynamic_cast<CDataPktReqPacket*>(packet) : nullptr;
  if (!slots && !pieces) return -1;
  const CGuid& requester = slots ? slots->GetId() : pieces->GetId();
  CPeerPartner* partner = nullptr;
  auto known = partners_.find(requester);
  if (known != partners_.end()) {
    // Blocks go back to the request's source: only the partner's own
    // endpoint may ask, or one forged datagram naming its id would aim up
    // to whole blocks at any port of its address.
    if (!CPartnerManager::SpeaksFor(*known->second.partner, source)) {
      tee_console_printf("Share partner %s: request from %s refused, not its address\n",
                         known->second.partner->GetAddress().ToString().c_str(),
                         source.ToString().c_str());
      return -1;
    }
    partner = FindOrAdmitPartner(requester, source, source.GetPort(), game);
  } else if (source.IsTcp()) {
    // A connection's source is proven by its handshake.
    partner = FindOrAdmitPartner(requester, source, source.GetPort(), game);
  } else {
    // A datagram's source is not: admitting here would serve blocks to
    // whatever address it claims. The requester is told the partnership
    // is gone (a cancel, the size of the request at most) and goes
    // through the identity handshake, which admits it at its endpoint.
    RefuseUnknownRequester(peer_, game, source);
    return -1;
  }
  if (!partner) return -1;
  PrepareCaches(partner, game);
  buffer->GetSeed();
  return slots ? buffer->HandleDataSlotReqPacket(slots, source, partner)
               : buffer->HandleDataPktReqPacket(pieces, source, partner);
}

int CShareFileMng::HandleBMReqPacket(CPacketBase* packet, const CInetAddr& source) {
  GameBufferManager* buffer = ShareBuffer(packet->GetGameId());
  if (!buffer) {
    SYSLOG(LOG_INFO, kTag, "HandleBMReqPacket NO This BufferMng:%s\n",
           packet->GetGameId().ToString().c_str());
    return -1;
  }
  // Only a bitmap request can be answered; bitmaps themselves are of no
  // use to a node that holds the whole game.
  auto* request = dynamic_cast<CBMReqPacket*>(packet);
  if (!request) return -1;
  buffer->GetSeed();
  return buffer->AnswerBitMapRequest(request, source);
}

uint32_t CShareFileMng::PartnerPlacesLeft() const {
  return partners_.size() >= kMaxPartners ? 0u
                                          : static_cast<uint32_t>(kMaxPartners - partners_.size());
}

int CShareFileMng::HandlePing(CPacketBase* packet, const CInetAddr& source) {
  auto* ping = dynamic_cast<CPeerPingPongPacket*>(packet);
  if (!ping || !FindShareTask(ping->GetGameId()) || !peer_) return -1;
  auto* pong = new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, ping->GetGameId(),
                                       ping->GetSeq(), 0, PartnerPlacesLeft(), peer_->Self());
  peer_->Send(pong, CInetAddr(source.GetIp(), source.GetPort(), false), kPortUdp);
  packet->Release();
  return 0;
}

int CShareFileMng::HandleIdentityReq(CPacketBase* packet, const CInetAddr& source) {
  auto* request = dynamic_cast<CPeerRequestPacket*>(packet);
  if (!request || !peer_) return -1;
  const CPeerBase& record = request->GetPeer();
  uint8_t result = CPeerPartnerIdentityAckPacket::kNotMember;
  if (FindShareTask(request->GetGameId())) {
    if (partners_.count(record.GetId())) {
      result = CPeerPartnerIdentityAckPacket::kAlreadyPartners;
    } else if (FindOrAdmitPartner(record.GetId(), source, record.GetPublicUdpPort(),
                                  request->GetGameId())) {
      result = CPeerPartnerIdentityAckPacket::kAccepted;
    }
  }
  auto* ack = new CPeerPartnerIdentityAckPacket(TEE_TASK_GAME, request->GetGameId(), result,
                                                peer_->Self());
  peer_->Send(ack, CInetAddr(source.GetIp(), source.GetPort(), false), kPortUdp);
  packet->Release();
  return 0;
}

int CShareFileMng::HandleCancel(CPacketBase* packet, const CInetAddr& source) {
  auto* cancel = dynamic_cast<CReqBasePacket*>(packet);
  if (!cancel) return -1;
  auto it = partners_.find(cancel->GetId());
  if (it != partners_.end()) {
    // Only the partner itself may end the partnership: anyone could name
    // another node's id.
    const CPeerPartner& partner = *it->second.partner;
    const uint32_t ip = source.GetIp();
    if (partner.HasIp(ip) || partner.GetAddress().GetIp() == ip) partners_.erase(it);
  }
  packet->Release();
  return 0;
}

CPeerPartner* CShareFileMng::FindOrAdmitPartner(const CGuid& id, const CInetAddr& source,
                                                uint16_t public_tcp_port, const CGameId& game) {
  const uint32_t now = tee_get_tick();
  auto it = partners_.find(id);
  if (it != partners_.end()) {
    it->second.partner->SetLastActivity(now);
    it->second.games.insert(game);
    return it->second.partner.get();
  }
  if (partners_.size() >= kMaxPartners) return nullptr;
  const CPeerBase record(id, public_tcp_port, 0, 0, 0);
  auto partner = std::make_unique<CPeerPartner>(record, source, now, BlockCacheLimit());
  CPeerPartner* raw = partner.get();
  partners_.emplace(id, SharePartner{std::move(partner), CGameId(), {game}});
  return raw;
}

void CShareFileMng::PrepareCaches(CPeerPartner* partner, const CGameId& game) {
  auto it = partners_.find(partner->GetId());
  if (it == partners_.end() || it->second.cache_game == game) return;
  for (int i = 0; i < CPeerPartner::kCacheCount; ++i) partner->SetCache(i, nullptr);
  it->second.cache_game = game;
}
