// CSlot: one block of the game while it is being fetched. It collects the
// block's 1024-byte data packets as they arrive (in any order), knows which
// packet indexes are still missing, remembers which partner is asked for the
// block now and which partners were asked before, and carries the deadline
// of the last request.
//
// The scheduler creates, reuses and deletes slots; the buffer manager stores
// received packets and, once the slot is full, assembles the block.
//
// Packets come from the network, so every index and length is checked before
// it touches the packet array: a packet of another block, beyond the packet
// count, of the wrong size or already present is refused and stays with the
// caller.
//
// Threads: a slot belongs to one download task and is used only on that
// task's thread. The count of existing slots may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "protocol/guid.h"

// Whether two ids name the same partner. Partners are kept apart by the id
// ordering, instance included: nodes on one host (or one NAT) differ only in
// their instance, a server among them too, so the source of a slot and the
// partners it already tried are told apart the same way.
inline bool SamePartnerId(const CGuid& a, const CGuid& b) { return !(a < b) && !(b < a); }

class CDataPacket;
class RingBuffer;

// A half-open run [begin, end) of packet indexes of one block.
struct PacketRange {
  uint16_t begin = 0;
  uint16_t end = 0;
  friend bool operator==(const PacketRange&, const PacketRange&) = default;
};

class CSlot {
 public:
  enum State : int {
    kEmpty = 0,    // no block yet
    kWaiting = 1,  // block known, nothing received
    kPartial = 2,  // some packets received
    kFull = 3,     // every packet received
  };
  // Packet indexes travel in 16 bits, so a block has at most this many.
  static constexpr uint32_t kMaxPacketCount = 0xFFFF;

  // An empty slot: state 0, block 0, no packet array.
  CSlot();
  // A slot waiting for `length` bytes of `block`: ceil(length / 1024)
  // packets (at most kMaxPacketCount; a longer block can never complete).
  CSlot(uint32_t block, uint32_t length);
  // Releases every stored packet.
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Drops every packet, the sources and the history, then starts over as a
  // new slot for `length` bytes of `block`.
  void Reset(uint32_t block, uint32_t length);

  // Sets the packet count (for a slot whose block length was not known),
  // growing the packet array to at least n entries and telling every stored
  // packet the new count. Packets at or beyond n cannot belong to the block
  // and are dropped. The state follows what is stored: an empty slot starts
  // waiting, and a slot that now holds all n packets is full.
  virtual void SetPacketCount(uint16_t n);

  // Stores a packet of this slot's block; the slot then owns it (and
  // releases it). 0, or -1 when the packet is null, of another block
  // ("PutPacket erroor "), beyond the packet count ("PutPacket erroor2 "),
  // of the wrong payload size for its index ("PutPacket erroor3 "), already
  // present, or the array cannot grow. On -1 the caller keeps the packet.
  int PutPacket(CDataPacket* packet);

  // Appends one (begin, end) range for every run of missing packets among
  // the first min(capacity, packet count) entries. -1 (nothing appended)
  // when the slot is empty or full, else 0.
  int GetMissingRanges(std::vector<PacketRange>* out) const;

  // Appends the block's bytes in packet order to `out`. Only a full slot
  // assembles: -1 when the slot is not full, a packet is missing, the bytes
  // do not add up to the block length, or the buffer refuses (nothing is
  // appended then), else 0.
  int ToBuffer(RingBuffer* out) const;

  // A request for this slot goes to partner `id`: the same partner again
  // counts one more request; a new one moves the previous source into the
  // history and starts at one request. Either way one more assignment.
  void AddSource(const CGuid& id);
  // Forgets the current source (which joins the history), its request count
  // and the deadline. Logged with the reason when there was a source.
  void ClearSche(const char* reason);
  // Forgets the current source, its request count and the history.
  void ResetSources();

  // The deadline of the last request (a tick; 0 = none).
  void SetDeadline(uint32_t tick) { m_nDeadline = tick; }
  uint32_t GetDeadline() const { return m_nDeadline; }
  // Whether a set deadline has passed. Ticks wrap, so the deadline counts
  // as passed once `now` is at most half the tick range after it.
  bool IsExpired(uint32_t now) const;
  bool IsExpired() const;

  // The next packet index not yet pushed to a partner.
  uint16_t GetScanPosition() const { return m_nScanPos; }
  void SetScanPosition(uint16_t pos) { m_nScanPos = pos; }

  // Set when the scheduler assigns the slot in a pass; cleared at the start
  // of every pass.
  bool IsScheduledThisTick() const { return m_bScheduledThisTick; }
  void SetScheduledThisTick(bool on) { m_bScheduledThisTick = on; }

  uint32_t GetBlock() const { return m_nBlock; }
  uint32_t GetBlockLength() const { return m_nBlockLength; }
  uint16_t GetPacketCount() const { return m_nPacketCount; }
  uint16_t GetReceived() const { return m_nReceived; }
  uint16_t GetMissing() const {
    return m_nReceived >= m_nPacketCount ? 0 : static_cast<uint16_t>(m_nPacketCount - m_nReceived);
  }
  uint32_t GetCapacity() const { return static_cast<uint32_t>(m_packets.size()); }
  State GetState() const { return m_eState; }
  bool IsFull() const { return m_eState == kFull; }
  bool HasPacket(uint16_t index) const {
    return index < m_packets.size() && m_packets[index] != nullptr;
  }
  uint32_t GetCreated() const { return m_nCreated; }
  uint32_t GetFullTime() const { return m_nFullTime; }

  // The partner asked now (zero when none) and how often it was asked.
  const CGuid& GetCurrentSource(uint16_t* requests = nullptr) const {
    if (requests) *requests = m_nSourceRequests;
    return m_currentSource;
  }
  uint16_t GetSourceRequests() const { return m_nSourceRequests; }
  uint16_t GetScheduleCount() const { return m_nScheduleCount; }
  const std::vector<CGuid>& GetSourceHistory() const { return m_history; }

  // Slots that exist in the process now (for the memory report).
  static int32_t ExistingCount() { return s_existing.load(std::memory_order_relaxed); }

 private:
  void ReleasePackets();
  // Starts as a new slot of `block` (packet array of count entries, all
  // empty); used by the constructor and Reset.
  void Start(uint32_t block, uint32_t length);
  // The payload size packet `index` of a block of known length must carry;
  // 0 beyond the block.
  uint32_t ExpectedPayload(uint32_t index) const;
  void AddToHistory(const CGuid& id);

  uint32_t m_nBlock = 0;
  uint16_t m_nScanPos = 0;
  std::vector<CDataPacket*> m_packets;  // by packet index; owned
  uint16_t m_nPacketCount = 0;
  uint16_t m_nReceived = 0;
  State m_eState = kEmpty;
  uint32_t m_nFullTime = 0;
  uint32_t m_nDeadline = 0;
  uint32_t m_nCreated = 0;
  uint32_t m_nBlockLength = 0;
  bool m_bScheduledThisTick = false;
  uint16_t m_nSourceRequests = 0;
  uint16_t m_nScheduleCount = 0;
  CGuid m_currentSource;
  std::vector<CGuid> m_history;

  static std::atomic<int32_t> s_existing;
};
