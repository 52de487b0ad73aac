// CBufferBase: a fixed-size byte cursor (position and limit) for encoding and
// decoding packets field by field in network byte order.
//
// Callers check room for a whole record with Has() first; every Put and Get
// also checks its own field and refuses (-1, nothing moved) when it would
// pass the limit, so a malformed record can never read or write outside the
// memory.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CBufferBase {
 public:
  // Wraps `memory` of `size` bytes (freed with delete[] when `owns`); with
  // null memory allocates `size` zero bytes and owns them.
  CBufferBase(uint8_t* memory, uint32_t size, bool owns);
  // Allocates `size` zero bytes.
  explicit CBufferBase(uint32_t size);
  virtual ~CBufferBase();
  CBufferBase(const CBufferBase&) = delete;
  CBufferBase& operator=(const CBufferBase&) = delete;

  uint8_t* Data() { return m_pData; }
  const uint8_t* Data() const { return m_pData; }
  uint32_t Capacity() const { return m_nCapacity; }
  uint32_t Position() const { return m_nPosition; }
  uint32_t Limit() const { return m_nLimit; }
  // 0, or -1 when past the limit (position) or the capacity (limit).
  int SetPosition(uint32_t position);
  int SetLimit(uint32_t limit);

  // limit - position when position < limit, else 0.
  uint32_t Remaining() const { return m_nPosition < m_nLimit ? m_nLimit - m_nPosition : 0; }
  // True when n > 0 and Remaining() >= n.
  bool Has(int64_t n) const { return n > 0 && Remaining() >= static_cast<uint64_t>(n); }
  // limit = position, position = 0: what was written becomes what is read.
  void Flip();
  // Moves the remaining bytes to the start; position = their number,
  // limit = capacity.
  void Compact();
  // position = 0, limit = capacity.
  void Clear();

  // Network byte order at the position, advancing. 0, or -1 without room.
  int PutU8(uint8_t v);
  int PutU16(uint16_t v);
  int PutU32(uint32_t v);
  int PutU64(uint64_t v);
  int PutBytes(const void* bytes, uint32_t count);
  // 16-bit length, then the bytes; -1 for texts longer than 65535 bytes.
  int PutString(const std::string& text);

  // Network byte order at the position, advancing. 0, or -1 (nothing read)
  // when the field passes the limit.
  int GetU8(uint8_t* v);
  int GetU16(uint16_t* v);
  int GetU32(uint32_t* v);
  int GetU64(uint64_t* v);
  // A null destination reads nothing and returns 0.
  int GetBytes(void* dst, uint32_t count);
  int GetString(std::string* text);
  // A new copy of count bytes at the position, advancing; null (nothing
  // read) when they pass the limit.
  std::unique_ptr<uint8_t[]> TakeBytes(uint32_t count);

  // Network byte order at position + offset without advancing; 0 when the
  // field passes the limit.
  uint16_t PeekU16(uint32_t offset) const;
  uint32_t PeekU32(uint32_t offset) const;
  uint64_t PeekU64(uint32_t offset) const;

 private:
  bool Fits(uint64_t offset, uint64_t n) const { return offset + n <= m_nLimit; }
  uint64_t PeekBE(uint32_t offset, int n) const;

  uint8_t* m_pData;
  uint32_t m_nCapacity;
  uint32_t m_nPosition = 0;
  uint32_t m_nLimit;
  bool m_bOwns;
};
