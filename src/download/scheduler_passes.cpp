// CScheduler: the steps of one pass, from keeping slots in progress going to
// opening new slots and probing dead partners.
#include <algorithm>
#include <cstdio>
#include <string>

#include "settings/debug_switches.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "download/scheduler.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {

constexpr const char* kTag = "SHOW_SCH";
// Tries of a random start before the first set bit is taken.
constexpr int kRandomTries = 10;
// More candidate blocks than this: start the search at a random place, so
// that partners spread over the game.
constexpr uint32_t kRandomAbove = 10;
// New slots a partner may be given in one pass: as many as it may hold,
// so that a partner of small blocks is not held to two per pass.
constexpr int kNewSlotRounds = static_cast<int>(CScheduler::kMaxSlotsPerPartner);

// Formats the partner's address, or "NULL", into one thread-local string and returns its text, so
// each call overwrites what the previous call on the same thread returned; every log call here
// uses it once.
const char* Name(const CPeerPartner* partner) {
  static thread_local std::string text;
  text = partner ? partner->GetAddress().ToString() : std::string("NULL");
  return text.c_str();
}

}  // namespace

// Walks the blocks in progress and, for each one whose request has run out, asks its source again,
// takes the block away from it, or drops the slot out of progress so EmtpyPieceSche looks for a
// provider; the walk stops once m_nAbility is 0.
void CScheduler::ContinueSche(uint32_t* bytes) {
  CPartnerManager* partners = Partners();
  if (!partners) return;
  // A copy, because the loop erases from m_inProgress and erasing from the set it iterates would
  // invalidate the loop's iterator.
  const std::vector<uint32_t> blocks(m_inProgress.begin(), m_inProgress.end());
  for (uint32_t block : blocks) {
    if (m_nAbility == 0) break;
    CSlot* slot = FindSlot(block);
    if (!slot) {
      m_inProgress.erase(block);
      continue;
    }
    // Already asked for in this pass, for example as another block's partner's current slot
    // further down, so it is not asked twice.
    if (slot->IsScheduledThisTick()) continue;
    uint16_t requests = 0;
    const CGuid source = slot->GetCurrentSource(&requests);
    const uint16_t count = slot->GetPacketCount();
    SYSLOG(LOG_DEBUG, kTag,
           ":%s ContinueSche for_index:%d Slot Num:%u  Sched times:%u PackNum:%u BLK Size:%u \n",
           source.ToString().c_str(), 0, block, requests, count, slot->GetBlockLength());
    // No current source: the slot stays in m_slots but leaves progress, which makes it a candidate
    // for EmtpyPieceSche and for PeerAddPerfSche's available blocks.
    if (source.IsZero()) {
      m_inProgress.erase(block);
      SYSLOG(LOG_DEBUG, kTag, "ContiueSche :%s:curr_guid.IsEmpty():%u Erase\n",
             source.ToString().c_str(), block);
      continue;
    }
    CPeerPartner* partner = partners->FindPartner(source);

    // Near the end a source that keeps being asked without delivering
    // holds the last blocks up: give the block to someone else.
    if (partner && m_nEmptyCount < kEndGameBlocks && requests > 10 &&
        (slot->GetState() == CSlot::kWaiting || requests > count / 20)) {
      // Worked case: for a 1024-packet block, count/20 is 51, so a partial slot is taken away only
      // after 52 requests, a waiting one after 11; for blocks under 220 packets count/20 is at
      // most 10 and more than 10 requests suffice.
      const char* reason = "At End Need More Speed up";
      // ClearSche puts the source into the slot's history, which EmtpyPieceSche passes to
      // BestProvider.
      slot->ClearSche(reason);
      partner->SlotRecords().DelSlot(partner->SlotContext(), block, reason);
      m_inProgress.erase(block);
      SYSLOG(LOG_DEBUG, kTag, "%s:ContiueSche :%u:NeedServer But Part is not Server Erase!\n",
             Name(partner), block);
      continue;
    }
    // A deadline of 0 means no request is out; a deadline not yet reached means the last request
    // may still be answered.
    if (slot->GetDeadline() != 0 && !slot->IsExpired(Now())) continue;
    // A request ran out before the block was whole: the source is slower
    // than it was given time for, so its gaps wait a little longer before
    // they are asked again (up to the shell's "slot_timeout" limit).
    if (partner && slot->GetDeadline() != 0 && !slot->IsFull()) {
      partner->GrowSlotTimeout(Now(), g_slot_timeout_limit_ms.load());
    }

    // Requests allowed to one source: 1024 packets give 204, 30 packets give 10. Past that, or
    // with the partner gone, the slot is cleared below.
    const uint32_t limit = std::max<uint32_t>(10, count / 5);
    if (requests <= limit && partner) {
      // A dead partner forgets the block and the slot loses it as source, so both sides agree.
      if (partner->IsDead()) {
        partner->SlotRecords().DelSlot(partner->SlotContext(), block, "Peer Dead");
        slot->ClearSche("Peer Dead");
        m_inProgress.erase(block);
        SYSLOG(LOG_DEBUG, kTag,
               "%s:ContiueSche :%u Time Out or Partner ==NULL nSchNum:%u Erase\n", Name(partner),
               block, requests);
        continue;
      }
      uint32_t current = 0;
      // The partner's records hold no current block, so it is not treated as working on this one.
      if (!partner->SlotRecords().GetCurSlot(&current)) {
        slot->ClearSche("Peer no history of BlkEmpty");
        m_inProgress.erase(block);
        SYSLOG(LOG_DEBUG, kTag, "%s:ContiueSche :%u Partner have No This Slot! Erase\n",
               Name(partner), block);
        continue;
      }
      // The partner's own current block is a different one: if that block still has a slot in
      // progress it is scheduled in this pass too, before this one.
      if (current != block) {
        CSlot* other = IsInProgress(current) ? FindSlot(current) : nullptr;
        if (other) {
          uint32_t got = 0;
          if (_SchdulePiece(other, partner, &got, false) == 0) {
            other->AddSource(source);
            *bytes += got;
          }
        } else {
          SYSLOG(LOG_DEBUG, kTag, "ContiueSche:HaveCurrPiece return True BUT:%s:%u \n",
                 Name(partner), current);
        }
      }
      uint32_t got = 0;
      if (_SchdulePiece(slot, partner, &got, false) == 0) {
        slot->AddSource(source);
        *bytes += got;
      }
      continue;
    }

    // Reached when the source was asked more than `limit` times or is no longer a partner.
    slot->ClearSche("too schedule or TimeOut");
    if (partner) {
      partner->SlotRecords().DelSlot(partner->SlotContext(), block, "too schedule or TimeOut");
    }
    // Worked case: a 1024-packet block whose partner vanished after 50 requests keeps its history
    // (50 <= 204); past 204 requests the history starts over.
    if (requests > count / 5) slot->ResetSources();
    m_inProgress.erase(block);
    SYSLOG(LOG_DEBUG, kTag, "%s:ContiueSche :%u Time Out or Partner ==NULL nSchNum:%u Erase\n",
           Name(partner), block, requests);
  }
}

// Finds a provider for every slot that is not full and has no known source; slots nobody takes go
// to `pending`, where PeerAddPerfSche offers them to other partners and OpenSlot may reuse them.
void CScheduler::EmtpyPieceSche(std::vector<CSlot*>* pending, uint32_t* bytes) {
  CPartnerManager* partners = Partners();
  if (!partners) return;
  SYSLOG(LOG_DEBUG, kTag, "EmtpyPieceSche----------------------------------------------------\n");
  const bool end_game = m_nEmptyCount < kEndGameBlocks;
  for (auto& [block, owned] : m_slots) {
    if (m_nAbility == 0) break;
    CSlot* slot = owned.get();
    // A full slot waits for the buffer manager to write it and drop it.
    if (slot->IsFull()) {
      tee_console_printf("slot: %u is full. not empty.\n", block);
      continue;
    }
    const CGuid& source = slot->GetCurrentSource();
    // A known source keeps the slot; ContinueSche deals with it.
    if (!source.IsZero() && partners->FindPartner(source)) continue;

    std::vector<CPeerPartner*> owners;
    partners->CollectOwners(block, &owners);
    CPeerPartner* provider = partners->BestProvider(owners, slot->GetSourceHistory(), end_game);
    bool placed = false;
    if (provider && provider->SlotCount() < kMaxSlotsPerPartner && provider->HasBlock(block)) {
      slot->SetScanPosition(0);
      uint32_t got = 0;
      if (_SchdulePiece(slot, provider, &got, false) == 0) {
        slot->AddSource(provider->GetId());
        *bytes += got;
        placed = true;
      }
    }
    // A pending slot may later be turned into another block's slot by OpenSlot, which releases the
    // packets it received.
    if (!placed) pending->push_back(slot);
    if (provider) {
      SYSLOG(LOG_DEBUG, kTag, "EmtpyPieceSche For Slot:%u Get Best Provider :%s\n", block,
             Name(provider));
    } else if (slot->GetSourceHistory().size() >= partners->PartnerCount()) {
      // Everybody was tried: the history starts over.
      slot->ResetSources();
    }
  }
}

// With more than kRandomAbove candidates, up to kRandomTries calls of GetFirstFullSlotFrom are
// made and the first that returns 0 wins; otherwise, or with few candidates, the first set bit is
// taken. False only when the snapshot has none.
bool CScheduler::ChooseBlock(const CBufferSnapshot& avail, uint32_t count, uint32_t* block) {
  if (count > kRandomAbove) {
    for (int i = 0; i < kRandomTries; ++i) {
      if (avail.GetFirstFullSlotFrom(block) == 0) {
        if (i > 0) SYSLOG(LOG_ERR, kTag, "[%d]Get [rand First Full] Slot:%u try time:%u\n", 0,
                          *block, static_cast<unsigned>(i));
        return true;
      }
    }
  }
  if (avail.GetFirstFullSlot(block) != 0) return false;
  SYSLOG(LOG_ALERT, kTag, "[%d]Get {First Full} Slot:%u try time:%u\n", 0, *block, 0u);
  return true;
}

// The pending slot with the fewest received packets is reset to the new block only if the map
// still holds that very object; otherwise a new slot is made. Its old block loses its slot but
// stays missing in m_needed, so a later pass can open it again.
CSlot* CScheduler::OpenSlot(uint32_t block, uint32_t length, std::vector<CSlot*>* pending) {
  if (m_slots.count(block) != 0) return nullptr;
  std::unique_ptr<CSlot> slot;
  if (!pending->empty()) {
    auto fewest = std::min_element(pending->begin(), pending->end(),
                                   [](const CSlot* a, const CSlot* b) {
                                     return a->GetReceived() < b->GetReceived();
                                   });
    CSlot* reused = *fewest;
    pending->erase(fewest);
    auto it = m_slots.find(reused->GetBlock());
    if (it != m_slots.end() && it->second.get() == reused) {
      slot = std::move(it->second);
      m_slots.erase(it);
      // The old block is no longer fetched by this slot anywhere.
      m_inProgress.erase(reused->GetBlock());
      slot->Reset(block, length);
    }
  }
  if (!slot) slot = std::make_unique<CSlot>(block, length);
  // A block should not be in progress without a slot; the stale entry is dropped so the new slot
  // starts out of progress.
  if (m_inProgress.erase(block) != 0) {
    SYSLOG(LOG_DEBUG, kTag, "Here May Be Error!     Slot:%u\n", block);
  }
  CSlot* raw = slot.get();
  m_slots.emplace(block, std::move(slot));
  return raw;
}

// For each candidate in order, first gives it pending slots it holds, then opens new slots from
// its available blocks; the whole call ends once `allowance` bytes were scheduled here or
// m_nAbility is 0.
void CScheduler::PeerAddPerfSche(const std::vector<CPeerPartner*>& candidates,
                                 std::vector<CSlot*>* pending, uint32_t* bytes,
                                 uint32_t allowance) {
  SYSLOG(LOG_DEBUG, kTag, "PeerAddPerfSche :Peer Count:%u------------------------------------------\n",
         static_cast<unsigned>(candidates.size()));
  uint32_t total = 0;  // bytes this call scheduled
  // Owed() covers every partner's slots, so once 4 MiB are owed no partner gets more, whatever its
  // budget.
  auto room = [this](const CPeerPartner* p) {
    return p->SlotCount() < kMaxSlotsPerPartner && p->TickBudget() >= kMinBudget &&
           Owed() < kMaxOwedBytes;
  };
  for (CPeerPartner* partner : candidates) {
    if (m_nAbility == 0 || total >= allowance) return;
    if (!partner->HasBitmap() || !room(partner) || partner->IsDead()) continue;

    CBufferSnapshot avail;
    uint32_t k = 0;
    int rc = m_needed.And(partner->Bitmap(), &avail);
    if (rc == 0) {
      // Blocks in progress stay with their sources. A slot that lost its
      // source is not in progress: it stays offered, so that the pending
      // slots below reach this partner (the only way a slot nobody serves
      // reaches a server, which is never a best provider).
      for (uint32_t block : m_inProgress) avail.ClearSlotBit(block);
      rc = avail.CountFull(&k);
    }
    if (rc != 0 || k == 0) {
      SYSLOG(LOG_DEBUG, kTag, "%s %s PeerAddPerfSche temp_snap.GetFullCount Error ButLeftCapaticy:%u \n",
             partner->IsServer() ? "Server" : "Peer", Name(partner), partner->TickBudget());
      continue;
    }

    // Slots that lost their provider come first.
    for (size_t i = 0; i < pending->size() && room(partner);) {
      CSlot* slot = (*pending)[i];
      if (!partner->HasBlock(slot->GetBlock())) {
        ++i;
        continue;
      }
      slot->SetScanPosition(0);
      uint32_t got = 0;
      if (_SchdulePiece(slot, partner, &got, false) != 0) {
        SYSLOG(LOG_ALERT, kTag, "SchdulePiece : Slot:%u By :%s Error\n", slot->GetBlock(),
               Name(partner));
        ++i;
        continue;
      }
      pending->erase(pending->begin() + static_cast<std::ptrdiff_t>(i));
      slot->AddSource(partner->GetId());
      *bytes += got;
      total += got;
      if (total >= allowance) return;
      SYSLOG(LOG_ERR, kTag, "AddPerf at Empty:SchdulePiece : Slot:%u By :%s OK\n",
             slot->GetBlock(), Name(partner));
    }

    // New slots.
    for (int round = 0; round < kNewSlotRounds && m_nAbility > 0 && room(partner); ++round) {
      uint32_t block = 0;
      // `k` is the count before this loop and is not lowered as bits are cleared; it only chooses
      // between the random and the first-bit search.
      if (!ChooseBlock(avail, k, &block)) break;
      // Cleared first, so a block that fails below is not chosen again for this partner in this
      // pass.
      avail.ClearSlotBit(block);
      const uint32_t length = BlockLength(block);
      if (length == 0) continue;
      CSlot* slot = OpenSlot(block, length, pending);
      // A block that already has a slot (pending and not taken above, or full and waiting to be
      // written) is not opened twice.
      if (!slot) continue;
      uint32_t got = 0;
      if (_SchdulePiece(slot, partner, &got, false) != 0) {
        SYSLOG(LOG_ALERT, kTag, "SchdulePiece : Slot:%u By :%s Error\n", block, Name(partner));
        continue;
      }
      slot->AddSource(partner->GetId());
      *bytes += got;
      total += got;
      SYSLOG(LOG_DEBUG, kTag, "%s %s PeerAddPerfSche for Slot:%u \n",
             partner->IsServer() ? "Server" : "Peer", Name(partner), block);
      if (total >= allowance) return;
    }

    if (partner->SlotCount() == 0) {
      SYSLOG(LOG_ALERT, kTag, "%sAddPerfSche :%s No Slot to schdule!!! Its ability:%uKB\n",
             partner->IsServer() ? "Server" : "Peer", Name(partner), partner->TickBudget() / 1024);
      uint32_t left = 0;
      if (avail.CountFull(&left) != 0 || left == 0) return;
    }
  }
}

void CScheduler::KeepLive(const std::vector<CPeerPartner*>& peers,
                          const std::vector<CPeerPartner*>& servers, uint32_t* bytes) {
  CPartnerManager* partners = Partners();
  if (!partners) return;
  std::vector<CPeerPartner*> dead;
  for (const auto* list : {&peers, &servers}) {
    for (CPeerPartner* partner : *list) {
      if (partner->IsDead()) dead.push_back(partner);
    }
  }
  // Summed in 64 bits so two large budgets cannot wrap to 0.
  if (dead.empty() || uint64_t{m_nPeerAbility} + m_nServerAbility == 0) return;
  // Each slot with no source is offered to the first dead partner that still exists and has its
  // block; that partner is then taken off the list whether or not the request was made, so each
  // dead partner probes at most one slot.
  for (auto& [block, owned] : m_slots) {
    if (dead.empty()) break;
    CSlot* slot = owned.get();
    if (slot->IsScheduledThisTick() || !slot->GetCurrentSource().IsZero()) continue;
    for (auto it = dead.begin(); it != dead.end();) {
      CPeerPartner* partner = *it;
      if (!partners->FindPartner(partner->GetId())) {
        it = dead.erase(it);
        continue;
      }
      if (!partner->HasBlock(block)) {
        ++it;
        continue;
      }
      uint32_t got = 0;
      if (_SchdulePiece(slot, partner, &got, true) == 0) *bytes += got;
      dead.erase(it);
      break;
    }
  }
}
