// CPartnerSlotRecords: what one partner was asked for, per slot (block in
// transfer). A partner owns one of these; the scheduler uses it to push a
// block to the partner in packet order (PushPieces) and, once the whole block
// has been pushed, to ask only for the packets still missing
// (AddSchePiece2), giving the partner time to answer before asking again.
//
// Three records per block: the packet ranges the partner was asked for
// (their number of blocks is the partner's slot count), how far the partner
// was asked and when, and the KB requested from and received from it.
//
// Threads: used only on the owning download task's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download/slot.h"

// What the records need to know about their partner for one call.
struct PartnerSlotContext {
  std::string name;       // the partner's address as text, for log lines
  uint16_t port = 0;      // the partner's port, for log lines
  bool isServer = false;  // a file server: answers are awaited longer
  uint32_t slotTimeoutMs = 1000;  // the partner's current slot time-out
};

class CPartnerSlotRecords {
 public:
  // How far the partner was asked for a block, and when (a tick; 0 when the
  // partner took over a block another source had started).
  struct ScanRecord {
    uint16_t position = 0;
    uint32_t time = 0;
  };
  // Accounting of one block with this partner.
  struct SlotTransfer {
    uint32_t requestedKB = 0;
    uint32_t receivedKB = 0;
  };

  // A server partner is asked again for a block's gaps this long after it
  // was asked for the whole block.
  static constexpr uint32_t kServerWaitMs = 20000;
  // Any other partner waits one slot time-out (block still waiting) or three
  // (block partly received), never more than this.
  static constexpr uint32_t kMaxWaitMs = 10000;

  // Assigns the next packets of `slot` in order, as many as `budget` bytes
  // cover, from the slot's scan position: [*begin, *end). Records the range
  // and advances the slot's scan position. -1 when the caller must ask for
  // gaps instead (AddSchePiece2): the partner is new to a block another
  // source has partly delivered (the whole block then counts as pushed), or
  // there is nothing left to push or no budget. 0 otherwise.
  int PushPieces(const PartnerSlotContext& partner, CSlot* slot, uint32_t budget,
                 uint16_t* begin, uint16_t* end, uint32_t now);
  int PushPieces(const PartnerSlotContext& partner, CSlot* slot, uint32_t budget,
                 uint16_t* begin, uint16_t* end);

  // Once the whole block has been pushed, appends to `out` the missing
  // packet ranges to ask for again, as many packets as `budget` bytes cover,
  // continuing where the last re-request stopped; `*packets` grows by their
  // number. A partner that was asked for everything is given time first
  // (see kServerWaitMs, kMaxWaitMs); while it waits nothing is appended.
  // -1 without a slot, else 0 (also when there is nothing to ask).
  int AddSchePiece2(const PartnerSlotContext& partner, CSlot* slot, uint32_t budget,
                    std::vector<PacketRange>* out, uint32_t* packets, uint32_t now);
  int AddSchePiece2(const PartnerSlotContext& partner, CSlot* slot, uint32_t budget,
                    std::vector<PacketRange>* out, uint32_t* packets);

  // Forgets every record of `block`. A reason is logged with the deletion,
  // or printed when the partner had no ranges for the block.
  void DelSlot(const PartnerSlotContext& partner, uint32_t block, const char* reason);

  // The block last pushed to the partner while it still has ranges for it,
  // else its first block with ranges. false when it has none.
  bool GetCurSlot(uint32_t* block) const;

  // Forgets all records (the partner is dead or unreachable).
  void Clear();

  // Accounting: the KB of `bytes` requested (the record is created when
  // absent) and received (only counted when the block has a record: true).
  void AddRequested(uint32_t block, uint32_t bytes);
  bool AddReceived(uint32_t block, uint32_t bytes);

  // Blocks the partner has ranges for.
  size_t SlotCount() const { return m_scheduleRanges.size(); }
  bool HasSlot(uint32_t block) const { return m_scheduleRanges.count(block) != 0; }
  // The ranges asked for `block`, or null.
  const std::vector<PacketRange>* GetRanges(uint32_t block) const;
  bool GetScanRecord(uint32_t block, ScanRecord* out) const;
  bool GetTransfer(uint32_t block, SlotTransfer* out) const;
  uint32_t GetCurrentSlot() const { return m_nCurrentSlot; }
  const std::map<uint32_t, std::vector<PacketRange>>& ScheduleRanges() const {
    return m_scheduleRanges;
  }

 private:
  // Appends [begin, end) to the block's ranges, joining it to the last range
  // when that one ends at begin.
  void AppendRange(uint32_t block, PacketRange range);
  // How long after being asked for everything the partner is given.
  static uint32_t WaitFor(const PartnerSlotContext& partner, const CSlot& slot);

  std::map<uint32_t, std::vector<PacketRange>> m_scheduleRanges;
  std::map<uint32_t, ScanRecord> m_scanRecords;
  std::map<uint32_t, SlotTransfer> m_slotTransfer;
  uint32_t m_nCurrentSlot = 0;
};
