/*
 * Implements a byte cursor over one block of memory. Position marks the next byte to write or
 * read, limit marks the end of usable data and capacity the block's size. The setters keep
 * position <= limit <= capacity. Put writes big-endian fields at the position, Flip turns written
 * bytes into readable ones, Get and Take consume them, and Compact or Clear make room again. Each
 * Put, Get, Take and Peek checks Fits against the limit in 64-bit arithmetic first, so a field
 * that would cross the limit leaves the position unchanged.
 */
#include "base/buffer_base.h"

#include <cstring>

CBufferBase::CBufferBase(uint8_t* memory, uint32_t size, bool owns)
    : m_pData(memory), m_nCapacity(size), m_nLimit(size), m_bOwns(owns) {
  if (m_pData == nullptr) {
    // A zero size still allocates one byte so m_pData is never null; the () zero-fills the block.
    m_pData = new uint8_t[size == 0 ? 1 : size]();
    // A block allocated here is always owned, whatever `owns` said.
    m_bOwns = true;
  }
}

CBufferBase::CBufferBase(uint32_t size) : CBufferBase(nullptr, size, true) {}

CBufferBase::~CBufferBase() {
  if (m_bOwns) delete[] m_pData;
}

int CBufferBase::SetPosition(uint32_t position) {
  if (position > m_nLimit) return -1;
  m_nPosition = position;
  return 0;
}

int CBufferBase::SetLimit(uint32_t limit) {
  if (limit > m_nCapacity) return -1;
  m_nLimit = limit;
  // Pulls the position back so it never lies past the new limit.
  if (m_nPosition > limit) m_nPosition = limit;
  return 0;
}

void CBufferBase::Flip() {
  m_nLimit = m_nPosition;
  m_nPosition = 0;
}

void CBufferBase::Compact() {
  const uint32_t left = Remaining();
  // memmove, because the ranges may overlap. For example, position 6 and limit 10 move 4 bytes to
  // offsets 0..3, leaving position 4 so the next Put appends after the leftovers.
  if (left > 0 && m_nPosition > 0) std::memmove(m_pData, m_pData + m_nPosition, left);
  m_nPosition = left;
  m_nLimit = m_nCapacity;
}

void CBufferBase::Clear() {
  m_nPosition = 0;
  m_nLimit = m_nCapacity;
}

int CBufferBase::PutBytes(const void* bytes, uint32_t count) {
  // A zero count succeeds even with null bytes and moves nothing.
  if (count == 0) return 0;
  if (bytes == nullptr || !Fits(m_nPosition, count)) return -1;
  std::memcpy(m_pData + m_nPosition, bytes, count);
  m_nPosition += count;
  return 0;
}

namespace {
template <typename T>
void ToBigEndian(T v, uint8_t* out) {
  // Most significant byte first: 0x1234 becomes 0x12, 0x34.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}
}  // namespace

int CBufferBase::PutU8(uint8_t v) { return PutBytes(&v, 1); }

int CBufferBase::PutU16(uint16_t v) {
  uint8_t b[2];
  ToBigEndian(v, b);
  return PutBytes(b, 2);
}

int CBufferBase::PutU32(uint32_t v) {
  uint8_t b[4];
  ToBigEndian(v, b);
  return PutBytes(b, 4);
}

int CBufferBase::PutU64(uint64_t v) {
  uint8_t b[8];
  ToBigEndian(v, b);
  return PutBytes(b, 8);
}

int CBufferBase::PutString(const std::string& text) {
  // The whole record (2 + size) is checked before the length is written, so PutU16 cannot fail
  // here and a refused string writes nothing.
  if (text.size() > 0xFFFF || !Fits(m_nPosition, 2 + text.size())) return -1;
  PutU16(static_cast<uint16_t>(text.size()));
  return PutBytes(text.data(), static_cast<uint32_t>(text.size()));
}

uint64_t CBufferBase::PeekBE(uint32_t offset, int n) const {
  uint64_t v = 0;
  // No bounds check of its own: every caller has checked Fits first.
  for (int i = 0; i < n; ++i) v = (v << 8) | m_pData[offset + i];
  return v;
}

int CBufferBase::GetU8(uint8_t* v) {
  if (v == nullptr || !Fits(m_nPosition, 1)) return -1;
  *v = m_pData[m_nPosition++];
  return 0;
}

int CBufferBase::GetU16(uint16_t* v) {
  if (v == nullptr || !Fits(m_nPosition, 2)) return -1;
  *v = static_cast<uint16_t>(PeekBE(m_nPosition, 2));
  m_nPosition += 2;
  return 0;
}

int CBufferBase::GetU32(uint32_t* v) {
  if (v == nullptr || !Fits(m_nPosition, 4)) return -1;
  *v = static_cast<uint32_t>(PeekBE(m_nPosition, 4));
  m_nPosition += 4;
  return 0;
}

int CBufferBase::GetU64(uint64_t* v) {
  if (v == nullptr || !Fits(m_nPosition, 8)) return -1;
  *v = PeekBE(m_nPosition, 8);
  m_nPosition += 8;
  return 0;
}

int CBufferBase::GetBytes(void* dst, uint32_t count) {
  // A zero count likewise returns 0 without advancing.
  if (dst == nullptr || count == 0) return 0;
  if (!Fits(m_nPosition, count)) return -1;
  std::memcpy(dst, m_pData + m_nPosition, count);
  m_nPosition += count;
  return 0;
}

int CBufferBase::GetString(std::string* text) {
  if (text == nullptr || !Fits(m_nPosition, 2)) return -1;
  const uint32_t len = static_cast<uint32_t>(PeekBE(m_nPosition, 2));
  // The length is peeked, not consumed, so a failure leaves the position unchanged. With position
  // 8, limit 20 and a length of 12, 8 + 2 + 12 = 22 > 20 fails.
  if (!Fits(uint64_t{m_nPosition} + 2, len)) return -1;
  text->assign(reinterpret_cast<const char*>(m_pData) + m_nPosition + 2, len);
  m_nPosition += 2 + len;
  return 0;
}

std::unique_ptr<uint8_t[]> CBufferBase::TakeBytes(uint32_t count) {
  if (!Fits(m_nPosition, count)) return nullptr;
  // A zero count still gets a one-byte array, so success always returns non-null.
  auto out = std::make_unique<uint8_t[]>(count == 0 ? 1 : count);
  if (count > 0) std::memcpy(out.get(), m_pData + m_nPosition, count);
  m_nPosition += count;
  return out;
}

uint16_t CBufferBase::PeekU16(uint32_t offset) const {
  // The offset is added in 64 bits, so a huge offset cannot wrap around below the limit. A real
  // zero and a refused read both return 0.
  const uint64_t at = uint64_t{m_nPosition} + offset;
  return Fits(at, 2) ? static_cast<uint16_t>(PeekBE(static_cast<uint32_t>(at), 2)) : 0;
}

uint32_t CBufferBase::PeekU32(uint32_t offset) const {
  const uint64_t at = uint64_t{m_nPosition} + offset;
  return Fits(at, 4) ? static_cast<uint32_t>(PeekBE(static_cast<uint32_t>(at), 4)) : 0;
}

uint64_t CBufferBase::PeekU64(uint32_t offset) const {
  const uint64_t at = uint64_t{m_nPosition} + offset;
  return Fits(at, 8) ? PeekBE(static_cast<uint32_t>(at), 8) : 0;
}
