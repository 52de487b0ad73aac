/*
 * Keeps one partner's bookkeeping: the blocks it holds, request and delivery counters, the
 * capacity estimate, the slot time-out and its upload caches. AddRequested and AddReceived fill
 * the interval counters; UpdateAbility closes the interval into a five-entry ring, derives the
 * receive and total ratios from it and moves the capacity between the minimum and limit / 8. After
 * kIdleLimit consecutive intervals with requests but no data, the partner is marked dead. Cache
 * pointers each hold a reference, which is released when the pointer is replaced, goes idle or the
 * partner is destroyed.
 */
#include "download/peer_partner.h"

#include <algorithm>
#include <numeric>

#include "net/bt_blk_cache.h"

// Raised in the constructor and lowered in the destructor, so it counts the partners that
// currently exist.
std::atomic<int> CPeerPartner::live_count_{0};

namespace {

// Receive ratios above this raise the capacity by what arrived; below the
// lower one the capacity drops by a fifth of what was asked.
constexpr double kGoodRatio = 0.95;
constexpr double kPoorRatio = 0.49;
// Between the two, receive ratio x total ratio is compared with this.
constexpr double kRatioPivot = 0.7;
// Added to both sums of the history so that a few bytes do not swing the ratio.
constexpr double kRatioBias = 6;

}  // namespace

const char* PartnerStateName(int state) {
  switch (state) {
    case Init_BE: return "Init_BE";
    case Partner_A: return "Partner_A";
    case Partner_P: return "Partner_P";
    default: return "NULL_BE";
  }
}

// For example, with equal isp, postcode and city, the addresses 0x0A010203 and 0x0A010909 agree in
// their top 8 and 16 bits but not in their top 24, so the result is 6.
int ClosenessLevel(const CGuid& a, const CGuid& b) {
  if (a.isp != b.isp) return 1;
  if (a.postcode != b.postcode) return 2;
  if (a.city != b.city) return 3;
  // The public addresses compared from their first dotted part on.
  for (int bytes = 1; bytes <= 3; ++bytes) {
    const int shift = 8 * (4 - bytes);
    if ((a.publicIp >> shift) != (b.publicIp >> shift)) return 3 + bytes;
  }
  // The top 24 bits already match here, so only the last byte can differ.
  if (a.publicIp != b.publicIp) return 7;
  return 8;
}

// Only the maximum is set here; the capacity stays 0 and the minimum stays kInitialMinCapacity
// until InitCapacity runs.
CPeerPartner::CPeerPartner(const CPeerBase& record, const CInetAddr& address, uint32_t now,
                           uint32_t limit)
    : CPeerBase(record),
      m_address(address),
      m_nCreated(now),
      m_nMaxCapacity(limit / 8),
      m_nLastActivity(now),
      m_nSlotTimeoutSet(now) {
  live_count_.fetch_add(1);
}

CPeerPartner::~CPeerPartner() {
  // Setting each place to null releases the reference it held.
  for (int i = 0; i < kCacheCount; ++i) SetCache(i, nullptr);
  live_count_.fetch_sub(1);
}

uint32_t CPeerPartner::MergeBitmap(uint32_t block_count, uint32_t begin, uint32_t window,
                                   const uint8_t* bits, size_t byte_count) {
  // A game with no blocks leaves the bitmap untouched and reports 0.
  if (block_count == 0) return 0;
  if (m_bitmap.Empty() || m_bitmap.GetFirstSlot() != 0 || m_bitmap.GetWinSize() != block_count) {
    m_bitmap.Set(0, block_count);
  }
  // The 64-bit ends keep begin + window from wrapping. Null bits give carried_end == begin, so the
  // loop never reads them. Example: begin 100, window 64, 4 bytes and 120 blocks give the ends
  // 164, 132 and 120; blocks 100..119 are read and 120 is returned.
  const uint64_t window_end = uint64_t{begin} + window;
  const uint64_t carried_end = uint64_t{begin} + uint64_t{bits ? byte_count : 0} * 8;
  const uint64_t end = std::min({window_end, carried_end, uint64_t{block_count}});
  for (uint64_t block = begin; block < end; ++block) {
    const uint64_t i = block - begin;
    // The bits are read most significant first: i = 9 reads byte 1 with mask 0x40.
    if (bits[i / 8] & (0x80u >> (i % 8))) m_bitmap.SetSlotBit(static_cast<uint32_t>(block));
  }
  return static_cast<uint32_t>(std::min(window_end, uint64_t{block_count}));
}

void CPeerPartner::AddRequested(uint32_t bytes) {
  m_nIntervalRequested += bytes;
  m_nTotalRequested += bytes;
  // The window counters feed SmoothRequests, and the interval counters feed UpdateAbility.
  m_nWindowRequestBytes += bytes;
  ++m_nWindowRequests;
}

void CPeerPartner::AddReceived(uint32_t bytes, uint32_t now) {
  m_nIntervalReceived += bytes;
  m_nTotalReceived += bytes;
  m_nLastActivity = now;
}

void CPeerPartner::ConsumeTickBudget(uint32_t bytes) {
  m_nTickBudget = m_nTickBudget > bytes ? m_nTickBudget - bytes : 0;
}

void CPeerPartner::SmoothRequests() {
  // Example: a smoothed value of 10 and a window of 4 give 7. The sum is taken in 64 bits so that
  // it cannot overflow.
  m_nSmoothedRequests =
      static_cast<uint32_t>((uint64_t{m_nSmoothedRequests} + m_nWindowRequests) / 2);
  m_nSmoothedRequestBytes =
      static_cast<uint32_t>((uint64_t{m_nSmoothedRequestBytes} + m_nWindowRequestBytes) / 2);
  m_nWindowRequests = 0;
  m_nWindowRequestBytes = 0;
}

void CPeerPartner::InitCapacity(int level, uint32_t limit) {
  m_nLevel = level;
  m_nMaxCapacity = limit / 8;
  // Level 8 starts at the maximum; lower levels start at level × limit / 128. With limit
  // 1,280,000, level 4 gives 40,000 against a maximum of 160,000. A level of 0 or below falls back
  // to the minimum, which is twice as high for servers.
  m_nCapacity = level >= 8 ? limit / 8 : (limit / 128) * static_cast<uint32_t>(std::max(level, 0));
  m_nMinCapacity = IsServer() ? limit / 64 : limit / 128;
  if (m_nCapacity == 0) m_nCapacity = m_nMinCapacity;
}

void CPeerPartner::UpdateAbility(uint32_t limit) {
  m_nLastRequested = m_nIntervalRequested;
  m_nLastReceived = m_nIntervalReceived;
  m_nIntervalRequested = 0;
  m_nIntervalReceived = 0;

  // Ring slot for this interval: sample 7 writes entry 2.
  const uint32_t i = m_nSampleIndex % kHistory;
  ++m_nSampleIndex;
  m_requestedHistory[i] = m_nLastRequested;
  m_receivedHistory[i] = m_nLastReceived;

  // Sums in 64 bits: five full intervals can pass 4 GiB.
  const double requested =
      kRatioBias + static_cast<double>(std::accumulate(m_requestedHistory.begin(),
                                                       m_requestedHistory.end(), uint64_t{0}));
  const double received =
      kRatioBias + static_cast<double>(std::accumulate(m_receivedHistory.begin(),
                                                       m_receivedHistory.end(), uint64_t{0}));
  m_fTotalRatio = m_nTotalRequested != 0 ? static_cast<float>(static_cast<double>(m_nTotalReceived) /
                                                              static_cast<double>(m_nTotalRequested))
                                         : 0.0f;
  // With a requested sum of 100,000 and a received sum of 96,000, the ratio is 96,006 / 100,006 ≈
  // 0.96, which is above kGoodRatio. The ratio is 0 whenever the latest interval received nothing.
  m_fReceiveRatio = m_nLastReceived != 0 ? static_cast<float>(received / requested) : 0.0f;

  // The top is taken from the limit passed in, not from m_nMaxCapacity.
  const uint64_t top = limit / 8;
  const uint64_t bottom = m_nMinCapacity;
  uint64_t capacity = m_nCapacity;
  auto raise = [&](uint64_t x) { capacity = std::min(capacity + x, top); };
  auto lower = [&](uint64_t x) { capacity = capacity >= x + bottom ? capacity - x : bottom; };
  // A partner that delivered more than its capacity jumps straight to what it delivered, capped at
  // the top, whatever the ratios say.
  if (capacity < m_nLastReceived) {
    capacity = std::min<uint64_t>(m_nLastReceived, top);
  } else if (m_fReceiveRatio > kGoodRatio) {
    raise(m_nLastReceived);
  } else if (m_fReceiveRatio < kPoorRatio) {
    // Example: 50,000 bytes requested lowers the capacity by 10,000, but never below the minimum.
    lower(uint64_t{m_nLastRequested} * 2 / 10);
  } else {
    // Example: ratios of 0.9 and 0.95 give f = 0.155, which is one step and raises the capacity by
    // 1024. Ratios of 0.8 and 0.9 give f = 0.02, which truncates to 0 steps and changes nothing.
    const double f = double{m_fReceiveRatio} * double{m_fTotalRatio} - kRatioPivot;
    const uint64_t steps = static_cast<uint64_t>(f >= 0 ? f * 10 : -f * 10);
    if (steps != 0) {
      if (f >= 0) {
        raise(steps * 1024);
      } else {
        lower(steps * 1024);
      }
    }
  }
  m_nCapacity = static_cast<uint32_t>(capacity);
  m_ratioHistory[i] = m_fReceiveRatio;

  if (m_nLastRequested > 0 && m_nLastReceived == 0) {
    // Once the partner is marked dead (kDead), the counter stops counting, so the capacity is set
    // to the minimum only once.
    if (m_nIdleIntervals != kDead && ++m_nIdleIntervals >= kIdleLimit) {
      m_nCapacity = m_nMinCapacity;
      m_nIdleIntervals = kDead;
    }
  }
  // Any data resets the count, and that also clears the dead mark.
  if (m_nLastReceived > 0) m_nIdleIntervals = 0;
}

bool CPeerPartner::GrowSlotTimeout(uint32_t now, uint32_t limit) {
  // The unsigned difference stays correct when the tick counter wraps.
  if (m_nSlotTimeout >= limit || now - m_nSlotTimeoutSet < kSlotTimeoutStepMs) return false;
  m_nSlotTimeout += kSlotTimeoutStep;
  m_nSlotTimeoutSet = now;
  return true;
}

bool CPeerPartner::ResetStaleSlotTimeout(uint32_t now) {
  // Each growth updates the time the time-out was set, so the reset happens only after 10 s
  // without growth.
  if (now - m_nSlotTimeoutSet <= kSlotTimeoutResetMs) return false;
  m_nSlotTimeout = m_nBaseSlotTimeout;
  m_nSlotTimeoutSet = now;
  return true;
}

PartnerSlotContext CPeerPartner::SlotContext() const {
  PartnerSlotContext context;
  context.name = m_address.IpText();
  context.port = m_address.GetPort();
  context.isServer = IsServer();
  context.slotTimeoutMs = m_nSlotTimeout;
  return context;
}

void CPeerPartner::ClearSlotRecords(bool only_if_dead) {
  // With only_if_dead, a live partner keeps its records.
  if (only_if_dead && !IsDead()) return;
  m_slots.Clear();
}

CBtBlkCache* CPeerPartner::GetCache(int index) const {
  return index >= 0 && index < kCacheCount ? m_caches[static_cast<size_t>(index)] : nullptr;
}

void CPeerPartner::SetCache(int index, CBtBlkCache* cache) {
  // An index out of range keeps nothing, so the reference handed over is released here.
  if (index < 0 || index >= kCacheCount) {
    if (cache) cache->Release();
    return;
  }
  CBtBlkCache*& place = m_caches[static_cast<size_t>(index)];
  // Setting the same pointer again changes nothing and releases nothing.
  if (place == cache) return;
  if (place) place->Release();
  place = cache;
}

CBtBlkCache* CPeerPartner::DetachCache(int index) {
  if (index < 0 || index >= kCacheCount) return nullptr;
  // The reference passes to the caller; the place is cleared so the destructor does not release it
  // a second time.
  CBtBlkCache* cache = m_caches[static_cast<size_t>(index)];
  m_caches[static_cast<size_t>(index)] = nullptr;
  return cache;
}

int CPeerPartner::ReleaseIdleCaches(uint32_t now, uint32_t idle_ms) {
  int released = 0;
  for (CBtBlkCache*& cache : m_caches) {
    // Empty places are skipped, and the unsigned age stays correct across tick wrap.
    if (cache && now - cache->m_nLastUseTime > idle_ms) {
      cache->Release();
      cache = nullptr;
      ++released;
    }
  }
  return released;
}
