// CSlot: packet storage, state and sources of one block in transfer.
#include "download/slot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"

// Live CSlot objects: raised in the default constructor, which the other one delegates to, and
// lowered in the destructor; relaxed order because it is only a count.
std::atomic<int32_t> CSlot::s_existing{0};

namespace {

constexpr uint32_t kPacketSize = TEE_DATA_PACKET_SIZE;
// The packet array grows in steps of this many entries.
constexpr uint32_t kGrowStep = 16;
// Source histories rarely pass this; reserved once per slot.
constexpr size_t kHistoryReserve = 64;

// Clamped to kMaxPacketCount so the count fits the 16-bit field; a longer block gets only that
// many entries.
uint16_t PacketCountFor(uint32_t length) {
  uint32_t count = CDataPacket::PacketCount(length);
  return static_cast<uint16_t>(std::min(count, CSlot::kMaxPacketCount));
}

}  // namespace

CSlot::CSlot() {
  s_existing.fetch_add(1, std::memory_order_relaxed);
  try {
    m_history.reserve(kHistoryReserve);
  } catch (const std::bad_alloc&) {
    // The history then grows on demand.
  }
}

CSlot::CSlot(uint32_t block, uint32_t length) : CSlot() { Start(block, length); }

CSlot::~CSlot() {
  ReleasePackets();
  s_existing.fetch_sub(1, std::memory_order_relaxed);
}

// Entries are nulled but the array keeps its size, so Start can reuse it.
void CSlot::ReleasePackets() {
  for (CDataPacket*& p : m_packets) {
    if (p) p->Release();
    p = nullptr;
  }
  m_nReceived = 0;
}

// Resets the per-block state but keeps the sources and history; Reset clears those too. If the
// array cannot be allocated the slot starts as kEmpty.
void CSlot::Start(uint32_t block, uint32_t length) {
  m_nBlock = block;
  m_nBlockLength = length;
  m_nPacketCount = PacketCountFor(length);
  m_nScanPos = 0;
  m_nReceived = 0;
  m_nFullTime = 0;
  m_nDeadline = 0;
  m_nCreated = tee_get_tick();
  m_bScheduledThisTick = false;
  m_nScheduleCount = 0;
  try {
    m_packets.assign(m_nPacketCount, nullptr);
    m_eState = kWaiting;
  } catch (const std::bad_alloc&) {
    // Without an array the slot stays empty; PutPacket grows it on demand.
    m_packets.clear();
    m_eState = kEmpty;
  }
}

void CSlot::Reset(uint32_t block, uint32_t length) {
  // Must come before Start: assign would overwrite the old block's packet pointers without
  // releasing them.
  ReleasePackets();
  m_nSourceRequests = 0;
  m_currentSource = CGuid();
  m_history.clear();
  Start(block, length);
}

// Packets at or past `n` are released and uncounted, the rest are told the new count, and the
// state is recomputed. Worked case: 20 packets held, n = 16, four of them at 16..19: four
// released, 16 of 16 left, so kFull; the full time is kept if it already was.
void CSlot::SetPacketCount(uint16_t n) {
  m_nPacketCount = n;
  if (m_packets.size() < n) {
    try {
      m_packets.resize(n, nullptr);
    } catch (const std::bad_alloc&) {
      // PutPacket grows the array when a packet beyond it arrives.
    }
  }
  for (size_t i = 0; i < m_packets.size(); ++i) {
    CDataPacket*& p = m_packets[i];
    if (!p) continue;
    if (i >= n) {
      p->Release();
      p = nullptr;
      --m_nReceived;
    } else {
      p->SetPacketCount(n);
    }
  }
  if (m_eState == kEmpty) m_eState = kWaiting;
  if (n != 0 && m_nReceived == n) {
    if (m_eState != kFull) m_nFullTime = tee_get_tick();
    m_eState = kFull;
  } else if (m_nReceived > 0) {
    m_eState = kPartial;
  } else {
    m_eState = kWaiting;
  }
}

uint32_t CSlot::ExpectedPayload(uint32_t index) const {
  if (m_nBlockLength == 0) return 0;
  return CDataPacket::PacketSize(m_nBlockLength, index);
}

// On 0 the slot owns the packet until it is released by ReleasePackets; on -1 nothing is stored
// and the packet is not released here. Rejected: another block, an index past the count, a wrong
// payload size, no payload or a duplicate.
int CSlot::PutPacket(CDataPacket* packet) {
  if (!packet) return -1;
  if (packet->GetSlot() != m_nBlock) {
    tee_console_printf("PutPacket erroor \n");
    return -1;
  }
  const uint32_t index = packet->GetPacketIndex();
  if (m_nPacketCount != 0 && index >= m_nPacketCount) {
    tee_console_printf("PutPacket erroor2 \n");
    return -1;
  }
  // A payload of the wrong size would corrupt the assembled block.
  const uint32_t payload = packet->GetPayloadLen();
  const uint32_t expected = ExpectedPayload(index);
  bool size_ok;
  // Known length: each index must carry exactly its expected size. Unknown: any size from 1 to one
  // packet.
  if (m_nBlockLength != 0) {
    size_ok = expected != 0 && payload == expected;
  } else {
    size_ok = payload >= 1 && payload <= kPacketSize;
  }
  if (!size_ok || packet->GetPayload() == nullptr) {
    tee_console_printf("PutPacket erroor3 \n");
    return -1;
  }
  if (index >= m_packets.size()) {
    tee_console_printf("Wa Wa~~~~~~~~~~~~ \n");
    const uint32_t capacity = static_cast<uint32_t>(m_packets.size());
    // Rounds the growth up to whole kGrowStep entries past the index (the mask needs a power of
    // two). Worked case: 16 entries, index 40: (24 & ~15) + 16 = 32, giving 48 entries.
    const uint32_t grow = ((index - capacity) & ~(kGrowStep - 1)) + kGrowStep;
    try {
      m_packets.resize(capacity + grow, nullptr);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  if (m_packets[index] != nullptr) return -1;  // duplicate
  m_packets[index] = packet;
  ++m_nReceived;
  // With a packet count of 0 this never matches, since at least one packet is then held.
  if (m_nReceived == m_nPacketCount) {
    m_eState = kFull;
    m_nFullTime = tee_get_tick();
  } else {
    m_eState = kPartial;
  }
  return 0;
}

// Appends, without clearing `out`, the half-open [begin, end) runs of absent packets. Worked case:
// 6 packets with 0, 1 and 5 held gives {2, 5}.
int CSlot::GetMissingRanges(std::vector<PacketRange>* out) const {
  if (!out || m_eState == kEmpty || m_eState == kFull) return -1;
  const size_t limit = std::min<size_t>(m_packets.size(), m_nPacketCount);
  size_t i = 0;
  while (i < limit) {
    if (m_packets[i]) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < limit && !m_packets[i]) ++i;
    out->push_back({static_cast<uint16_t>(begin), static_cast<uint16_t>(i)});
  }
  return 0;
}

// All-or-nothing: every packet and the total length are checked before space is reserved, and the
// result of Commit is returned.
int CSlot::ToBuffer(RingBuffer* out) const {
  if (!out || m_eState != kFull || m_nPacketCount == 0) return -1;
  if (m_packets.size() < m_nPacketCount) return -1;
  uint64_t total = 0;
  for (uint32_t i = 0; i < m_nPacketCount; ++i) {
    if (!m_packets[i]) return -1;
    total += m_packets[i]->GetPayloadLen();
  }
  if (m_nBlockLength != 0 && total != m_nBlockLength) return -1;
  // Room for the whole block first, so a refusal appends nothing.
  uint8_t* dst = out->Reserve(static_cast<size_t>(total));
  if (!dst) return -1;
  for (uint32_t i = 0; i < m_nPacketCount; ++i) {
    const CDataPacket* p = m_packets[i];
    std::memcpy(dst, p->GetPayload(), p->GetPayloadLen());
    dst += p->GetPayloadLen();
  }
  return out->Commit(static_cast<size_t>(total));
}

// Each partner appears in the history once, compared with SamePartnerId.
void CSlot::AddToHistory(const CGuid& id) {
  for (const CGuid& tried : m_history) {
    if (SamePartnerId(tried, id)) return;
  }
  m_history.push_back(id);
}

// The same source raises its request count; a new one pushes the old into the history and restarts
// the count at 1. m_nScheduleCount counts every request.
void CSlot::AddSource(const CGuid& id) {
  if (SamePartnerId(id, m_currentSource)) {
    ++m_nSourceRequests;
  } else {
    if (!m_currentSource.IsZero()) AddToHistory(m_currentSource);
    m_currentSource = id;
    m_nSourceRequests = 1;
  }
  ++m_nScheduleCount;
}

void CSlot::ClearSche(const char* reason) {
  if (!m_currentSource.IsZero()) {
    CSystemLog::Log(LOG_DEBUG, "SHOW_SCH",
                    "[Slot :%u Clear Sche :%s] reason:%s [m_nSchHistory=%u]\n", m_nBlock,
                    m_currentSource.ToString().c_str(), reason ? reason : "null",
                    static_cast<unsigned>(m_history.size()));
    AddToHistory(m_currentSource);
  }
  m_nSourceRequests = 0;
  // With the deadline at 0, ContinueSche does not wait on a request that is gone.
  m_nDeadline = 0;
  m_currentSource = CGuid();
}

// Unlike ClearSche this forgets the history too, and it leaves the deadline as it is.
void CSlot::ResetSources() {
  m_nSourceRequests = 0;
  m_history.clear();
  m_currentSource = CGuid();
}

// Expired from the deadline tick onward. Worked case: deadline 0xFFFFFFF0 and now 0x10 give a
// difference of 0x20, so expired; a `now` before the deadline gives a difference of at least 2^31,
// so not expired.
bool CSlot::IsExpired(uint32_t now) const {
  if (m_nDeadline == 0) return false;
  // Unsigned difference: correct across the wrap of the tick counter.
  return now - m_nDeadline < 0x80000000u;
}

bool CSlot::IsExpired() const { return IsExpired(tee_get_tick()); }
