// A tracker added to a running node that is not registered yet is asked at
// once: the back-off's attempts go to the trackers in turn, so a tracker
// the host names after start-up was asked only seconds later. A registered
// node, or one not allowed to register, sends nothing when a tracker is
// added. The node's start-up Register finds registration not allowed and
// arms no heartbeat, so the first request seen comes from adding a tracker;
// that arms the heartbeat, which keeps the node alive once registered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "http_seed_test_util.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new http_seed_test::RuntimeEnvironment);

constexpr uint32_t kLoopbackIp = 0x7F000001u;

// A UDP socket on 127.0.0.1 that hands over every datagram in arrival order.
class Endpoint {
 public:
  Endpoint() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Endpoint() { close(fd_); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  CInetAddr Address() const { return CInetAddr(kLoopbackIp, port_); }

  // The type of the next datagram within timeout_ms (0 on time-out); its
  // sender in *from.
  uint16_t Next(int timeout_ms, sockaddr_in* from) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    std::vector<uint8_t> bytes(65536);
    socklen_t len = sizeof *from;
    const ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(from), &len);
    if (n <= 0) return 0;
    return CPacketBase::PeekType(bytes.data(), static_cast<size_t>(n));
  }

  void Send(CPacketBase& packet, const sockaddr_in& to) {
    std::vector<uint8_t> bytes(packet.GetLength());
    packet.Encode(bytes.data(), bytes.size());
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class HostTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    // An odd client id with client type 1 may not register: the start-up
    // Register gives up before it arms the heartbeat.
    peer.SetFeatureType(1);
    TransmitterOptions o;
    o.taskId = 0x2E41;
    o.firstTickMs = 600000;
    o.tickPeriodMs = 600000;
    peer.SetTransmitterOptions(o);
    peer.AddPort(0, kPortUdp);
    ASSERT_EQ(peer.Initialize(), 0);
    ASSERT_EQ(peer.StartTransmitter(), 0);
  }
  void TearDown() override { peer.Stop(); }

  // Whether the next datagram at `at` within 10 s is a registration
  // request; its sender in *from.
  static bool RequestArrives(Endpoint& at, sockaddr_in* from) {
    return at.Next(10000, from) == TEE_PEER_REG_REQ;
  }

  CClientPeer peer;
};

TEST_F(HostTracker, AnUnregisteredNodeAsksANewTrackerAtOnceAndARegisteredOneDoesNot) {
  Endpoint refused, host, later;
  sockaddr_in from{};
  // Not allowed to register: adding a tracker sends nothing. The ping
  // after it marks where a request would have been.
  peer.AddTracker(refused.Address());
  ASSERT_EQ(peer.SendPingTo(refused.Address()), 0);
  ASSERT_EQ(refused.Next(10000, &from), TEE_PEER_PING);
  // The node's task answers a probe after its start-up Register: from now
  // on nothing but adding a tracker can send a request.
  CPeerPingPongPacket probe(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), kPingProbeValue, 0, 0,
                            CPeerBase());
  refused.Send(probe, from);
  ASSERT_EQ(refused.Next(10000, &from), TEE_PEER_PONG);

  // Allowed now (a server machine): the tracker added is asked at once.
  peer.SetClientType(5);
  peer.AddTracker(host.Address());
  ASSERT_TRUE(RequestArrives(host, &from));
  EXPECT_EQ(peer.RegState(), static_cast<uint32_t>(kRegRequested));

  // Its answer registers the node.
  CGuid id;
  id.isp = 4;
  id.publicIp = 0x0A000001;
  id.privateIp = kLoopbackIp;
  CRegAckPacket ack(TEE_TASK_CLIENT_PEER, 99, id, 40000, 1, 0, 1);
  host.Send(ack, from);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer.RegState() != kRegDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(peer.RegState(), static_cast<uint32_t>(kRegDone));
  EXPECT_EQ(peer.Self().GetId().isp, 4);
  // Keep-alives follow (the first one with the answer: the tracker lists a
  // node once it was heard from again). Requests the heartbeat's back-off
  // sent before the answer may come first.
  uint16_t type = 0;
  while ((type = host.Next(10000, &from)) == TEE_PEER_REG_REQ) {
  }
  EXPECT_EQ(type, TEE_PEER_ALIVE_MSG);

  // Registered: a tracker added later is not asked (keep-alives may reach
  // it, the trackers take turns). The ping marks where a request would be.
  peer.AddTracker(later.Address());
  ASSERT_EQ(peer.SendPingTo(later.Address()), 0);
  while ((type = later.Next(10000, &from)) == TEE_PEER_ALIVE_MSG) {
  }
  EXPECT_EQ(type, TEE_PEER_PING);
}

}  // namespace
