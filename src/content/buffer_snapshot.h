// CBufferSnapshot: a window of bits over a run of 32-bit slot numbers. It is
// what partners exchange in buffer-map packets, what a download keeps for its
// finished blocks, and the content of the bitmap file ".mivoro_bitmap_info".
//
// The byte grid is anchored at the multiple of 8 at or below the first slot:
// slot s is the bit 0x80 >> (s % 8) of byte (s - (first & ~7)) / 8. Bits of
// the edge bytes that lie outside the window are not part of the snapshot.
// Windows whose last slot would pass 0xFFFFFFFF are refused.
//
// Wire and file form (big-endian): u32 first slot, u32 window size, u32 byte
// count, then the bytes.
//
// Thread safety: none; an instance belongs to one task thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RingBuffer;


class CBufferSnapshot {
 public:
  CBufferSnapshot() = default;
  virtual ~CBufferSnapshot() = default;
  CBufferSnapshot(const CBufferSnapshot& other) { CopyFrom(other); }
  CBufferSnapshot& operator=(const CBufferSnapshot& other);

  // A window of win_size slots from first_slot, all clear, then `bytes`
  // (optional, ByteCountFor(...) of them) copied in. 0, or -1 for an empty or
  // overflowing window.
  int Set(uint32_t first_slot, uint32_t win_size, const uint8_t* bytes = nullptr);
  int CopyFrom(const CBufferSnapshot& other);  // 0, or -1 (other empty)
  void Clear();                                // back to no window

  int SetSlotBit(uint32_t slot);    // 0, or -1 outside the window
  int ClearSlotBit(uint32_t slot);  // 0, or -1 outside the window
  bool TestSlotBit(uint32_t slot) const;

  int CountFull(uint32_t* out) const;   // set bits inside the window; 0/-1
  int CountEmpty(uint32_t* out) const;  // 0/-1
  bool IsFull() const;

  // Lowest slot of the window whose bit is clear (set); 0, or -1 when none.
  int GetFirstEmptySlot(uint32_t* out) const;
  int GetFirstFullSlot(uint32_t* out) const;
  // As GetFirstFullSlot, but the scan starts at a random byte (no wrap).
  int GetFirstFullSlotFrom(uint32_t* out) const;

  // Byte-wise combination on the common grid: `result` takes this window,
  // starts clear and gets the combined bytes where both sides have one.
  // -1 when either side is empty or they share no byte.
  int And(const CBufferSnapshot& other, CBufferSnapshot* result) const;
  int Or(const CBufferSnapshot& other, CBufferSnapshot* result) const;
  int Xor(const CBufferSnapshot& other, CBufferSnapshot* result) const;
  // In place: bytes without a partner stay as they are.
  int And(const CBufferSnapshot& other);
  int Or(const CBufferSnapshot& other);
  int Xor(const CBufferSnapshot& other);
  int Not(CBufferSnapshot* result) const;  // this window, every byte inverted
  int Invert();

  // Wire form. ToBuffer appends; FromBuffer reads from `data` and reports
  // the bytes it used in `*used` (optional). 0 or -1.
  int ToBuffer(std::vector<uint8_t>* out) const;
  int ToBuffer(RingBuffer* out) const;
  int ToBuffer(uint8_t* out, size_t capacity, size_t* written) const;
  int FromBuffer(const uint8_t* data, size_t len, size_t* used = nullptr);
  size_t WireSize() const { return 12 + size_t{GetByteCount()}; }

  uint32_t GetFirstSlot() const { return m_sFirstSlot; }
  uint32_t GetWinSize() const { return m_sWinSize; }
  uint32_t GetByteCount() const { return m_bits.empty() ? 0 : m_sByteCount; }
  const uint8_t* GetBytes() const { return m_bits.empty() ? nullptr : m_bits.data(); }
  bool Empty() const { return m_bits.empty(); }

  static uint32_t ByteCountFor(uint32_t first_slot, uint32_t win_size);

  std::string ToText() const;  // "First Slot Num:..." line, then 1/0 per slot
  void Print() const;          // the console form
  // A picture of the window into `buf` (at least win size + 12 bytes):
  // `offset` dashes, then one character per slot ('#'/'E' for `mark`).
  void Picture(char* buf, size_t capacity, int offset, uint32_t mark) const;

  // Over one byte, among `count` bits starting `start` bits from the most
  // significant end: the number of set bits, the index (from the MSB) of the
  // first set or clear bit. -1 for arguments above 8 or no such bit.
  static int ByteCountBits(uint8_t byte, int start, int count);
  static int ByteFirstSet(uint8_t byte, int start, int count);
  static int ByteFirstClear(uint8_t byte, int start, int count);

 private:
  enum class Op { kAnd, kOr, kXor };
  int Combine(const CBufferSnapshot& other, Op op, CBufferSnapshot* target, bool in_place) const;
  bool InWindow(uint32_t slot) const;
  // Slot range [lo, hi) of byte i that lies inside the window (bit indexes).
  void ByteRange(uint32_t i, int* lo, int* hi) const;
  int FindFirst(uint32_t start_byte, bool set, uint32_t* out) const;

  uint32_t m_sFirstSlot = 0;
  uint32_t m_sWinSize = 0;
  uint32_t m_sByteCount = 0;
  std::vector<uint8_t> m_bits;  // its size is the allocated length
};
