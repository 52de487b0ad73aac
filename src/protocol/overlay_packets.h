// Packets of the membership overlay and of partner set-up: ping and pong,
// gossip, member and identity requests, the identity answer, partner
// cancellation and NAT traversal through the tracker. Body offsets count
// from the end of the 48-byte header.
//
// Thread safety: as CPacketBase.
#pragma once

#include <cstdint>

#include "protocol/guid.h"
#include "protocol/packet_base.h"
#include "protocol/peer_base.h"

// "TEE_PEER_PING" and "TEE_PEER_PONG": seq, firstSlot, partnerPlacesLeft
// (u32 each), peer record of the sender. A pong returns the ping's seq.
class CPeerPingPongPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 84;
  CPeerPingPongPacket() = default;
  CPeerPingPongPacket(uint16_t type, uint32_t destTask, const CGameId& game, uint32_t seq,
                      uint32_t firstSlot, uint32_t partnerPlacesLeft, const CPeerBase& peer);
  const char* ClassName() const override { return "CPeerPingPongPacket"; }

  uint32_t GetSeq() const { return m_nSeq; }
  uint32_t GetFirstSlot() const { return m_nFirstSlot; }
  uint32_t GetPartnerPlacesLeft() const { return m_nPartnerPlacesLeft; }
  const CPeerBase& GetPeer() const { return m_peer; }
  void SetSeq(uint32_t v) { m_nSeq = v; }
  void SetFirstSlot(uint32_t v) { m_nFirstSlot = v; }
  void SetPartnerPlacesLeft(uint32_t v) { m_nPartnerPlacesLeft = v; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nSeq = 0;
  uint32_t m_nFirstSlot = 0;
  uint32_t m_nPartnerPlacesLeft = 0;
  CPeerBase m_peer;
};

// "TEE_PEER_GOSSIP": ttl, firstSlot, partnerPlacesLeft (u32 each), peer
// record of the announced node. An empty packet has ttl 0xFFFF.
class CPeerGossipPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 84;
  static constexpr uint32_t kEmptyTtl = 0xFFFF;
  CPeerGossipPacket() = default;
  CPeerGossipPacket(uint32_t destTask, const CGameId& game, uint32_t ttl, uint32_t firstSlot,
                    uint32_t partnerPlacesLeft, const CPeerBase& peer);
  const char* ClassName() const override { return "CPeerGossipPacket"; }

  uint32_t GetTtl() const { return m_nTtl; }
  uint32_t GetFirstSlot() const { return m_nFirstSlot; }
  uint32_t GetPartnerPlacesLeft() const { return m_nPartnerPlacesLeft; }
  const CPeerBase& GetPeer() const { return m_peer; }
  void SetTtl(uint32_t v) { m_nTtl = v; }
  void SetFirstSlot(uint32_t v) { m_nFirstSlot = v; }
  void SetPartnerPlacesLeft(uint32_t v) { m_nPartnerPlacesLeft = v; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nTtl = kEmptyTtl;
  uint32_t m_nFirstSlot = 0;
  uint32_t m_nPartnerPlacesLeft = 0;
  CPeerBase m_peer;
};

// "TEE_PEER_MEMBER_REQ", "TEE_PEER_IDENTITY_REQ": peer record of the requester.
class CPeerRequestPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 72;
  CPeerRequestPacket() = default;
  CPeerRequestPacket(uint16_t type, uint32_t destTask, const CGameId& game,
                     const CPeerBase& peer);
  const char* ClassName() const override { return "CPeerRequestPacket"; }

  const CPeerBase& GetPeer() const { return m_peer; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CPeerBase m_peer;
};

// "TEE_PEER_IDENTITY_ACK": result u8, peer record of the answering node.
class CPeerPartnerIdentityAckPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 73;
  // Results.
  static constexpr uint8_t kNotMember = 0;
  static constexpr uint8_t kAccepted = 1;
  static constexpr uint8_t kNoPlaceLeft = 2;
  static constexpr uint8_t kAlreadyPartners = 3;

  CPeerPartnerIdentityAckPacket() = default;
  CPeerPartnerIdentityAckPacket(uint32_t destTask, const CGameId& game, uint8_t result,
                                const CPeerBase& peer);
  const char* ClassName() const override { return "CPeerPartnerIdentityAckPacket"; }

  uint8_t GetResult() const { return m_nResult; }
  void SetResult(uint8_t v) { m_nResult = v; }
  const CPeerBase& GetPeer() const { return m_peer; }
  void SetPeer(const CPeerBase& peer) { m_peer = peer; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint8_t m_nResult = 0;
  CPeerBase m_peer;
};

// "TEE_PEER_PARTNER_CANCLE": the CGuid of the node whose partnership ends.
class CReqBasePacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 64;
  CReqBasePacket() = default;
  CReqBasePacket(uint16_t type, uint32_t destTask, const CGameId& game, const CGuid& id);
  const char* ClassName() const override { return "CReqBasePacket"; }

  const CGuid& GetId() const { return m_id; }
  void SetId(const CGuid& id) { m_id = id; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CGuid m_id;
};

// "TEE_NAT_TRANS_REQ", to the tracker: requesterIp u32, requesterPort u16,
// targetIp u32, targetPort u16 (addresses as host-order numbers).
class CNatTransReqPkt : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 60;
  CNatTransReqPkt() = default;
  CNatTransReqPkt(uint32_t requesterIp, uint16_t requesterPort, uint32_t targetIp,
                  uint16_t targetPort);
  const char* ClassName() const override { return "CNatTransReqPkt"; }

  uint32_t GetRequesterIp() const { return m_nRequesterIp; }
  uint16_t GetRequesterPort() const { return m_nRequesterPort; }
  uint32_t GetTargetIp() const { return m_nTargetIp; }
  uint16_t GetTargetPort() const { return m_nTargetPort; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nRequesterIp = 0;
  uint16_t m_nRequesterPort = 0;
  uint32_t m_nTargetIp = 0;
  uint16_t m_nTargetPort = 0;
};

// "TEE_NAT_TRANS_CMD", from the tracker: ip u32, port u16 of the node that
// could not reach this one.
class CNatTransCmdPkt : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 54;
  CNatTransCmdPkt() = default;
  CNatTransCmdPkt(uint32_t destTask, const CGameId& game, uint32_t ip, uint16_t port);
  const char* ClassName() const override { return "CNatTransCmdPkt"; }

  uint32_t GetIp() const { return m_nIp; }
  uint16_t GetPort() const { return m_nPort; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nIp = 0;
  uint16_t m_nPort = 0;
};
