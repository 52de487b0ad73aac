// Two nodes on 127.0.0.1, each a client peer with its own transmitter and a
// member manager on the real clock: they find each other from a join
// answer, ping and pong, pass on members, and a NAT command from the
// tracker makes one probe the other. The test thread plays both download
// tasks, feeding each manager what its node received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "download/download_manager.h"
#include "loopback_udp.h"
#include "download/mivoro_download_task.h"
#include "member_test_support.h"
#include "overlay/member_manager.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

using overlay_test::Id;
using overlay_test::PeerList;

constexpr uint32_t kLoopback = 0x7F000001u;

// A client peer whose received packets wait in an inbox for the test
// instead of going to a task.
class OverlayNode : public CClientPeer {
 public:
  OverlayNode(uint32_t transmitter_task, uint16_t city) {
    SetFeatureType(1);  // never registers
    TransmitterOptions o;
    o.taskId = transmitter_task;
    o.firstTickMs = 600000;
    o.tickPeriodMs = 600000;
    SetTransmitterOptions(o);
    AddPort(0, kPortUdp);
    ok_ = CSysPeer::Initialize() == 0 && StartTransmitter() == 0;
    SetId(Id(1, 100, city, kLoopback, kLoopback));
    SetPublicUdpPort(GetPrivateUdpPort());
  }
  ~OverlayNode() override {
    Stop();
    for (Received& r : inbox_) r.packet->Release();
  }
  bool ok() const { return ok_; }
  CInetAddr UdpAddress() const { return CInetAddr(kLoopback, GetPrivateUdpPort()); }

  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t length, const CInetAddr& source,
                     const CInetAddr&, int kind) override {
    const uint16_t type = CPacketBase::PeekType(data, length);
    CPacketBase* packet = RestoreNetPacket(type, data, length);
    if (!packet) return -1;
    std::lock_guard<std::mutex> guard(lock_);
    const CInetAddr from(source.GetIp(), source.GetPort(), kind == 0);
    inbox_.push_back(Received{type, packet, from});
    arrived_.notify_all();
    return 0;
  }

  // Hands every packet received so far to `members` (as the download task
  // would) until `done` holds; false after 20 s without it.
  bool DeliverUntil(CMemberManager& members, const std::function<bool()>& done,
                    std::deque<uint16_t>* types = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::deque<Received> batch;
      {
        std::unique_lock<std::mutex> lock(lock_);
        if (!arrived_.wait_until(lock, deadline, [&] { return !inbox_.empty(); })) return false;
        batch.swap(inbox_);
      }
      for (Received& r : batch) {
        if (types) types->push_back(r.type);
        members.ParsePacket(r.type, r.packet, r.source);
        r.packet->Release();
      }
    }
    return true;
  }

 private:
  struct Received {
    uint16_t type;
    CPacketBase* packet;
    CInetAddr source;
  };
  bool ok_ = false;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Received> inbox_;
};

// A download task of the game on the node, never started.
struct NodeTask {
  NodeTask(OverlayNode& node, const CGameId& game)
      : task(node.GetDownLoadManager(), "MVR://Game&1&" + game.ToString() + "=9", "/nonexistent",
             false, "") {
    task.SetGameId(game);
    task.SetGameNumber(9);
  }
  MivoroDownLoadTask task;
};

CGameId Game() {
  CGameId game;
  game.FromString(std::string(40, 'C'));
  return game;
}

TEST(MemberNetwork, TwoNodesPingPongAndPassOnMembers) {
  OverlayNode a(0x2E31, 1), b(0x2E32, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  NodeTask task_a(a, Game()), task_b(b, Game());
  CMemberManager members_a(&task_a.task), members_b(&task_b.task);
  ::testing::internal::CaptureStdout();

  // The tracker tells B about A, and A about C, a node that answers A.
  const CPeerBase record_a = a.Self();
  const CPeerBase record_c(Id(1, 100, 3, kLoopback, kLoopback), 9, 9, 9, 9);
  const CInetAddr tracker(kLoopback, 7);
  a.AddTracker(tracker);
  b.AddTracker(tracker);
  for (auto [members, record] :
       {std::pair{&members_b, record_a}, std::pair{&members_a, record_c}}) {
    CPacketBase* join = PeerList(TEE_PEER_JOIN_ACK, {record});
    ASSERT_EQ(members->ParsePacket(TEE_PEER_JOIN_ACK, join, tracker), 0);
    join->Release();
  }
  ASSERT_EQ(members_a.SetMemberState(record_c.GetId(), INIT_BE), 0);

  // B pings A; A learns B from the ping and answers.
  members_b.Maintain();
  std::deque<uint16_t> seen_by_a;
  ASSERT_TRUE(a.DeliverUntil(
      members_a, [&] { return members_a.FindMember(b.Self().GetId()) != nullptr; }, &seen_by_a));
  EXPECT_EQ(seen_by_a.front(), TEE_PEER_PING);
  const CPeerMember* b_at_a = members_a.FindMember(b.Self().GetId());
  EXPECT_TRUE(b_at_a->SameRecord(b.Self()));

  ASSERT_TRUE(b.DeliverUntil(members_b, [&] {
    const CPeerMember* m = members_b.FindMember(record_a.GetId());
    return m && m->State() == INIT_BE;
  }));
  const CPeerMember* a_at_b = members_b.FindMember(record_a.GetId());
  EXPECT_GE(a_at_b->Rtt(), 0);
  EXPECT_TRUE(a_at_b->HasAnswered());

  // Now A answers pings: B asks it for members and learns C.
  members_b.Maintain();
  ASSERT_TRUE(a.DeliverUntil(members_a, [&] {
    return std::find(seen_by_a.begin(), seen_by_a.end(), TEE_PEER_MEMBER_REQ) != seen_by_a.end();
  }, &seen_by_a));
  ASSERT_TRUE(
      b.DeliverUntil(members_b, [&] { return members_b.FindMember(record_c.GetId()) != nullptr; }));
  EXPECT_EQ(members_b.MemberCount(), 2u);
  EXPECT_EQ(members_b.FindMember(record_c.GetId())->State(), NULL_BE);

  // A NAT command from A's tracker makes A probe B with the value B's peer
  // answers; the same command from anyone else does nothing.
  auto* stranger_command = new CNatTransCmdPkt(TEE_TASK_GAME, Game(), kLoopback, 1);
  EXPECT_EQ(members_a.ParsePacket(TEE_NAT_TRANS_CMD, stranger_command, CInetAddr(kLoopback, 8)), 0);
  stranger_command->Release();
  auto* command = new CNatTransCmdPkt(TEE_TASK_GAME, Game(), kLoopback, b.GetPrivateUdpPort());
  EXPECT_EQ(members_a.ParsePacket(TEE_NAT_TRANS_CMD, command, tracker), 0);
  command->Release();
  std::deque<uint16_t> seen_by_b;
  ASSERT_TRUE(b.DeliverUntil(members_b, [&] {
    return std::find(seen_by_b.begin(), seen_by_b.end(), TEE_PEER_PING) != seen_by_b.end();
  }, &seen_by_b));

  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ProcessPing add member:127.0.0.1:" + std::to_string(b.GetPrivateUdpPort())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ProcessNatTransCmdPacket 127.0.0.1:" +
                     std::to_string(b.GetPrivateUdpPort())),
            std::string::npos);
}

// A sender on 127.0.0.2: another machine as far as the node can tell.
class OtherHost {
 public:
  OtherHost() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002u);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~OtherHost() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(CPacketBase* packet, uint16_t port) {
    std::vector<uint8_t> bytes(packet->GetLength());
    packet->Encode(bytes.data(), bytes.size());
    const sockaddr_in to = LoopbackUdp::To(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    packet->Release();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A sender on another address streams pings, gossip and member answers
// naming nodes at a bystander's socket (and one naming B, to redirect it
// and make it look full). A keeps only its real member B, sends nothing to
// the bystander, and goes on exchanging pings and members with B.
TEST(MemberNetwork, ASenderElsewhereCannotFillOrRedirectTheTable) {
  OverlayNode a(0x2E33, 1), b(0x2E34, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  OtherHost attacker;
  ASSERT_TRUE(attacker.ok());
  LoopbackUdp bystander;
  NodeTask task_a(a, Game()), task_b(b, Game());
  CMemberManager members_a(&task_a.task), members_b(&task_b.task);
  ::testing::internal::CaptureStdout();
  const CInetAddr tracker(kLoopback, 7);
  a.AddTracker(tracker);
  b.AddTracker(tracker);
  CPacketBase* join = PeerList(TEE_PEER_JOIN_ACK, {a.Self()});
  ASSERT_EQ(members_b.ParsePacket(TEE_PEER_JOIN_ACK, join, tracker), 0);
  join->Release();

  // Fake nodes at the bystander's address and port; one of them names B.
  auto fake = [&](uint16_t city) {
    return CPeerBase(Id(1, 100, city, kLoopback, kLoopback), bystander.port(), bystander.port(),
                     bystander.port(), bystander.port());
  };
  CPeerBase b_redirected = b.Self();
  b_redirected.SetPublicUdpPort(bystander.port());
  b_redirected.SetPrivateUdpPort(bystander.port());
  const uint16_t to_a = a.GetPrivateUdpPort();
  int attacks = 0;
  auto attack = [&] {
    for (uint16_t city = 1000; city < 1200; ++city) {
      attacker.Send(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, Game(), 0, 0, 20,
                                            fake(city)),
                    to_a);
      ++attacks;
    }
    attacker.Send(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, Game(), 0, 0, 0,
                                          b_redirected),
                  to_a);
    attacker.Send(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, Game(), 0, 0, 0,
                                          b_redirected),
                  to_a);
    attacker.Send(new CPeerGossipPacket(TEE_TASK_GAME, Game(), 6, 0, 20, fake(2000)), to_a);
    attacker.Send(PeerList(TEE_PEER_MEMBER_ACK, {fake(2001), fake(2002)}), to_a);
    attacks += 4;
  };
  std::deque<uint16_t> seen_by_a;
  auto delivered = [&](size_t n) { return [&, n] { return seen_by_a.size() >= n; }; };

  // B pings A while the attack runs; A learns B from its ping.
  attack();
  members_b.Maintain();
  ASSERT_TRUE(a.DeliverUntil(members_a, delivered(static_cast<size_t>(attacks) + 1), &seen_by_a));
  ASSERT_EQ(members_a.MemberCount(), 1u);
  const CPeerMember* b_at_a = members_a.FindMember(b.Self().GetId());
  ASSERT_NE(b_at_a, nullptr);
  EXPECT_TRUE(b_at_a->SameRecord(b.Self()));
  EXPECT_EQ(b_at_a->PartnerPlacesLeft(), CMemberManager::kPartnerPlaces);
  EXPECT_EQ(b_at_a->State(), NULL_BE) << "the forged pong is not B's answer";
  ASSERT_TRUE(b.DeliverUntil(members_b, [&] {
    const CPeerMember* m = members_b.FindMember(a.Self().GetId());
    return m && m->State() == INIT_BE;
  }));

  // Again, then A pings its members: B answers, the bystander hears nothing.
  attack();
  members_a.Maintain();
  std::deque<uint16_t> seen_by_b;
  ASSERT_TRUE(b.DeliverUntil(members_b, [&] {
    return std::find(seen_by_b.begin(), seen_by_b.end(), TEE_PEER_PING) != seen_by_b.end();
  }, &seen_by_b));
  ASSERT_TRUE(a.DeliverUntil(members_a, [&] {
    return seen_by_a.size() >= static_cast<size_t>(attacks) + 2 &&
           members_a.FindMember(b.Self().GetId())->State() == INIT_BE;
  }, &seen_by_a));
  EXPECT_EQ(members_a.MemberCount(), 1u);
  EXPECT_TRUE(members_a.FindMember(b.Self().GetId())->SameRecord(b.Self()));
  Datagram stray;
  EXPECT_FALSE(bystander.Receive(TEE_PEER_PING, 500, &stray));

  // B asks A for members and takes A's answer.
  seen_by_b.clear();
  members_b.Maintain();
  ASSERT_TRUE(a.DeliverUntil(members_a, [&] {
    return std::find(seen_by_a.begin(), seen_by_a.end(), TEE_PEER_MEMBER_REQ) != seen_by_a.end();
  }, &seen_by_a));
  ASSERT_TRUE(b.DeliverUntil(members_b, [&] {
    return std::find(seen_by_b.begin(), seen_by_b.end(), TEE_PEER_MEMBER_ACK) != seen_by_b.end();
  }, &seen_by_b));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ResponseACK]:return :1"), std::string::npos) << out;
}

}  // namespace
