/*
 * Implements RingBuffer's memory handling, appending, reading and digest. Every path that writes
 * goes through CanModify and Expand. Expand makes room after the valid bytes in one of three ways:
 * it reuses drained room at the front, copies borrowed memory into a malloc'd block, or
 * reallocates an owned block. The typed appends are built on Add. Reads copy from m_pData and then
 * Drain, which moves m_pData forward and grows m_nMisalign until the buffer empties; both then
 * return to the block start. A view shares its parent's bytes and holds one reference, which
 * Detach releases.
 */
#include "base/ring_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/tee_console.h"
#include "runtime/tee_time.h"

RingBuffer::RingBuffer() = default;

// Capacity equals length, so a wrapped buffer has no free tail and its first append must Expand. A
// size above kMaxCapacity is clamped, so only the first 2 GiB count as valid bytes.
RingBuffer::RingBuffer(void* memory, uint32_t size, bool owns) {
  if (memory == nullptr) return;  // nothing to wrap: stays empty and owning
  m_pData = m_pBase = static_cast<uint8_t*>(memory);
  m_nCapacity = m_nLength = std::min(size, kMaxCapacity);
  m_bOwns = owns;
}

RingBuffer::~RingBuffer() { Detach(); }

// A view only releases its parent and never frees the block it looks into, because that memory is
// the parent's; only an owning non-view buffer frees m_pBase. The parent field is cleared before
// Release because that Release may delete the parent. Afterwards every field except the reference
// count matches a default-constructed buffer.
void RingBuffer::Detach() {
  if (m_pParent != nullptr) {
    RingBuffer* parent = m_pParent;
    m_pParent = nullptr;
    parent->Release();
  } else if (m_bOwns) {
    std::free(m_pBase);
  }
  m_pData = m_pBase = nullptr;
  m_nMisalign = m_nCapacity = m_nLength = 0;
  m_bOwns = true;
}

int32_t RingBuffer::AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t RingBuffer::Release() {
  // acq_rel: the last releaser sees every write made through other holders.
  int32_t left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // A buffer released to zero must come from new. A view deleted here runs Detach and releases its
  // own parent in turn.
  if (left <= 0) delete this;
  return left;
}

// A view returns 0 so that no write goes past the part it shows, even when the parent's memory
// continues. Otherwise, for example, capacity 256, misalign 16 and length 200 leave 40 free bytes.
uint32_t RingBuffer::Tail() const {
  if (m_pParent != nullptr) return 0;
  return m_nCapacity - m_nMisalign - m_nLength;
}

// ---- wrappers and views ---------------------------------------------------------

int RingBuffer::assign_buffer(void* memory, uint32_t size, bool owns) {
  if (IsFrozen()) {
    tee_console_printf("RingBuffer assign_buffer error\n");
    return -1;
  }
  // Only a buffer without memory, data or parent may wrap new memory, so an existing block or
  // parent reference is never overwritten.
  if (m_pBase != nullptr || m_pData != nullptr || m_pParent != nullptr || m_nLength != 0) {
    tee_console_printf("RingBuffer assign_buffer not emtpy \n");
    return -1;
  }
  // A null block is accepted only with size 0, and the buffer stays unchanged.
  if (memory == nullptr) return size == 0 ? 0 : -1;
  if (size > kMaxCapacity) return -1;
  m_pData = m_pBase = static_cast<uint8_t*>(memory);
  m_nCapacity = m_nLength = size;
  m_nMisalign = 0;
  m_bOwns = owns;
  return 0;
}

int RingBuffer::assign_part(RingBuffer& source, size_t offset, size_t length) {
  if (&source == this) {
    tee_console_printf("RingBuffer assign_part error copy to himself\n");
    return -1;
  }
  if (IsFrozen()) {
    tee_console_printf("RingBuffer assign_part error\n");
    return -1;
  }
  if (length == 0) return 0;
  // The test compares length with length - offset, not offset + length with length, so no sum can
  // overflow; offset is checked first so the subtraction cannot wrap. Example: with source length
  // 10 and offset 4, length 6 passes and 7 is refused.
  if (offset > source.m_nLength || length > source.m_nLength - offset) {
    tee_console_printf("RingBuffer assign_part Buffer Len error\n");
    return -1;
  }
  // Take the new reference before dropping the old one: the source may be
  // the current parent, whose last reference this view might hold.
  source.AddRef();
  Detach();
  // The view starts at the requested valid byte of the source, with misalign 0 and capacity equal
  // to its length, so it shows exactly those bytes.
  m_pData = m_pBase = source.m_pData + offset;
  m_nMisalign = 0;
  m_nCapacity = m_nLength = static_cast<uint32_t>(length);
  m_pParent = &source;
  m_bOwns = false;
  return 0;
}

RingBuffer& RingBuffer::operator=(RingBuffer& source) {
  if (&source == this) {
    tee_console_printf("RingBuffer operator = error copy to himself\n");
    return *this;
  }
  if (IsFrozen()) {
    tee_console_printf("RingBuffer operator = error\n");
    return *this;
  }
  if (m_pParent == nullptr && m_pBase != nullptr && m_nLength > 0) {
    // Bytes of our own are never dropped: the source is appended instead.
    return *this += source;
  }
  source.AddRef();
  Detach();
  // The view copies the source's whole layout, drained front included. Because m_pParent is set,
  // Tail gives 0 and that front room is never written.
  m_pData = source.m_pData;
  m_pBase = source.m_pBase;
  m_nMisalign = source.m_nMisalign;
  m_nCapacity = source.m_nCapacity;
  m_nLength = source.m_nLength;
  m_pParent = &source;
  m_bOwns = false;
  return *this;
}

RingBuffer& RingBuffer::operator+=(const RingBuffer& source) {
  if (!CanModify()) {
    tee_console_printf("RingBuffer::operator += %p:%d\n", static_cast<void*>(m_pParent), RefCount());
    return *this;
  }
  // When source is this buffer, Add sees bytes inside its own memory and finds them again after
  // Expand moves them.
  Add(source.m_pData, source.m_nLength);
  return *this;
}

// ---- growth -----------------------------------------------------------------------

void RingBuffer::Align() {
  // After the move, the whole drained front becomes tail room.
  if (!CanModify() || m_nMisalign == 0) return;
  if (m_nLength > 0) std::memmove(m_pBase, m_pData, m_nLength);
  m_pData = m_pBase;
  m_nMisalign = 0;
}

void RingBuffer::Reset() {
  if (!CanModify()) return;
  m_pData = m_pBase;
  m_nMisalign = 0;
  m_nLength = 0;
}

int RingBuffer::Expand(size_t count) {
  if (!CanModify()) return 0;
  if (count > kMaxCapacity) return -1;
  // need includes the drained front, because new bytes go after m_pData + m_nLength. It is
  // computed in 64 bits so the sum of three 32-bit values cannot wrap.
  const uint64_t need = uint64_t{m_nMisalign} + m_nLength + count;
  if (m_bOwns || m_pBase == nullptr) {
    if (m_nCapacity >= need) return 0;
    if (m_nMisalign >= count) {  // the drained front is enough: reuse it
      // Capacity already covers misalign + length, so moving the bytes to the start frees at least
      // misalign bytes, which is count or more.
      Align();
      return 0;
    }
  } else if (count == 0) {
    // A borrowed block stays in place only when no bytes are asked for. Any positive count moves
    // the bytes into owned memory below, even when the borrowed block has room.
    return 0;
  }
  // Example: capacity 256, misalign 10, length 240 and count 20 give need 270. Front room of 10 is
  // too small, so size doubles once to 512.
  uint64_t size = std::max<uint64_t>(m_nCapacity, kMinCapacity);
  while (size < need) size <<= 1;
  // Doubling is held in 64 bits, so a size past 2 GiB is seen here and refused with the content
  // unchanged.
  if (size > kMaxCapacity) return -1;

  if (!m_bOwns) {
    // Memory we only borrow is never written beyond what it held, nor
    // reallocated: the bytes move to memory of our own.
    auto* mem = static_cast<uint8_t*>(std::malloc(size));
    if (mem == nullptr) return -1;
    if (m_nLength > 0) std::memcpy(mem, m_pData, m_nLength);
    m_pData = m_pBase = mem;
    m_nMisalign = 0;
    m_nCapacity = static_cast<uint32_t>(size);
    m_bOwns = true;
    return 0;
  }
  // Aligning first puts the valid bytes at the block start, so after realloc they start at the new
  // base with misalign 0.
  Align();
  auto* mem = static_cast<uint8_t*>(std::realloc(m_pBase, size));
  if (mem == nullptr) return -1;  // the old block and its bytes stay
  m_pData = m_pBase = mem;
  m_nCapacity = static_cast<uint32_t>(size);
  return 0;
}

// ---- appending ----------------------------------------------------------------------

int RingBuffer::Add(const void* bytes, size_t count) {
  if (!CanModify()) return -1;
  if (count == 0) return 0;
  if (bytes == nullptr || count > kMaxCapacity) return -1;
  // The bytes may come from this buffer's own memory, which Expand can move.
  const auto* src = static_cast<const uint8_t*>(bytes);
  const bool inside = m_pBase != nullptr && src >= m_pBase && src < m_pBase + m_nCapacity;
  // The offset is kept relative to m_pData because Align, realloc and the copy to owned memory all
  // keep the valid bytes at the same distance from m_pData.
  const size_t from_data = inside ? static_cast<size_t>(src - m_pData) : 0;
  if (inside && src < m_pData) return -1;  // drained bytes are not content
  if (Expand(count) != 0) return -1;
  if (inside) src = m_pData + from_data;
  // memmove, because a source inside this buffer may overlap the destination.
  std::memmove(m_pData + m_nLength, src, count);
  m_nLength += static_cast<uint32_t>(count);
  return 0;
}

int RingBuffer::AddPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = AddVPrintf(format, args);
  va_end(args);
  return r;
}

int RingBuffer::AddVPrintf(const char* format, va_list args) {
  if (!CanModify() || format == nullptr) return -1;
  // Starting with 512 free bytes lets a short text be formatted in one pass.
  if (Expand(512) != 0) return -1;
  for (;;) {
    const uint32_t space = Tail();
    char* out = reinterpret_cast<char*>(m_pData + m_nLength);
    va_list copy;
    va_copy(copy, args);
    // Each pass formats from a fresh va_list copy, because args cannot be walked twice. vsnprintf
    // writes at most space bytes including a zero and returns the full length the text needs.
    int n = std::vsnprintf(out, space, format, copy);
    va_end(copy);
    if (n < 0) return -1;
    // n < space means the text and its zero fit; the zero lies past m_nLength and is not counted.
    // Example: with space 512 and n 600, Expand(601) runs and the loop formats again.
    if (static_cast<uint32_t>(n) < space) {
      m_nLength += static_cast<uint32_t>(n);
      return n;
    }
    if (Expand(static_cast<size_t>(n) + 1) != 0) return -1;
  }
}

int RingBuffer::AddU8(uint8_t v) { return Add(&v, 1); }
// The value's in-memory bytes are appended, so the byte order is the host's; the GetU functions
// read the same layout back.
int RingBuffer::AddU16(uint16_t v) { return Add(&v, 2); }
int RingBuffer::AddU32(uint32_t v) { return Add(&v, 4); }
int RingBuffer::AddU64(uint64_t v) { return Add(&v, 8); }

int RingBuffer::PutU8(uint8_t v) { return Add(&v, 1); }

int RingBuffer::PutU16(uint16_t v) {
  // Most significant byte first on any host: 0x1234 is appended as 0x12, 0x34.
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Add(b, 2);
}

int RingBuffer::PutU32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return Add(b, 4);
}

int RingBuffer::PutU64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return Add(b, 8);
}

int RingBuffer::PutString(const std::string& text) {
  if (text.size() > 0xFFFF || !CanModify()) return -1;
  // One Expand up front so a failure leaves no half record behind.
  if (Expand(2 + text.size()) != 0) return -1;
  // The Expand above has made room for both parts, so neither append fails for lack of memory.
  PutU16(static_cast<uint16_t>(text.size()));
  return Add(text.data(), text.size());
}

int RingBuffer::AddString(const std::string& text) {
  if (text.size() > 0xFFFF || !CanModify()) return -1;
  if (Expand(2 + text.size()) != 0) return -1;
  // Same layout as PutString but with a host-order length, which is what GetString reads back.
  AddU16(static_cast<uint16_t>(text.size()));
  return Add(text.data(), text.size());
}

int RingBuffer::AddShortText(const char* text) {
  // A null text adds nothing and succeeds; an empty text adds a single length byte of 0.
  if (text == nullptr) return 0;
  const size_t len = std::strlen(text);
  if (len > 0xFF || !CanModify()) return -1;
  if (Expand(1 + len) != 0) return -1;
  AddU8(static_cast<uint8_t>(len));
  return Add(text, len);
}

// The pointer stays valid only until the next call that can move memory, such as Expand, Align or
// any append. Fill it, then Commit.
uint8_t* RingBuffer::Reserve(size_t count) {
  if (!CanModify() || count > kMaxCapacity) return nullptr;
  if (Expand(count) != 0) return nullptr;
  return m_pData + m_nLength;
}

int RingBuffer::Commit(size_t count) {
  // Commit can only claim bytes in the tail, so the length never passes the block.
  if (!CanModify() || count > Tail()) return -1;
  m_nLength += static_cast<uint32_t>(count);
  return 0;
}

// ---- reading and draining --------------------------------------------------------------

void RingBuffer::Drain(size_t count) {
  if (IsFrozen()) {
    tee_console_printf("RingBuffer::Drain return Error\n");
    return;
  }
  // A partial drain moves the start forward and leaves front room for Expand to reuse. A full
  // drain returns to the block start. Example: length 100 and Drain(30) give misalign 30, length
  // 70; Drain(70) then gives misalign 0, length 0.
  if (count < m_nLength) {
    m_pData += count;
    m_nMisalign += static_cast<uint32_t>(count);
    m_nLength -= static_cast<uint32_t>(count);
  } else {
    m_nLength = 0;
    m_nMisalign = 0;
    m_pData = m_pBase;
  }
}

int RingBuffer::Read(void* dst, size_t count) {
  if (IsFrozen()) {
    tee_console_printf("RingBuffer::Read:%d\n", RefCount());
    return -1;
  }
  // A count above the buffered bytes is clamped. A null dst is refused only when there is
  // something to copy.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, m_nLength));
  if (n > 0 && dst == nullptr) return -1;
  if (n > 0) std::memcpy(dst, m_pData, n);
  Drain(n);
  return static_cast<int>(n);
}

int RingBuffer::GetU8(uint8_t* v) {
  // Checking the length first makes a short buffer fail with nothing consumed, where Read would
  // take what is there.
  if (v == nullptr || m_nLength < 1 || IsFrozen()) return -1;
  return Read(v, 1);
}
int RingBuffer::GetU16(uint16_t* v) {
  if (v == nullptr || m_nLength < 2 || IsFrozen()) return -1;
  return Read(v, 2);
}
int RingBuffer::GetU32(uint32_t* v) {
  if (v == nullptr || m_nLength < 4 || IsFrozen()) return -1;
  return Read(v, 4);
}
int RingBuffer::GetU64(uint64_t* v) {
  if (v == nullptr || m_nLength < 8 || IsFrozen()) return -1;
  return Read(v, 8);
}

int RingBuffer::GetString(std::string* text) {
  if (text == nullptr || m_nLength < 2 || IsFrozen()) return -1;
  uint16_t len = 0;
  // The length is read in host order, matching AddString, and the record is consumed only when
  // complete. Example: with a length field of 5, 6 buffered bytes fail and 7 return 7.
  std::memcpy(&len, m_pData, 2);
  if (m_nLength < 2u + len) return -1;
  text->assign(reinterpret_cast<const char*>(m_pData) + 2, len);
  Drain(2u + len);
  return 2 + len;
}

int RingBuffer::GetShortText(std::string* text) {
  if (text == nullptr || m_nLength < 1 || IsFrozen()) return -1;
  const uint8_t len = m_pData[0];
  if (m_nLength < 1u + len) return -1;
  text->assign(reinterpret_cast<const char*>(m_pData) + 1, len);
  Drain(1u + len);
  return 1 + len;
}

std::optional<std::string> RingBuffer::Readline() {
  if (IsFrozen() || m_nLength == 0) return std::nullopt;
  uint32_t i = 0;
  while (i < m_nLength && m_pData[i] != '\r' && m_pData[i] != '\n') ++i;
  if (i == m_nLength) return std::nullopt;
  std::string line;
  try {
    line.assign(reinterpret_cast<const char*>(m_pData), i);
  } catch (const std::bad_alloc&) {
    tee_console_printf("%s: out of memory\n", "RingBuffer::Readline()");
    return std::nullopt;
  }
  // Example: "ab\r\ncd" gives i 2 and end 4, because LF differs from CR, so "cd" remains. For
  // "a\n\n" only two bytes are drained, and the next call returns an empty line.
  uint32_t end = i + 1;
  // CRLF and LFCR are one line end; CRCR and LFLF are two.
  if (end < m_nLength && (m_pData[end] == '\r' || m_pData[end] == '\n') &&
      m_pData[end] != m_pData[i]) {
    ++end;
  }
  Drain(end);
  return line;
}

const uint8_t* RingBuffer::Search(const void* pattern, size_t pattern_len) const {
  if (pattern == nullptr || pattern_len == 0 || m_nLength == 0) return nullptr;
  // Only the valid bytes are searched, so drained bytes and tail room never match.
  return static_cast<const uint8_t*>(tee_memmem(m_pData, m_nLength, pattern, pattern_len));
}

// ---- digest -------------------------------------------------------------------------

int RingBuffer::Sha1(uint8_t out[TEE_SHA1_LEN]) const {
  if (out == nullptr) return -1;
  // The static byte gives tee_sha1 a non-null pointer for an empty buffer; the digest is then that
  // of zero bytes.
  static const uint8_t kNothing = 0;
  tee_sha1(m_nLength > 0 ? m_pData : &kNothing, m_nLength, out);
  return 0;
}

std::string RingBuffer::Sha1Hex() const {
  uint8_t digest[TEE_SHA1_LEN];
  Sha1(digest);
  return tee_sha1_hex(digest);
}
