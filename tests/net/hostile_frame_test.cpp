// Connections that declare large packets and send their bodies only
// in part, against a listening transmitter on 127.0.0.1 with a small input
// budget: the memory held for incomplete packets stays near the budget (the
// biggest holders are closed), a real peer on another address is served
// during and after, and closing the connections gives the memory back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "net/stream_framer.h"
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

size_t CountOf(FakePeer& peer, uint16_t type) {
  size_t n = 0;
  for (const auto& r : peer.Snapshot()) n += r.type == type;
  return n;
}

TEST(HostileFrame, PartialHugePacketsStayWithinTheInputBudget) {
  constexpr uint64_t kBudget = 8ull * 1024 * 1024;
  FakePeer peer;
  TransmitterOptions o;
  o.taskId = 0x2F31;
  o.firstTickMs = 50;
  o.tickPeriodMs = 50;
  o.streamInputBudget = kBudget;
  auto node = std::make_unique<CTransmitter>(&peer, o);
  const uint16_t port = node->Listen(0, "127.0.0.1", kSocketTcp);
  ASSERT_NE(port, 0);
  ASSERT_EQ(node->TransUdpTask(), 0);

  int real = Connect("127.0.0.2", port);
  ASSERT_GE(real, 0);
  const std::vector<uint8_t> ping = Frame(0x1401, 48);
  ASSERT_TRUE(SendAll(real, ping.data(), ping.size()));
  ASSERT_TRUE(WaitFor([&] { return CountOf(peer, 0x1401) == 1; }));

  // Each attacker declares a 15 MiB block request (the largest packet a
  // peer connection takes is 16 MiB) and sends 6 MiB of it.
  const std::vector<uint8_t> header = Frame(0x1377, 15u * 1024 * 1024);
  const std::vector<uint8_t> body(6u * 1024 * 1024, 0x5A);
  std::vector<int> attackers;
  uint64_t most_held = 0;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    attackers.push_back(fd);
    if (SendAll(fd, header.data(), 48)) SendAll(fd, body.data(), body.size());
    most_held = std::max(most_held, StreamInputBytes());
    // The real peer is served between the attacks.
    ASSERT_TRUE(SendAll(real, ping.data(), ping.size()));
    ASSERT_TRUE(WaitFor([&] { return CountOf(peer, 0x1401) == static_cast<size_t>(i) + 2; }));
    most_held = std::max(most_held, StreamInputBytes());
  }
  // Within one connection's buffer of the budget, and some attackers closed.
  EXPECT_LE(most_held, kBudget + 16ull * 1024 * 1024);
  EXPECT_TRUE(WaitFor([&] {
    size_t closed = 0;
    for (int fd : attackers) closed += ClosedByServer(fd);
    return closed >= 2;
  }));
  EXPECT_FALSE(ClosedByServer(real));

  for (int fd : attackers) close(fd);
  close(real);
  EXPECT_TRUE(WaitFor([&] { return StreamInputBytes() == 0; }, 20000)) << StreamInputBytes();
  node.reset();
}

}  // namespace
