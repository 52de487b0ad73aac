// CPeerPartner: another node with which one download exchanges bitmaps and
// blocks. It keeps which blocks the node holds (accumulated from its bitmap
// answers), what was requested from it and what it delivered, an estimate
// of how many bytes per second it can deliver (its capacity, and the share
// of it the scheduler may ask for in one 200 ms tick), the per-block records
// of what it was asked for, and the two upload caches that hold the blocks
// it fetches from this node.
//
// Roles: an active partner (Partner_A) is one this node recruited and
// requests data from; a passive partner (Partner_P) recruited this node and
// requests data from it. A server node (instance 3) is always active.
//
// Capacities scale with the block-cache limit L of the process (small for
// clients, large for server machines): at most L / 8 bytes per second.
//
// Threads: owned by one CPartnerManager (or, after a finished download, by
// the share manager) and used only on its owner's thread. LiveCount may be
// read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "content/buffer_snapshot.h"
#include "download/partner_slot_records.h"
#include "base/inet_addr.h"
#include "protocol/peer_base.h"

class CBtBlkCache;

// The partnership a partner has with this node; the console prints any
// other value as "NULL_BE".
enum PartnerState : int {
  Init_BE = 1,
  Partner_A = 3,
  Partner_P = 4,
};

// "Init_BE", "Partner_A", "Partner_P"; "NULL_BE" for other values.
const char* PartnerStateName(int state);

// How close two nodes are in the network, from 1 (other ISP) to 8 (same
// public address): the first of isp, postcode, city, the first one, two and
// three bytes of the public address and the whole public address that
// differs decides.
int ClosenessLevel(const CGuid& a, const CGuid& b);

class CPeerPartner : public CPeerBase {
 public:
  // Estimator intervals kept in the history.
  static constexpr uint32_t kHistory = 5;
  // Consecutive intervals with requests but no data after which a partner
  // is dead.
  static constexpr int16_t kIdleLimit = 75;
  static constexpr int16_t kDead = -1;
  static constexpr uint32_t kBaseSlotTimeoutMs = 1000;
  static constexpr uint32_t kInitialMinCapacity = 10240;
  // The slot time-out grows by this much at most once per kSlotTimeoutStepMs.
  static constexpr uint32_t kSlotTimeoutStep = 200;
  static constexpr uint32_t kSlotTimeoutStepMs = 2000;
  // A grown slot time-out falls back to the base value after this long.
  static constexpr uint32_t kSlotTimeoutResetMs = 10000;

  // A partner for `record`, reached at `address`, created at `now`; `limit`
  // is the block-cache limit L.
  CPeerPartner(const CPeerBase& record, const CInetAddr& address, uint32_t now, uint32_t limit);
  // Releases the upload caches.
  ~CPeerPartner() override;
  CPeerPartner(const CPeerPartner&) = delete;
  CPeerPartner& operator=(const CPeerPartner&) = delete;

  // Partners alive in the whole process (the console shows it).
  static int LiveCount() { return live_count_.load(); }

  bool IsServer() const { return m_id.IsServer(); }
  int GetState() const { return m_nState; }
  void SetState(int state) { m_nState = state; }
  const CInetAddr& GetAddress() const { return m_address; }
  void SetAddress(const CInetAddr& address) { m_address = address; }
  // Whether `ip` (host order) is the partner's public or private address.
  bool HasIp(uint32_t ip) const { return ip != 0 && (ip == GetPublicIp() || ip == GetPrivateIp()); }
  // Whether a packet from `source` left one of this partner's ports: a TCP
  // port for a connection, a UDP port (or the address it was last seen at)
  // for a datagram.
  bool UsesPort(const CInetAddr& source) const {
    const uint16_t port = source.GetPort();
    if (port == 0) return false;
    if (source.IsTcp()) return port == GetPublicTcpPort() || port == GetPrivateTcpPort();
    return port == GetPublicUdpPort() || port == GetPrivateUdpPort() ||
           (GetAddress().GetIp() == source.GetIp() && GetAddress().GetPort() == port);
  }
  uint32_t Created() const { return m_nCreated; }
  // Where a datagram reaches the partner (a partnership cancel): its
  // address, or for one reached over TCP the same IPv4 with its UDP port
  // (public, else private). Port 0 when none is known.
  CInetAddr UdpAddress() const {
    if (!m_address.IsTcp()) return m_address;
    const uint16_t port = GetPublicUdpPort() != 0 ? GetPublicUdpPort() : GetPrivateUdpPort();
    return CInetAddr(m_address.GetIp(), port);
  }

  // ---- blocks the partner holds -------------------------------------------------------------
  const CBufferSnapshot& Bitmap() const { return m_bitmap; }
  CBufferSnapshot& Bitmap() { return m_bitmap; }
  bool HasBitmap() const { return !m_bitmap.Empty(); }
  bool HasBlock(uint32_t block) const { return m_bitmap.TestSlotBit(block); }
  // Marks the blocks of a bitmap answer: bit i of `bits` (most significant
  // bit first) is block `begin` + i, for i below `window`. The bitmap covers
  // blocks 0 to block_count - 1 (it is made so when it does not); bits
  // beyond the game and beyond the bytes given are ignored. Returns the
  // first block after the answer's window within the game.
  uint32_t MergeBitmap(uint32_t block_count, uint32_t begin, uint32_t window, const uint8_t* bits,
                       size_t byte_count);
  uint32_t BitmapEnd() const { return m_nBitmapEnd; }
  void SetBitmapEnd(uint32_t block) { m_nBitmapEnd = block; }
  uint32_t LastBitmapRequest() const { return m_nLastBitmapRequest; }
  void SetLastBitmapRequest(uint32_t tick) { m_nLastBitmapRequest = tick; }

  // ---- transfer accounting ---------------------------------------------------------------
  // A data request of `bytes`: interval, total and window counters.
  void AddRequested(uint32_t bytes);
  // Data of `bytes` received at `now`.
  void AddReceived(uint32_t bytes, uint32_t now);
  // Reduces the tick budget, not below 0.
  void ConsumeTickBudget(uint32_t bytes);
  uint32_t LastActivity() const { return m_nLastActivity; }
  void SetLastActivity(uint32_t tick) { m_nLastActivity = tick; }
  // The 30 s smoothing: halves the sum of the smoothed value and the
  // window's, then starts a new window.
  void SmoothRequests();
  uint32_t SmoothedRequests() const { return m_nSmoothedRequests; }
  uint32_t SmoothedRequestBytes() const { return m_nSmoothedRequestBytes; }
  uint32_t WindowRequests() const { return m_nWindowRequests; }
  uint32_t WindowRequestBytes() const { return m_nWindowRequestBytes; }
  uint64_t TotalRequested() const { return m_nTotalRequested; }
  uint64_t TotalReceived() const { return m_nTotalReceived; }
  uint32_t IntervalRequested() const { return m_nIntervalRequested; }
  uint32_t IntervalReceived() const { return m_nIntervalReceived; }
  uint32_t LastRequested() const { return m_nLastRequested; }
  uint32_t LastReceived() const { return m_nLastReceived; }

  // ---- capacity estimate ---------------------------------------------------------------------
  // Starting capacity for closeness `level` (1..8, see ClosenessLevel) and
  // block-cache limit `limit`.
  void InitCapacity(int level, uint32_t limit);
  // One estimator step: closes the current interval and adjusts the
  // capacity from what the partner delivered of what it was asked for.
  void UpdateAbility(uint32_t limit);
  int ClosenessLevel() const { return m_nLevel; }
  uint32_t Capacity() const { return m_nCapacity; }
  uint32_t MaxCapacity() const { return m_nMaxCapacity; }
  uint32_t MinCapacity() const { return m_nMinCapacity; }
  // Capacity / 5: what may be requested in one 200 ms tick.
  uint32_t TickBudget() const { return m_nTickBudget; }
  void SetTickBudget(uint32_t bytes) { m_nTickBudget = bytes; }
  float ReceiveRatio() const { return m_fReceiveRatio; }
  float TotalRatio() const { return m_fTotalRatio; }
  int16_t IdleIntervals() const { return m_nIdleIntervals; }
  bool IsDead() const { return m_nIdleIntervals == kDead; }
  // Counts one visit of the estimator's caller: true on the first visit and
  // then on every `every`-th one.
  bool TakeEstimatorTurn(uint32_t every) { return every == 0 || m_nVisits++ % every == 0; }
  uint32_t SampleIndex() const { return m_nSampleIndex; }
  const std::array<uint32_t, kHistory>& RequestedHistory() const { return m_requestedHistory; }
  const std::array<uint32_t, kHistory>& ReceivedHistory() const { return m_receivedHistory; }
  const std::array<float, kHistory>& RatioHistory() const { return m_ratioHistory; }

  // ---- slot time-out ---------------------------------------------------------------------
  uint32_t BaseSlotTimeout() const { return m_nBaseSlotTimeout; }
  uint32_t SlotTimeout() const { return m_nSlotTimeout; }
  uint32_t SlotTimeoutSet() const { return m_nSlotTimeoutSet; }
  // Grows the slot time-out by kSlotTimeoutStep while it is below `limit`,
  // at most once per kSlotTimeoutStepMs. True when it grew.
  bool GrowSlotTimeout(uint32_t now, uint32_t limit);
  // Back to the base value once kSlotTimeoutResetMs have passed since the
  // time-out was last set. True when it was reset.
  bool ResetStaleSlotTimeout(uint32_t now);

  // ---- per-slot request records ----------------------------------------------------------
  CPartnerSlotRecords& SlotRecords() { return m_slots; }
  const CPartnerSlotRecords& SlotRecords() const { return m_slots; }
  // What the records need to know of this partner for one call.
  PartnerSlotContext SlotContext() const;
  size_t SlotCount() const { return m_slots.SlotCount(); }
  // Forgets every slot record; with `only_if_dead` only when the partner is dead.
  void ClearSlotRecords(bool only_if_dead);

  // ---- upload caches (blocks this node serves to the partner) -----------------------------
  static constexpr int kCacheCount = 2;
  // Cache 0 or 1, or null.
  CBtBlkCache* GetCache(int index) const;
  // Puts `cache` (taking the caller's reference; may be null) in place
  // `index`, releasing what was there.
  void SetCache(int index, CBtBlkCache* cache);
  // Hands the cache in place `index` to the caller (who releases it).
  CBtBlkCache* DetachCache(int index);
  // Releases every cache whose last use lies more than `idle_ms` before
  // `now`. The number released.
  int ReleaseIdleCaches(uint32_t now, uint32_t idle_ms);

 private:
  CBufferSnapshot m_bitmap;
  CInetAddr m_address;
  uint32_t m_nSmoothedRequests = 0;
  uint32_t m_nSmoothedRequestBytes = 0;
  uint32_t m_nWindowRequests = 0;
  uint32_t m_nWindowRequestBytes = 0;
  uint64_t m_nTotalRequested = 0;
  uint64_t m_nTotalReceived = 0;
  std::array<uint32_t, kHistory> m_requestedHistory{};
  std::array<uint32_t, kHistory> m_receivedHistory{};
  std::array<float, kHistory> m_ratioHistory{};
  uint32_t m_nSampleIndex = 0;
  uint32_t m_nCreated;
  uint32_t m_nIntervalRequested = 0;
  uint32_t m_nIntervalReceived = 0;
  uint32_t m_nLastRequested = 0;
  uint32_t m_nLastReceived = 0;
  float m_fReceiveRatio = 0;
  float m_fTotalRatio = 0;
  uint32_t m_nMaxCapacity;
  uint32_t m_nMinCapacity = kInitialMinCapacity;
  uint32_t m_nCapacity = 0;
  uint32_t m_nTickBudget = 0;
  int16_t m_nIdleIntervals = 0;
  uint32_t m_nBaseSlotTimeout = kBaseSlotTimeoutMs;
  uint32_t m_nLastActivity;
  uint32_t m_nLastBitmapRequest = 0;
  uint32_t m_nBitmapEnd = 0;
  int m_nState = Init_BE;
  uint32_t m_nSlotTimeout = kBaseSlotTimeoutMs;
  uint32_t m_nSlotTimeoutSet;
  int m_nLevel = 1;
  uint32_t m_nVisits = 0;
  CPartnerSlotRecords m_slots;
  std::array<CBtBlkCache*, kCacheCount> m_caches{};

  static std::atomic<int> live_count_;
};
