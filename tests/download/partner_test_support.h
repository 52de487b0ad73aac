// Shared pieces of the partner tests: identities, a member manager and a
// partner manager whose node (clock, own record, sending, the task's
// bitmap) is played by the test, and a node of both bound to one never
// started download task.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "content/buffer_snapshot.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "overlay/member_manager.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/peer_base.h"
#include "protocol/tracker_packets.h"

namespace partner_test {

constexpr uint32_t kStart = 10000000;  // a tick far from 0
constexpr uint32_t kLimit = 0x400000;  // the clients' block-cache limit

inline CGuid Id(uint16_t isp, uint16_t postcode, uint16_t city, uint32_t public_ip,
                uint32_t private_ip, uint16_t instance = 0) {
  CGuid id;
  id.instance = instance;
  id.isp = isp;
  id.postcode = postcode;
  id.city = city;
  id.publicIp = public_ip;
  id.privateIp = private_ip;
  return id;
}

// TCP ports are the UDP port + 10, public and private alike.
inline CPeerBase Record(const CGuid& id, uint16_t udp) {
  return CPeerBase(id, static_cast<uint16_t>(udp + 10), udp, static_cast<uint16_t>(udp + 10), udp);
}

// Node n of one postcode: public 10.0.0.n behind private 192.168.0.n. Its
// id sorts with n; the test's own node is n = 240.
inline CPeerBase Node(uint32_t n, uint16_t instance = 0) {
  return Record(Id(1, 100, 7, 0x0A000000u + n, 0xC0A80000u + n, instance),
                static_cast<uint16_t>(20000 + n));
}

inline CInetAddr PublicUdp(const CPeerBase& r) {
  return CInetAddr(r.GetPublicIp(), r.GetPublicUdpPort());
}

struct SentPacket {
  CPacketBase* packet;  // one reference, released by the recorder
  CInetAddr to;
  int kind;
  uint16_t type() const { return packet->GetType(); }
  template <typename T>
  const T& As() const { return *dynamic_cast<const T*>(packet); }
};

// Keeps what a manager sends, and releases it at the end.
struct Outbox {
  ~Outbox() { Clear(); }
  void Clear() {
    for (SentPacket& s : sent) s.packet->Release();
    sent.clear();
  }
  std::vector<const SentPacket*> Of(uint16_t type) const {
    std::vector<const SentPacket*> out;
    for (const SentPacket& s : sent) {
      if (s.type() == type) out.push_back(&s);
    }
    return out;
  }
  std::vector<SentPacket> sent;
};

// The node both managers see: one clock and one own record.
struct Scripted {
  uint32_t now = kStart;
  CPeerBase self = Node(240);
};

class TestMembers : public CMemberManager {
 public:
  TestMembers(MivoroDownLoadTask* task, Scripted* node) : CMemberManager(task), node_(node) {}
  Outbox out;

 protected:
  uint32_t Now() const override { return node_->now; }
  uint32_t Random() override { return 0; }
  bool Self(CPeerBase* self) const override {
    *self = node_->self;
    return true;
  }
  bool Send(CPacketBase* packet, const CInetAddr& to, int kind) override {
    out.sent.push_back(SentPacket{packet, to, kind});
    return true;
  }
  CInetAddr Tracker() const override { return CInetAddr(); }
  // AddMember's join answers come from here.
  bool IsTracker(const CInetAddr& address) const override {
    return address.GetIp() == 0x7F000001u && address.GetPort() == 7;
  }
  bool GameComplete() const override { return false; }
  int AskTrackerForPeers() override { return 0; }
  bool IsAddressUsable(const CInetAddr&, int) const override { return true; }

 private:
  Scripted* node_;
};

class TestPartners : public CPartnerManager {
 public:
  TestPartners(MivoroDownLoadTask* task, Scripted* node, CMemberManager* members)
      : CPartnerManager(task), node_(node), members_(members) {}
  Outbox out;
  bool has_peer = true;
  bool complete = false;
  CBufferSnapshot own;  // the task's held blocks; empty: no seed yet
  std::set<CInetAddr> unusable;
  std::set<CInetAddr> connected;
  uint32_t limit = kLimit;

 protected:
  uint32_t Now() const override { return node_->now; }
  bool Self(CPeerBase* self) const override {
    if (!has_peer) return false;
    *self = node_->self;
    return true;
  }
  bool Send(CPacketBase* packet, const CInetAddr& to, int kind) override {
    if (!has_peer) {
      packet->Release();
      return false;
    }
    out.sent.push_back(SentPacket{packet, to, kind});
    return true;
  }
  CMemberManager* Members() const override { return members_; }
  const CBufferSnapshot* OwnBitmap() const override { return own.Empty() ? nullptr : &own; }
  bool GameComplete() const override { return complete; }
  bool IsAddressUsable(const CInetAddr& address, int transport) const override {
    return transport != 0 || unusable.count(address) == 0;
  }
  bool HasTcpConnection(const CInetAddr& address) const override {
    return connected.count(address) != 0;
  }
  uint32_t CacheLimit() const override { return limit; }

 private:
  Scripted* node_;
  CMemberManager* members_;
};

// One node of a game: a never started task without a client peer, its
// members and its partners, all on the scripted clock.
struct GameNode {
  static CGameId Game() {
    CGameId game;
    game.FromString(std::string(40, 'A').c_str());
    return game;
  }
  explicit GameNode(uint32_t self_n = 240, uint32_t blocks = 100)
      : task(&manager, "MVR://Game&4096&" + std::string(40, 'A') + "=77", "/nonexistent/game",
             false, "") {
    task.SetGameId(Game());
    task.SetGameNumber(77);
    task.SetBlockCount(static_cast<int>(blocks));
    node.self = Node(self_n);
  }

  // Makes `record` a member that answers pings (INIT_BE, active now).
  void AddMember(const CPeerBase& record, uint32_t places_left = 20) {
    auto* list = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, Game());
    list->AddPeer(record);
    members.ParsePacket(TEE_PEER_JOIN_ACK, list, CInetAddr(0x7F000001u, 7));
    list->Release();
    auto* pong =
        new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, Game(), 0, 0, places_left, record);
    members.ParsePacket(TEE_PEER_PONG, pong, PublicUdp(record));
    pong->Release();
  }
  // Delivers a packet to the partner manager as the task would, then
  // releases it; the result of ParsePacket.
  int Deliver(CPacketBase* packet, const CInetAddr& source) {
    int rc = partners.ParsePacket(packet->GetType(), packet, source);
    packet->Release();
    return rc;
  }
  int Ack(const CPeerBase& from, uint8_t result) {
    return Deliver(new CPeerPartnerIdentityAckPacket(TEE_TASK_GAME, Game(), result, from),
                   PublicUdp(from));
  }
  int Request(const CPeerBase& from) {
    return Deliver(new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME, Game(), from),
                   PublicUdp(from));
  }
  int MemberState(const CPeerBase& r) const { return members.GetMemberState(r.GetId()); }
  // A finished-blocks bitmap for the task (a seed is known).
  void GiveOwnBitmap(uint32_t blocks = 100) { partners.own.Set(0, blocks); }

  DownLoadManager manager{nullptr};
  MivoroDownLoadTask task;
  Scripted node;
  TestMembers members{&task, &node};
  TestPartners partners{&task, &node, &members};
};

}  // namespace partner_test
