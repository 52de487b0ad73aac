// CPartnerSlotRecords: in-order pushing of a block to one partner and the
// re-requests of its gaps.
#include "download/partner_slot_records.h"

#include <algorithm>
#include <cstdio>

#include "settings/debug_switches.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"

namespace {

// Packets that `budget` bytes cover, rounded up (64-bit: budgets near 4 GiB
// must not wrap to nothing).
uint64_t PacketsFor(uint32_t budget) {
  // One byte of budget gives one packet, exactly two packet sizes give two, and 0 gives 0.
  return (static_cast<uint64_t>(budget) + TEE_DATA_PACKET_SIZE - 1) / TEE_DATA_PACKET_SIZE;
}

// Read on every call, so switching the flag takes effect at the next log point.
bool PushLogOn() { return g_show_push.load(std::memory_order_relaxed); }

}  // namespace

// A range starting where the last one ended is joined to it: [0-10) then [10-20) becomes [0-20).
// Any other range is logged and appended on its own.
void CPartnerSlotRecords::AppendRange(uint32_t block, PacketRange range) {
  std::vector<PacketRange>& ranges = m_scheduleRanges[block];
  if (!ranges.empty()) {
    if (ranges.back().end == range.begin) {
      ranges.back().end = range.end;
      return;
    }
    tee_console_printf("===========================================================Merget Slot:%uERROR\n",
                block);
  }
  ranges.push_back(range);
}

// Pushes the next contiguous run from the slot's scan position: the budget is rounded up to
// packets and the run is cut at the packet count. For example, count 64, scan 60 and 10 packets
// push [60-64) and store the scan record {64, now}, so AddSchePiece2 waits before asking again. On
// -1, begin equals end.
int CPartnerSlotRecords::PushPieces(const PartnerSlotContext& partner, CSlot* slot,
                                    uint32_t budget, uint16_t* begin, uint16_t* end,
                                    uint32_t now) {
  if (!slot || !begin || !end) return -1;
  const uint32_t block = slot->GetBlock();
  const uint16_t count = slot->GetPacketCount();
  const uint16_t first = slot->GetScanPosition();
  *begin = first;
  *end = first;

  // Only a block not yet scheduled to this partner that the slot reports as partial takes this
  // path; its return is -1 with an empty range.
  if (!HasSlot(block)) {
    // Another source already delivered part of the block: pushing it from
    // the scan position would ask again for what is here. Treat the block
    // as pushed, so this partner is asked for the gaps only.
    std::vector<PacketRange> missing;
    if (slot->GetMissingRanges(&missing) == 0 && slot->GetState() == CSlot::kPartial) {
      if (PushLogOn() && !missing.empty()) {
        CSystemLog::Log(LOG_ERR, "Partner",
                        "Partner %s:%d[A] Changed to me But Slot :%u not empty So use Sche B "
                        "[%u-%u]\n",
                        partner.name.c_str(), partner.port, block, missing.front().begin,
                        missing.front().end);
      }
      slot->SetScanPosition(count);
      m_nCurrentSlot = block;
      // With time 0, AddSchePiece2's wait counts from tick 0, so the gaps are normally asked for
      // on its next call.
      m_scanRecords[block] = ScanRecord{count, 0};
      return -1;
    }
  }

  const uint64_t n = PacketsFor(budget);
  // Nothing is left to push, or the budget is zero.
  if (first >= count || n == 0) return -1;
  const uint16_t last = static_cast<uint16_t>(std::min<uint64_t>(first + n, count));
  AppendRange(block, PacketRange{first, last});
  if (last == count) m_scanRecords[block] = ScanRecord{last, now};
  slot->SetScanPosition(last);
  if (PushLogOn()) {
    CSystemLog::Log(LOG_ERR, "Partner", "Partner %s:%d[A] PUSH %d[%d-%d], scanNum:%hu\n",
                    partner.name.c_str(), partner.port, static_cast<int>(block), first, last,
                    slot->GetScanPosition());
  }
  m_nCurrentSlot = block;
  *begin = first;
  *end = last;
  return 0;
}

int CPartnerSlotRecords::PushPieces(const PartnerSlotContext& partner, CSlot* slot,
                                    uint32_t budget, uint16_t* begin, uint16_t* end) {
  return PushPieces(partner, slot, budget, begin, end, tee_get_tick());
}

// Servers always get kServerWaitMs. Otherwise a waiting slot gets one slot timeout, a partial slot
// three, and any other state kMaxWaitMs, all capped at kMaxWaitMs. A timeout of 2000 on a partial
// slot gives 6000 if that is under the cap.
uint32_t CPartnerSlotRecords::WaitFor(const PartnerSlotContext& partner, const CSlot& slot) {
  if (partner.isServer) return kServerWaitMs;
  uint64_t wait = kMaxWaitMs;
  if (slot.GetState() == CSlot::kWaiting) {
    wait = partner.slotTimeoutMs;
  } else if (slot.GetState() == CSlot::kPartial) {
    wait = 3ull * partner.slotTimeoutMs;
  }
  // 64-bit arithmetic, so three times a large timeout cannot wrap below the cap.
  return static_cast<uint32_t>(std::min<uint64_t>(wait, kMaxWaitMs));
}

// Re-asks for gaps only once the whole block has been pushed, resuming from the scan record.
// Example: count 100, gaps [10-20) and [50-60), position 0 and 15 packets give [10-20) and
// [50-55), leaving position 55; the next call starts from 55.
int CPartnerSlotRecords::AddSchePiece2(const PartnerSlotContext& partner, CSlot* slot,
                                       uint32_t budget, std::vector<PacketRange>* out,
                                       uint32_t* packets, uint32_t now) {
  if (!slot || !out || !packets) return -1;
  const uint32_t block = slot->GetBlock();
  const uint16_t count = slot->GetPacketCount();
  if (slot->GetScanPosition() != count) return 0;
  std::vector<PacketRange> missing;
  if (slot->GetMissingRanges(&missing) != 0 || missing.empty()) return 0;

  uint64_t n = std::min<uint64_t>(count, PacketsFor(budget));
  ScanRecord record;
  if (auto it = m_scanRecords.find(block); it != m_scanRecords.end()) record = it->second;
  uint32_t pos = record.position;

  // A position equal to count means everything was asked for; after the wait, the walk restarts
  // from 0.
  if (pos == count) {
    // The partner was asked for everything: give it time to answer.
    if (now - record.time < WaitFor(partner, *slot)) return 0;
    pos = 0;
  } else if (pos >= missing.back().end) {
    // A position past the last gap wraps back to the first gap.
    pos = missing.front().begin;
  }

  for (const PacketRange& gap : missing) {
    if (n == 0) break;
    if (pos >= gap.end) continue;
    const uint32_t s = std::max<uint32_t>(gap.begin, pos);
    uint32_t e = gap.end;
    if (e - s >= n) e = static_cast<uint32_t>(s + n);
    if (s >= e) continue;
    if (PushLogOn()) {
      CSystemLog::Log(LOG_ERR, "Partner",
                      "AddSchePiece2-Slot:%u---------------xxxxxx------------------------[%u-%u] "
                      "By:%u\n",
                      block, s, e, static_cast<unsigned>(partner.port));
    }
    pos = e;
    out->push_back(PacketRange{static_cast<uint16_t>(s), static_cast<uint16_t>(e)});
    n -= e - s;
    *packets += e - s;
  }

  // Reaching the end of the last gap stores count, so the next call waits before starting over.
  if (pos == missing.back().end) pos = count;
  m_scanRecords[block] = ScanRecord{static_cast<uint16_t>(pos), now};
  // When HasSlot is false, [0-pos) is recorded as scheduled, so the block shows as assigned to
  // this partner.
  if (!HasSlot(block)) {
    std::vector<PacketRange>& ranges = m_scheduleRanges[block];
    if (pos > 0) ranges.push_back(PacketRange{0, static_cast<uint16_t>(pos)});
  }
  return 0;
}

int CPartnerSlotRecords::AddSchePiece2(const PartnerSlotContext& partner, CSlot* slot,
                                       uint32_t budget, std::vector<PacketRange>* out,
                                       uint32_t* packets) {
  return AddSchePiece2(partner, slot, budget, out, packets, tee_get_tick());
}

// Forgets the block's ranges, scan record and transfer counters. A block without ranges is
// reported on the console only when a reason is given.
void CPartnerSlotRecords::DelSlot(const PartnerSlotContext& partner, uint32_t block,
                                  const char* reason) {
  if (auto it = m_scheduleRanges.find(block); it != m_scheduleRanges.end()) {
    SYSLOG(LOG_DEBUG, "Partner", "Partner:%s Delete picec:%u WHY:%s\n", partner.name.c_str(),
           block, reason ? reason : "NULL");
    m_scheduleRanges.erase(it);
  } else if (reason) {
    tee_console_printf("Partner:%s-------------------------------------delete: no this picec:%u, "
                "reason: %s\n",
                partner.name.c_str(), block, reason);
  }
  m_scanRecords.erase(block);
  m_slotTransfer.erase(block);
}

// Prefers m_nCurrentSlot while it still has ranges; otherwise returns the first key of
// m_scheduleRanges. Returns false when nothing is scheduled, and block may be null just to test
// that.
bool CPartnerSlotRecords::GetCurSlot(uint32_t* block) const {
  if (m_scheduleRanges.empty()) return false;
  if (block) {
    *block = m_scheduleRanges.count(m_nCurrentSlot) ? m_nCurrentSlot
                                                     : m_scheduleRanges.begin()->first;
  }
  return true;
}

void CPartnerSlotRecords::Clear() {
  m_scheduleRanges.clear();
  m_scanRecords.clear();
  m_slotTransfer.clear();
}

// Adds the byte count converted to packets, rounded up, not kilobytes.
void CPartnerSlotRecords::AddRequested(uint32_t block, uint32_t bytes) {
  m_slotTransfer[block].requestedKB += static_cast<uint32_t>(PacketsFor(bytes));
}

// Counts received data only for blocks that already have a transfer record; otherwise nothing is
// added and false is returned.
bool CPartnerSlotRecords::AddReceived(uint32_t block, uint32_t bytes) {
  auto it = m_slotTransfer.find(block);
  if (it == m_slotTransfer.end()) return false;
  it->second.receivedKB += static_cast<uint32_t>(PacketsFor(bytes));
  return true;
}

// The pointer stays valid until that block's entry is erased or the records are cleared.
const std::vector<PacketRange>* CPartnerSlotRecords::GetRanges(uint32_t block) const {
  auto it = m_scheduleRanges.find(block);
  return it == m_scheduleRanges.end() ? nullptr : &it->second;
}

// out may be null, to test only whether the record exists.
bool CPartnerSlotRecords::GetScanRecord(uint32_t block, ScanRecord* out) const {
  auto it = m_scanRecords.find(block);
  if (it == m_scanRecords.end()) return false;
  if (out) *out = it->second;
  return true;
}

bool CPartnerSlotRecords::GetTransfer(uint32_t block, SlotTransfer* out) const {
  auto it = m_slotTransfer.find(block);
  if (it == m_slotTransfer.end()) return false;
  if (out) *out = it->second;
  return true;
}
