// The shell's peer commands with the library running in this process: the
// packets they send, seen by real UDP sockets on 127.0.0.1, the remote
// console switch and who may use it, and the peer values they show or set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/console_support.h"
#include "api/debug_console.h"
#include "api/library_state.h"
#include "api/shell_line.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"

namespace {

using test_support::PipedStdin;
using test_support::RunShellLine;
using test_support::ShellRun;
using test_support::WaitFor;

using PacketPtr = std::unique_ptr<CPacketBase, void (*)(CPacketBase*)>;
// Deleter for PacketPtr: it checks for null so the empty PacketPtr that Receive returns on timeout
// can be destroyed, and it drops the reference that Receive adds before wrapping a packet.
void ReleasePacket(CPacketBase* p) {
  if (p) p->Release();
}

// A UDP socket bound to a loopback address, speaking the peer protocol.
class UdpEndpoint {
 public:
  explicit UdpEndpoint(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    // EXPECT rather than ASSERT, so a failed bind is reported with the address and the constructor
    // still finishes.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpEndpoint() { close(fd_); }
  uint16_t port() const { return port_; }

  void SendTo(CPacketBase& packet, uint16_t port) {
    std::vector<uint8_t> bytes(packet.GetLength());
    ASSERT_EQ(packet.Encode(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // The next datagram of the type within timeout_ms, decoded, or null.
  PacketPtr Receive(uint16_t type, int timeout_ms = 10000) {
    // The loop polls in 50 ms slices until the deadline. Datagrams of other types, and ones
    // DecodeAnyPacket rejects, are read and thrown away so they cannot hide a later match. The
    // AddRef pairs with the Release that ReleasePacket makes when the PacketPtr goes away.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0 || CPacketBase::PeekType(buf, static_cast<size_t>(n)) != type) continue;
      if (CPacketBase* packet = DecodeAnyPacket(type, buf, static_cast<size_t>(n))) {
        packet->AddRef();
        return PacketPtr(packet, &ReleasePacket);
      }
    }
    // On timeout the null pointer still carries the deleter, so callers can compare it with
    // nullptr and reassign it like any other result.
    return PacketPtr(nullptr, &ReleasePacket);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Runs the library in this process for each test. P2PClose in TearDown is what lets the next SetUp
// call P2PInit again.
class ShellWithPeer : public testing::Test {
 protected:
  void SetUp() override {
    // An odd client id: no default servers, no registration.
    ASSERT_TRUE(P2PInit("shell-test", 21000 + getpid() % 20000, 12345, 7, 0, nullptr, 0));
    peer_ = ClientPeer();
    ASSERT_NE(peer_, nullptr);
    // port_ is the node's own private UDP port. Tests send to it and expect to find it inside the
    // packets the node sends out.
    port_ = peer_->Self().GetPrivateUdpPort();
    ASSERT_NE(port_, 0);
  }
  // The debug console is closed here as well because the console-switch test can leave it open.
  void TearDown() override {
    EXPECT_EQ(P2PClose(), 0);
    CloseDebugConsole();
  }
  // Builds the "address port" argument text that the peer commands parse.
  std::string Target(uint16_t port) const { return "127.0.0.1 " + std::to_string(port); }

  CClientPeer* peer_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(ShellWithPeer, PingSendsTheProbeValueAndTheNodeAnswersItsOwnPing) {
  UdpEndpoint remote;
  EXPECT_EQ(RunShellLine("ping " + Target(remote.port())).rc, 0);
  PacketPtr ping = remote.Receive(TEE_PEER_PING);
  ASSERT_NE(ping, nullptr);
  // The ping carries kPingProbeValue in its sequence field and the node's own private port in its
  // peer record.
  EXPECT_EQ(static_cast<CPeerPingPongPacket*>(ping.get())->GetSeq(), kPingProbeValue);
  EXPECT_EQ(static_cast<CPeerPingPongPacket*>(ping.get())->GetPeer().GetPrivateUdpPort(), port_);

  // Pinging itself: the pong comes back to the client-peer task.
  testing::internal::CaptureStdout();
  // The node pings its own port. The pong is handled on the node's task thread, so the test sleeps
  // 1.5 s before it reads the captured log line.
  char line[64];
  std::snprintf(line, sizeof line, "ping 127.0.0.1 %u", port_);
  EXPECT_EQ(ExecuteShellLine(line), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("CClientPeer Recv UnProcessed Message:0x1402:TEE_PEER_PONG"), std::string::npos)
      << out;
}

TEST_F(ShellWithPeer, TryRegSendsARegistrationRequestToTheTarget) {
  UdpEndpoint tracker;
  EXPECT_EQ(RunShellLine("try_reg " + Target(tracker.port())).rc, 0);
  PacketPtr reg = tracker.Receive(TEE_PEER_REG_REQ);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(static_cast<CRegPacket*>(reg.get())->GetPrivateUdpPort(), port_);
  EXPECT_EQ(reg->GetCode(), 1);  // the client type
}

TEST_F(ShellWithPeer, NatPeerAsksTheTrackerToRelayToTheTarget) {
  // nat_peer goes through the tracker, so it returns -1 before P2PSetTracker has been called.
  ShellRun none = RunShellLine("nat_peer 10.1.2.3 4444");
  EXPECT_EQ(none.rc, -1);  // no tracker yet

  UdpEndpoint tracker;
  ASSERT_EQ(P2PSetTracker("127.0.0.1", tracker.port()), 0);
  EXPECT_EQ(RunShellLine("nat_peer 10.1.2.3 4444").rc, 0);
  PacketPtr req = tracker.Receive(TEE_NAT_TRANS_REQ);
  ASSERT_NE(req, nullptr);
  auto* nat = static_cast<CNatTransReqPkt*>(req.get());
  EXPECT_EQ(nat->GetTargetIp(), 0x0A010203u);
  EXPECT_EQ(nat->GetTargetPort(), 4444);
  EXPECT_EQ(req->GetDestTask(), TEE_TASK_TRACKER_REPORT);

  // Without a port the target's port is 5000.
  EXPECT_EQ(RunShellLine("nat_peer 10.1.2.3").rc, 0);
  // Assigning to req releases the packet it held before through ReleasePacket.
  req = tracker.Receive(TEE_NAT_TRANS_REQ);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(static_cast<CNatTransReqPkt*>(req.get())->GetTargetPort(), 5000);

  EXPECT_EQ(RunShellLine("nat_peer 10.1.2").rc, -1);  // not an address: nothing sent
  // A short 500 ms wait is enough to show that no request follows the rejected address.
  EXPECT_EQ(tracker.Receive(TEE_NAT_TRANS_REQ, 500), nullptr);
}

TEST_F(ShellWithPeer, OpenPeerConsoleSendsTheBareSwitchPacket) {
  UdpEndpoint remote;
  EXPECT_EQ(RunShellLine("open_peer_console " + Target(remote.port())).rc, 0);
  PacketPtr packet = remote.Receive(TEE_PEER_OPEN_CONSOL);
  ASSERT_NE(packet, nullptr);
  // The packet is only the 48-byte base packet with no payload, the same shape the next test
  // builds by hand with CPacketBase(48, ...).
  EXPECT_EQ(packet->GetLength(), 48u);
  EXPECT_EQ(packet->GetCode(), TEE_CODE_CLIENT);
  EXPECT_EQ(packet->GetDestTask(), TEE_TASK_CLIENT_PEER);
}

TEST_F(ShellWithPeer, TheConsoleSwitchIsTakenFromThisMachineAndTrackersOnly) {
  PipedStdin input;
  ASSERT_FALSE(DebugConsoleOpen());
  // The switch packet is built directly so that the test can send it from chosen source addresses.
  CPacketBase open_console(48, TEE_CODE_CLIENT, TEE_PEER_OPEN_CONSOL, TEE_TASK_CLIENT_PEER);

  UdpEndpoint local;
  local.SendTo(open_console, port_);
  EXPECT_TRUE(WaitFor([] { return DebugConsoleOpen(); }));
  local.SendTo(open_console, port_);
  EXPECT_TRUE(WaitFor([] { return !DebugConsoleOpen(); }));

  // Another source address that is not a tracker: dropped.
  UdpEndpoint stranger("127.0.0.2");
  testing::internal::CaptureStdout();
  stranger.SendTo(open_console, port_);
  // The expected log line names the source as address:port. The stranger's port is chosen by the
  // kernel, so the line is built at run time.
  std::string dropped = "TEE_PEER_OPEN_CONSOL from 127.0.0.2:" + std::to_string(stranger.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // stdout is flushed so buffered text reaches the capture before it is read.
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(dropped), std::string::npos) << out;
  EXPECT_FALSE(DebugConsoleOpen());

  // The same address once it is a tracker of this node.
  ASSERT_EQ(P2PSetTracker("127.0.0.2", stranger.port()), 0);
  stranger.SendTo(open_console, port_);
  EXPECT_TRUE(WaitFor([] { return DebugConsoleOpen(); }));
}

TEST_F(ShellWithPeer, InfoNoRegAndSetSpeed) {
  ShellRun info = RunShellLine("info");
  EXPECT_EQ(info.rc, 0);
  EXPECT_NE(info.out.find("ISP :0(0:WT 1:DX)\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Private ip:"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(":" + std::to_string(port_) + "\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Client ID:12345  callback:"), std::string::npos) << info.out;

  // The state is set to kRegDone first so that no_reg has something to reset, back to kRegNone.
  peer_->SetRegState(kRegDone);
  ShellRun reg = RunShellLine("no_reg");
  EXPECT_EQ(reg.rc, 0);
  EXPECT_NE(reg.out.find("SetRegState :0\n"), std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("Re register--->\n"), std::string::npos) << reg.out;
  EXPECT_EQ(peer_->RegState(), static_cast<uint32_t>(kRegNone));

  ShellRun speed = RunShellLine("set_speed 100, 50");
  EXPECT_EQ(speed.rc, 0);
  // The limits are given in kilobytes and shown in bytes: 100 × 1024 = 102400 and 50 × 1024 =
  // 51200.
  EXPECT_NE(speed.out.find("Set Speed Limiter D:102400 U:51200"), std::string::npos) << speed.out;
  EXPECT_EQ(RunShellLine("set_speed 100").out, "");  // no comma: nothing
  EXPECT_EQ(RunShellLine("set_speed fast,slow").rc, -1);
  // Kilobytes beyond 32 bits of bytes are held at the largest limit.
  ShellRun big = RunShellLine("set_speed 5000000,1");
  // 5000000 × 1024 = 5120000000, which is more than 4294967295, so the download limit is held at
  // 4294967295, while 1 becomes 1024.
  EXPECT_NE(big.out.find("D:4294967295 U:1024"), std::string::npos) << big.out;
}

}  // namespace
