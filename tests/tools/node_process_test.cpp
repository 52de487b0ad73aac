// Nodes ("mivoro node") and the tracker ("mivoro-tracker") as real processes
// on 127.0.0.1: registration, keep-alives, pings between nodes, and a node
// that keeps working through a flood of malformed datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/game_id.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "protocol/peer_base.h"
#include "tools/process_support.h"

using test_support::ChildProcess;
using test_support::WaitFor;

namespace {

const std::string kMivoro = std::string(MIVORO_BIN_DIR) + "/mivoro";
const std::string kTracker = std::string(MIVORO_BIN_DIR) + "/mivoro-tracker";
constexpr int kRegisterTimeoutMs = 30000;

// A UDP socket on 127.0.0.1 that speaks the peer protocol.
class UdpClient {
 public:
  uint16_t port() const { return udp_.port(); }
  void SendBytes(const std::vector<uint8_t>& bytes, uint16_t to_port) { udp_.Send(to_port, bytes); }
  void Send(CPacketBase& packet, uint16_t to_port) {
    std::vector<uint8_t> bytes(packet.GetLength());
    ASSERT_EQ(packet.Encode(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
    SendBytes(bytes, to_port);
  }
  // The next datagram of the given type within timeout_ms, decoded, or null.
  std::unique_ptr<CPacketBase, void (*)(CPacketBase*)> Receive(uint16_t type, int timeout_ms) {
    auto release = [](CPacketBase* p) {
      if (p) p->Release();
    };
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      std::vector<uint8_t> d = udp_.Receive(50);
      if (d.empty() || CPacketBase::PeekType(d.data(), d.size()) != type) continue;
      if (CPacketBase* packet = DecodeAnyPacket(type, d.data(), d.size())) {
        packet->AddRef();
        return {packet, release};
      }
    }
    return {nullptr, release};
  }

 private:
  test_support::LoopbackUdp udp_;
};

uint16_t FreeNodePort() { return test_support::FreeNodePort(1); }

struct Tracker {
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;
};

Tracker StartTracker(int keepalive_s) {
  Tracker t;
  t.process = std::make_unique<ChildProcess>(std::vector<std::string>{
      kTracker, "--bind", "127.0.0.1", "--port", "0", "--http-port", "0", "--keepalive",
      std::to_string(keepalive_s), "--verbose"});
  std::string ready = t.process->WaitForLine("ready udp/tcp=127.0.0.1:", 10000);
  size_t at = ready.find("127.0.0.1:");
  if (at != std::string::npos) t.port = static_cast<uint16_t>(std::atoi(ready.c_str() + at + 10));
  return t;
}

std::unique_ptr<ChildProcess> StartNode(uint16_t port, uint64_t client_id, int client_type,
                                        uint16_t tracker_port) {
  auto node = std::make_unique<ChildProcess>(std::vector<std::string>{
      kMivoro, "--log", "/dev/null", "node", "--port", std::to_string(port), "--client-id",
      std::to_string(client_id), "--client-type", std::to_string(client_type), "--tracker",
      "127.0.0.1:" + std::to_string(tracker_port)});
  node->WaitForLine("node: running", 10000);
  return node;
}

TEST(NodeProcess, RegistersTakesItsIdentityAndKeepsAliveAtTheTrackersInterval) {
  Tracker tracker = StartTracker(2);
  ASSERT_NE(tracker.port, 0) << tracker.process->Output();
  uint16_t port = FreeNodePort();
  // An odd client id with client type 5 registers with the trackers it is given.
  auto node = StartNode(port, 3, 5, tracker.port);
  std::string answer = node->WaitForLine("node: tracker answer:", kRegisterTimeoutMs);
  ASSERT_NE(answer, "") << node->Output();
  EXPECT_NE(answer.find("from 127.0.0.1:" + std::to_string(tracker.port)), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("public 127.0.0.1 UDP " + std::to_string(port) + ","), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("keep-alive every 2000 ms"), std::string::npos) << answer;
  EXPECT_NE(node->WaitForLine("registration state 3", 5000), "");

  // Keep-alives every 2 s, as the tracker asked (1 s timer granularity):
  // four more arrive long before the default 10 s interval would send them,
  // and never in a burst.
  size_t mark = 0;
  tracker.process->WaitForLine("TEE_PEER_REG_REQ", 1000, &mark);
  const int before = tracker.process->CountLines("udp TEE_PEER_ALIVE_MSG");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] { return tracker.process->CountLines("udp TEE_PEER_ALIVE_MSG") - before >= 4; }, 25000))
      << tracker.process->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(node->Stop(SIGTERM, 10000), 0);
  EXPECT_NE(node->Output().find("node: stopped (clean)"), std::string::npos);
}

TEST(NodeProcess, OddClientIdWithClientTypeOneNeverRegisters) {
  Tracker tracker = StartTracker(2);
  ASSERT_NE(tracker.port, 0);
  auto node = StartNode(FreeNodePort(), 7, 1, tracker.port);
  sleep(8);  // beyond the transmitter's first heartbeat at 5 s
  EXPECT_EQ(tracker.process->CountLines("udp TEE_"), 0) << tracker.process->Output();
  EXPECT_EQ(tracker.process->CountLines("tcp TEE_"), 0);
  EXPECT_EQ(node->CountLines("registration state"), 0) << node->Output();
  EXPECT_EQ(node->Stop(SIGINT, 10000), 0);
}

TEST(NodeProcess, TwoNodesAnswerEachOthersPingsAndOnlyTheirTrackerCanAskForOne) {
  // The test's own socket is the tracker of both nodes: it relays the NAT
  // command that makes one node ping the other.
  UdpClient tracker;
  uint16_t a_port = FreeNodePort();
  auto a = StartNode(a_port, 11, 1, tracker.port());
  uint16_t b_port = FreeNodePort();
  auto b = StartNode(b_port, 13, 1, tracker.port());
  ASSERT_NE(a->WaitForLine("node: listening on UDP " + std::to_string(a_port), 5000), "");
  ASSERT_NE(b->WaitForLine("node: listening on UDP " + std::to_string(b_port), 5000), "");

  CNatTransCmdPkt to_a(TEE_TASK_GAME, CGameId(), 0x7F000001, b_port);
  tracker.Send(to_a, a_port);  // a pings b, b answers a
  EXPECT_NE(a->WaitForLine("node: pong from 127.0.0.1:" + std::to_string(b_port) + " over UDP", 10000), "")
      << a->Output();
  CNatTransCmdPkt to_b(TEE_TASK_GAME, CGameId(), 0x7F000001, a_port);
  tracker.Send(to_b, b_port);  // b pings a, a answers b
  EXPECT_NE(b->WaitForLine("node: pong from 127.0.0.1:" + std::to_string(a_port) + " over UDP", 10000), "")
      << b->Output();

  // The same command from a socket that is not a's tracker is ignored.
  UdpClient stranger;
  int pongs = a->CountLines("node: pong");
  stranger.Send(to_a, a_port);
  sleep(2);
  EXPECT_EQ(a->CountLines("node: pong"), pongs);

  // A ping with the probe value from anyone gets a pong with the same value;
  // another value gets nothing.
  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1234, 0, 0, CPeerBase());
  stranger.Send(ping, a_port);
  auto pong = stranger.Receive(TEE_PEER_PONG, 5000);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(static_cast<CPeerPingPongPacket*>(pong.get())->GetSeq(), 1234u);
  CPeerPingPongPacket other(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1, 0, 0, CPeerBase());
  stranger.Send(other, a_port);
  EXPECT_EQ(stranger.Receive(TEE_PEER_PONG, 1500), nullptr);

  EXPECT_EQ(a->Stop(SIGTERM, 10000), 0);
  EXPECT_EQ(b->Stop(SIGTERM, 10000), 0);
}

TEST(NodeProcess, KeepsWorkingAfterAFloodOfMalformedDatagramsOfEveryType) {
  UdpClient tracker;
  uint16_t port = FreeNodePort();
  auto node = StartNode(port, 17, 1, tracker.port());
  ASSERT_NE(node->WaitForLine("node: listening on UDP " + std::to_string(port), 5000), "");

  // A valid packet of every class, cut at every length, then headers that
  // lie about their length, then noise under every type code.
  UdpClient flood;
  std::mt19937 rng(42);
  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1234, 0, 0, CPeerBase());
  std::vector<uint8_t> valid(ping.GetLength());
  ping.Encode(valid.data(), valid.size());
  for (uint32_t type = 0x1100; type <= 0x2120; ++type) {
    if (!HasPacketClass(type)) continue;
    std::vector<uint8_t> bytes = valid;
    bytes[26] = static_cast<uint8_t>(type >> 8);
    bytes[27] = static_cast<uint8_t>(type);
    for (size_t cut = 0; cut <= bytes.size(); cut += 7) {
      flood.SendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut), port);
    }
    for (uint32_t lie : {0u, 47u, 49u, 0xFFFFFFFFu}) {
      std::vector<uint8_t> b = bytes;
      b[20] = static_cast<uint8_t>(lie >> 24);
      b[21] = static_cast<uint8_t>(lie >> 16);
      b[22] = static_cast<uint8_t>(lie >> 8);
      b[23] = static_cast<uint8_t>(lie);
      flood.SendBytes(b, port);
    }
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> noise(48 + rng() % 1400);
      for (auto& c : noise) c = static_cast<uint8_t>(rng());
      noise[26] = static_cast<uint8_t>(type >> 8);
      noise[27] = static_cast<uint8_t>(type);
      flood.SendBytes(noise, port);
    }
    if (type % 64 == 0) usleep(1000);  // let the node's socket buffer drain
  }

  UdpClient checker;
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    checker.Send(ping, port);
    answered = checker.Receive(TEE_PEER_PONG, 2000) != nullptr;
  }
  EXPECT_TRUE(answered) << node->Output();
  EXPECT_EQ(node->Stop(SIGTERM, 10000), 0);
}

}  // namespace

namespace {

// With its console closed the library writes nothing on the program's
// streams: they hold the node's own lines. --verbose shows the library's
// lines there; MIVORO_CONSOLE=1 shows them too, into the --log file.
TEST(NodeProcess, ItsOutputHoldsOnlyItsOwnLinesUnlessTheLibrarysConsoleIsShown) {
  test_support::TempDir dir("mivoro-quiet");
  const struct Case {
    const char* name;
    const char* env;
    const char* options;
    bool library_on_output;
    bool library_in_log;
  } cases[] = {
      {"closed", "env -u MIVORO_CONSOLE", "", false, false},
      {"verbose", "env -u MIVORO_CONSOLE", "--verbose", true, false},
      {"environment", "MIVORO_CONSOLE=1", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.path() + "/" + c.name + ".log";
    const uint16_t port = FreeNodePort();
    // Odd client id and client type 1: no server is contacted.
    const test_support::ProcessResult r = test_support::RunCapture(
        std::string(c.env) + " " + test_support::Quote(kMivoro) + " " + c.options + " --log " +
        test_support::Quote(log) + " node --port " + std::to_string(port) +
        " --client-id 7 --run-seconds 2 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("node: listening on UDP " + std::to_string(port)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("node: stopped (clean)"), std::string::npos) << r.out;
    int foreign = 0;
    size_t at = 0;
    while (at < r.out.size()) {
      const size_t end = std::min(r.out.find('\n', at), r.out.size());
      if (r.out.compare(at, 6, "node: ") != 0) ++foreign;
      at = end + 1;
    }
    const std::string library_line = "UDP Bind at:";
    EXPECT_EQ(r.out.find(library_line) != std::string::npos, c.library_on_output) << r.out;
    if (!c.library_on_output) {
      EXPECT_EQ(foreign, 0) << r.out;
    }
    const std::vector<char> logged = test_support::ReadFile(log);
    EXPECT_EQ(std::string(logged.begin(), logged.end()).find(library_line) != std::string::npos,
              c.library_in_log);
  }
}

}  // namespace
