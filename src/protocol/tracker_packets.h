// Packets exchanged with a tracker: registration and its answer, keep-alive,
// joining a game's swarm, the peer list (also the member answer between
// peers) and speed reports (also sent to the node that ordered a deploy).
// Body offsets in the comments count from the end of the 48-byte header.
//
// Thread safety: as CPacketBase.
#pragma once

#include <cstdint>
#include <deque>

#include "protocol/guid.h"
#include "protocol/packet_base.h"
#include "protocol/peer_base.h"

// "TEE_PEER_REG_REQ": privateIp u32, privateTcpPort u16, privateUdpPort u16.
// The header's gameId carries the host's user id (zero-filled to 20 bytes).
class CRegPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 56;
  CRegPacket() = default;
  CRegPacket(uint16_t clientType, const CGameId& userId, uint32_t privateIp,
             uint16_t privateTcpPort, uint16_t privateUdpPort);
  const char* ClassName() const override { return "CRegPacket"; }

  uint32_t GetPrivateIp() const { return m_nPrivateIp; }
  uint16_t GetPrivateTcpPort() const { return m_nPrivateTcpPort; }
  uint16_t GetPrivateUdpPort() const { return m_nPrivateUdpPort; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nPrivateIp = 0;
  uint16_t m_nPrivateTcpPort = 0;
  uint16_t m_nPrivateUdpPort = 0;
};

// "TEE_PEER_REG_ACK", from the tracker: CGuid, reserved u16, publicUdpPort,
// majorVersion, minorVersion, buildVersion, reserved2 (u16 each). param0 and
// param1 hold the 64-bit client id (low, high).
class CRegAckPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 76;
  CRegAckPacket() = default;
  CRegAckPacket(uint32_t destTask, uint64_t clientId, const CGuid& id, uint16_t publicUdpPort,
                uint16_t majorVersion, uint16_t minorVersion, uint16_t buildVersion);
  const char* ClassName() const override { return "CRegAckPacket"; }

  uint64_t GetClientId() const {
    return (static_cast<uint64_t>(GetParam1()) << 32) | GetParam0();
  }
  void SetClientId(uint64_t id) {
    SetParam0(static_cast<uint32_t>(id));
    SetParam1(static_cast<uint32_t>(id >> 32));
  }
  const CGuid& GetId() const { return m_id; }
  uint16_t GetReserved() const { return m_nReserved; }
  uint16_t GetPublicUdpPort() const { return m_nPublicUdpPort; }
  uint16_t GetMajorVersion() const { return m_nMajorVersion; }
  uint16_t GetMinorVersion() const { return m_nMinorVersion; }
  uint16_t GetBuildVersion() const { return m_nBuildVersion; }
  uint16_t GetReserved2() const { return m_nReserved2; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CGuid m_id;
  uint16_t m_nReserved = 0;
  uint16_t m_nPublicUdpPort = 0;
  uint16_t m_nMajorVersion = 0;
  uint16_t m_nMinorVersion = 0;
  uint16_t m_nBuildVersion = 0;
  uint16_t m_nReserved2 = 0;
};

// "TEE_PEER_ALIVE_MSG": peer record, reserved u32. param0 is 109.
class CPeerKeepAlivePacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 76;
  CPeerKeepAlivePacket() = default;
  CPeerKeepAlivePacket(uint16_t clientType, const CPeerBase& peer);
  const char* ClassName() const override { return "CPeerKeepAlivePacket"; }

  const CPeerBase& GetPeer() const { return m_peer; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }
  uint32_t GetReserved() const { return m_nReserved; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CPeerBase m_peer;
  uint32_t m_nReserved = 0;
};

// "TEE_PEER_JOIN_REQ", "TEE_PEER_JOIN_LEFT_REQ", "TEE_PEER_JOIN_RIGHT_REQ":
// the keep-alive body followed by the CGameId of the game to join. The
// header's gameId is zero.
class CPeerJoinGamePacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 96;
  CPeerJoinGamePacket() = default;
  CPeerJoinGamePacket(uint16_t type, uint16_t code, const CPeerBase& peer, const CGameId& game);
  const char* ClassName() const override { return "CPeerJoinGamePacket"; }

  const CPeerBase& GetPeer() const { return m_peer; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }
  uint32_t GetReserved() const { return m_nReserved; }
  const CGameId& GetGame() const { return m_game; }
  void SetGame(const CGameId& game) { m_game = game; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CPeerBase m_peer;
  uint32_t m_nReserved = 0;
  CGameId m_game;
};

// "TEE_PEER_JOIN_ACK" from a tracker, "TEE_PEER_MEMBER_ACK" between peers:
// count u16, then count peer records. length = 50 + 24 x count.
class CPeerListPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 50;
  static constexpr uint32_t kMaxPeers = 0xFFFF;
  CPeerListPacket() = default;
  CPeerListPacket(uint16_t type, uint16_t code, uint32_t destTask, const CGameId& game);
  const char* ClassName() const override { return "CPeerListPacket"; }

  // Appends a copy and adds 24 to length: 0, or -1 when the list is full.
  int AddPeer(const CPeerBase& peer);
  // Removes the first record into out: 0, or -1 when the list is empty.
  int TakeFirstPeer(CPeerBase* out);
  size_t PeerCount() const { return m_peers.size(); }
  const std::deque<CPeerBase>& Peers() const { return m_peers; }

 protected:
  uint32_t BodySize() const override;
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  std::deque<CPeerBase> m_peers;
};

// "TEE_PEER_REPORT_SEEPD" to a tracker, MESSAGE_REPORT_SPEED to the node
// that ordered a deploy. param0 is 109.
class CPeerSpeedPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 134;
  CPeerSpeedPacket() = default;
  CPeerSpeedPacket(uint16_t type, uint16_t code, const CPeerBase& peer, const CGameId& game);
  const char* ClassName() const override { return "CPeerSpeedPacket"; }

  const CPeerBase& GetPeer() const { return m_peer; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }
  const CGameId& GetGame() const { return m_game; }
  uint64_t GetTotalSize() const { return m_nTotalSize; }
  uint16_t GetTaskState() const { return m_nTaskState; }
  uint32_t GetRate1() const { return m_nRate1; }
  uint32_t GetRate2() const { return m_nRate2; }
  uint64_t GetTotal3() const { return m_nTotal3; }
  uint64_t GetDoneSize() const { return m_nDoneSize; }
  uint64_t GetTotal4() const { return m_nTotal4; }
  void SetTotalSize(uint64_t v) { m_nTotalSize = v; }
  void SetTaskState(uint16_t v) { m_nTaskState = v; }
  void SetRate1(uint32_t v) { m_nRate1 = v; }
  void SetRate2(uint32_t v) { m_nRate2 = v; }
  void SetTotal3(uint64_t v) { m_nTotal3 = v; }
  void SetDoneSize(uint64_t v) { m_nDoneSize = v; }
  void SetTotal4(uint64_t v) { m_nTotal4 = v; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CPeerBase m_peer;
  uint64_t m_nTotalSize = 0;
  CGameId m_game;
  uint16_t m_nTaskState = 0;
  uint32_t m_nRate1 = 0;
  uint32_t m_nRate2 = 0;
  uint64_t m_nTotal3 = 0;
  uint64_t m_nDoneSize = 0;
  uint64_t m_nTotal4 = 0;
};
