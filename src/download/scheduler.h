// CScheduler: decides, every 200 ms, which partner is asked for which
// packets of which blocks, and sends those requests.
//
// Blocks in transfer are slots (CSlot), owned here in the slot map. A pass
// keeps the slots in progress going with their partners (ContinueSche),
// finds a new provider for slots that lost theirs (EmtpyPieceSche), opens
// new slots for partners with spare tick budget, peers first and servers
// second (PeerAddPerfSche), probes dead partners with one sourceless slot
// each (KeepLive) and turns the pass's assignments into one packet-range
// request per partner (SendDataRequest). Each partner works on at most two
// slots; what is asked per pass is bounded by the partners' tick budgets and
// the host's download limit.
//
// The buffer manager looks up the slot of a received data packet
// (FindSlot) and drops a slot whose block was written or failed its hash
// (DelSchSlot).
//
// The node around it (clock, buffer, partners, own record, sending, the
// speed limiter) comes through protected virtual hooks, so tests can play
// it.
//
// Threads: everything runs on the owning download task's runtime task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "content/buffer_snapshot.h"
#include "download/slot.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"

class CPacketBase;
class CPartnerManager;
class CPeerBase;
class CPeerPartner;
class GameBufferManager;
class MivoroDownLoadTask;

// One block assigned to one partner in a pass.
struct CScheduleResultNode {
  uint32_t block = 0;
  uint32_t timeout = 0;  // the partner's slot time-out when assigned
  uint32_t bytes = 0;
  int kind = 0;          // 1 once a range is recorded
  std::vector<PacketRange> ranges;
};

class CScheduler {
 public:
  // A timer message closer than this to the previous pass only refreshes
  // the partners' budgets.
  static constexpr uint32_t kMinPassGapMs = 150;
  // Fewer missing blocks than this is the end game.
  static constexpr uint32_t kEndGameBlocks = 10;
  // Blocks one partner works on at once. Two leave a partner idle while a
  // request crosses the network and bound it to two blocks per 200 ms pass:
  // a game of 1000 small files took 110 s for 32 MiB on 127.0.0.1 (0.3 MB/s,
  // one block per file). 16 took it to 21 s; with the refill on completion
  // (OnBlockDone) the pass no longer paces small blocks.
  static constexpr size_t kMaxSlotsPerPartner = 16;
  // Bytes the partners may still owe on all slots before one is given
  // another: every packet that arrives is one message on the task's queue
  // (5000 deep) and one datagram in the socket's receive buffer. With 16
  // blocks of 1 MiB asked at once the queue overflowed on 127.0.0.1, the
  // block's gaps were asked again only after the wait for gaps (20 s for a
  // server partner): a 128 MiB game stood 10 s at 99%. Bounded per partner
  // instead, three getters serving each other still overflowed it.
  static constexpr uint32_t kMaxOwedBytes = 4u << 20;
  // A partner is given new work only with at least this tick budget.
  static constexpr uint32_t kMinBudget = 1024;
  static constexpr uint32_t kPacketSize = 1024;

  // Per partner (id order), per block (ascending): this pass's assignments.
  using Results = std::map<CGuid, std::map<uint32_t, CScheduleResultNode>>;

  // `task` is borrowed and may be null (then the hooks find nothing).
  explicit CScheduler(MivoroDownLoadTask* task);
  // Deletes every slot.
  virtual ~CScheduler();
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  // One pass. 0; -1 when the buffer is not ready, there is no partner
  // manager or nobody may be asked.
  int Maintain();
  // Drops the slot of `block`: `partner` (or, when null, the slot's current
  // source) forgets the block, and the slot and its packets are deleted.
  // 0, or -1 when the block has no slot.
  int DelSchSlot(uint32_t block, CPeerPartner* partner);
  // A block of `partner` was completed: opens new slots for it at once, out
  // of what is left of its tick budget, and sends their request, instead of
  // leaving the partner short of work until the next pass. Nothing while a
  // download limit is set (the pass keeps to it) or between passes of the
  // end game. 0, or -1 when nothing was asked.
  int OnBlockDone(CPeerPartner* partner);

  // The slot of `block`, or null.
  CSlot* FindSlot(uint32_t block) const;
  size_t SlotCount() const { return m_slots.size(); }
  bool IsInProgress(uint32_t block) const { return m_inProgress.count(block) != 0; }
  size_t InProgressCount() const { return m_inProgress.size(); }
  std::vector<uint32_t> SlotBlocks() const;

  // Figures of the last pass.
  const Results& LastResults() const { return m_results; }
  uint32_t RequestedThisPass() const { return m_nRequested; }
  uint32_t AbilityAtStart() const { return m_nAbilityAtStart; }
  uint32_t PeerAbilityAtStart() const { return m_nPeerAbilityAtStart; }
  uint32_t ServerAbilityAtStart() const { return m_nServerAbilityAtStart; }
  uint32_t EmptyCount() const { return m_nEmptyCount; }

 protected:
  // ---- the node's side; tests stand in for it ------------------------------------------------
  virtual uint32_t Now() const;
  virtual GameBufferManager* Buffer() const;
  virtual CPartnerManager* Partners() const;
  // The node's own record: false when there is no client peer.
  virtual bool Self(CPeerBase* self) const;
  // The speed limiter's download budget for one tick (0: unlimited).
  virtual uint32_t DownloadBudget() const;
  // Length of `block` from the seed; 0 when unknown.
  virtual uint32_t BlockLength(uint32_t block) const;
  // Hands the packet (taken) on to `to` (transport 0 TCP, 1 UDP) when the
  // task accepts the address; otherwise releases it. 0 or -1.
  virtual int Send(CPacketBase* packet, const CInetAddr& to, int transport);

  MivoroDownLoadTask* Task() const { return m_pTask; }

 private:
  using SlotMap = std::map<uint32_t, std::unique_ptr<CSlot>>;

  int _SchdulePiece(CSlot* slot, CPeerPartner* partner, uint32_t* bytes, bool keep_out);
  void ContinueSche(uint32_t* bytes);
  void EmtpyPieceSche(std::vector<CSlot*>* pending, uint32_t* bytes);
  void PeerAddPerfSche(const std::vector<CPeerPartner*>& candidates, std::vector<CSlot*>* pending,
                       uint32_t* bytes, uint32_t allowance);
  void KeepLive(const std::vector<CPeerPartner*>& peers, const std::vector<CPeerPartner*>& servers,
                uint32_t* bytes);
  void SendDataRequest();

  // Records an assignment; an empty range list adds nothing.
  void AddResult(const CGuid& partner, uint32_t block, uint32_t timeout, uint32_t bytes,
                 const std::vector<PacketRange>& ranges);
  // A request for the slot of `block` went to `id`, answer due by `deadline`.
  void MarkRequested(uint32_t block, uint32_t deadline, const CGuid& id);
  // Picks a block of `avail` (random start when many), or false.
  static bool ChooseBlock(const CBufferSnapshot& avail, uint32_t count, uint32_t* block);
  // Where and how a request for `partner` goes.
  CInetAddr RequestAddress(const CPeerPartner& partner, int* transport) const;
  // A slot of the pending list (with the fewest packets) made into the slot
  // of `block`, or a new one; placed in the slot map. Null when the block
  // has a slot already.
  CSlot* OpenSlot(uint32_t block, uint32_t length, std::vector<CSlot*>* pending);
  void ReduceAbility(bool server, uint32_t bytes);
  // Bytes still missing of the slots some partner is asked for.
  uint64_t Owed() const;

  MivoroDownLoadTask* const m_pTask;
  CBufferSnapshot m_needed;  // set = block still missing
  SlotMap m_slots;
  std::set<uint32_t> m_inProgress;  // slots scheduled at least once
  Results m_results;
  uint32_t m_nRequested = 0;
  uint32_t m_nAbility = 0;
  uint32_t m_nServerAbility = 0;
  uint32_t m_nPeerAbility = 0;
  uint32_t m_nEmptyCount = 0;
  uint32_t m_nAbilityAtStart = 0;
  uint32_t m_nServerAbilityAtStart = 0;
  uint32_t m_nPeerAbilityAtStart = 0;
  uint32_t m_nLastPass = 0;
  bool m_bPassed = false;  // a pass ran before (the first is never too close)
};
