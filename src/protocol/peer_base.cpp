/*
 * Encodes and decodes the 24-byte wire record of a peer's identity and ports, and formats and
 * compares those records. Every encoder goes through one local ToWire routine, so the RingBuffer,
 * CBufferBase and WireWriter paths produce identical bytes. The CBufferBase decoder parses through
 * a WireReader over the remaining bytes and moves the cursor only after a full record has been
 * read.
 */
#include "protocol/peer_base.h"

#include <cstdio>

#include "base/buffer_base.h"
#include "base/ring_buffer.h"
#include "base/inet_addr.h"
#include "protocol/wire_io.h"

namespace {

// Layout: CGuid in bytes 0 to 15, then public TCP, public UDP, private TCP and private UDP ports,
// all big-endian. This is the constructor's argument order, not the order the members are declared
// in.
void ToWire(const CPeerBase& peer, uint8_t out[CPeerBase::kWireSize]) {
  peer.GetId().ToWire(out);
  StoreBe16(out + 16, peer.GetPublicTcpPort());
  StoreBe16(out + 18, peer.GetPublicUdpPort());
  StoreBe16(out + 20, peer.GetPrivateTcpPort());
  StoreBe16(out + 22, peer.GetPrivateUdpPort());
}

}  // namespace

CPeerBase::CPeerBase(const CGuid& id, uint16_t publicTcpPort, uint16_t publicUdpPort,
                     uint16_t privateTcpPort, uint16_t privateUdpPort)
    : m_id(id),
      m_nPublicTcpPort(publicTcpPort),
      m_nPrivateTcpPort(privateTcpPort),
      m_nPublicUdpPort(publicUdpPort),
      m_nPrivateUdpPort(privateUdpPort) {}

// There is no room check here. The result depends entirely on whether the ring buffer's Add
// accepts all 24 bytes.
int CPeerBase::Encode(RingBuffer* out) const {
  if (out == nullptr) return -1;
  uint8_t wire[kWireSize];
  ToWire(*this, wire);
  return out->Add(wire, kWireSize) == 0 ? 0 : -1;
}

// Checking for room first means a buffer with, say, 20 free bytes is left untouched instead of
// being partly written.
int CPeerBase::Encode(CBufferBase* out) const {
  if (out == nullptr || !out->Has(kWireSize)) return -1;
  uint8_t wire[kWireSize];
  ToWire(*this, wire);
  return out->PutBytes(wire, kWireSize) == 0 ? 0 : -1;
}

// The reader spans all remaining bytes but consumes only 24. The cursor moves forward only after
// the parse has succeeded.
int CPeerBase::Decode(CBufferBase* in) {
  if (in == nullptr || !in->Has(kWireSize)) return -1;
  WireReader reader(in->Data() + in->Position(), in->Remaining());
  if (!Decode(reader)) return -1;
  return in->SetPosition(in->Position() + static_cast<uint32_t>(kWireSize)) == 0 ? 0 : -1;
}

void CPeerBase::Encode(WireWriter& out) const {
  uint8_t wire[kWireSize];
  ToWire(*this, wire);
  out.Bytes(wire, kWireSize);
}

// Take returns null when fewer than 24 bytes remain. In that case no field is changed.
bool CPeerBase::Decode(WireReader& in) {
  const uint8_t* p = in.Take(kWireSize);
  if (p == nullptr) return false;
  m_id.FromWire(p);
  m_nPublicTcpPort = LoadBe16(p + 16);
  m_nPublicUdpPort = LoadBe16(p + 18);
  m_nPrivateTcpPort = LoadBe16(p + 20);
  m_nPrivateUdpPort = LoadBe16(p + 22);
  return true;
}

// snprintf cuts the text at 159 characters plus the terminator.
std::string CPeerBase::ToString() const {
  char text[160];
  std::snprintf(text, sizeof(text), "%s pub %s tcp:%u udp:%u pri %s tcp:%u udp:%u",
                m_id.ToString().c_str(), CInetAddr::FormatIp(m_id.publicIp).c_str(),
                m_nPublicTcpPort, m_nPublicUdpPort, CInetAddr::FormatIp(m_id.privateIp).c_str(),
                m_nPrivateTcpPort, m_nPrivateUdpPort);
  return text;
}

bool CPeerBase::SameRecord(const CPeerBase& other) const {
  return m_id == other.m_id && m_nPublicTcpPort == other.m_nPublicTcpPort &&
         m_nPublicUdpPort == other.m_nPublicUdpPort &&
         m_nPrivateTcpPort == other.m_nPrivateTcpPort &&
         m_nPrivateUdpPort == other.m_nPrivateUdpPort;
}
