/*
 * Implements CGameBitMap's storage and searches. ParseBuffer, or the copying constructor through
 * it, allocates an owned byte array; the non-copying constructor borrows the caller's bytes and
 * clears m_bOwner so FreeBytes never deletes them. SetBit, ClearBit and TestBit address bit n as
 * 0x80 >> (n % 8) in byte n / 8, and each refuses an out-of-range bit or a map without bytes.
 * GetFirstFull and GetFirstEmpty check their start and then share FindFirst, which passes whole
 * bytes that hold nothing to find. GetEmptyList alternates the two searches to collect the runs of
 * clear bits.
 */
#include "content/game_bitmap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {
constexpr const char* kTag = "BITMAP";
// Rounds up in 64 bits so a count near UINT32_MAX cannot wrap: 9 bits gives (9 + 7) / 8 = 2 bytes,
// and 16 bits gives 2.
uint32_t BytesFor(uint32_t bits) { return static_cast<uint32_t>((uint64_t{bits} + 7) / 8); }
}  // namespace

CGameBitMap::CGameBitMap(uint32_t block_count, uint8_t* bytes, uint32_t byte_count, bool copy) {
  if (copy) {
    ParseBuffer(block_count, bytes, byte_count, false);
    return;
  }
  m_nBlockCount = block_count;
  m_pBits = bytes;
  // A zero byte count is derived from block_count; a nonzero one is kept as given and is not
  // checked here.
  m_nByteCount = byte_count ? byte_count : BytesFor(block_count);
  m_bOwner = false;
}

CGameBitMap::~CGameBitMap() { FreeBytes(); }

void CGameBitMap::FreeBytes() {
  if (m_bOwner) delete[] m_pBits;
  m_pBits = nullptr;
  // Resetting the owner flag means the next ParseBuffer's allocation is freed by the destructor,
  // even in a map that first borrowed its bytes.
  m_bOwner = true;
}

int CGameBitMap::ParseBuffer(uint32_t block_count, const uint8_t* bytes, uint32_t byte_count,
                             bool fill) {
  uint32_t need = BytesFor(block_count);
  if (block_count == 0 || (byte_count != 0 && byte_count != need)) {
    SYSLOG(LOG_ERR, kTag, "ParseBuffer nBlkCount:%u,nSpace:%u \n", block_count, byte_count);
    return -1;
  }
  uint8_t* fresh = new (std::nothrow) uint8_t[need];
  if (!fresh) {
    SYSLOG(LOG_ERR, kTag, "ParseBuffer memory err!\n");
    return -1;
  }
  // With `bytes` given, all `need` bytes are copied over the fill, so `fill` only decides the
  // contents when `bytes` is null. The caller must supply `need` readable bytes even when
  // byte_count is 0.
  std::memset(fresh, fill ? 0xFF : 0x00, need);
  if (bytes) std::memcpy(fresh, bytes, need);
  // The old bytes are released only once the new array exists, so a refused count or a failed
  // allocation leaves the map as it was.
  FreeBytes();
  m_pBits = fresh;
  m_nByteCount = need;
  m_nBlockCount = block_count;
  return 0;
}

int CGameBitMap::SetBit(uint32_t n) {
  if (n >= m_nBlockCount || !m_pBits) {
    SYSLOG(LOG_ERR, kTag, "SetBit nId:%u,m_nBlockCount:%u \n", n, m_nBlockCount);
    return -1;
  }
  m_pBits[n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
  return 0;
}

int CGameBitMap::ClearBit(uint32_t n) {
  if (n >= m_nBlockCount || !m_pBits) {
    SYSLOG(LOG_ERR, kTag, "ClearBit nId:%u,m_nBlockCount:%u \n", n, m_nBlockCount);
    return -1;
  }
  m_pBits[n / 8] &= static_cast<uint8_t>(~(0x80u >> (n % 8)));
  return 0;
}

bool CGameBitMap::TestBit(uint32_t n) const {
  if (n >= m_nBlockCount || !m_pBits) return false;
  return (m_pBits[n / 8] & (0x80u >> (n % 8))) != 0;
}

int CGameBitMap::ClearAll() {
  if (!m_pBits) {
    SYSLOG(LOG_ERR, kTag, "ClearAll,m_nBlockCount:%u \n", m_nBlockCount);
    return -1;
  }
  std::memset(m_pBits, 0, m_nByteCount);
  return 0;
}

bool CGameBitMap::IsFull() const {
  if (!m_pBits) return false;
  // Full means no clear bit below m_nBlockCount, which GetFirstEmpty(0) reports by returning
  // m_nBlockCount itself; a map of zero blocks gets -1 and is not full.
  return GetFirstEmpty(0) == static_cast<int64_t>(m_nBlockCount);
}

int64_t CGameBitMap::FindFirst(uint32_t begin, bool set) const {
  // A byte equal to `skip` has no bit of the wanted value: a search for clear bits passes each
  // 0xFF byte, and a search for set bits passes each 0x00 byte.
  uint8_t skip = set ? 0x00 : 0xFF;  // a byte with nothing to find
  uint32_t n = begin;
  // The rest of the byte the search starts in.
  while (n % 8 != 0) {
    if (TestBitRaw(n) == set) return n < m_nBlockCount ? int64_t{n} : -1;
    ++n;
  }
  for (uint32_t byte = n / 8; byte < m_nByteCount; ++byte) {
    if (m_pBits[byte] == skip) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      uint32_t k = byte * 8 + bit;
      // Padding bits after the last block, which a filled map has set, end the search with
      // m_nBlockCount instead of being reported.
      if (k >= m_nBlockCount) return m_nBlockCount;
      if (TestBitRaw(k) == set) return k;
    }
  }
  return m_nBlockCount;
}

int64_t CGameBitMap::GetFirstFull(uint32_t begin) const {
  if (begin >= m_nBlockCount || !m_pBits) {
    SYSLOG(LOG_DEBUG, kTag, "GetFirstFull nBegin:%u,m_nBlockCount:%u \n", begin, m_nBlockCount);
    return -1;
  }
  return FindFirst(begin, true);
}

int64_t CGameBitMap::GetFirstEmpty(uint32_t begin) const {
  if (begin >= m_nBlockCount || !m_pBits) {
    SYSLOG(LOG_DEBUG, kTag, "GetFirstEmpty nBegin:%u,m_nBlockCount:%u \n", begin, m_nBlockCount);
    return -1;
  }
  return FindFirst(begin, false);
}

int CGameBitMap::GetEmptyList(std::vector<std::pair<uint32_t, uint32_t>>* out) const {
  int64_t e = GetFirstEmpty(0);
  // A full map gives e == m_nBlockCount, which passes here and appends no run; only -1, for a map
  // without bytes or blocks, fails.
  if (e < 0 || e > m_nBlockCount) {
    SYSLOG(LOG_ERR, kTag, "GetEmptyList nBegin:%u,m_nBlockCount:%u \n", static_cast<uint32_t>(e),
           m_nBlockCount);
    return -1;
  }
  // Example with 8 blocks and bits 1100 0011: e = 2, f = GetFirstFull(3) = 6, run (2, 6), g =
  // GetFirstEmpty(7) = 8, and the loop ends. With all 8 clear, f is 8 and g is -1, giving the
  // single run (0, 8).
  while (e >= 0 && e < m_nBlockCount) {
    int64_t f = GetFirstFull(static_cast<uint32_t>(e + 1));
    if (f < 0) {
      // f is -1 only when e is the last block, so that run ends at m_nBlockCount.
      out->emplace_back(static_cast<uint32_t>(e), m_nBlockCount);
      break;
    }
    out->emplace_back(static_cast<uint32_t>(e), static_cast<uint32_t>(f));
    int64_t g = GetFirstEmpty(static_cast<uint32_t>(f + 1));
    if (g == e) {
      SYSLOG(LOG_ERR, kTag, "GetEmptyList nBegin:%u \n", static_cast<uint32_t>(e));
      return -1;
    }
    e = g;
  }
  return 0;
}

std::string CGameBitMap::ToText() const {
  std::string text;
  text.reserve(m_nBlockCount);
  // One character per block in block order, so byte 0's most significant bit comes first.
  for (uint32_t n = 0; n < m_nBlockCount; ++n) text.push_back(TestBit(n) ? '1' : '0');
  return text;
}

void CGameBitMap::Dump() const { tee_console_printf("BlkCount:%u\n%s\n", m_nBlockCount, ToText().c_str()); }
