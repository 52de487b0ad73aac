// A connection flood against a listening transmitter on 127.0.0.1: idle
// connects from one address beyond its share are closed at once, the total
// is capped, connections that never send a whole packet (silent or a
// trickle of a header) are closed after the first-packet time, and a real
// peer on another loopback address is served during and after the flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <string>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/transmitter.h"
#include "raw_client.h"
#include "transport_test_util.h"

using raw_client::ClosedByServer;
using raw_client::Connect;
using raw_client::SendAll;
using transport_test::FakePeer;
using transport_test::Frame;
using transport_test::WaitFor;

namespace {

[[maybe_unused]] ::testing::Environment* const kTaskEnv =
    ::testing::AddGlobalTestEnvironment(new transport_test::TaskLibEnvironment);

constexpr uint32_t kTask = 0x2F21;

size_t CountFrom(FakePeer& peer, uint32_t ip, uint16_t type) {
  size_t n = 0;
  for (const auto& r : peer.Snapshot()) n += r.source.GetIp() == ip && r.type == type;
  return n;
}

TEST(HostileAccept, FloodIsCappedSilentConnectionsCloseAndARealPeerIsServed) {
  FakePeer peer;
  TransmitterOptions o;
  o.taskId = kTask;
  o.firstTickMs = 50;
  o.tickPeriodMs = 50;
  o.maxAcceptedPerAddress = 4;
  o.maxAcceptedConnections = 6;
  o.firstPacketTimeoutMs = 5000;  // far beyond the steps before it
  auto node = std::make_unique<CTransmitter>(&peer, o);
  const uint16_t port = node->Listen(0, "127.0.0.1", kSocketTcp);
  ASSERT_NE(port, 0);
  ASSERT_EQ(node->TransUdpTask(), 0);

  // Twenty idle connects from 127.0.0.1: four are held, the rest closed.
  std::vector<int> flood;
  for (int i = 0; i < 20; ++i) {
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  auto closed = [&](const std::vector<int>& fds) {
    size_t n = 0;
    for (int fd : fds) n += ClosedByServer(fd);
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return closed(flood) == 16; }, 20000)) << closed(flood);
  EXPECT_EQ(node->ConnectionCount(), 4u);
  // The held ones trickle part of a header: bytes, never a whole packet.
  const std::vector<uint8_t> header = Frame(0x1401, 48);
  for (int fd : flood) SendAll(fd, std::vector<uint8_t>(header.begin(), header.begin() + 10));

  // A peer on another address is served during the flood.
  const uint32_t kRealIp = 0x7F000002u;
  int real = Connect("127.0.0.2", port);
  ASSERT_GE(real, 0);
  ASSERT_TRUE(SendAll(real, Frame(0x1401, 48)));
  ASSERT_TRUE(WaitFor([&] { return CountFrom(peer, kRealIp, 0x1401) == 1; }));

  // The total cap: a third address gets what is left (one), no more.
  std::vector<int> third;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect("127.0.0.3", port);
    ASSERT_GE(fd, 0);
    third.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return closed(third) == 3; }, 20000)) << closed(third);
  EXPECT_EQ(node->ConnectionCount(), 6u);

  // Without a whole packet within the first-packet time every flood
  // connection is closed; the peer that sent one keeps its connection.
  ASSERT_TRUE(WaitFor([&] { return closed(flood) == 20 && closed(third) == 4; }, 30000));
  EXPECT_FALSE(ClosedByServer(real));
  ASSERT_TRUE(SendAll(real, Frame(0x1402, 48)));
  ASSERT_TRUE(WaitFor([&] { return CountFrom(peer, kRealIp, 0x1402) == 1; }));
  EXPECT_EQ(node->ConnectionCount(), 1u);

  // After the flood its address is served again.
  int again = Connect("127.0.0.1", port);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(SendAll(again, Frame(0x1403, 48)));
  ASSERT_TRUE(WaitFor([&] { return CountFrom(peer, 0x7F000001u, 0x1403) == 1; }));

  for (int fd : flood) close(fd);
  for (int fd : third) close(fd);
  close(real);
  close(again);
  node.reset();
  EXPECT_EQ(CBaseSocket::LiveCount(), 0);
}

// The highest descriptor open in this process.
int HighestFd() {
  int highest = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
  }
  closedir(d);
  return highest;
}

// With no descriptor left the waiting connects cannot be accepted: the
// loop neither spins nor logs each failed try, and once descriptors are
// free again the waiting peers are served.
TEST(HostileAccept, OutOfDescriptorsTheListenerWaitsQuietlyAndResumes) {
  FakePeer peer;
  TransmitterOptions o;
  o.taskId = kTask + 1;
  o.firstTickMs = 50;
  o.tickPeriodMs = 50;
  auto node = std::make_unique<CTransmitter>(&peer, o);
  const uint16_t port = node->Listen(0, "127.0.0.1", kSocketTcp);
  ASSERT_NE(port, 0);
  ASSERT_EQ(node->TransUdpTask(), 0);

  // A few ticks first: the sanitizers' first look at the loop's objects
  // needs descriptors of its own.
  ASSERT_TRUE(WaitFor([&] { return node->TickCount() >= 3; }));
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
  ::testing::internal::CaptureStdout();  // its file is opened now, while it can be
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(HighestFd() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // every free number below the limit
  for (int fd = dup(0); fd >= 0; fd = dup(0)) fillers.push_back(fd);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int fd : clients) {
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(SendAll(fd, Frame(0x1401, 48)));
  }
  const uint32_t from_tick = node->TickCount();
  const bool ticked = WaitFor([&] { return node->TickCount() >= from_tick + 20; }, 30000);
  const size_t served_while_short = peer.Count();
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ticked);
  size_t failures = 0;
  for (size_t at = out.find("Accept Error"); at != std::string::npos;
       at = out.find("Accept Error", at + 1)) {
    ++failures;
  }
  EXPECT_LE(failures, 2u) << "accept failures logged during 20 ticks";
  EXPECT_EQ(served_while_short, 0u);

  // Descriptors are free again: every waiting peer is served.
  EXPECT_TRUE(WaitFor([&] { return peer.Count() == clients.size(); }, 20000)) << peer.Count();
  for (int fd : clients) close(fd);
  node.reset();
  EXPECT_EQ(CBaseSocket::LiveCount(), 0);
}

}  // namespace
