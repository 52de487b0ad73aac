// CPartnerManager: the partners of one download, the nodes it exchanges
// bitmaps and blocks with. It recruits partners among the members (an
// identity handshake; file servers become partners at once), answers other
// nodes' handshakes, takes in partners' bitmaps and asks for them every
// 10 s, keeps each partner's transfer figures and capacity estimate for the
// scheduler, and drops partners that stop being useful: dead ones, silent
// passive ones, and at most one weak active partner a minute when all 20
// active places are taken.
//
// Packets go over UDP through the client peer, addressed to the game's task
// (0x100) with the game's CGameId. Without a client peer nothing is sent.
//
// The node around it comes through protected virtual hooks, so tests can
// play it. The member manager and the held-blocks bitmap of the task's
// buffer are not reachable from the task yet: Members() and OwnBitmap()
// return null by default until the task wires them. Without members no
// partner is recruited or accepted; without an own bitmap no bitmap is
// requested.
//
// Threads: everything runs on the download task's runtime task, except
// PartnerCount and ActiveCount (any thread) and Dump (any thread: the debug
// shell). Changes to the partner map and the transfer table and Dump share
// one lock, so a dump never sees the map mid-change. Partner pointers handed
// out are valid on the task thread until the next call that may remove
// partners (Maintain, ParsePacket, the Remove and Take calls).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "download/peer_partner.h"
#include "base/game_id.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "protocol/peer_base.h"

class CBMPacket;
class CBufferSnapshot;
class CMemberManager;
class CPacketBase;
class CPeerPartnerIdentityAckPacket;
class CPeerRequestPacket;
class CReqBasePacket;
class MivoroDownLoadTask;

class CPartnerManager {
 public:
  // Active partners (from handshakes) this node recruits.
  static constexpr uint32_t kMaxActive = 20;
  // With every active place taken, one weak partner may be replaced this often.
  static constexpr uint32_t kReplaceGapMs = 60001;
  static constexpr uint32_t kRecruitGapMs = 2000;
  static constexpr uint32_t kSmoothGapMs = 30000;
  static constexpr uint32_t kDeadSweepGapMs = 15000;
  static constexpr uint32_t kBitmapRequestGapMs = 10000;
  // Partners younger than this are never swept; passive partners silent
  // longer than this are.
  static constexpr uint32_t kPartnerAgeMs = 60000;
  // An active partner that delivered less than this share of what it was
  // asked for is swept.
  static constexpr float kUselessRatio = 0.05f;
  static constexpr uint32_t kCacheIdleMs = 60000;
  // Addresses in the transfer table; data from more addresses is not tabled.
  static constexpr size_t kMaxTransferEntries = 1024;
  // UpdateAbilities runs one estimator step per partner every this many visits.
  static constexpr uint32_t kEstimatorEvery = 5;

  // KB requested from and received from one address.
  struct Transfer {
    uint32_t requestedKB = 0;
    uint32_t receivedKB = 0;
  };

  // `task` is borrowed; it may be null (then the game id is zero, the
  // block count unknown and nothing is sent).
  explicit CPartnerManager(MivoroDownLoadTask* task);
  // Deletes every partner still held.
  virtual ~CPartnerManager();
  CPartnerManager(const CPartnerManager&) = delete;
  CPartnerManager& operator=(const CPartnerManager&) = delete;

  // One received packet: TEE_PEER_BUFF_BM, TEE_PEER_IDENTITY_REQ,
  // TEE_PEER_IDENTITY_ACK and TEE_PEER_PARTNER_CANCLE. `source` is marked
  // TCP when the packet came over TCP. The caller keeps the packet and
  // releases it. 0 when handled; -1 when the packet is missing, not of the
  // class its type needs, or dropped (no seed yet, an unknown sender).
  // Other types are ignored (0).
  int ParsePacket(uint16_t type, CPacketBase* packet, const CInetAddr& source);

  // The partner timer's pass (every 1000 ms): forgets slot records of
  // partners whose TCP connection is gone, releases idle upload caches,
  // smooths request counts (30 s), sweeps dead partners (15 s) and, while
  // the game is incomplete, recruits partners and asks them for bitmaps. 0.
  int Maintain();

  // Any thread.
  size_t PartnerCount() const { return partner_count_.load(); }
  uint32_t ActiveCount() const { return active_count_.load(); }
  // Server partners met by the last bitmap-request pass.
  uint32_t ServerCount() const { return server_count_; }

  // Prints the partners, their slot records and the transfer table on the
  // console (the shell's "p" command). Any thread.
  void Dump() const;

  // ---- the partner map (task thread) ---------------------------------------------------------
  // Takes the partner and 0; -1 (the caller keeps it) for a null partner or
  // an id already present. Computes its closeness and starting capacity; a
  // server partner's last activity becomes now.
  int AddPartner(CPeerPartner* partner);
  CPeerPartner* FindPartner(const CGuid& id) const;
  // The partner a data request names, or null when the source is not the
  // partner's own (SpeaksFor). The partner's address never changes here.
  CPeerPartner* FindPartnerForPacket(const CGuid& id, const CInetAddr& source);
  // Whether a packet from `source` may speak for `partner`: over TCP, from
  // one of its IPv4 addresses; by datagram, from its stored address or its
  // public or private address with that address's UDP port (any other port
  // of its address is refused).
  static bool SpeaksFor(const CPeerPartner& partner, const CInetAddr& source);
  // The partner that sends from this address: of the partners whose public
  // or private IPv4 is the address's, the one using its port, else the first.
  CPeerPartner* FindPartnerByAddress(const CInetAddr& address) const;
  // Appends every partner (still owned here) and returns how many.
  size_t AllPartners(std::vector<CPeerPartner*>* out) const;
  // Hands every partner to the caller; the map and the active count are
  // then empty. Returns how many.
  size_t TakeAllPartners(std::vector<std::unique_ptr<CPeerPartner>>* out);
  // The end of a complete download: hands the passive partners (the nodes
  // fetching from here, which the share side goes on serving) to the
  // caller and deletes every other partner with a cancel, so that none
  // goes on counting on this node as its partner. The map and the active
  // count are then empty. With no list every partner is cancelled (a
  // node leaving unfinished). Returns how many partners there were.
  size_t HandOverPassivePartners(std::vector<std::unique_ptr<CPeerPartner>>* passive);
  // Calls `visit` for every partner in id order.
  void ForEachPartner(const std::function<void(CPeerPartner&)>& visit);

  // ---- for the scheduler -----------------------------------------------------------------------
  // Refreshes every partner's tick budget (capacity / 5), starting a
  // partner's capacity when it has none and otherwise running one estimator
  // step on every fifth visit of that partner (once a second at the
  // scheduler's 200 ms). Returns the peers' sum; the servers' goes to
  // `*server_budget` (optional).
  uint32_t UpdateAbilities(uint32_t* server_budget);
  // Fills the candidates: peers whose bitmap is known and servers whose TCP
  // address is usable (either list optional). Forgets the slot records of
  // dead partners and resets stale slot time-outs.
  void CollectSchedulable(std::vector<CPeerPartner*>* peers, std::vector<CPeerPartner*>* servers);
  // The candidates of the last CollectSchedulable (peers, then servers).
  const std::vector<CPeerPartner*>& Candidates() const { return candidates_; }
  // Appends every partner that holds `block`; returns how many of them are
  // not servers.
  size_t CollectOwners(uint32_t block, std::vector<CPeerPartner*>* out) const;
  // The owner to ask for a block nobody serves now: the first in closeness
  // (or end-game) order that is alive, not a server, has a tick budget of
  // at least 1024 bytes, fewer than 2 slots and is not in `history`; null
  // when none.
  CPeerPartner* BestProvider(std::vector<CPeerPartner*> owners, const std::vector<CGuid>& history,
                             bool end_game) const;
  // Sorts partners nearest first: higher closeness level (or, in the end
  // game, higher total ratio), then larger tick budget, then shorter base
  // slot time-out, then the higher id.
  static void SortPartners(std::vector<CPeerPartner*>* partners, bool end_game);
  static bool ComesBefore(const CPeerPartner& a, const CPeerPartner& b, bool end_game);
  // A data request of `bytes` sent to `partner` at `address`: the
  // partner's counters and the transfer table.
  void AccountRequest(CPeerPartner* partner, const CInetAddr& address, uint32_t bytes);

  // ---- for the buffer manager and upload serving -------------------------------------------
  // Data of `length` bytes of `block` from `source`: the partner with that
  // IPv4 (none: null, nothing counted), its counters and activity, its slot
  // transfer record and the transfer table.
  CPeerPartner* AccountReceived(const CInetAddr& source, uint32_t block, uint32_t length);
  // Sets the last activity of the partner with the address's IPv4 to now.
  // 0, or -1 when there is none.
  int TouchPartner(const CInetAddr& address);

  // ---- transfer table --------------------------------------------------------------------------
  // Adds ceil(bytes / 1024) to the address's requested or received KB.
  void AddTransferRequested(const CInetAddr& address, uint32_t bytes);
  void AddTransferReceived(const CInetAddr& address, uint32_t bytes);
  // false when the address has no entry.
  bool GetTransfer(const CInetAddr& address, Transfer* out) const;
  size_t TransferCount() const;

  // ---- partnership steps (task thread; Maintain runs them) --------------------------------------
  // Sends TEE_PEER_PARTNER_CANCLE carrying `id` over UDP to `address`.
  // 0, or -1 when it could not be handed on.
  int SendCancel(const CGuid& id, const CInetAddr& address);
  // Asks the partner for its bitmap from `start` (or from where its last
  // answer ended), at most every 10 s. 0 when sent, else -1.
  int RequestBitMap(uint32_t start, CPeerPartner* partner);
  // Recruits members as partners (see the class comment).
  void GetMorePartners();
  // A member answered for the first time: recruits at once while active
  // places are free (the periodic recruiting every kRecruitGapMs stays as
  // the retry). Nothing once the game is complete.
  void RecruitNow();
  // The game's seed arrived: every partner is asked for its bitmap at once
  // (a request before it could not be sent), within RequestBitMap's gap.
  void RequestBitmapsNow();
  // Sweeps dead and useless active partners and silent passive ones.
  void RemoveDeadPartners();
  // Removes and deletes the partner, giving its member back.
  void RemoveMostInactivePartner(CPeerPartner* partner);

 protected:
  // ---- the node's side; tests stand in for it ------------------------------------------------
  virtual uint32_t Now() const;
  // The node's own record: false when there is no client peer.
  virtual bool Self(CPeerBase* self) const;
  // Hands the packet (taken) to the client peer for `to` (kind 1 UDP, 0
  // TCP): true when handed on; without a peer the packet is released and
  // the result is false.
  virtual bool Send(CPacketBase* packet, const CInetAddr& to, int kind);
  // The task's member manager. Null until the task wires it in.
  virtual CMemberManager* Members() const;
  // The task's held-blocks bitmap (null until a seed is loaded). Null
  // until the task wires its buffer in.
  virtual const CBufferSnapshot* OwnBitmap() const;
  // Whether every block of the game is held.
  virtual bool GameComplete() const;
  // The game's block count; 0 while no seed is known.
  virtual uint32_t BlockCount() const;
  // Whether a packet may go to `address` over `transport` (0 TCP).
  virtual bool IsAddressUsable(const CInetAddr& address, int transport) const;
  // Whether the client peer holds a TCP connection to `address`.
  virtual bool HasTcpConnection(const CInetAddr& address) const;
  // The process's block-cache limit L.
  virtual uint32_t CacheLimit() const;
  // The partner timer's period.
  virtual uint32_t MaintainPeriod() const;

  MivoroDownLoadTask* Task() const { return task_; }

 private:
  using Map = std::map<CGuid, std::unique_ptr<CPeerPartner>>;

  // ---- received packets (partner_manager_packets.cpp) -------------------------------------
  int UpdateBufferSnapshot(const CBMPacket& bitmap, const CInetAddr& source);
  int ProcessIdentityReq(const CPeerRequestPacket& request, const CInetAddr& source);
  int ProcessIdentityAck(const CPeerPartnerIdentityAckPacket& ack, const CInetAddr& source);
  int ProcessCanclePartner(const CReqBasePacket& cancel, const CInetAddr& source);

  // ---- map changes (partner_manager.cpp) -------------------------------------------------------
  // Removes the entry (under the lock) and hands its partner to the caller.
  std::unique_ptr<CPeerPartner> Erase(Map::iterator it);
  // One fewer active partner when `partner` was one; false when the count
  // was already 0.
  bool DropActive(const CPeerPartner& partner);
  void UpdateCount() { partner_count_.store(partners_.size()); }
  // Where to reach a member: its private address when it shares this
  // node's public address, else its public one (a zero public port falls
  // back to the private port); its TCP port for a server, else UDP.
  static CInetAddr AddressFor(const CPeerBase& record, uint32_t own_public_ip);
  // A new partner for the member record, reached at `address`.
  std::unique_ptr<CPeerPartner> MakePartner(const CPeerBase& record, const CInetAddr& address) const;
  uint32_t OwnPublicIp() const;
  const CGameId& Game() const;
  CPeerPartner* FindEitherIsp(const CGuid& id) const;
  // The non-server active partner with the fewest smoothed requests.
  CPeerPartner* MostInactivePartner() const;
  // Stamps every periodic step's last run with `now` the first time.
  void StartClock(uint32_t now);

  MivoroDownLoadTask* const task_;
  mutable std::mutex lock_;  // partner map and transfer table changes; Dump
  Map partners_;
  std::atomic<size_t> partner_count_{0};
  std::atomic<uint32_t> active_count_{0};
  // When each periodic step last ran; stamped by the first pass (one timer
  // period after the task starts) or the first recruiting.
  bool clock_started_ = false;
  uint32_t last_smooth_ = 0;
  uint32_t last_sweep_ = 0;
  uint32_t last_recruit_ = 0;
  uint32_t last_bitmap_pass_ = 0;
  uint32_t last_replace_ = 0;
  uint32_t server_count_ = 0;
  std::vector<CPeerPartner*> candidates_;
  std::map<CInetAddr, Transfer> transfers_;
};
