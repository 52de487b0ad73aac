// mivoro-tracker as a process on free 127.0.0.1 ports, spoken to as nodes
// do: registration and joins over UDP (and registration over TCP) with the
// protocol classes, seeds and status over HTTP, floods of bad datagrams,
// and a clean stop on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/storage_packets.h"
#include "protocol/tracker_packets.h"
#include "tools/process_support.h"
#include "tools/tracker_support.h"

namespace {

// Used as the startup wait, the whole-answer wait for HTTP and TCP reads, and split into ten
// slices by Ask.
constexpr int kWaitMs = 20000;  // generous: a loaded machine, sanitizers
constexpr uint32_t kLoopback = 0x7F000001;

using test_support::PacketBytes;

// The daemon on free ports of 127.0.0.1, killed when the object goes.
struct Tracker : test_support::TrackerDaemon {
  // Passes kWaitMs as the time allowed for the daemon to become ready.
  explicit Tracker(const std::vector<std::string>& options) : TrackerDaemon(options, kWaitMs) {}
};

CGameId Game(uint8_t tag) {
  uint8_t bytes[CGameId::kSize];
  // Byte i is 0xA0 + tag + i, so different tags give different ids; ToString of the result names
  // the seed file and the status entry.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + tag + i);
  return CGameId(bytes);
}

// A node's UDP socket on 127.0.0.1.
class UdpNode {
 public:
  uint16_t Port() const { return udp_.port(); }
  void Send(uint16_t to, const std::vector<uint8_t>& bytes) { udp_.Send(to, bytes); }
  // The next datagram, or empty after the timeout.
  std::vector<uint8_t> Receive(int timeoutMs) { return udp_.Receive(timeoutMs); }
  // Sends the request until an answer arrives (UDP may drop either).
  std::vector<uint8_t> Ask(uint16_t to, const std::vector<uint8_t>& request) {
    // Up to ten sends, each waiting kWaitMs / 10 = 2000 ms, so about 20 s at worst before
    // returning empty.
    for (int i = 0; i < 10; ++i) {
      Send(to, request);
      auto answer = Receive(kWaitMs / 10);
      if (!answer.empty()) return answer;
    }
    return {};
  }

  // Registers; fills the record the tracker gave. The answer's decode result.
  int Register(uint16_t tracker, CRegAckPacket* ack, CPeerBase* record, uint16_t clientType = 1) {
    const uint16_t port = Port();
    // Claims the socket's own port as the private UDP port and port + 1 as the private TCP port.
    // The public port comes back from the tracker as it saw the sender.
    CRegPacket reg(clientType, CGameId(), kLoopback, static_cast<uint16_t>(port + 1), port);
    auto answer = Ask(tracker, PacketBytes(reg));
    // A missing answer also ends here as -1 whenever Decode refuses the empty buffer.
    if (ack->Decode(answer.data(), answer.size()) != 0) return -1;
    *record = CPeerBase(ack->GetId(), static_cast<uint16_t>(port + 1), ack->GetPublicUdpPort(),
                        static_cast<uint16_t>(port + 1), port);
    return 0;
  }

 private:
  test_support::LoopbackUdp udp_;
};

int ConnectTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(kLoopback);
  sin.sin_port = htons(port);
  // On failure the socket is closed and -1 returned, and HttpGet turns that into an empty answer.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using test_support::ReadAll;

struct HttpAnswer {
  std::string statusLine;
  std::string head;
  std::string body;
  // Stays -1 when the request failed or the head had no Content-Length header.
  long contentLength = -1;
};

// A GET as a node sends it for a seed.
HttpAnswer HttpGet(uint16_t port, const std::string& path) {
  HttpAnswer a;
  int fd = ConnectTcp(port);
  if (fd < 0) return a;
  // "Connection: close" lets ReadAll stop at end of stream instead of waiting for the timeout.
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "User-Agent: mivorohub\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return a;
  }
  const std::string raw = ReadAll(fd, kWaitMs);
  close(fd);
  // The head ends at the first blank line. Without one, the answer stays empty, with an empty
  // statusLine that the 404 and 200 checks then fail on.
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  a.head = raw.substr(0, headEnd);
  a.body = raw.substr(headEnd + 4);
  a.statusLine = a.head.substr(0, a.head.find("\r\n"));
  const size_t cl = a.head.find("Content-Length: ");
  // The match is case-sensitive and needs one space. stol stops at the CR that ends the value; the
  // 16 skipped characters are the length of "Content-Length: ".
  if (cl != std::string::npos) a.contentLength = std::stol(a.head.substr(cl + 16));
  return a;
}

class TrackerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test starts its own daemon, so every tracker finds seed "17-<Game(1) hex>"
    // in a fresh directory.
    std::ofstream(seeds_.path() + "/17-" + Game(1).ToString(), std::ios::binary) << SeedBytes();
  }
  static std::string SeedBytes() {
    std::string seed;
    // 70000 bytes, more than 64 KiB. The value at position i is i * 7 + (i >> 8), cut to a char,
    // so a shifted or truncated body would not compare equal.
    for (int i = 0; i < 70000; ++i) seed += static_cast<char>(i * 7 + (i >> 8));
    return seed;
  }
  std::vector<std::string> Options(std::vector<std::string> more = {}) {
    // The tests read the keep-alive value back from the ack's major-version field: 7 here, and 12
    // in the config test.
    std::vector<std::string> o = {"--seed-dir", seeds_.path(), "--keepalive", "7"};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }
  test_support::TempDir seeds_{"mivoro-tracker-seeds"};
};

TEST_F(TrackerProcessTest, UdpRegistrationIsAnsweredWithAddressPortAndInterval) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  UdpNode node;
  CRegAckPacket ack;
  CPeerBase record;
  ASSERT_EQ(node.Register(tracker.Port(), &ack, &record), 0);
  EXPECT_EQ(ack.GetType(), TEE_PEER_REG_ACK);
  EXPECT_EQ(ack.GetId().publicIp, kLoopback);
  // The tracker reports the UDP source port it saw, which on loopback is the socket's own.
  EXPECT_EQ(ack.GetPublicUdpPort(), node.Port());
  EXPECT_EQ(ack.GetMajorVersion(), 7);
  EXPECT_NE(ack.GetClientId(), 0u);
  // Stop returns the exit status after the signal, so 0 means the daemon shut down normally.
  EXPECT_EQ(tracker.Stop(SIGTERM), 0);
}

TEST_F(TrackerProcessTest, TcpRegistrationIsAnsweredOnTheConnection) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  int fd = ConnectTcp(tracker.Port());
  ASSERT_GE(fd, 0);
  CRegPacket reg(1, CGameId(), kLoopback, 7010, 7000);
  auto bytes = PacketBytes(reg);
  // Two requests in one write, the second split: the stream is framed.
  std::vector<uint8_t> stream = bytes;
  // Two whole registration frames back to back.
  stream.insert(stream.end(), bytes.begin(), bytes.end());
  // The first write ends 5 bytes short of the second frame, and the 50 ms pause lets the tracker
  // read it, so the tracker must hold the partial frame and complete it later.
  ASSERT_EQ(write(fd, stream.data(), stream.size() - 5), static_cast<ssize_t>(stream.size() - 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(write(fd, stream.data() + stream.size() - 5, 5), 5);
  // Closing the write side lets the tracker finish, so ReadAll sees end of stream after both
  // answers.
  shutdown(fd, SHUT_WR);
  const std::string answer = ReadAll(fd, kWaitMs);
  close(fd);
  ASSERT_EQ(answer.size(), 2 * CRegAckPacket::kLength);
  CRegAckPacket ack;
  // Decode is given both acks and reads the first.
  ASSERT_EQ(ack.Decode(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), 0);
  // Over TCP the UDP source port cannot be seen, so the port comes from the registration packet's
  // own field (7000).
  EXPECT_EQ(ack.GetPublicUdpPort(), 7000);
  EXPECT_EQ(ack.GetMajorVersion(), 7);
}

TEST_F(TrackerProcessTest, JoinListsAnotherRegisteredNodeOfTheGame) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  UdpNode a, b;
  CRegAckPacket ackA, ackB;
  CPeerBase ra, rb;
  ASSERT_EQ(a.Register(tracker.Port(), &ackA, &ra), 0);
  ASSERT_EQ(b.Register(tracker.Port(), &ackB, &rb), 0);
  EXPECT_NE(ackA.GetClientId(), ackB.GetClientId());
  EXPECT_NE(ackA.GetId().instance, ackB.GetId().instance) << "same machine, told apart";

  CPeerJoinGamePacket joinA(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, ra, Game(1));
  // a is the first member, so its answer only has to arrive.
  ASSERT_FALSE(a.Ask(tracker.Port(), PacketBytes(joinA)).empty());
  CPeerJoinGamePacket joinB(TEE_PEER_JOIN_RIGHT_REQ, TEE_CODE_CLIENT, rb, Game(1));
  auto answer = b.Ask(tracker.Port(), PacketBytes(joinB));
  CPeerListPacket list;
  ASSERT_EQ(list.Decode(answer.data(), answer.size()), 0);
  EXPECT_EQ(list.GetType(), TEE_PEER_JOIN_ACK);
  EXPECT_EQ(list.GetDestTask(), TEE_TASK_GAME);
  EXPECT_EQ(list.GetGameId(), Game(1));
  ASSERT_EQ(list.PeerCount(), 1u);
  EXPECT_EQ(list.Peers().front().GetPublicUdpPort(), a.Port());
  EXPECT_EQ(list.Peers().front().GetId().publicIp, kLoopback);

  const HttpAnswer status = HttpGet(tracker.HttpPort(), "/status");
  // Both registered nodes are counted, and the joined game appears by its hex id.
  EXPECT_NE(status.body.find("\"node_count\":2"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(Game(1).ToString()), std::string::npos);
}

// Two server machines' nodes (client type 5) on one address: both BC
// (instance 3), yet each with an identity of its own, listed to the other.
TEST_F(TrackerProcessTest, TwoServerNodesOnOneAddressListEachOther) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  UdpNode a, b;
  CRegAckPacket ackA, ackB;
  CPeerBase ra, rb;
  ASSERT_EQ(a.Register(tracker.Port(), &ackA, &ra, 5), 0);
  ASSERT_EQ(b.Register(tracker.Port(), &ackB, &rb, 5), 0);
  EXPECT_TRUE(ackA.GetId().IsServer());
  EXPECT_TRUE(ackB.GetId().IsServer());
  EXPECT_FALSE(ackA.GetId() == ackB.GetId()) << ackA.GetId().ToString();
  EXPECT_EQ(ackA.GetId().publicIp, ackB.GetId().publicIp);
  EXPECT_EQ(ackA.GetId().privateIp, ackB.GetId().privateIp);

  // Heard again where they registered: listed from now on.
  CPeerKeepAlivePacket aliveA(5, ra), aliveB(5, rb);
  a.Send(tracker.Port(), PacketBytes(aliveA));
  b.Send(tracker.Port(), PacketBytes(aliveB));
  CPeerJoinGamePacket joinA(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, ra, Game(1));
  CPeerJoinGamePacket joinB(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, rb, Game(1));
  ASSERT_FALSE(a.Ask(tracker.Port(), PacketBytes(joinA)).empty());
  CPeerListPacket listB, listA;
  auto answer = b.Ask(tracker.Port(), PacketBytes(joinB));
  ASSERT_EQ(listB.Decode(answer.data(), answer.size()), 0);
  ASSERT_EQ(listB.PeerCount(), 1u);
  EXPECT_EQ(listB.Peers().front().GetPublicUdpPort(), a.Port());
  // a asks again because b joined after a's first answer.
  answer = a.Ask(tracker.Port(), PacketBytes(joinA));
  ASSERT_EQ(listA.Decode(answer.data(), answer.size()), 0);
  ASSERT_EQ(listA.PeerCount(), 1u);
  EXPECT_EQ(listA.Peers().front().GetPublicUdpPort(), b.Port());
}

TEST_F(TrackerProcessTest, SeedsAreServedWithTheirLengthAndEverythingElseIs404) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  const std::string hex = Game(1).ToString();
  // A leading zero in the number names the same file.
  for (const std::string& name : {"17-" + hex, "017-" + hex}) {
    HttpAnswer a = HttpGet(tracker.HttpPort(), "/seed/" + name);
    EXPECT_NE(a.statusLine.substr(0, 16).find("200"), std::string::npos) << a.statusLine;
    EXPECT_EQ(a.contentLength, static_cast<long>(SeedBytes().size()));
    EXPECT_EQ(a.body, SeedBytes());
  }
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-case hex names the same file as the upper-case name on disk.
  EXPECT_EQ(HttpGet(tracker.HttpPort(), "/seed/17-" + lower).body, SeedBytes());

  const std::string missing[] = {
      "/seed/18-" + hex,                      // no such seed
      "/seed/17-" + hex.substr(1),            // 39 digits
      "/seed/../17-" + hex,                   // a path
      "/seed/..%2F17-" + hex,
      "/seed/17-" + hex + "/..",
      "/seeds/17-" + hex,
      "/",
      "/status/x",
  };
  // Every refused path must get a 404 whose Content-Length matches the body actually sent.
  for (const std::string& path : missing) {
    HttpAnswer a = HttpGet(tracker.HttpPort(), path);
    EXPECT_NE(a.statusLine.find("404"), std::string::npos) << path << ": " << a.statusLine;
    EXPECT_EQ(a.contentLength, static_cast<long>(a.body.size())) << path;
  }
}

TEST_F(TrackerProcessTest, StatusIsJson) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  HttpAnswer a = HttpGet(tracker.HttpPort(), "/status");
  ASSERT_NE(a.statusLine.find("200"), std::string::npos);
  EXPECT_NE(a.head.find("application/json"), std::string::npos);
  EXPECT_EQ(a.contentLength, static_cast<long>(a.body.size()));
  // On a fresh tracker the lists are empty and nothing is malformed yet.
  for (const char* key : {"\"node_count\":0", "\"nodes\":[]", "\"games\":[]", "\"reports\":[]",
                          "\"packets\":{", "\"malformed\":0", "\"seeds\":{"}) {
    EXPECT_NE(a.body.find(key), std::string::npos) << key << " in " << a.body;
  }
  test_support::TempDir dir("mivoro-tracker-json");
  std::ofstream(dir.path() + "/status.json") << a.body;
  // python3 checks that the body parses as JSON. Where python3 is absent, the command exits 0 and
  // the check passes.
  auto check = test_support::RunCapture(
      "command -v python3 >/dev/null || exit 0; python3 -c 'import json,sys; "
      "json.load(open(sys.argv[1]))' " + test_support::Quote(dir.path() + "/status.json"));
  EXPECT_EQ(check.status, 0) << a.body;
}

// Datagrams that arrive together are read and answered together; each
// answer must still reach its own sender, with that sender's port.
TEST_F(TrackerProcessTest, BurstOfRegistrationsIsAnsweredEachAtItsSender) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  std::vector<std::unique_ptr<UdpNode>> nodes;
  // All 150 sockets exist before any sends, so the registrations arrive as a burst.
  for (int i = 0; i < 150; ++i) nodes.push_back(std::make_unique<UdpNode>());
  for (auto& node : nodes) {
    CRegPacket reg(1, CGameId(), kLoopback, static_cast<uint16_t>(node->Port() + 1),
                   node->Port());
    node->Send(tracker.Port(), PacketBytes(reg));
  }
  for (auto& node : nodes) {
    CRegAckPacket ack;
    auto answer = node->Receive(kWaitMs);
    // Only the first datagram is read per node. A dropped one is made up by a full Register with
    // retries.
    if (answer.empty()) {
      // A datagram the loaded system dropped: ask again, as nodes do.
      CPeerBase record;
      ASSERT_EQ(node->Register(tracker.Port(), &ack, &record), 0);
    } else {
      ASSERT_EQ(ack.Decode(answer.data(), answer.size()), 0);
    }
    // Each ack must carry its own node's port, which shows answers in a burst were not crossed.
    EXPECT_EQ(ack.GetPublicUdpPort(), node->Port());
  }
}

// A receive buffer larger than the system allows is still a start; the
// tracker says what it got.
TEST_F(TrackerProcessTest, ReceiveBufferTheSystemRefusesIsSaidAtStart) {
  // 1 GiB is asked for; the start-up output must mention the requested size even though the system
  // grants less.
  Tracker tracker(Options({"--udp-receive-buffer", "1073741824"}));
  ASSERT_TRUE(tracker.Ready());
  EXPECT_NE(tracker.Output().find("1073741824 asked"), std::string::npos) << tracker.Output();
  UdpNode node;
  CRegAckPacket ack;
  CPeerBase record;
  EXPECT_EQ(node.Register(tracker.Port(), &ack, &record), 0);
}

TEST_F(TrackerProcessTest, FloodOfBadDatagramsLeavesItAliveAndAnswering) {
  Tracker tracker(Options());
  ASSERT_TRUE(tracker.Ready());
  UdpNode node;
  CRegAckPacket ack;
  CPeerBase record;
  ASSERT_EQ(node.Register(tracker.Port(), &ack, &record), 0);

  // Valid packets of every type the tracker takes, cut at every length.
  CRegPacket reg(1, CGameId(), kLoopback, 1, 2);
  CPeerKeepAlivePacket alive(1, record);
  CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, record, Game(2));
  CNatTransReqPkt nat(kLoopback, node.Port(), kLoopback, 1);
  CPeerSpeedPacket speed(TEE_PEER_REPORT_SEEPD, 1, record, Game(2));
  CSeedListPacket list(0, STORAGE_NETBAR_FINISHEDGAME_LIST);
  list.AddEntry(5, Game(2));
  UdpNode flooder;
  for (CPacketBase* p : std::vector<CPacketBase*>{&reg, &alive, &join, &nat, &speed, &list}) {
    auto bytes = PacketBytes(*p);
    // cut runs from 0 to size - 1, so every proper prefix is sent, the empty datagram included,
    // but never the whole packet.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      flooder.Send(tracker.Port(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    }
  }
  // Random bodies under every type code, with truthful and lying lengths.
  std::mt19937 rng(11);
  // 65536 datagrams of 0 to 159 bytes from a fixed seed, so every run sends the same bytes.
  for (uint32_t type = 0; type <= 0xFFFF; ++type) {
    std::vector<uint8_t> junk(rng() % 160);
    for (auto& byte : junk) byte = static_cast<uint8_t>(rng());
    // Only datagrams of 28 bytes or more get the type in bytes 26 and 27, high byte first. For
    // even types bytes 20 to 23 are set to the real size: a 100-byte datagram gets 00 00 00 64.
    if (junk.size() >= 28) {
      junk[26] = static_cast<uint8_t>(type >> 8);
      junk[27] = static_cast<uint8_t>(type);
      if (type % 2 == 0) {
        junk[20] = junk[21] = 0;
        junk[22] = 0;
        junk[23] = static_cast<uint8_t>(junk.size());
      }
    }
    flooder.Send(tracker.Port(), junk);
    // 128 pauses of 1 ms spread the flood, so fewer datagrams are dropped before the tracker reads
    // them.
    if (type % 512 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // And garbage on a TCP connection: a frame that declares 16 bytes.
  int fd = ConnectTcp(tracker.Port());
  ASSERT_GE(fd, 0);
  // 48 bytes whose length field, byte 23, says 16. The tracker is expected to close the connection
  // without a reply.
  std::vector<uint8_t> badFrame(48, 0);
  badFrame[23] = 16;
  ASSERT_EQ(write(fd, badFrame.data(), badFrame.size()), 48);
  EXPECT_EQ(ReadAll(fd, kWaitMs), "") << "the connection is closed";
  close(fd);

  ASSERT_TRUE(tracker.Alive());
  UdpNode late;
  CRegAckPacket lateAck;
  CPeerBase lateRecord;
  ASSERT_EQ(late.Register(tracker.Port(), &lateAck, &lateRecord), 0);
  EXPECT_EQ(lateAck.GetPublicUdpPort(), late.Port());
  HttpAnswer status = HttpGet(tracker.HttpPort(), "/status");
  // The status must count malformed datagrams; "\"malformed\":0," may not appear.
  EXPECT_EQ(status.body.find("\"malformed\":0,"), std::string::npos) << status.body;
  // SIGINT must end the daemon with status 0, as SIGTERM does.
  EXPECT_EQ(tracker.Stop(SIGINT), 0);
}

TEST_F(TrackerProcessTest, ConfigFileIsReadAndBadOptionsStopTheStart) {
  test_support::TempDir dir("mivoro-tracker-conf");
  // The file sets keepalive 11 and isp 4. The command line repeats keepalive as 12, which must
  // win, while isp comes only from the file.
  std::ofstream(dir.path() + "/tracker.conf") << "keepalive = 11\nisp = 4\n";
  Tracker tracker(Options({"--config", dir.path() + "/tracker.conf", "--keepalive", "12"}));
  ASSERT_TRUE(tracker.Ready());
  UdpNode node;
  CRegAckPacket ack;
  CPeerBase record;
  ASSERT_EQ(node.Register(tracker.Port(), &ack, &record), 0);
  EXPECT_EQ(ack.GetMajorVersion(), 12) << "the command line wins";
  EXPECT_EQ(ack.GetId().isp, 4);

  // Runs the binary directly with stderr merged into stdout. Port 70000 is out of range, so
  // start-up stops with exit status 2 and a message naming --port.
  auto bad = test_support::RunCapture(std::string(MIVORO_BIN_DIR) +
                                      "/mivoro-tracker --port 70000 2>&1");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("--port"), std::string::npos) << bad.out;
}

}  // namespace
