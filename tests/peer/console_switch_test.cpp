// The remote console switch (TEE_PEER_OPEN_CONSOL): the peer calls the
// switch the host interface gave it, for packets from this machine only
// (or a tracker), and ignores the packet when no switch is set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "http_seed_test_util.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new http_seed_test::RuntimeEnvironment);

std::atomic<int> g_switched{0};
void CountSwitch() { g_switched.fetch_add(1); }

// A UDP socket on a loopback address that sends to the node and reads what
// comes back.
class Endpoint {
 public:
  explicit Endpoint(const char* ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Endpoint() { close(fd_); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  bool bound() const { return bound_; }

  void SendTo(CPacketBase& packet, uint16_t port) {
    std::vector<uint8_t> bytes(packet.GetLength());
    packet.Encode(bytes.data(), bytes.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // The type of the next datagram within 10 s, 0 on time-out.
  uint16_t Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return 0;
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
    if (n <= 0) return 0;
    return CPacketBase::PeekType(bytes.data(), static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ConsoleSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_switched = 0;
    peer.SetFeatureType(1);  // may not register: nothing else goes out
    TransmitterOptions o;
    o.taskId = 0x2E42;
    o.firstTickMs = 600000;
    o.tickPeriodMs = 600000;
    peer.SetTransmitterOptions(o);
    peer.AddPort(0, kPortUdp);
    ASSERT_EQ(peer.Initialize(), 0);
    ASSERT_EQ(peer.StartTransmitter(), 0);
    port = peer.Self().GetPrivateUdpPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override { peer.Stop(); }

  // Sends the switch packet from `from`, then a ping probe: the client-peer
  // task takes both in order, so once the pong is back the switch packet
  // has been handled.
  void SwitchFrom(Endpoint& from) {
    CPacketBase open_console(48, TEE_CODE_CLIENT, TEE_PEER_OPEN_CONSOL, TEE_TASK_CLIENT_PEER);
    from.SendTo(open_console, port);
    CPeerPingPongPacket probe(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), kPingProbeValue, 0, 0,
                              CPeerBase());
    from.SendTo(probe, port);
    ASSERT_EQ(from.Next(), TEE_PEER_PONG);
  }

  CClientPeer peer;
  uint16_t port = 0;
};

TEST_F(ConsoleSwitch, PacketsFromThisMachineCallTheSwitchOthersDoNot) {
  peer.SetConsoleSwitch(&CountSwitch);
  Endpoint local("127.0.0.1");
  ASSERT_TRUE(local.bound());
  SwitchFrom(local);
  EXPECT_EQ(g_switched.load(), 1);
  SwitchFrom(local);
  EXPECT_EQ(g_switched.load(), 2);

  Endpoint stranger("127.0.0.2");
  ASSERT_TRUE(stranger.bound());
  SwitchFrom(stranger);
  EXPECT_EQ(g_switched.load(), 2);
}

TEST_F(ConsoleSwitch, WithoutASwitchThePacketIsIgnored) {
  Endpoint local("127.0.0.1");
  ASSERT_TRUE(local.bound());
  SwitchFrom(local);  // the node goes on answering
  SwitchFrom(local);
  EXPECT_EQ(g_switched.load(), 0);
}

}  // namespace
