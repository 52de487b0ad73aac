/*
 * Implements the slot bitmap: allocation and copy, bit access through the byte grid anchored at
 * first & ~7, counts and searches that limit each edge byte to its in-window bits through
 * ByteRange, byte-wise And/Or/Xor/Not against other windows, and the wire form with a 12-byte
 * big-endian header for vectors, raw buffers and ring buffers. An empty m_bits means no window;
 * most operations then return -1, and the text forms print only the header.
 */
#include "content/buffer_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool WindowFits(uint32_t first_slot, uint32_t win_size) {
  return win_size != 0 && uint64_t{first_slot} + win_size - 1 <= 0xFFFFFFFFull;
}

}  // namespace

uint32_t CBufferSnapshot::ByteCountFor(uint32_t first_slot, uint32_t win_size) {
  if (win_size == 0) return 0;
  // Bytes from the grid start to the last slot. Example: first 13 and win 5 cover slots 13..17; (5
  // + 5 - 1) / 8 + 1 = 2 bytes, holding slots 8..15 and 16..23.
  return static_cast<uint32_t>((uint64_t{win_size} + (first_slot % 8) - 1) / 8 + 1);
}

CBufferSnapshot& CBufferSnapshot::operator=(const CBufferSnapshot& other) {
  if (this != &other) {
    // CopyFrom refuses an empty source, so an empty one is matched by clearing instead.
    if (other.Empty()) {
      Clear();
    } else {
      CopyFrom(other);
    }
  }
  return *this;
}

int CBufferSnapshot::Set(uint32_t first_slot, uint32_t win_size, const uint8_t* bytes) {
  if (!WindowFits(first_slot, win_size)) return -1;
  uint32_t byte_count = ByteCountFor(first_slot, win_size);
  // A buffer that is already large enough is reused; a new one gets one byte more than the count.
  // On allocation failure the snapshot is left empty.
  if (m_bits.empty() || m_bits.size() < byte_count) {
    std::vector<uint8_t> fresh;
    try {
      fresh.resize(size_t{byte_count} + 1);
    } catch (const std::bad_alloc&) {
      tee_console_printf("new error, when CBufSnapshot->Set()\n");
      m_bits.clear();
      return -1;
    }
    m_bits.swap(fresh);
  }
  // The whole allocation is zeroed, so every bit is clear without `bytes`, and also beyond the
  // copied count when a larger buffer is reused.
  std::fill(m_bits.begin(), m_bits.end(), 0);
  if (bytes) std::memcpy(m_bits.data(), bytes, byte_count);
  m_sFirstSlot = first_slot;
  m_sWinSize = win_size;
  m_sByteCount = byte_count;
  return 0;
}

int CBufferSnapshot::CopyFrom(const CBufferSnapshot& other) {
  if (other.Empty()) return -1;
  return Set(other.m_sFirstSlot, other.m_sWinSize, other.m_bits.data());
}

void CBufferSnapshot::Clear() {
  m_bits.clear();
  m_sFirstSlot = m_sWinSize = m_sByteCount = 0;
}

bool CBufferSnapshot::InWindow(uint32_t slot) const {
  // Unsigned wrap-around lets one comparison reject slots both below and past the window: a slot
  // one below the first gives 0xFFFFFFFF.
  return !m_bits.empty() && slot - m_sFirstSlot < m_sWinSize;
}

int CBufferSnapshot::SetSlotBit(uint32_t slot) {
  if (!InWindow(slot)) return -1;
  // Example: with first 13, slot 17 is in byte (17 - 8) / 8 = 1, at bit 0x80 >> 1 = 0x40.
  m_bits[(slot - (m_sFirstSlot & ~7u)) / 8] |= static_cast<uint8_t>(0x80u >> (slot % 8));
  return 0;
}

int CBufferSnapshot::ClearSlotBit(uint32_t slot) {
  if (!InWindow(slot)) return -1;
  m_bits[(slot - (m_sFirstSlot & ~7u)) / 8] &= static_cast<uint8_t>(~(0x80u >> (slot % 8)));
  return 0;
}

bool CBufferSnapshot::TestSlotBit(uint32_t slot) const {
  if (!InWindow(slot)) return false;
  return (m_bits[(slot - (m_sFirstSlot & ~7u)) / 8] & (0x80u >> (slot % 8))) != 0;
}

void CBufferSnapshot::ByteRange(uint32_t i, int* lo, int* hi) const {
  uint64_t lead = m_sFirstSlot % 8;
  uint64_t end = lead + m_sWinSize;  // bit index past the window, from the grid start
  uint64_t byte_start = uint64_t{i} * 8;
  *lo = i == 0 ? static_cast<int>(lead) : 0;
  *hi = static_cast<int>(end - byte_start >= 8 ? 8 : end - byte_start);
}

int CBufferSnapshot::ByteCountBits(uint8_t byte, int start, int count) {
  if (count > 8 || start > 8 || count < 0 || start < 0) {
    tee_console_printf("left shift count error:%d-%d\n", count, start);
    return -1;
  }
  int n = 0;
  // Bits are counted from the most significant end, matching the 0x80 >> (s % 8) layout; the k < 8
  // bound stops a start plus count that goes past 8.
  for (int k = start; k < start + count && k < 8; ++k) n += (byte >> (7 - k)) & 1;
  return n;
}

int CBufferSnapshot::ByteFirstSet(uint8_t byte, int start, int count) {
  if (count > 8 || start > 8 || count < 0 || start < 0) {
    tee_console_printf("left shift count error:%d:%d\n", start, count);
    return -1;
  }
  for (int k = start; k < start + count && k < 8; ++k) {
    if ((byte >> (7 - k)) & 1) return k;
  }
  return -1;
}

int CBufferSnapshot::ByteFirstClear(uint8_t byte, int start, int count) {
  // Inverting the byte turns the first clear bit into the first set one, within the same range.
  return ByteFirstSet(static_cast<uint8_t>(~byte), start, count);
}

int CBufferSnapshot::CountFull(uint32_t* out) const {
  if (m_bits.empty()) return -1;
  uint32_t full = 0;
  for (uint32_t i = 0; i < m_sByteCount; ++i) {
    int lo, hi;
    ByteRange(i, &lo, &hi);
    // Only the in-window bits of each byte are counted, so stray edge bits never change the total.
    full += static_cast<uint32_t>(ByteCountBits(m_bits[i], lo, hi - lo));
  }
  *out = full;
  return 0;
}

int CBufferSnapshot::CountEmpty(uint32_t* out) const {
  uint32_t full = 0;
  if (CountFull(&full) != 0) return -1;
  *out = m_sWinSize - full;
  return 0;
}

bool CBufferSnapshot::IsFull() const {
  uint32_t full = 0;
  return CountFull(&full) == 0 && full == m_sWinSize;
}

int CBufferSnapshot::FindFirst(uint32_t start_byte, bool set, uint32_t* out) const {
  if (m_bits.empty()) return -1;
  for (uint32_t i = start_byte; i < m_sByteCount; ++i) {
    int lo, hi;
    ByteRange(i, &lo, &hi);
    int k = set ? ByteFirstSet(m_bits[i], lo, hi - lo) : ByteFirstClear(m_bits[i], lo, hi - lo);
    if (k >= 0) {
      *out = (m_sFirstSlot & ~7u) + i * 8 + static_cast<uint32_t>(k);
      return 0;
    }
  }
  return -1;
}

int CBufferSnapshot::GetFirstEmptySlot(uint32_t* out) const { return FindFirst(0, false, out); }
int CBufferSnapshot::GetFirstFullSlot(uint32_t* out) const { return FindFirst(0, true, out); }

int CBufferSnapshot::GetFirstFullSlotFrom(uint32_t* out) const {
  if (m_bits.empty()) return -1;
  // Each thread has its own generator, seeded once.
  static thread_local std::minstd_rand generator{std::random_device{}()};
  // The scan goes from the random byte to the end without wrapping, so set bits that lie only
  // before that byte are not found.
  return FindFirst(static_cast<uint32_t>(generator() % m_sByteCount), true, out);
}

int CBufferSnapshot::Combine(const CBufferSnapshot& other, Op op, CBufferSnapshot* target,
                             bool in_place) const {
  if (m_bits.empty() || other.m_bits.empty()) return -1;
  if (!in_place && (target == this || target == &other)) {
    // Setting up the result would clear an operand before it is read.
    CBufferSnapshot result;
    const int rc = Combine(other, op, &result, false);
    if (rc == 0) *target = result;
    return rc;
  }
  // Both grid starts are multiples of 8, so the difference divides exactly. Example: this window
  // at first 0 with 4 bytes and the other at first 16 with 4 bytes give shift 2, lo 2 and hi
  // min(4, 6) = 4, pairing bytes 2..3 here with bytes 0..1 there.
  int64_t shift = (int64_t{other.m_sFirstSlot & ~7u} - int64_t{m_sFirstSlot & ~7u}) / 8;
  // This byte i pairs with the other's byte i - shift.
  int64_t lo = std::max<int64_t>(0, shift);
  int64_t hi = std::min<int64_t>(m_sByteCount, shift + other.m_sByteCount);
  if (lo >= hi) {
    tee_console_printf("CBufferSnapshot::AndOrXor:no cove same slots :[%u-%u]-[%u-%u]\n",
                other.m_sFirstSlot, other.m_sWinSize, m_sFirstSlot, m_sWinSize);
    return -1;
  }
  // Only the copying form resets the target to this window first; in place, bytes outside [lo, hi)
  // keep their value.
  if (!in_place && target->Set(m_sFirstSlot, m_sWinSize) != 0) return -1;
  for (int64_t i = lo; i < hi; ++i) {
    uint8_t a = m_bits[static_cast<size_t>(i)];
    uint8_t b = other.m_bits[static_cast<size_t>(i - shift)];
    // Whole bytes are combined, including edge bits that lie outside either window.
    uint8_t v = op == Op::kAnd ? (a & b) : op == Op::kOr ? (a | b) : (a ^ b);
    target->m_bits[static_cast<size_t>(i)] = v;
  }
  return 0;
}

int CBufferSnapshot::And(const CBufferSnapshot& o, CBufferSnapshot* r) const {
  return Combine(o, Op::kAnd, r, false);
}
int CBufferSnapshot::Or(const CBufferSnapshot& o, CBufferSnapshot* r) const {
  return Combine(o, Op::kOr, r, false);
}
int CBufferSnapshot::Xor(const CBufferSnapshot& o, CBufferSnapshot* r) const {
  return Combine(o, Op::kXor, r, false);
}
int CBufferSnapshot::And(const CBufferSnapshot& o) { return Combine(o, Op::kAnd, this, true); }
int CBufferSnapshot::Or(const CBufferSnapshot& o) { return Combine(o, Op::kOr, this, true); }
int CBufferSnapshot::Xor(const CBufferSnapshot& o) { return Combine(o, Op::kXor, this, true); }

int CBufferSnapshot::Not(CBufferSnapshot* result) const {
  // When the result is this object it is inverted in place, because Set would otherwise clear the
  // source first.
  if (result == this) return result->Invert();
  if (m_bits.empty() || result->Set(m_sFirstSlot, m_sWinSize) != 0) return -1;
  for (uint32_t i = 0; i < m_sByteCount; ++i) result->m_bits[i] = static_cast<uint8_t>(~m_bits[i]);
  return 0;
}

int CBufferSnapshot::Invert() {
  if (m_bits.empty()) return -1;
  for (uint32_t i = 0; i < m_sByteCount; ++i) m_bits[i] = static_cast<uint8_t>(~m_bits[i]);
  return 0;
}

int CBufferSnapshot::ToBuffer(std::vector<uint8_t>* out) const {
  size_t at = out->size();
  // The vector grows first, and the wire form is written into the new tail.
  out->resize(at + WireSize());
  size_t written = 0;
  return ToBuffer(out->data() + at, WireSize(), &written);
}

int CBufferSnapshot::ToBuffer(uint8_t* out, size_t capacity, size_t* written) const {
  uint32_t byte_count = GetByteCount();
  // Fails without writing anything when the capacity is below 12 plus the byte count; an empty
  // snapshot writes only the header, with a count of 0.
  if (capacity < 12 + size_t{byte_count}) return -1;
  PutU32(out, m_sFirstSlot);
  PutU32(out + 4, m_sWinSize);
  PutU32(out + 8, byte_count);
  if (byte_count) std::memcpy(out + 12, m_bits.data(), byte_count);
  *written = 12 + size_t{byte_count};
  return 0;
}

int CBufferSnapshot::FromBuffer(const uint8_t* data, size_t len, size_t* used) {
  if (len < 12) return -1;
  uint32_t first = GetU32(data);
  uint32_t win = GetU32(data + 4);
  uint32_t sent = GetU32(data + 8);
  uint32_t computed = ByteCountFor(first, win);
  // A header whose byte count differs from the one derived from its first slot and window is
  // refused, so the copy length depends only on first and win.
  if (sent != computed) {
    tee_console_printf("m_sByteCount=%u,m_sBitSeqAllocLen=%u\n", computed, sent);
    return -1;
  }
  // len is at least 12 here, so the subtraction cannot wrap.
  if (len - 12 < computed) return -1;
  // A zero window has a count of 0 and clears the snapshot; 12 bytes are still reported as used.
  if (win == 0) {
    Clear();
  } else if (!WindowFits(first, win)) {
    return -1;
  } else {
    // The bits go into a fresh vector of exactly the derived count, which is then swapped in, so a
    // check that fails earlier leaves the old window untouched.
    std::vector<uint8_t> fresh(data + 12, data + 12 + computed);
    m_bits.swap(fresh);
    m_sFirstSlot = first;
    m_sWinSize = win;
    m_sByteCount = computed;
  }
  if (used) *used = 12 + size_t{computed};
  return 0;
}

std::string CBufferSnapshot::ToText() const {
  char head[96];
  std::snprintf(head, sizeof head, "First Slot Num:%u winsize:%u Byte:%u\n", m_sFirstSlot,
                m_sWinSize, GetByteCount());
  std::string text = head;
  for (uint32_t k = 0; k < m_sWinSize && !m_bits.empty(); ++k) {
    text.push_back(TestSlotBit(m_sFirstSlot + k) ? '1' : '0');
  }
  return text;
}

void CBufferSnapshot::Print() const {
  tee_console_printf("First Slot Num:%u winsize:%u", m_sFirstSlot, m_sWinSize);
  tee_console_printf("NeedSpace:[%u]", GetByteCount());
  for (uint32_t k = 0; k < m_sWinSize && !m_bits.empty(); ++k) {
    tee_console_printf("%c", TestSlotBit(m_sFirstSlot + k) ? '1' : '0');
  }
  tee_console_printf("\n");
}

void CBufferSnapshot::Picture(char* buf, size_t capacity, int offset, uint32_t mark) const {
  if (!buf || capacity == 0) return;
  int n = std::snprintf(buf, capacity, "FirstSlot:%u-WinSize%u\n", m_sFirstSlot, m_sWinSize);
  // snprintf returns the full length even when it truncates, so the position is clamped to the
  // last byte, which is kept for the terminator.
  size_t at = n < 0 ? 0 : std::min(static_cast<size_t>(n), capacity - 1);
  auto put = [&](char c) {
    // A character is written only while a byte remains for the terminator.
    if (at + 1 < capacity) buf[at++] = c;
  };
  for (int k = 0; k < offset; ++k) put('-');
  for (uint32_t k = 0; k < m_sWinSize && !m_bits.empty(); ++k) {
    uint32_t slot = m_sFirstSlot + k;
    bool bit = TestSlotBit(slot);
    put(slot == mark ? (bit ? '#' : 'E') : (bit ? '1' : '0'));
  }
  while (at + 1 < capacity) buf[at++] = '-';
  buf[at] = '\0';
}

int CBufferSnapshot::ToBuffer(RingBuffer* out) const {
  uint8_t* room = out->Reserve(WireSize());
  size_t written = 0;
  // Reserve makes room for the whole wire form, and only the bytes written are committed; a
  // failure commits nothing.
  if (!room || ToBuffer(room, WireSize(), &written) != 0) return -1;
  return out->Commit(written);
}
