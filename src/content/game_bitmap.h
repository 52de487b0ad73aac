// CGameBitMap: a plain bitmap over the blocks 0 .. n-1 of a game (block lists
// such as the blocks to fetch after an update, the LAN sync's block sets).
// Bit k is the bit 0x80 >> (k % 8) of byte k / 8 (most significant first).
//
// Thread safety: none; an instance belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CGameBitMap {
 public:
  CGameBitMap() = default;
  // With `copy` the bytes are copied (as ParseBuffer, not filled); without it
  // the map works on the caller's bytes, which must outlive it, and does not
  // free them.
  CGameBitMap(uint32_t block_count, uint8_t* bytes, uint32_t byte_count, bool copy);
  ~CGameBitMap();
  CGameBitMap(const CGameBitMap&) = delete;
  CGameBitMap& operator=(const CGameBitMap&) = delete;

  // byte_count 0 means "compute it"; otherwise it must be ceil(block_count/8).
  // New bytes start 0xFF with `fill`, else 0x00; `bytes` (optional) are copied
  // over them. 0 or -1.
  int ParseBuffer(uint32_t block_count, const uint8_t* bytes, uint32_t byte_count, bool fill);

  int SetBit(uint32_t n);    // 0, or -1 out of range / no bytes
  int ClearBit(uint32_t n);  // 0, or -1 out of range / no bytes
  bool TestBit(uint32_t n) const;
  int ClearAll();  // 0, or -1 when there are no bytes
  bool IsFull() const;

  // Lowest block >= begin whose bit is set (clear); m_nBlockCount when there
  // is none; -1 when begin >= m_nBlockCount or there are no bytes.
  int64_t GetFirstFull(uint32_t begin) const;
  int64_t GetFirstEmpty(uint32_t begin) const;

  // Appends the runs of clear bits as (first clear, first set after it). 0/-1.
  int GetEmptyList(std::vector<std::pair<uint32_t, uint32_t>>* out) const;

  std::string ToText() const;  // "1"/"0" per block
  void Dump() const;

  uint32_t GetBlockCount() const { return m_nBlockCount; }
  uint32_t GetByteCount() const { return m_nByteCount; }
  const uint8_t* GetBytes() const { return m_pBits; }

 private:
  int64_t FindFirst(uint32_t begin, bool set) const;
  bool TestBitRaw(uint32_t n) const { return (m_pBits[n / 8] & (0x80u >> (n % 8))) != 0; }
  void FreeBytes();

  uint32_t m_nBlockCount = 0;
  uint8_t* m_pBits = nullptr;
  uint32_t m_nByteCount = 0;
  bool m_bOwner = true;
};
