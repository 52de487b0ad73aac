// Shared pieces of the member tests: identities and records, and a member
// manager whose node (clock, random draws, own record, tracker, sending) is
// played by the test.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "overlay/member_manager.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "protocol/packet_base.h"
#include "protocol/peer_base.h"

namespace overlay_test {

CGuid Id(uint16_t isp, uint16_t postcode, uint16_t city, uint32_t public_ip, uint32_t private_ip,
         uint16_t instance = 0);
// A record whose four ports derive from `udp` (TCP = udp + 10; public and
// private alike).
CPeerBase Record(const CGuid& id, uint16_t udp);
// Distinct records in one postcode, ordered by `n`; public address
// 10.0.0.n behind private 192.168.0.n.
CPeerBase Member(uint32_t n, uint16_t instance = 0);
// A tracker's join answer or a member answer holding the records.
CPacketBase* PeerList(uint16_t type, const std::vector<CPeerBase>& records);

struct SentPacket {
  CPacketBase* packet;  // one reference, released by the recorder
  CInetAddr to;
  int kind;
  uint16_t type() const { return packet->GetType(); }
  template <typename T>
  const T& As() const { return *dynamic_cast<const T*>(packet); }
};

// A member manager of a real (never started) download task whose node is
// scripted: the clock stands still unless moved, random draws come from a
// queue (0 when empty), and everything sent is kept for inspection.
class ScriptedMembers : public CMemberManager {
 public:
  static constexpr uint32_t kStart = 10000000;  // a tick far from 0
  explicit ScriptedMembers(MivoroDownLoadTask* task);
  ~ScriptedMembers() override;

  // Delivers a packet as the task would, then releases it; the result of
  // ParsePacket.
  int Deliver(CPacketBase* packet, const CInetAddr& source);
  // The packets of `type` sent so far.
  std::vector<const SentPacket*> SentOf(uint16_t type) const;
  void ClearSent();
  void Advance(uint32_t ms) { now += ms; }

  uint32_t now = kStart;
  std::deque<uint32_t> randoms;
  bool has_self = true;
  CPeerBase self;
  CInetAddr tracker;
  bool complete = false;
  int tracker_asks = 0;
  std::set<CInetAddr> unusable;
  struct Rtt {
    CGuid id;
    CInetAddr address;
    uint32_t ms;
  };
  std::vector<Rtt> rtts;
  std::vector<SentPacket> sent;
  int first_answers = 0;  // OnFirstAnswer calls

 protected:
  uint32_t Now() const override { return now; }
  uint32_t Random() override;
  bool Self(CPeerBase* out) const override;
  bool Send(CPacketBase* packet, const CInetAddr& to, int kind) override;
  CInetAddr Tracker() const override { return tracker; }
  bool IsTracker(const CInetAddr& address) const override;
  bool GameComplete() const override { return complete; }
  int AskTrackerForPeers() override;
  bool IsAddressUsable(const CInetAddr& address, int transport) const override;
  void OnMemberRtt(const CGuid& id, const CInetAddr& address, uint32_t rtt) override;
  void OnFirstAnswer() override { ++first_answers; }
};

// A download task for one game, not started and without a client peer.
struct GameTask {
  GameTask();
  DownLoadManager manager{nullptr};
  MivoroDownLoadTask task;
};

}  // namespace overlay_test
