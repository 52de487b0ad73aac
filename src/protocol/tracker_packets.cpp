/*
 * Each class pairs a body layout with the common header from CPacketBase. Its constructor fills
 * the header's length, code, type and destination task. EncodeBody writes body fields big-endian
 * through WireWriter, and DecodeBody reads them back in the same order through WireReader,
 * returning 0 or -1. For fixed packets the written bytes must add up to kLength minus the header.
 * CPeerListPacket instead grows its header length as peers are added.
 */
#include "protocol/tracker_packets.h"

#include "protocol/wire_io.h"

// ---- CRegPacket ----------------------------------------------------------------

CRegPacket::CRegPacket(uint16_t clientType, const CGameId& userId, uint32_t privateIp,
                       uint16_t privateTcpPort, uint16_t privateUdpPort)
    : CPacketBase(kLength, clientType, TEE_PEER_REG_REQ, TEE_TASK_TRACKER_REG, &userId),
      m_nPrivateIp(privateIp),
      m_nPrivateTcpPort(privateTcpPort),
      m_nPrivateUdpPort(privateUdpPort) {}

// Writes 4 + 2 + 2 = 8 bytes, which is kLength 56 minus the 48-byte header.
void CRegPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nPrivateIp);
  out.U16(m_nPrivateTcpPort);
  out.U16(m_nPrivateUdpPort);
}

int CRegPacket::DecodeBody(WireReader& in) {
  // The && chain stops at the first short read, so fields read before it keep their new values
  // even when -1 is returned.
  return in.U32(m_nPrivateIp) && in.U16(m_nPrivateTcpPort) && in.U16(m_nPrivateUdpPort) ? 0 : -1;
}

// ---- CRegAckPacket -------------------------------------------------------------

CRegAckPacket::CRegAckPacket(uint32_t destTask, uint64_t clientId, const CGuid& id,
                             uint16_t publicUdpPort, uint16_t majorVersion,
                             uint16_t minorVersion, uint16_t buildVersion)
    : CPacketBase(kLength, TEE_CODE_CLIENT, TEE_PEER_REG_ACK, destTask),
      m_id(id),
      m_nPublicUdpPort(publicUdpPort),
      m_nMajorVersion(majorVersion),
      m_nMinorVersion(minorVersion),
      m_nBuildVersion(buildVersion) {
  // Splits the 64-bit id across the header: for 0x0000000100000002, param0 gets 2 and param1 gets
  // 1, and GetClientId joins them back.
  SetClientId(clientId);
}

void CRegAckPacket::EncodeBody(WireWriter& out) const {
  m_id.Encode(out);
  out.U16(m_nReserved);
  out.U16(m_nPublicUdpPort);
  out.U16(m_nMajorVersion);
  out.U16(m_nMinorVersion);
  out.U16(m_nBuildVersion);
  out.U16(m_nReserved2);
}

int CRegAckPacket::DecodeBody(WireReader& in) {
  return m_id.Decode(in) && in.U16(m_nReserved) && in.U16(m_nPublicUdpPort) &&
                 in.U16(m_nMajorVersion) && in.U16(m_nMinorVersion) &&
                 in.U16(m_nBuildVersion) && in.U16(m_nReserved2)
             ? 0
             : -1;
}

// ---- CPeerKeepAlivePacket --------------------------------------------------------

CPeerKeepAlivePacket::CPeerKeepAlivePacket(uint16_t clientType, const CPeerBase& peer)
    : CPacketBase(kLength, clientType, TEE_PEER_ALIVE_MSG, TEE_TASK_TRACKER_REPORT),
      m_peer(peer) {
  // Only this constructor sets param0 to TEE_CLIENT_CONSTANT; the default constructor leaves it
  // alone.
  SetParam0(TEE_CLIENT_CONSTANT);
}

void CPeerKeepAlivePacket::EncodeBody(WireWriter& out) const {
  m_peer.Encode(out);
  out.U32(m_nReserved);
}

int CPeerKeepAlivePacket::DecodeBody(WireReader& in) {
  return m_peer.Decode(in) && in.U32(m_nReserved) ? 0 : -1;
}

// ---- CPeerJoinGamePacket -----------------------------------------------------------

CPeerJoinGamePacket::CPeerJoinGamePacket(uint16_t type, uint16_t code, const CPeerBase& peer,
                                         const CGameId& game)
    : CPacketBase(kLength, code, type, TEE_TASK_TRACKER_REPORT), m_peer(peer), m_game(game) {}

void CPeerJoinGamePacket::EncodeBody(WireWriter& out) const {
  m_peer.Encode(out);
  out.U32(m_nReserved);
  // The game id goes out as its raw kSize bytes with no length prefix, so the receiver relies on
  // the fixed size.
  out.Bytes(m_game.Data(), CGameId::kSize);
}

int CPeerJoinGamePacket::DecodeBody(WireReader& in) {
  return m_peer.Decode(in) && in.U32(m_nReserved) && in.Bytes(m_game.Data(), CGameId::kSize)
             ? 0
             : -1;
}

// ---- CPeerListPacket -----------------------------------------------------------------

CPeerListPacket::CPeerListPacket(uint16_t type, uint16_t code, uint32_t destTask,
                                 const CGameId& game)
    : CPacketBase(kBaseLength, code, type, destTask, &game) {}

int CPeerListPacket::AddPeer(const CPeerBase& peer) {
  // The cap is 0xFFFF because EncodeBody writes the count as a u16, which a longer list would
  // wrap.
  if (m_peers.size() >= kMaxPeers) return -1;
  m_peers.push_back(peer);
  // Keeps the header length at 50 + 24 × count: after three peers it is 122.
  SetLength(GetLength() + CPeerBase::kWireSize);
  return 0;
}

int CPeerListPacket::TakeFirstPeer(CPeerBase* out) {
  if (m_peers.empty()) return -1;
  if (out != nullptr) *out = m_peers.front();
  m_peers.pop_front();
  return 0;
}

uint32_t CPeerListPacket::BodySize() const {
  // Two bytes of count plus 24 per peer: three peers give 2 + 72 = 74.
  return 2 + static_cast<uint32_t>(m_peers.size() * CPeerBase::kWireSize);
}

void CPeerListPacket::EncodeBody(WireWriter& out) const {
  out.U16(static_cast<uint16_t>(m_peers.size()));
  for (const CPeerBase& peer : m_peers) peer.Encode(out);
}

int CPeerListPacket::DecodeBody(WireReader& in) {
  uint16_t count = 0;
  if (!in.U16(count)) return -1;
  // Checks the whole count against the remaining bytes before clearing or allocating, so a count
  // of 0xFFFF in a short buffer fails at once and leaves the old list in place.
  if (!in.Has(static_cast<size_t>(count) * CPeerBase::kWireSize)) return -1;
  m_peers.clear();
  for (uint16_t i = 0; i < count; ++i) {
    CPeerBase peer;
    if (!peer.Decode(in)) return -1;
    m_peers.push_back(peer);
  }
  return 0;
}

// ---- CPeerSpeedPacket ----------------------------------------------------------------

CPeerSpeedPacket::CPeerSpeedPacket(uint16_t type, uint16_t code, const CPeerBase& peer,
                                   const CGameId& game)
    : CPacketBase(kLength, code, type, TEE_TASK_TRACKER_REPORT, &game), m_peer(peer), m_game(game) {
  SetParam0(TEE_CLIENT_CONSTANT);
}

// Writes peer, total size, game id, state, two u32 rates and three u64 totals in the order
// DecodeBody reads them; a change to either must be made in both.
void CPeerSpeedPacket::EncodeBody(WireWriter& out) const {
  m_peer.Encode(out);
  out.U64(m_nTotalSize);
  out.Bytes(m_game.Data(), CGameId::kSize);
  out.U16(m_nTaskState);
  out.U32(m_nRate1);
  out.U32(m_nRate2);
  out.U64(m_nTotal3);
  out.U64(m_nDoneSize);
  out.U64(m_nTotal4);
}

int CPeerSpeedPacket::DecodeBody(WireReader& in) {
  return m_peer.Decode(in) && in.U64(m_nTotalSize) && in.Bytes(m_game.Data(), CGameId::kSize) &&
                 in.U16(m_nTaskState) && in.U32(m_nRate1) && in.U32(m_nRate2) &&
                 in.U64(m_nTotal3) && in.U64(m_nDoneSize) && in.U64(m_nTotal4)
             ? 0
             : -1;
}
