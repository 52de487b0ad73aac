// Registration with a tracker played by the test on a UDP socket: the node
// registers (even when the client type allowing it arrives after start),
// takes the identity from the answer and keeps alive at the interval the
// tracker asks for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_node.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"
#include "loopback_udp.h"

namespace {

using FakeTracker = LoopbackUdp;

TEST(Registration, LateServerClientTypeRegistersTakesIdentityAndKeepsAliveAtTheAskedInterval) {
  FakeTracker tracker;
  uint16_t port = static_cast<uint16_t>(32000 + (getpid() * 31) % 20000);
  // Odd client id: no default servers; client type 1 forbids registering.
  ASSERT_TRUE(P2PInit("registration-test", port, 41, 0, 0, nullptr, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the task has started
  ASSERT_EQ(P2PSetTracker("127.0.0.1", tracker.port()), 0);
  Datagram d;
  EXPECT_FALSE(tracker.Receive(TEE_PEER_REG_REQ, 1000, &d));
  P2PSetClientType(5);  // a server machine registers even with an odd id

  MivoroRegistration reg;
  EXPECT_EQ(mivoro_last_registration(&reg), 1);  // no answer yet

  // The transmitter's heartbeat (first after 5 s) starts the registration.
  ASSERT_TRUE(tracker.Receive(TEE_PEER_REG_REQ, 20000, &d));
  CPacketBase* req = DecodeAnyPacket(TEE_PEER_REG_REQ, d.bytes.data(), d.bytes.size());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->GetCode(), 5);  // the client type
  req->Release();

  CGuid id;
  id.isp = 4;
  id.city = 7;
  id.publicIp = 0x0A000001;
  id.privateIp = 0x7F000001;
  CRegAckPacket ack(TEE_TASK_CLIENT_PEER, 99, id, 40000, /*major: keep-alive s*/ 1, 0, 1);
  tracker.Send(ack, d.from);

  // Keep-alives every second from then on, carrying the identity given.
  int alive = 0;
  auto start = std::chrono::steady_clock::now();
  while (alive < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (!tracker.Receive(TEE_PEER_ALIVE_MSG, 500, &d)) continue;
    ++alive;
    CPacketBase* p = DecodeAnyPacket(TEE_PEER_ALIVE_MSG, d.bytes.data(), d.bytes.size());
    ASSERT_NE(p, nullptr);
    auto* keep = static_cast<CPeerKeepAlivePacket*>(p);
    EXPECT_EQ(keep->GetPeer().GetId().isp, 4);
    EXPECT_EQ(keep->GetPeer().GetPublicUdpPort(), 40000);
    p->Release();
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(alive, 3);
  // Three at a 1 s interval take about 2-3 s, far less than the 10 s tick.
  EXPECT_LT(took, std::chrono::seconds(8));
  CClientPeer* peer = ClientPeer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->RegState(), 3u);
  EXPECT_EQ(peer->KeepAliveIntervalMs(), 1000u);
  // The host reads the same through mivoro_node.h.
  EXPECT_EQ(mivoro_registration_state(), MIVORO_REGISTRATION_DONE);
  ASSERT_EQ(mivoro_last_registration(&reg), 0);
  EXPECT_EQ(reg.answers, 1u);
  EXPECT_EQ(reg.tracker_ip, 0x7F000001u);
  EXPECT_EQ(reg.tracker_port, tracker.port());
  EXPECT_EQ(reg.public_ip, 0x0A000001u);
  EXPECT_EQ(reg.private_ip, 0x7F000001u);
  EXPECT_EQ(reg.public_udp_port, 40000);
  EXPECT_EQ(reg.private_udp_port, port);
  EXPECT_EQ(reg.keep_alive_ms, 1000u);
  EXPECT_EQ(reg.client_id, 99u);
  EXPECT_EQ(P2PClose(), 0);
}

}  // namespace
