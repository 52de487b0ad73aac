// CPeerBase: a node as the network sees it: its identity (CGuid, which also
// holds its public and private IPv4 addresses) and its public and private TCP
// and UDP ports. The base of the local peer and of remote members and
// partners.
//
// Wire form, the 24-byte peer record embedded in many packet bodies:
//   0  16 bytes  CGuid
//   16 u16       public TCP port
//   18 u16       public UDP port
//   20 u16       private TCP port
//   22 u16       private UDP port
//
// A plain value; not shared between threads without the owner's lock.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/guid.h"

class CBufferBase;
class RingBuffer;
class WireReader;
class WireWriter;

class CPeerBase {
 public:
  static constexpr size_t kWireSize = 24;

  CPeerBase() = default;
  CPeerBase(const CGuid& id, uint16_t publicTcpPort, uint16_t publicUdpPort,
            uint16_t privateTcpPort, uint16_t privateUdpPort);
  virtual ~CPeerBase() = default;
  CPeerBase(const CPeerBase&) = default;
  CPeerBase& operator=(const CPeerBase&) = default;

  // Appends the 24-byte record: 0, or -1 when the buffer refuses.
  virtual int Encode(RingBuffer* out) const;
  // Writes the record at the cursor: 0, or -1 (nothing written) unless 24
  // bytes of room remain.
  virtual int Encode(CBufferBase* out) const;
  // Reads the record at the cursor: 0, or -1 (nothing read) unless 24 bytes
  // remain.
  virtual int Decode(CBufferBase* in);

  void Encode(WireWriter& out) const;
  bool Decode(WireReader& in);  // false when fewer than 24 bytes remain

  // "<guid> pub a.b.c.d tcp:%u udp:%u pri a.b.c.d tcp:%u udp:%u"
  std::string ToString() const;

  const CGuid& GetId() const { return m_id; }
  CGuid& GetId() { return m_id; }
  void SetId(const CGuid& id) { m_id = id; }
  uint32_t GetPublicIp() const { return m_id.publicIp; }
  uint32_t GetPrivateIp() const { return m_id.privateIp; }
  uint16_t GetPublicTcpPort() const { return m_nPublicTcpPort; }
  uint16_t GetPublicUdpPort() const { return m_nPublicUdpPort; }
  uint16_t GetPrivateTcpPort() const { return m_nPrivateTcpPort; }
  uint16_t GetPrivateUdpPort() const { return m_nPrivateUdpPort; }
  void SetPublicTcpPort(uint16_t port) { m_nPublicTcpPort = port; }
  void SetPublicUdpPort(uint16_t port) { m_nPublicUdpPort = port; }
  void SetPrivateTcpPort(uint16_t port) { m_nPrivateTcpPort = port; }
  void SetPrivateUdpPort(uint16_t port) { m_nPrivateUdpPort = port; }

  // Same identity (CGuid equality) and the same four ports.
  bool SameRecord(const CPeerBase& other) const;

 protected:
  CGuid m_id;
  uint16_t m_nPublicTcpPort = 0;
  uint16_t m_nPrivateTcpPort = 0;
  uint16_t m_nPublicUdpPort = 0;
  uint16_t m_nPrivateUdpPort = 0;
};
