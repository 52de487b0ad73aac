// P2PInit and P2PClose with the network in play: ports that are taken, and a
// shutdown while connections are open and packets are queued.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"

namespace {

int BoundSocket(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port whose UDP side is free, and the next few ports as well.
uint16_t FreePortRun() {
  for (uint16_t p = static_cast<uint16_t>(31000 + (getpid() * 53) % 20000); p < 60000; p += 37) {
    bool all = true;
    for (uint16_t k = 0; k < 3 && all; ++k) {
      int u = BoundSocket(SOCK_DGRAM, static_cast<uint16_t>(p + k));
      int t = BoundSocket(SOCK_STREAM, static_cast<uint16_t>(p + 10 + k));
      all = u >= 0 && t >= 0;
      if (u >= 0) close(u);
      if (t >= 0) close(t);
    }
    if (all) return p;
  }
  return 0;
}

TEST(LifecycleNetwork, TakenPortsMoveToTheNextFreeOne) {
  uint16_t port = FreePortRun();
  ASSERT_NE(port, 0);
  int udp = BoundSocket(SOCK_DGRAM, port);
  int tcp = BoundSocket(SOCK_STREAM, static_cast<uint16_t>(port + 10));
  ASSERT_GE(udp, 0);
  ASSERT_GE(tcp, 0);
  testing::internal::CaptureStdout();
  bool ok = P2PInit("taken-port", port, 21, 0, 0, nullptr, 0);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("System want to bind udp at:" + std::to_string(port) + " .but " +
                     std::to_string(port + 1) + " binded"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("System want to bind tcp at:" + std::to_string(port + 10) + " .but " +
                     std::to_string(port + 11) + " binded"),
            std::string::npos)
      << out;
  CClientPeer* peer = ClientPeer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->GetPrivateUdpPort(), port + 1);
  EXPECT_EQ(peer->GetPrivateTcpPort(), port + 11);
  EXPECT_EQ(P2PClose(), 0);
  close(udp);
  close(tcp);
}

TEST(LifecycleNetwork, CloseWithOpenConnectionsAndQueuedPacketsEndsInTimeAndFreesAll) {
  uint16_t port = FreePortRun();
  ASSERT_NE(port, 0);
  // A server that accepts connections at the kernel level but never reads,
  // so the node's output backs up.
  int sink = BoundSocket(SOCK_STREAM, 0);
  ASSERT_GE(sink, 0);
  listen(sink, 8);
  sockaddr_in sink_addr{};
  socklen_t len = sizeof sink_addr;
  getsockname(sink, reinterpret_cast<sockaddr*>(&sink_addr), &len);
  uint16_t sink_port = ntohs(sink_addr.sin_port);

  ASSERT_TRUE(P2PInit("busy-close", port, 23, 0, 0, nullptr, 0));
  CClientPeer* peer = ClientPeer();
  ASSERT_NE(peer, nullptr);
  // An incoming connection with half a packet in it.
  int in = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in node{};
  node.sin_family = AF_INET;
  node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  node.sin_port = htons(peer->GetPrivateTcpPort());
  ASSERT_EQ(connect(in, reinterpret_cast<sockaddr*>(&node), sizeof node), 0);
  const uint8_t half[30] = {0x12, 0x34};
  send(in, half, sizeof half, 0);
  // Many packets queued towards the server that does not read.
  CInetAddr to(0x7F000001, sink_port, true);
  for (int i = 0; i < 2500; ++i) {
    peer->Send(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1234, 0, 0,
                                       CPeerBase()),
               to, kPortTcp);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(P2PClose(), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(ClientPeer(), nullptr);
  close(in);
  close(sink);
}

}  // namespace
