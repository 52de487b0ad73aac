// Registration answers from senders that are not the node's tracker: a
// flood of forged answers from another port of the tracker's host while the
// node registers, and an answer nobody asked for from the tracker itself.
// The node keeps the identity and keep-alive pace its tracker gave and goes
// on keeping alive; the pace a tracker asks for is kept to a sane range.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"
#include "loopback_udp.h"
#include "support/wait_for.h"

namespace {

using UdpEnd = LoopbackUdp;


CGuid Identity(uint16_t isp) {
  CGuid id;
  id.isp = isp;
  id.city = 7;
  id.publicIp = 0x0A000001;
  id.privateIp = 0x7F000001;
  return id;
}

// The identity carried by the keep-alives that arrive within timeout_ms, or
// -1 when fewer than `count` arrived.
int KeepAliveIsp(UdpEnd& tracker, int count, int timeout_ms) {
  int isp = -1;
  Datagram d;
  for (int i = 0; i < count; ++i) {
    if (!tracker.Receive(TEE_PEER_ALIVE_MSG, timeout_ms, &d)) return -1;
    CPacketBase* p = DecodeAnyPacket(TEE_PEER_ALIVE_MSG, d.bytes.data(), d.bytes.size());
    if (!p) return -1;
    isp = static_cast<CPeerKeepAlivePacket*>(p)->GetPeer().GetId().isp;
    p->Release();
  }
  return isp;
}

template <typename Pred>
bool WaitFor(Pred pred, int seconds) {
  return test_support::WaitFor(pred, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
}

TEST(HostileRegistrationAnswer, ForgedAndUnaskedAnswersAreDroppedAndThePaceIsKeptInRange) {
  UdpEnd tracker;
  UdpEnd attacker;  // same host as the tracker, another port
  uint16_t port = static_cast<uint16_t>(32000 + (getpid() * 37) % 20000);
  ASSERT_TRUE(P2PInit("hostile-reg-ack-test", port, 43, 0, 0, nullptr, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the task has started
  ASSERT_EQ(P2PSetTracker("127.0.0.1", tracker.port()), 0);
  P2PSetClientType(5);
  CClientPeer* peer = ClientPeer();
  ASSERT_NE(peer, nullptr);

  Datagram req;
  ASSERT_TRUE(tracker.Receive(TEE_PEER_REG_REQ, 20000, &req));
  const sockaddr_in node = req.from;

  // From now on forged answers stream in: another identity, a keep-alive
  // interval of 60000 s and a wrong public port.
  std::atomic<bool> flooding{true};
  std::atomic<int> forged{0};
  std::thread flood([&] {
    CRegAckPacket fake(TEE_TASK_CLIENT_PEER, 666, Identity(66), 1, 60000, 0, 1);
    while (flooding.load()) {
      attacker.Send(fake, node);
      forged.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Forged answers reach the node while it waits for the real one.
  ASSERT_TRUE(WaitFor([&] { return forged.load() >= 50; }, 30));
  EXPECT_NE(peer->RegState(), 3u);
  CRegAckPacket ack(TEE_TASK_CLIENT_PEER, 99, Identity(4), 40000, /*keep-alive s*/ 1, 0, 1);
  tracker.Send(ack, node);
  ASSERT_TRUE(WaitFor([&] { return peer->RegState() == 3u; }, 30));

  // During the flood: the tracker's identity and pace hold, and keep-alives
  // keep coming at that pace.
  EXPECT_EQ(KeepAliveIsp(tracker, 3, 5000), 4);
  EXPECT_EQ(peer->KeepAliveIntervalMs(), 1000u);
  EXPECT_EQ(peer->Self().GetPublicUdpPort(), 40000);
  flooding.store(false);
  flood.join();

  // An answer from the tracker itself with no registration under way is
  // not taken either. The ping after it is answered on the same queue, so
  // its pong shows the answer was handled.
  CRegAckPacket unasked(TEE_TASK_CLIENT_PEER, 99, Identity(9), 41000, 1, 0, 1);
  tracker.Send(unasked, node);
  CPeerBase probe;
  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), kPingProbeValue, 0, 0, probe);
  tracker.Send(ping, node);
  Datagram pong;
  ASSERT_TRUE(tracker.Receive(TEE_PEER_PONG, 10000, &pong));
  EXPECT_EQ(peer->Self().GetId().isp, 4);
  EXPECT_EQ(peer->Self().GetPublicUdpPort(), 40000);
  EXPECT_EQ(KeepAliveIsp(tracker, 2, 5000), 4);

  // A tracker's own answer sets the pace, kept within 1 s .. 300 s.
  struct Case {
    uint16_t major;
    uint32_t interval_ms;
  };
  for (const Case& c : {Case{0, 1000u}, Case{60000, 300000u}, Case{20, 20000u}, Case{1, 1000u}}) {
    SCOPED_TRACE(c.major);
    peer->ResetRegistration();
    // Every request is answered until one answer is taken.
    CRegAckPacket answer(TEE_TASK_CLIENT_PEER, 99, Identity(5), 40000, c.major, 0, 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (peer->RegState() != 3u && std::chrono::steady_clock::now() < deadline) {
      if (tracker.Receive(TEE_PEER_REG_REQ, 500, &req)) tracker.Send(answer, req.from);
    }
    ASSERT_EQ(peer->RegState(), 3u);
    EXPECT_EQ(peer->KeepAliveIntervalMs(), c.interval_ms);
  }
  // Registered again at 1 s: keep-alives go on with the last identity.
  EXPECT_EQ(KeepAliveIsp(tracker, 2, 5000), 5);
  EXPECT_EQ(P2PClose(), 0);
}

}  // namespace
