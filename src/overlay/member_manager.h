// CMemberManager: the members of one download (the other nodes known to
// take part in the same game). It learns them from the tracker's join
// answers, from other members' member answers and gossip, and from pings
// of nodes it did not know; keeps them alive with pings and measures their
// round-trip times; asks the tracker to open NAT paths to members that never
// answer; drops members that stay silent and bars them for a while on the
// dead list. The partner manager picks its partners among the members.
//
// The table is ordered by CGuid (isp, postcode, city, public and private
// address, instance), so neighbouring entries are nodes close in the network.
// At most kMaxMembers are kept; every list a peer or tracker sends is
// bounded by that, and kTrackerPlaces of them are kept for members the
// tracker named, so nodes that announce themselves (or are announced by
// others) cannot crowd out the swarm the tracker knows.
//
// A packet speaks for a member only when it comes from one of the member's
// two addresses (public or private, both in its identity): a ping creates or
// updates a member only then, a pong or NAT probe counts as its answer only
// then, and a member request is answered only for a known member asking
// from its own address (the answer is ten times the request's size). A member answer is taken only from a member that was
// asked and only once per request. So a sender can neither fill the table
// with nodes at someone else's address nor redirect a real member, nor use
// this node to send traffic at a third party.
//
// Packets go to members over UDP through the client peer
// (task->Manager()->Peer()), addressed to the game's task (0x100) with the
// game's CGameId. Without a client peer nothing is sent.
//
// Threads: everything runs on the download task's runtime task, except
// MemberCount (any thread) and Dump (any thread: the debug shell). Writers
// and Dump share one lock so that a dump never sees the table mid-change.
// FindMember and SelectMembers hand out pointers into the table: task
// thread only, valid until the next call that may change the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "overlay/dead_member_list.h"
#include "overlay/peer_member.h"
#include "base/game_id.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "protocol/peer_base.h"

class CPacketBase;
class CPeerGossipPacket;
class CPeerListPacket;
class CPeerPingPongPacket;
class CPeerRequestPacket;
class CNatTransCmdPkt;
class MivoroDownLoadTask;

class CMemberManager {
 public:
  static constexpr size_t kMaxMembers = 100;
  static constexpr uint32_t kPartnerPlaces = 20;      // passive partners this node takes
  static constexpr size_t kMemberAnswerLimit = 30;    // records in one member answer
  static constexpr size_t kWantedMembers = 40;        // fewer answering ones: ask the tracker
  static constexpr size_t kFullJoinAnswer = 20;       // a shorter join answer: ask again
  // Places only members named by a tracker may take; pings, gossip and
  // member answers fill at most the rest.
  static constexpr size_t kTrackerPlaces = 40;
  // How long a member answer is awaited after its request.
  static constexpr uint32_t kMemberAnswerWaitMs = 30000;
  // Selection modes of SelectMembers.
  static constexpr int kSelectRecentlyActive = 0;     // INIT_BE, active within 10 s
  static constexpr int kSelectAnswered = 1;           // every member that ever answered

  // `task` is borrowed; it may be null (then the game id is zero and no
  // tracker is asked).
  explicit CMemberManager(MivoroDownLoadTask* task);
  virtual ~CMemberManager();
  CMemberManager(const CMemberManager&) = delete;
  CMemberManager& operator=(const CMemberManager&) = delete;

  // One received packet: TEE_PEER_JOIN_ACK and TEE_PEER_SHARE_PEER_ACK
  // (peer lists from the tracker), ping, pong, gossip, member request,
  // member answer, and TEE_NAT_TRANS_CMD. `source` is marked TCP when the
  // packet came over TCP. The caller keeps the packet and releases it.
  // 0; -1 when the packet is missing or not of the class its type needs.
  // Other types are ignored (0).
  int ParsePacket(uint16_t type, CPacketBase* packet, const CInetAddr& source);

  // The member timer's pass (every 1000 ms): asks for members, pings,
  // gossips, requests identities and NAT paths, drops dead members, expires
  // the dead list and, when too few members answer, asks the task to join
  // the game at the tracker (the task paces those joins). 0.
  int Maintain();

  // A member reached this node by another path (the client peer saw its
  // NAT probe ping): `port` is where it can be reached (its TCP port for a
  // BC member, else its UDP port). Counts as an answer. The client peer
  // passes on only probes that came from an address of the identity they
  // name (SpeaksFor).
  void OnLanPing(const CGuid& id, uint16_t port);

  // For a left or right tracker join (TEE_PEER_JOIN_LEFT_REQ,
  // TEE_PEER_JOIN_RIGHT_REQ) replaces *id with the smallest or largest
  // member identity, so the tracker answers with that side's neighbours;
  // leaves *id (the node's own) for a plain join or with no members.
  void ReferenceIdForJoin(uint16_t join_code, CGuid* id) const;

  // Whether a packet from `source` may speak for the node of `record`: it
  // comes from the record's public or private address.
  static bool SpeaksFor(const CPeerBase& record, const CInetAddr& source);

  // Any thread.
  size_t MemberCount() const { return member_count_.load(); }
  // Free places for passive partners of this node (0 to 20).
  uint32_t PartnerPlacesLeft() const;

  // ---- for the partner and buffer managers ---------------------------------------------------
  // The member with exactly this identity, or null. Task thread only.
  const CPeerMember* FindMember(const CGuid& id) const;
  // Up to 2 x `limit` members nearest to `id`, nearest first (the walk goes
  // outwards from id's place in the table and compares the differences of
  // isp, postcode, city, public and private address in that order). Mode
  // kSelectRecentlyActive takes INIT_BE members active within the last
  // 10000 ms; kSelectAnswered every member that is not NULL_BE. Task thread.
  std::vector<const CPeerMember*> SelectMembers(const CGuid& id, size_t limit, int mode) const;
  // Calls `visit` for every member in table order. Task thread.
  void ForEachMember(const std::function<void(const CPeerMember&)>& visit) const;

  // Moves a member to another MemberState. A member becoming PARTNER_P
  // takes one of this node's passive-partner places; one leaving PARTNER_P
  // gives it back; entering WILL_BE starts the identity-request clock;
  // entering INIT_BE resets the identity-request count. 0, or -1 for an
  // unknown member or state.
  int SetMemberState(const CGuid& id, int state);
  // The member's MemberState, or -1 when unknown.
  int GetMemberState(const CGuid& id) const;
  // 0 with the member's reported free passive-partner places, or -1.
  int GetMemberPlacesLeft(const CGuid& id, uint32_t* places) const;
  // Flags the member now (a refused partnership): an INIT_BE member marked
  // within the last 5 s is dropped by the next pass. 0, or -1.
  int MarkMember(const CGuid& id);
  // Records a ping-like contact made by someone else (a bitmap request). 0, or -1.
  int SetLastPingSent(const CGuid& id, uint32_t tick);
  // Records activity of the member (data or requests from it). 0, or -1.
  int SetActive(const CGuid& id, uint32_t tick);
  // Unbars the first dead-list entry whose public or private IPv4 (host
  // order) is `ip`: data came from that address after all. 0, or -1 when
  // none matched.
  int RemoveDeadAddress(uint32_t ip);
  bool IsOnDeadList(const CGuid& id) const;
  size_t DeadCount() const;

  // Prints the member table and the dead list on the console ("m" command).
  void Dump() const;

 protected:
  // ---- the node's side; tests stand in for it ------------------------------------------------
  virtual uint32_t Now() const;
  // A pseudo-random number for picking members.
  virtual uint32_t Random();
  // The node's own record: false when there is no client peer.
  virtual bool Self(CPeerBase* self) const;
  // Hands the packet (taken) to the client peer for `to` (kind 1 UDP, 0
  // TCP): true when handed on; without a peer the packet is released and
  // the result is false.
  virtual bool Send(CPacketBase* packet, const CInetAddr& to, int kind);
  // The tracker NAT requests go to; the zero address when none is known.
  virtual CInetAddr Tracker() const;
  virtual bool IsTracker(const CInetAddr& address) const;
  // Whether the game is complete (members are then no longer sought).
  virtual bool GameComplete() const;
  // Asks the task to join the game at the tracker: its result.
  virtual int AskTrackerForPeers();
  // Whether a packet may go to `address` over `transport` (0 TCP).
  virtual bool IsAddressUsable(const CInetAddr& address, int transport) const;
  // A member answered after `rtt` ms, from `address`: for the partner of
  // that identity, once partners keep round-trip times. Nothing by default.
  virtual void OnMemberRtt(const CGuid& id, const CInetAddr& address, uint32_t rtt);
  // A member answered for the first time (called outside the lock): the
  // task recruits partners at once.
  virtual void OnFirstAnswer();

  MivoroDownLoadTask* Task() const { return task_; }

 private:
  using Table = std::map<CGuid, std::unique_ptr<CPeerMember>>;

  // ---- table (member_manager.cpp) ------------------------------------------------------------
  CPeerMember* Find(const CGuid& id) const;
  // Find, then again with the isp field flipped between 0 and 1 (a node
  // may be known under either of its two ISP identities).
  CPeerMember* FindEitherIsp(const CGuid& id) const;
  // A new NULL_BE member, or null: the node itself, a full table, a zero
  // identity or one already present are refused.
  CPeerMember* CreateMember(const CPeerBase& record, uint32_t first_slot, uint32_t places_left,
                            uint32_t now);
  // CreateMember for a node no tracker named: refused as well once such
  // members fill all but kTrackerPlaces of the table.
  CPeerMember* CreateUntrackedMember(const CPeerBase& record, uint32_t first_slot,
                                     uint32_t places_left, uint32_t now);
  // A member one of whose addresses is `ip`, or null.
  CPeerMember* FindByAddress(uint32_t ip) const;
  // The member at `source` whose member answer is awaited, or null.
  CPeerMember* FindAsked(const CInetAddr& source, uint32_t now) const;
  // Removes the member, barring it for 60 s when it ever answered and 30
  // min when it never did; returns a passive place it held. Prints why.
  Table::iterator DeleteMember(Table::iterator it, uint32_t now);
  // A random member that is neither BC nor NULL_BE, or null (one draw).
  CPeerMember* RandomMember();
  void UpdateCount() { member_count_.store(members_.size()); }
  bool IsDead(const CPeerMember& member, uint32_t now) const;

  // ---- received packets (member_manager_packets.cpp) --------------------------------------
  void ProcessPing(const CPeerPingPongPacket& ping, const CInetAddr& source, uint32_t now);
  void ProcessPong(const CPeerPingPongPacket& pong, const CInetAddr& source, uint32_t now);
  void ProcessGossip(const CPeerGossipPacket& gossip, const CInetAddr& source, uint32_t now);
  void ProcessRequest(const CPeerRequestPacket& request, const CInetAddr& source, uint32_t now);
  // Returns whether the tracker should be asked again.
  bool ProcessPeerList(const CPeerListPacket& list, bool join_answer, uint32_t now);
  void ProcessNatCommand(const CNatTransCmdPkt& command, const CInetAddr& source);
  void ReversePing(const CGuid& id, uint16_t port, uint32_t now);
  // Calls OnFirstAnswer when a member left NULL_BE since the last call.
  void TellFirstAnswer();
  // Takes a new port from the source of a packet of a known member.
  void ResetAddress(CPeerMember* member, const CInetAddr& source);
  // Sends a reply over the transport the request came by.
  bool Reply(CPacketBase* packet, const CInetAddr& source);

  // ---- sending with per-member pacing (member_manager_send.cpp) --------------------------
  // Each returns whether the packet was handed on; the pacing ticks move
  // only then, so a failed send is retried on the next pass.
  bool SendPing(CPeerMember* member, uint32_t now);
  bool SendMemberRequest(CPeerMember* member, uint32_t now);
  bool SendGossip(CPeerMember* member, uint32_t now);
  bool SendIdentityRequest(CPeerMember* member, uint32_t now);
  bool SendNatRequest(CPeerMember* member, uint32_t now);
  CInetAddr AddressOf(const CPeerMember& member) const;
  uint32_t OwnPublicIp() const;
  const CGameId& Game() const;

  // ---- the pass (member_manager_maintain.cpp) -----------------------------------------------
  // Returns whether the tracker should be asked for peers.
  bool MaintainLocked(uint32_t now);

  MivoroDownLoadTask* const task_;
  mutable std::mutex lock_;  // the table and the dead list: writers and Dump
  // Set under the lock when a member left NULL_BE; OnFirstAnswer follows
  // once the lock is let go.
  bool first_answer_ = false;
  Table members_;
  CDeadMemberList dead_;
  std::atomic<size_t> member_count_{0};
  uint32_t last_member_req_ = 0;  // to anyone
  uint32_t partner_places_left_ = kPartnerPlaces;
  // Sent in pings and gossip; nothing in this node moves it.
  const uint32_t first_slot_ = 0;
};
