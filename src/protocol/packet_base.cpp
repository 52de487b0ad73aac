/*
 * Implements the 48-byte header shared by every packet, the reference count that frees a packet,
 * and the paths between packets and buffers. Sending checks the declared length against the
 * encoded size, then writes the header and the subclass's EncodeBody into an exactly sized sink.
 * Receiving reads the header, hands DecodeBody a reader over the declared body only and consumes
 * that many bytes. Bytes 16 to 19 of the game id travel in the fourth header word rather than
 * beside its other 16 bytes.
 */
#include "protocol/packet_base.h"

#include <cstdio>
#include <cstring>

#include "base/buffer_base.h"
#include "base/ring_buffer.h"
#include "protocol/wire_io.h"

namespace {

constexpr size_t kDumpLimit = 375;

}  // namespace

CPacketBase::CPacketBase()
    : m_nMagic(TEE_MAGIC_EMPTY),
      m_nVersion(TEE_VERSION_EMPTY),
      m_nLength(TEE_PACKET_HEADER_LEN),
      m_nRef(0) {}

CPacketBase::CPacketBase(uint32_t length, uint16_t code, uint16_t type, uint32_t destTask,
                         const CGameId* gameId)
    : m_nMagic(TEE_MAGIC_BUILT),
      m_nVersion(TEE_VERSION_BUILT),
      m_nLength(length),
      m_nCode(code),
      m_nType(type),
      m_nDestTask(destTask),
      m_nRef(1) {
  if (gameId != nullptr) m_gameId = *gameId;
}

int32_t CPacketBase::AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t CPacketBase::Release() {
  // fetch_sub returns the old count, so the last holder sees 0 and deletes the packet; acq_rel
  // makes earlier writes by other holders visible before the deletion.
  int32_t left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left <= 0) Destroy();
  return left;
}

void CPacketBase::Destroy() { delete this; }

void CPacketBase::EncodeBody(WireWriter&) const {}

int CPacketBase::DecodeBody(WireReader&) { return 0; }

int CPacketBase::ReadyToEncode() const {
  // A length that disagrees with the body would misframe the receiver's
  // stream, so such a packet is refused rather than sent.
  if (m_nLength != WireSize()) return -1;
  return CheckBeforeEncode();
}

int CPacketBase::EncodeAll(WireWriter& out) const {
  uint32_t param3 = m_nParam3;
  // A zero fourth word is filled from game id bytes 16 to 19, where Decode stores that same word.
  if (param3 == 0) param3 = LoadLe32(m_gameId.Data() + 16);
  out.U32(m_nParam0);
  out.U32(m_nParam1);
  out.U32(m_nParam2);
  out.U32(param3);
  out.U16(m_nMagic);
  out.U16(m_nVersion);
  out.U32(m_nLength);
  out.U16(m_nCode);
  out.U16(m_nType);
  out.U32(m_nDestTask);
  out.Bytes(m_gameId.Data(), 16);
  EncodeBody(out);
  return out.Finish() ? 0 : -1;
}

int CPacketBase::Encode(uint8_t* out, size_t capacity) {
  if (out == nullptr || ReadyToEncode() != 0) return -1;
  uint32_t size = WireSize();
  if (capacity < size) return -1;
  MemorySink sink(out, size);
  WireWriter writer(sink);
  // A sink size that differs from the predicted size means the body did not write what BodySize
  // promised, and the packet is refused.
  if (EncodeAll(writer) != 0 || sink.Size() != size) return -1;
  // The full byte count, for example 84 for a ping.
  return static_cast<int>(size);
}

int CPacketBase::ToBuffer(RingBuffer* out) {
  if (out == nullptr || ReadyToEncode() != 0) return -1;
  uint32_t size = WireSize();
  // Written in place into the buffer's free room: one growth at most, and
  // large bodies (data payloads, seeds) are copied exactly once.
  uint8_t* room = out->Reserve(size);
  if (room == nullptr) return -1;
  MemorySink sink(room, size);
  WireWriter writer(sink);
  if (EncodeAll(writer) != 0 || sink.Size() != size) return -1;
  return out->Commit(size) == 0 ? 0 : -1;
}

int CPacketBase::ToBuffer(CBufferBase* out) {
  if (out == nullptr || ReadyToEncode() != 0) return -1;
  uint32_t size = WireSize();
  if (!out->Has(size)) return -1;
  // The packet is encoded straight into the buffer at its cursor, which then moves past it.
  MemorySink sink(out->Data() + out->Position(), size);
  WireWriter writer(sink);
  if (EncodeAll(writer) != 0 || sink.Size() != size) return -1;
  return out->SetPosition(out->Position() + size);
}

int CPacketBase::Decode(const uint8_t* data, size_t len) {
  if (data == nullptr || len < TEE_PACKET_HEADER_LEN) return -1;
  // Bytes 20 to 23 hold the declared total length, read first to frame the packet.
  uint32_t length = LoadBe32(data + 20);
  // A declared length below the header's own size would make the header
  // read pass the packet; 0 and lengths beyond the bytes present are refused
  // for the same reason.
  if (length < TEE_PACKET_HEADER_LEN || length > len) return -1;
  m_nParam0 = LoadBe32(data);
  m_nParam1 = LoadBe32(data + 4);
  m_nParam2 = LoadBe32(data + 8);
  m_nParam3 = LoadBe32(data + 12);
  m_nMagic = LoadBe16(data + 16);
  m_nVersion = LoadBe16(data + 18);
  m_nLength = length;
  m_nCode = LoadBe16(data + 24);
  m_nType = LoadBe16(data + 26);
  m_nDestTask = LoadBe32(data + 28);
  m_gameId.Set(nullptr);
  std::memcpy(m_gameId.Data(), data + 32, 16);
  // Restores game id bytes 16 to 19 from the fourth header word, stored little-endian as EncodeAll
  // reads them back.
  StoreLe32(m_gameId.Data() + 16, m_nParam3);
  // The body reader sees only the declared length, so bytes of a following packet are never read
  // as body.
  WireReader body(data + TEE_PACKET_HEADER_LEN, length - TEE_PACKET_HEADER_LEN);
  return DecodeBody(body) == 0 ? 0 : -1;
}

int CPacketBase::FromBuffer(RingBuffer* in) {
  if (in == nullptr || in->IsFrozen()) return -1;
  if (Decode(in->Data(), in->Length()) != 0) return -1;
  // Only this packet's declared length is removed, leaving any following packet in the buffer;
  // nothing is removed on failure.
  in->Drain(m_nLength);
  return 0;
}

int CPacketBase::FromBuffer(CBufferBase* in) {
  if (in == nullptr) return -1;
  if (Decode(in->Data() + in->Position(), in->Remaining()) != 0) return -1;
  return in->SetPosition(in->Position() + m_nLength);
}

std::string CPacketBase::DumpHeader(const char* name) const {
  char text[kDumpLimit + 1];
  // snprintf cuts the text at 375 characters.
  std::snprintf(text, sizeof(text), "%s:%d[%u,%u,%u,%u--%x-%hu-%u-%hu--%hu-%u-%s].", name,
                static_cast<int>(TEE_PACKET_HEADER_LEN), m_nParam0, m_nParam1, m_nParam2,
                m_nParam3, m_nMagic, m_nVersion, m_nLength, m_nCode, m_nType, m_nDestTask,
                m_gameId.ToString().c_str());
  return text;
}

std::string CPacketBase::Dump() const { return DumpHeader("CPacketBase"); }

// Each Peek function reads one header field from a partial buffer and returns 0 until enough bytes
// have arrived: 24 for the length, 28 for the type, 32 for the destination task.
uint32_t CPacketBase::PeekLength(const uint8_t* data, size_t len) {
  return data != nullptr && len >= 24 ? LoadBe32(data + 20) : 0;
}

uint16_t CPacketBase::PeekType(const uint8_t* data, size_t len) {
  return data != nullptr && len >= 28 ? LoadBe16(data + 26) : 0;
}

uint32_t CPacketBase::PeekDestTask(const uint8_t* data, size_t len) {
  return data != nullptr && len >= 32 ? LoadBe32(data + 28) : 0;
}
