// mivoro-tracker as a process under attack: an attacker speaking the
// protocol from 127.0.0.2 (a second address of the loopback network) while
// real nodes on 127.0.0.1 register and join before, during and after. Each
// case states what the attack used to achieve and checks that it no longer
// does, through the status the tracker reports and the answers nodes get.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/packet_catalogue.h"
#include "protocol/storage_packets.h"
#include "protocol/tracker_packets.h"
#include "tools/process_support.h"
#include "tools/tracker_support.h"

namespace {

constexpr int kWaitMs = 20000;  // generous: a loaded machine, sanitizers
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kAttacker = 0x7F000002;

using test_support::PacketBytes;

CGameId Game(uint32_t k) {
  uint8_t bytes[CGameId::kSize] = {0x5A};
  bytes[1] = static_cast<uint8_t>(k >> 16);
  bytes[2] = static_cast<uint8_t>(k >> 8);
  bytes[3] = static_cast<uint8_t>(k);
  return CGameId(bytes);
}

sockaddr_in Address(uint32_t ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  sin.sin_port = htons(port);
  return sin;
}

// The daemon on free ports of 127.0.0.1, killed when the object goes.
struct Tracker : test_support::TrackerDaemon {
  explicit Tracker(const std::vector<std::string>& options) : TrackerDaemon(options, kWaitMs) {}
};

// A socket of `type` bound to `from` (port chosen by the system).
int SocketFrom(int type, uint32_t from) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sin = Address(from, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectFrom(uint32_t from, uint16_t port) {
  int fd = SocketFrom(SOCK_STREAM, from);
  sockaddr_in sin = Address(kLoopback, port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

using test_support::ReadAll;

// Writes a stream of packets on one connection from `from`, ends it and
// returns every answer the tracker wrote before closing.
std::string TcpSession(uint32_t from, uint16_t port, const std::vector<uint8_t>& stream) {
  int fd = ConnectFrom(from, port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  EXPECT_TRUE(WriteAll(fd, stream));
  shutdown(fd, SHUT_WR);
  std::string answers = ReadAll(fd, kWaitMs);
  close(fd);
  return answers;
}

struct HttpAnswer {
  std::string statusLine;
  std::string body;
};

HttpAnswer HttpGet(uint16_t port, const std::string& path, uint32_t from = kLoopback) {
  HttpAnswer a;
  int fd = ConnectFrom(from, port);
  if (fd < 0) return a;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  WriteAll(fd, std::vector<uint8_t>(req.begin(), req.end()));
  const std::string raw = ReadAll(fd, kWaitMs);
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  a.statusLine = raw.substr(0, raw.find("\r\n"));
  a.body = raw.substr(headEnd + 4);
  return a;
}

// The number after "key": in a JSON text, or -1 when absent.
long long JsonNumber(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + quoted.size(), nullptr, 10);
}

// A real node's UDP socket on 127.0.0.1.
class Node {
 public:
  uint16_t Port() const { return udp_.port(); }
  std::vector<uint8_t> Ask(uint16_t to, const std::vector<uint8_t>& request) {
    for (int i = 0; i < 10; ++i) {
      udp_.Send(to, request);
      auto answer = udp_.Receive(kWaitMs / 10);
      if (!answer.empty()) return answer;
    }
    return {};
  }
  // Registers with the private address and ports `private*`; the ack.
  bool Register(uint16_t tracker, CRegAckPacket* ack, uint16_t privateUdpPort = 0) {
    const uint16_t udp = privateUdpPort != 0 ? privateUdpPort : Port();
    CRegPacket reg(1, CGameId(), kLoopback, static_cast<uint16_t>(udp + 10), udp);
    auto answer = Ask(tracker, PacketBytes(reg));
    if (ack->Decode(answer.data(), answer.size()) != 0) return false;
    record_ = CPeerBase(ack->GetId(), static_cast<uint16_t>(udp + 10), ack->GetPublicUdpPort(),
                        static_cast<uint16_t>(udp + 10), udp);
    return true;
  }
  bool Register(uint16_t tracker) {
    CRegAckPacket ack;
    return Register(tracker, &ack);
  }
  // Joins the game; the public UDP ports of the peers listed, or {-1} when
  // no answer came.
  std::vector<int> Join(uint16_t tracker, const CGameId& game) {
    CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, record_, game);
    auto answer = Ask(tracker, PacketBytes(join));
    CPeerListPacket list;
    if (list.Decode(answer.data(), answer.size()) != 0) return {-1};
    std::vector<int> ports;
    for (const CPeerBase& p : list.Peers()) ports.push_back(p.GetPublicUdpPort());
    return ports;
  }
  void KeepAlive(uint16_t tracker) {
    CPeerKeepAlivePacket alive(1, record_);
    udp_.Send(tracker, PacketBytes(alive));
  }
  const CPeerBase& Record() const { return record_; }

 private:
  test_support::LoopbackUdp udp_;
  CPeerBase record_;
};

// Over TCP a node names its own UDP port, so one connection could claim any
// number of nodes, each with any number of finished games (a hundred
// claimed nodes of ten thousand games each took the tracker from 5 to 287
// MB); joins could create any number of games. Each stays within a limit,
// refused beyond it and counted, while real nodes are served throughout.
TEST(TrackerHostileTest, ClaimedNodesGamesAndFinishedListsStayWithinTheLimits) {
  struct Attack {
    const char* name;
    std::vector<std::string> options;
    // The stream one attacking connection sends in each of two rounds.
    std::vector<uint8_t> (*stream)(int round);
    const char* countKey;
    long long maxCount;
    const char* refusalKey;
  };
  auto claimNodes = [](int round) {
    std::vector<uint8_t> stream;
    for (uint16_t port = 1000; port < 1350; ++port) {
      CRegPacket reg(1, CGameId(), kAttacker, 1, static_cast<uint16_t>(port + 350 * round));
      auto bytes = PacketBytes(reg);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
  };
  auto finishedLists = [](int round) {
    std::vector<uint8_t> stream;
    for (uint16_t port = 2000; port < 2003; ++port) {
      const uint16_t udp = static_cast<uint16_t>(port + 10 * round);
      CRegPacket reg(1, CGameId(), kAttacker, 1, udp);
      auto bytes = PacketBytes(reg);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      CSeedListPacket list(0, STORAGE_NETBAR_FINISHEDGAME_LIST);
      list.SetSenderAddress(kAttacker, 1, udp);
      for (uint32_t k = 0; k < 2000; ++k) list.AddEntry(k + 1, Game(1000 + k));
      bytes = PacketBytes(list);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
  };
  auto joinGames = [](int round) {
    std::vector<uint8_t> stream;
    const uint16_t udp = static_cast<uint16_t>(3000 + round);
    CRegPacket reg(1, CGameId(), kAttacker, 1, udp);
    auto bytes = PacketBytes(reg);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    // The record a join must carry: the identity the tracker hands out.
    CGuid id;
    id.publicIp = kAttacker;
    id.privateIp = kAttacker;
    id.instance = static_cast<uint16_t>(round);
    for (uint32_t k = 0; k < 150; ++k) {
      CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, CPeerBase(id, 1, udp, 1, udp),
                               Game(5000 + 150 * static_cast<uint32_t>(round) + k));
      bytes = PacketBytes(join);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
  };
  const Attack attacks[] = {
      {"700 nodes claimed from one address", {}, +claimNodes, "node_count", 512 + 2,
       "node_limit"},
      {"finished lists of 2000 games", {}, +finishedLists, "holdings", 6 * 1024, "finished_limit"},
      {"joins of 300 new games", {"--max-games", "100"}, +joinGames, "game_count", 100,
       "game_limit"},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Tracker tracker(attack.options);
    ASSERT_TRUE(tracker.Ready());
    Node a, b;
    ASSERT_TRUE(a.Register(tracker.Port()));
    ASSERT_EQ(a.Join(tracker.Port(), Game(1)), std::vector<int>{});

    TcpSession(kAttacker, tracker.Port(), attack.stream(0));
    ASSERT_TRUE(b.Register(tracker.Port())) << "a real node registers during the attack";
    TcpSession(kAttacker, tracker.Port(), attack.stream(1));

    ASSERT_TRUE(tracker.Alive());
    EXPECT_EQ(b.Join(tracker.Port(), Game(1)), std::vector<int>{a.Port()});
    const std::string status = HttpGet(tracker.HttpPort(), "/status").body;
    const long long count = JsonNumber(status, attack.countKey);
    EXPECT_GE(count, 0) << status.substr(0, 2000);
    EXPECT_LE(count, attack.maxCount) << attack.countKey;
    EXPECT_GT(JsonNumber(status, attack.refusalKey), 0) << status.substr(0, 2000);
    Node late;
    EXPECT_TRUE(late.Register(tracker.Port())) << "and after it";
    EXPECT_EQ(late.Join(tracker.Port(), Game(1)).size(), 2u);
  }
}

// Registrations (and joins of `game`) of `count` nodes claimed over TCP from
// `from`, at UDP ports `firstPort` on.
std::vector<uint8_t> ClaimedNodes(uint32_t from, uint16_t firstPort, int count,
                                  const CGameId& game) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < count; ++i) {
    const uint16_t udp = static_cast<uint16_t>(firstPort + i);
    CRegPacket reg(1, CGameId(), from, 1, udp);
    auto bytes = PacketBytes(reg);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    CGuid id;
    id.publicIp = from;
    id.privateIp = from;
    CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, CPeerBase(id, 1, udp, 1, udp),
                             game);
    bytes = PacketBytes(join);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The status was public and as large as the tables: one request made 128 MB
// of JSON and held the loop for 0.9 s. It is now only for the allowed
// addresses, and a page of each list at a time.
TEST(TrackerHostileTest, StatusIsServedOnlyToAllowedAddressesAPageAtATime) {
  Tracker tracker({"--status-allow", "127.0.0.1"});
  ASSERT_TRUE(tracker.Ready());
  Node a;
  ASSERT_TRUE(a.Register(tracker.Port()));
  ASSERT_EQ(a.Join(tracker.Port(), Game(7)), std::vector<int>{});
  const uint32_t sources[] = {kAttacker, kAttacker + 1, kAttacker + 2};
  for (uint32_t from : sources) {
    TcpSession(from, tracker.Port(), ClaimedNodes(from, 1000, 300, Game(7)));
  }

  struct Access {
    uint32_t from;
    const char* path;
    const char* code;
  } accesses[] = {{kLoopback, "/status", "200"},
                  {kLoopback, "/status?from=300", "200"},
                  {kAttacker, "/status", "403"},
                  {kAttacker, "/status?from=100", "403"},
                  {kAttacker + 7, "/status", "403"}};
  for (const Access& access : accesses) {
    SCOPED_TRACE(std::string(access.path) + " from 127.0.0." +
                 std::to_string(access.from & 0xFF));
    const HttpAnswer answer = HttpGet(tracker.HttpPort(), access.path, access.from);
    EXPECT_NE(answer.statusLine.find(access.code), std::string::npos) << answer.statusLine;
    if (std::string(access.code) != "200") {
      EXPECT_EQ(answer.body.find("node_count"), std::string::npos);
    }
  }

  // Page by page, every node is listed once; no page is large.
  size_t listed = 0;
  long long nodes = -1;
  for (size_t from = 0;; from += 100) {
    SCOPED_TRACE("from " + std::to_string(from));
    const std::string page =
        HttpGet(tracker.HttpPort(), "/status?from=" + std::to_string(from)).body;
    ASSERT_FALSE(page.empty());
    EXPECT_LT(page.size(), 128u * 1024);
    nodes = JsonNumber(page, "node_count");
    EXPECT_EQ(JsonNumber(page, "member_count"), from == 0 ? nodes : -1) << "one game, first page";
    listed += Occurrences(page, "\"client_id\":");
    if (page.find("\"more\":false") != std::string::npos) break;
    ASSERT_LT(from, 10000u) << "the pages never end";
  }
  EXPECT_EQ(nodes, 901);
  EXPECT_EQ(static_cast<long long>(listed), nodes);
  const std::string status = HttpGet(tracker.HttpPort(), "/status").body;
  EXPECT_EQ(JsonNumber(status, "status_refused"), 3);
  EXPECT_EQ(a.Join(tracker.Port(), Game(7)).size(), 20u) << "the tracker still answers joins";
}

// Nothing capped the name server's connections: idle clients held a socket
// each for as long as they liked. One address now gets a share of the
// connections; beyond it its connections are ended at once, and a real node
// fetching the status or a seed is still served.
TEST(TrackerHostileTest, IdleHttpConnectionsBeyondTheCapAreClosed) {
  Tracker tracker({});
  ASSERT_TRUE(tracker.Ready());
  constexpr int kIdle = 100;
  std::vector<int> fds;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectFrom(kAttacker, tracker.HttpPort());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::vector<bool> closed(fds.size(), false);
  auto closedCount = [&] {
    int n = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLIN, 0};
      if (!closed[i] && poll(&p, 1, 0) == 1) {
        char c;
        closed[i] = read(fds[i], &c, 1) <= 0;
      }
      n += closed[i] ? 1 : 0;
    }
    return n;
  };
  // The share of one address is 32 of the 256 connections.
  EXPECT_TRUE(test_support::WaitFor([&] { return closedCount() >= kIdle - 32; }, kWaitMs))
      << closedCount() << " closed";
  const HttpAnswer status = HttpGet(tracker.HttpPort(), "/status");
  EXPECT_NE(status.statusLine.find("200"), std::string::npos) << status.statusLine;
  EXPECT_GE(JsonNumber(status.body, "connections_refused"), kIdle - 32);
  EXPECT_LE(JsonNumber(status.body, "open_connections"), 32 + 1);
  EXPECT_EQ(closedCount(), kIdle - 32) << "the share itself stays open until idle";
  const HttpAnswer seed = HttpGet(tracker.HttpPort(), "/seed/17-" + Game(1).ToString());
  EXPECT_NE(seed.statusLine.find("404"), std::string::npos) << seed.statusLine;
  for (int fd : fds) close(fd);
}

// How long ago the tracker last heard from the node at 127.0.0.1:port, by
// its status; -1 when it does not list it.
long long SeenMsAgo(uint16_t httpPort, uint16_t port) {
  const std::string status = HttpGet(httpPort, "/status").body;
  const size_t at = status.find("\"endpoint\":\"127.0.0.1:" + std::to_string(port) + "\"");
  if (at == std::string::npos) return -1;
  return JsonNumber(status.substr(at), "seen_ms_ago");
}

// A second sender behind the same public address that named a node's
// private address and UDP port in its registration took over that node's
// entry, memberships and client id ("the node moved"). Now a node counts as
// moved only once its old endpoint has been silent for a keep-alive
// interval; before that the second sender is a node of its own.
TEST(TrackerHostileTest, ASecondSenderCannotTakeOverALiveNodesEntry) {
  struct Case {
    const char* name;
    const char* keepalive;
    long long silentMs;  // how long the victim is silent before the registration
    bool moved;
  } cases[] = {{"second sender while the node is alive", "7", 0, false},
               {"the node itself after a silence of an interval", "1", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tracker({"--keepalive", c.keepalive});
    ASSERT_TRUE(tracker.Ready());
    Node victim, other, third;
    CRegAckPacket victimAck;
    ASSERT_TRUE(victim.Register(tracker.Port(), &victimAck));
    ASSERT_TRUE(other.Register(tracker.Port()));
    ASSERT_EQ(victim.Join(tracker.Port(), Game(3)), std::vector<int>{});
    ASSERT_EQ(other.Join(tracker.Port(), Game(3)), std::vector<int>{victim.Port()});
    if (c.silentMs > 0) {
      ASSERT_TRUE(test_support::WaitFor(
          [&] { return SeenMsAgo(tracker.HttpPort(), victim.Port()) >= c.silentMs; }, kWaitMs));
    }

    Node second;  // same public address, another UDP port
    CRegAckPacket secondAck;
    ASSERT_TRUE(second.Register(tracker.Port(), &secondAck, victim.Port()));
    ASSERT_TRUE(third.Register(tracker.Port()));
    std::vector<int> listed = third.Join(tracker.Port(), Game(3));
    std::sort(listed.begin(), listed.end());
    if (c.moved) {
      EXPECT_EQ(secondAck.GetClientId(), victimAck.GetClientId());
      EXPECT_EQ(listed, std::vector<int>{other.Port()}) << "the old endpoint is not handed out";
    } else {
      EXPECT_NE(secondAck.GetClientId(), victimAck.GetClientId());
      EXPECT_NE(secondAck.GetId().instance, victimAck.GetId().instance);
      std::vector<int> both = {victim.Port(), other.Port()};
      std::sort(both.begin(), both.end());
      EXPECT_EQ(listed, both) << "the live node keeps its membership";
      // And its entry: its registration is still answered with its own id.
      CRegAckPacket again;
      ASSERT_TRUE(victim.Register(tracker.Port(), &again));
      EXPECT_EQ(again.GetClientId(), victimAck.GetClientId());
      EXPECT_EQ(again.GetId().instance, victimAck.GetId().instance);
    }
  }
}

// A UDP socket on another loopback address: the address a forged
// datagram would name as its source, so it receives what the tracker
// answers to that source.
class Bystander {
 public:
  explicit Bystander(uint32_t ip) : ip_(ip), fd_(SocketFrom(SOCK_DGRAM, ip)) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
      port_ = ntohs(sin.sin_port);
    }
  }
  ~Bystander() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0 && port_ != 0; }
  uint16_t Port() const { return port_; }
  // The record a forged packet carries: this endpoint as its public one.
  CPeerBase Record() const {
    CGuid id;
    id.publicIp = ip_;
    id.privateIp = ip_;
    return CPeerBase(id, 1, port_, 1, port_);
  }
  void Send(uint16_t to, const std::vector<uint8_t>& bytes) {
    const sockaddr_in sin = Address(kLoopback, to);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sin),
           sizeof sin);
  }
  // Datagrams that arrive within timeoutMs (stops early after `enough`).
  size_t Count(int timeoutMs, size_t enough = ~size_t{0}) {
    size_t n = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n < enough && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      if (recv(fd_, buf, sizeof buf, 0) > 0) ++n;
    }
    return n;
  }

 private:
  uint32_t ip_;
  int fd_;
  uint16_t port_ = 0;
};

// A join from an endpoint that never registered was taken in ("adopted")
// and answered: 96 bytes of forged join brought 530 bytes of answer to the
// named source, and listed that source to the swarm. Now it is neither
// answered nor listed, keep-alives in its name included, while the real
// nodes register, join and list each other.
TEST(TrackerHostileTest, JoinsInTheNameOfAnUnregisteredEndpointAreNotAnswered) {
  Tracker tracker({});
  ASSERT_TRUE(tracker.Ready());
  Node a, b;
  ASSERT_TRUE(a.Register(tracker.Port()));
  ASSERT_EQ(a.Join(tracker.Port(), Game(7)), std::vector<int>{});
  Bystander victim(0x7F000003);
  ASSERT_TRUE(victim.Ok());
  CPeerJoinGamePacket forged(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, victim.Record(), Game(7));
  CPeerKeepAlivePacket alive(1, victim.Record());
  for (int round = 0; round < 3; ++round) {
    victim.Send(tracker.Port(), PacketBytes(forged));
    victim.Send(tracker.Port(), PacketBytes(alive));
    victim.Send(tracker.Port(), PacketBytes(forged));
    // The tracker takes datagrams in order: once a real node's join is
    // answered, the forged ones before it were handled.
    EXPECT_EQ(a.Join(tracker.Port(), Game(7)).size(), round == 0 ? 0u : 1u);
    EXPECT_EQ(victim.Count(100), 0u) << "nothing is answered to the named source";
    if (round == 0) {
      ASSERT_TRUE(b.Register(tracker.Port()));
      EXPECT_EQ(b.Join(tracker.Port(), Game(7)), std::vector<int>{a.Port()})
          << "the named source is not handed out";
    }
  }
  const std::string status = HttpGet(tracker.HttpPort(), "/status").body;
  EXPECT_GE(JsonNumber(status, "unregistered"), 6) << status.substr(0, 2000);
  ASSERT_TRUE(tracker.Alive());
}

// Registrations (or joins) of forged sources are answered to those
// sources; at most --answers-per-address of them a second go to one
// address, while nodes elsewhere are answered as before.
TEST(TrackerHostileTest, AnswersToOneAddressAreBoundedPerSecond) {
  Tracker tracker({"--answers-per-address", "20"});
  ASSERT_TRUE(tracker.Ready());
  Bystander victim(0x7F000004);
  ASSERT_TRUE(victim.Ok());
  CRegPacket reg(1, CGameId(), 0x7F000004, 1, victim.Port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) victim.Send(tracker.Port(), PacketBytes(reg));
  Node a, b;
  ASSERT_TRUE(a.Register(tracker.Port())) << "a node elsewhere during the flood";
  ASSERT_TRUE(b.Register(tracker.Port()));
  ASSERT_EQ(a.Join(tracker.Port(), Game(8)), std::vector<int>{});
  EXPECT_EQ(b.Join(tracker.Port(), Game(8)), std::vector<int>{a.Port()});
  const size_t answers = victim.Count(1000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count();
  // Each second the flood spans allows 20 (the flood itself takes well
  // under one; the count above runs one more).
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, 20u * static_cast<size_t>(seconds + 2));
  const std::string status = HttpGet(tracker.HttpPort(), "/status").body;
  EXPECT_GT(JsonNumber(status, "answer_rate"), 0) << status.substr(0, 2000);
  // The address is answered again in a later second.
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        victim.Send(tracker.Port(), PacketBytes(reg));
        return victim.Count(200, 1) == 1;
      },
      kWaitMs));
}

}  // namespace
