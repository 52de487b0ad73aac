// The node state a host program reads instead of console text: bound ports,
// pongs received, and the answers when the library is not running. The
// registration figures are checked with a tracker in registration_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "loopback_udp.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_node.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "support/wait_for.h"

namespace {

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  return test_support::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                               std::chrono::milliseconds(20));
}

TEST(NodeState, EveryQueryRefusesWhenTheLibraryIsNotRunning) {
  MivoroRegistration reg;
  MivoroPongs pongs;
  MivoroRefusedOrders refused;
  EXPECT_EQ(mivoro_registration_state(), -1);
  EXPECT_EQ(mivoro_last_registration(&reg), -1);
  EXPECT_EQ(mivoro_bound_port(MIVORO_PORT_UDP), -1);
  EXPECT_EQ(mivoro_pongs(&pongs), -1);
  EXPECT_EQ(mivoro_refused_orders(&refused), -1);
}

TEST(NodeState, PortsAndPongsOfARunningNodeAndNothingLeftAfterClose) {
  const uint16_t port = static_cast<uint16_t>(33000 + (getpid() * 17) % 20000);
  // Odd client id, client type 1: no server is contacted, no registration.
  ASSERT_TRUE(P2PInit("node-state-test", port, 45, 0, 0, nullptr, 0));
  EXPECT_EQ(mivoro_bound_port(MIVORO_PORT_UDP), port);
  EXPECT_EQ(mivoro_bound_port(MIVORO_PORT_TCP), port + 10);
  EXPECT_EQ(mivoro_bound_port(7), -1);
  EXPECT_EQ(mivoro_registration_state(), MIVORO_REGISTRATION_NONE);
  MivoroRegistration reg;
  reg.answers = 99;
  EXPECT_EQ(mivoro_last_registration(&reg), 1);
  EXPECT_EQ(reg.answers, 0u);  // zeroed
  EXPECT_EQ(mivoro_last_registration(nullptr), -1);
  EXPECT_EQ(mivoro_pongs(nullptr), -1);
  MivoroRefusedOrders refused;
  ASSERT_EQ(mivoro_refused_orders(&refused), 0);
  EXPECT_EQ(refused.count, 0u);

  MivoroPongs pongs;
  ASSERT_EQ(mivoro_pongs(&pongs), 0);
  EXPECT_EQ(pongs.count, 0u);
  EXPECT_EQ(pongs.last_ip, 0u);
  // Two pongs from two senders: counted, the last sender kept. A ping is
  // answered, not counted.
  LoopbackUdp first, second;
  CPeerPingPongPacket pong(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 1, 0, 0, CPeerBase());
  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1234, 0, 0, CPeerBase());
  first.Send(ping, port);
  Datagram answer;
  ASSERT_TRUE(first.Receive(TEE_PEER_PONG, 5000, &answer));
  first.Send(pong, port);
  ASSERT_TRUE(WaitFor([&] { return mivoro_pongs(&pongs) == 0 && pongs.count == 1; }, 5000));
  EXPECT_EQ(pongs.last_port, first.port());
  second.Send(pong, port);
  ASSERT_TRUE(WaitFor([&] { return mivoro_pongs(&pongs) == 0 && pongs.count == 2; }, 5000));
  EXPECT_EQ(pongs.last_ip, 0x7F000001u);
  EXPECT_EQ(pongs.last_port, second.port());
  EXPECT_EQ(pongs.last_tcp, 0);
  ASSERT_EQ(P2PClose(), 0);
  EXPECT_EQ(mivoro_pongs(&pongs), -1);

  // A new start counts afresh.
  ASSERT_TRUE(P2PInit("node-state-test", port, 45, 0, 0, nullptr, 0));
  ASSERT_EQ(mivoro_pongs(&pongs), 0);
  EXPECT_EQ(pongs.count, 0u);
  ASSERT_EQ(P2PClose(), 0);
}

}  // namespace
