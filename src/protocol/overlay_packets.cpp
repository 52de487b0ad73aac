/*
 * Encodes and decodes the bodies of the overlay and partner-setup packets; CPacketBase writes the
 * shared header before calling EncodeBody and hands DecodeBody a reader limited to the bytes after
 * the header. Each pair writes and reads its fields in one fixed order, so changing one side
 * without the other, or without the class's kLength, breaks the wire form. Decoding chains the
 * reads with &&, so it stops at the first field the body is too short for and returns -1.
 */
#include "protocol/overlay_packets.h"

#include "protocol/wire_io.h"

// ---- CPeerPingPongPacket ----------------------------------------------------------

CPeerPingPongPacket::CPeerPingPongPacket(uint16_t type, uint32_t destTask, const CGameId& game,
                                         uint32_t seq, uint32_t firstSlot,
                                         uint32_t partnerPlacesLeft, const CPeerBase& peer)
    : CPacketBase(kLength, TEE_CODE_NONE, type, destTask, &game),
      m_nSeq(seq),
      m_nFirstSlot(firstSlot),
      m_nPartnerPlacesLeft(partnerPlacesLeft),
      m_peer(peer) {}

// 12 bytes of counters plus the peer record fill 84 - 48 = 36 body bytes, so the peer record takes
// 24.
void CPeerPingPongPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nSeq);
  out.U32(m_nFirstSlot);
  out.U32(m_nPartnerPlacesLeft);
  m_peer.Encode(out);
}

int CPeerPingPongPacket::DecodeBody(WireReader& in) {
  return in.U32(m_nSeq) && in.U32(m_nFirstSlot) && in.U32(m_nPartnerPlacesLeft) &&
                 m_peer.Decode(in)
             ? 0
             : -1;
}

// ---- CPeerGossipPacket --------------------------------------------------------------

CPeerGossipPacket::CPeerGossipPacket(uint32_t destTask, const CGameId& game, uint32_t ttl,
                                     uint32_t firstSlot, uint32_t partnerPlacesLeft,
                                     const CPeerBase& peer)
    : CPacketBase(kLength, TEE_CODE_NONE, TEE_PEER_GOSSIP, destTask, &game),
      m_nTtl(ttl),
      m_nFirstSlot(firstSlot),
      m_nPartnerPlacesLeft(partnerPlacesLeft),
      m_peer(peer) {}

// Same layout as the ping body, with ttl in place of seq.
void CPeerGossipPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nTtl);
  out.U32(m_nFirstSlot);
  out.U32(m_nPartnerPlacesLeft);
  m_peer.Encode(out);
}

int CPeerGossipPacket::DecodeBody(WireReader& in) {
  return in.U32(m_nTtl) && in.U32(m_nFirstSlot) && in.U32(m_nPartnerPlacesLeft) &&
                 m_peer.Decode(in)
             ? 0
             : -1;
}

// ---- CPeerRequestPacket --------------------------------------------------------------

CPeerRequestPacket::CPeerRequestPacket(uint16_t type, uint32_t destTask, const CGameId& game,
                                       const CPeerBase& peer)
    : CPacketBase(kLength, TEE_CODE_NONE, type, destTask, &game), m_peer(peer) {}

// The body is only the 24-byte peer record: 72 - 48.
void CPeerRequestPacket::EncodeBody(WireWriter& out) const { m_peer.Encode(out); }

int CPeerRequestPacket::DecodeBody(WireReader& in) { return m_peer.Decode(in) ? 0 : -1; }

// ---- CPeerPartnerIdentityAckPacket -----------------------------------------------------

CPeerPartnerIdentityAckPacket::CPeerPartnerIdentityAckPacket(uint32_t destTask,
                                                             const CGameId& game, uint8_t result,
                                                             const CPeerBase& peer)
    : CPacketBase(kLength, TEE_CODE_NONE, TEE_PEER_IDENTITY_ACK, destTask, &game),
      m_nResult(result),
      m_peer(peer) {}

// One result byte before the peer record: 48 + 1 + 24 = 73.
void CPeerPartnerIdentityAckPacket::EncodeBody(WireWriter& out) const {
  out.U8(m_nResult);
  m_peer.Encode(out);
}

int CPeerPartnerIdentityAckPacket::DecodeBody(WireReader& in) {
  return in.U8(m_nResult) && m_peer.Decode(in) ? 0 : -1;
}

// ---- CReqBasePacket ----------------------------------------------------------------------

CReqBasePacket::CReqBasePacket(uint16_t type, uint32_t destTask, const CGameId& game,
                               const CGuid& id)
    : CPacketBase(kLength, TEE_CODE_CLIENT, type, destTask, &game), m_id(id) {}

// The 16-byte CGuid is the whole body: 48 + 16 = 64.
void CReqBasePacket::EncodeBody(WireWriter& out) const { m_id.Encode(out); }

int CReqBasePacket::DecodeBody(WireReader& in) { return m_id.Decode(in) ? 0 : -1; }

// ---- CNatTransReqPkt -----------------------------------------------------------------------

CNatTransReqPkt::CNatTransReqPkt(uint32_t requesterIp, uint16_t requesterPort, uint32_t targetIp,
                                 uint16_t targetPort)
    : CPacketBase(kLength, TEE_CODE_NONE, TEE_NAT_TRANS_REQ, TEE_TASK_TRACKER_REPORT),
      m_nRequesterIp(requesterIp),
      m_nRequesterPort(requesterPort),
      m_nTargetIp(targetIp),
      m_nTargetPort(targetPort) {}

// No game id is given to the constructor, so the header carries the default one; the body is 4 + 2
// + 4 + 2 = 12 bytes, giving 60.
void CNatTransReqPkt::EncodeBody(WireWriter& out) const {
  out.U32(m_nRequesterIp);
  out.U16(m_nRequesterPort);
  out.U32(m_nTargetIp);
  out.U16(m_nTargetPort);
}

// Reads back in exactly the order EncodeBody writes: requester before target.
int CNatTransReqPkt::DecodeBody(WireReader& in) {
  return in.U32(m_nRequesterIp) && in.U16(m_nRequesterPort) && in.U32(m_nTargetIp) &&
                 in.U16(m_nTargetPort)
             ? 0
             : -1;
}

// ---- CNatTransCmdPkt -------------------------------------------------------------------------

CNatTransCmdPkt::CNatTransCmdPkt(uint32_t destTask, const CGameId& game, uint32_t ip,
                                 uint16_t port)
    : CPacketBase(kLength, TEE_CODE_NONE, TEE_NAT_TRANS_CMD, destTask, &game),
      m_nIp(ip),
      m_nPort(port) {}

// Address then port, 6 bytes: 48 + 6 = 54.
void CNatTransCmdPkt::EncodeBody(WireWriter& out) const {
  out.U32(m_nIp);
  out.U16(m_nPort);
}

int CNatTransCmdPkt::DecodeBody(WireReader& in) {
  return in.U32(m_nIp) && in.U16(m_nPort) ? 0 : -1;
}
