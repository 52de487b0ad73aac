// Several mivoro-tracker processes sharing one swarm through a redis-server
// that the test starts on a free port of 127.0.0.1 (in a temporary
// directory, nothing saved) and stops after. Nodes are UDP sockets speaking
// the protocol. The keep-alive interval is 1 s, so a node silent for three
// intervals is gone after 3 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "tools/process_support.h"
#include "tools/tracker_support.h"

namespace {

constexpr int kWaitMs = 30000;  // generous: a loaded machine, sanitizers
constexpr uint32_t kLoopback = 0x7F000001;

using test_support::PacketBytes;

CGameId Game(uint8_t tag) {
  uint8_t bytes[CGameId::kSize];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(0x30 + tag + i);
  return CGameId(bytes);
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/sbin:/usr/local/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// A TCP port of 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(kLoopback);
  socklen_t len = sizeof sin;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port = ntohs(sin.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// redis-server on `port` (a free one when 0), saving nothing.
class RedisServer {
 public:
  RedisServer(const std::string& program, const std::string& dir, uint16_t port = 0) {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t tryPort = port != 0 ? port : FreeTcpPort();
      process_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
          program, "--port", std::to_string(tryPort), "--bind", "127.0.0.1", "--save", "",
          "--appendonly", "no", "--dir", dir});
      if (!process_->WaitForLine("Ready to accept connections", kWaitMs).empty()) {
        port_ = tryPort;
      } else {
        process_->Stop(SIGKILL, kWaitMs);
      }
    }
  }
  ~RedisServer() {
    if (process_) process_->Stop(SIGKILL, kWaitMs);
  }
  uint16_t Port() const { return port_; }
  void Kill() { process_->Stop(SIGKILL, kWaitMs); }

 private:
  std::unique_ptr<test_support::ChildProcess> process_;
  uint16_t port_ = 0;
};

struct HttpAnswer {
  std::string statusLine;
  std::string body;
};

HttpAnswer HttpGet(uint16_t port, const std::string& path) {
  HttpAnswer a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(kLoopback);
  sin.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    if (fd >= 0) close(fd);
    return a;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return a;
  }
  const std::string raw = test_support::ReadAll(fd, kWaitMs);
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  a.statusLine = raw.substr(0, raw.find("\r\n"));
  a.body = raw.substr(headEnd + 4);
  return a;
}

// mivoro-tracker on free ports of 127.0.0.1, killed when the object goes.
class Tracker : public test_support::TrackerDaemon {
 public:
  explicit Tracker(const std::vector<std::string>& options) : TrackerDaemon(options, kWaitMs) {}
  std::string Status() { return HttpGet(HttpPort(), "/status").body; }
  // The status's store object says `text` (e.g. "\"loaded\":true").
  bool StoreSays(const std::string& text) {
    const std::string status = Status();
    const size_t at = status.find("\"store\":{");
    return at != std::string::npos &&
           status.find(text, at) < status.find('}', at);
  }
  void Kill() { Stop(SIGKILL); }
};

// A node's UDP socket on 127.0.0.1.
class Node {
 public:
  uint16_t Port() const { return udp_.port(); }
  std::vector<uint8_t> Ask(uint16_t to, const std::vector<uint8_t>& request) {
    for (int i = 0; i < 10; ++i) {
      Send(to, request);
      auto answer = udp_.Receive(kWaitMs / 10);
      if (!answer.empty()) return answer;
    }
    return {};
  }
  bool Register(uint16_t tracker) {
    CRegPacket reg(1, CGameId(), kLoopback, static_cast<uint16_t>(Port() + 10), Port());
    auto answer = Ask(tracker, PacketBytes(reg));
    CRegAckPacket ack;
    if (ack.Decode(answer.data(), answer.size()) != 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = CPeerBase(ack.GetId(), static_cast<uint16_t>(Port() + 10), ack.GetPublicUdpPort(),
                        static_cast<uint16_t>(Port() + 10), Port());
    return true;
  }
  // The public UDP ports of the peers a join lists, or {-1} without answer.
  std::vector<int> Join(uint16_t tracker, const CGameId& game) {
    CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, Record(), game);
    auto answer = Ask(tracker, PacketBytes(join));
    CPeerListPacket list;
    if (list.Decode(answer.data(), answer.size()) != 0) return {-1};
    std::vector<int> ports;
    for (const CPeerBase& p : list.Peers()) ports.push_back(p.GetPublicUdpPort());
    std::sort(ports.begin(), ports.end());
    return ports;
  }
  void KeepAlive(uint16_t tracker) {
    CPeerKeepAlivePacket alive(1, Record());
    Send(tracker, PacketBytes(alive));
  }

 private:
  CPeerBase Record() {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }
  void Send(uint16_t to, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    udp_.Send(to, bytes);
  }
  test_support::LoopbackUdp udp_;
  std::mutex mutex_;
  CPeerBase record_;
};

// Sends keep-alives for the nodes given, every 300 ms, to the trackers in
// turn (as nodes rotate over their tracker list), until it goes.
class KeepAlives {
 public:
  void Add(Node* node) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back(node);
  }
  void Remove(Node* node) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
  }
  void SetTrackers(std::vector<uint16_t> ports) {
    std::lock_guard<std::mutex> lock(mutex_);
    trackers_ = std::move(ports);
  }
  ~KeepAlives() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    for (size_t round = 0; !stop_; ++round) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < nodes_.size() && !trackers_.empty(); ++i) {
          nodes_[i]->KeepAlive(trackers_[(round + i) % trackers_.size()]);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  std::mutex mutex_;
  std::vector<Node*> nodes_;
  std::vector<uint16_t> trackers_;
  std::atomic<bool> stop_{false};
  std::thread thread_{[this] { Run(); }};
};

bool Lists(const std::vector<int>& ports, const Node& node) {
  return std::find(ports.begin(), ports.end(), node.Port()) != ports.end();
}

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = FindProgram("redis-server");
    if (program_.empty()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
    redis_ = std::make_unique<RedisServer>(program_, dir_.path());
    ASSERT_NE(redis_->Port(), 0) << "redis-server did not start";
  }
  std::vector<std::string> Options() {
    return {"--keepalive", "1", "--store", "redis://127.0.0.1:" + std::to_string(redis_->Port())};
  }
  // A tracker of the shared swarm, once it has read the store.
  std::unique_ptr<Tracker> StartTracker() {
    auto t = std::make_unique<Tracker>(Options());
    EXPECT_TRUE(t->Ready());
    EXPECT_TRUE(test_support::WaitFor([&] { return t->StoreSays("\"loaded\":true"); }, kWaitMs))
        << t->Status();
    return t;
  }
  // Registers at `tracker` and is heard there again (a node is listed once
  // it registered and spoke again).
  static void Enter(Node& node, Tracker& tracker, KeepAlives& alive) {
    ASSERT_TRUE(node.Register(tracker.Port()));
    node.KeepAlive(tracker.Port());
    alive.Add(&node);
  }
  std::string RedisCli(const std::string& args) {
    const std::string cli = FindProgram("redis-cli");
    if (cli.empty()) return "";
    return test_support::RunCapture(cli + " -p " + std::to_string(redis_->Port()) + " " + args)
        .out;
  }

  std::string program_;
  test_support::TempDir dir_{"mivoro-redis"};
  std::unique_ptr<RedisServer> redis_;
};

TEST_F(SharedStoreTest, NodesOfOneTrackerAreListedByTheOtherAndSilentOnesLeaveBoth) {
  auto a = StartTracker();
  auto b = StartTracker();
  KeepAlives alive;
  alive.SetTrackers({a->Port(), b->Port()});
  Node atA, atB, silent;
  Enter(atA, *a, alive);
  Enter(atB, *b, alive);
  Enter(silent, *a, alive);

  ASSERT_EQ(atA.Join(a->Port(), Game(1)), std::vector<int>{});
  ASSERT_NE(silent.Join(a->Port(), Game(1)), std::vector<int>{-1});
  // Registered at A, listed by B (and the other way round) once the change
  // has gone through the store.
  std::vector<int> fromB;
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        fromB = atB.Join(b->Port(), Game(1));
        return Lists(fromB, atA) && Lists(fromB, silent);
      },
      kWaitMs));
  std::vector<int> fromA;
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        fromA = atA.Join(a->Port(), Game(1));
        return Lists(fromA, atB) && Lists(fromA, silent);
      },
      kWaitMs));
  // A node registered at A joins at B and is answered there.
  EXPECT_TRUE(Lists(atA.Join(b->Port(), Game(1)), atB));
  const std::string silentKey = "mivoro:n:127.0.0.1:" + std::to_string(silent.Port());
  EXPECT_EQ(RedisCli("EXISTS " + silentKey), "1\n");
  alive.Remove(&silent);

  // Silent from now on; after three intervals gone from both trackers' answers, and
  // the store expired it by itself.
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        return !Lists(atA.Join(a->Port(), Game(1)), silent) &&
               !Lists(atB.Join(b->Port(), Game(1)), silent);
      },
      kWaitMs));
  EXPECT_TRUE(test_support::WaitFor([&] { return RedisCli("EXISTS " + silentKey) == "0\n"; },
                                    kWaitMs));
  // The living ones stay.
  EXPECT_TRUE(Lists(atA.Join(a->Port(), Game(1)), atB));
  EXPECT_TRUE(Lists(atB.Join(b->Port(), Game(1)), atA));
}

TEST_F(SharedStoreTest, RestartedTrackerLosesNoMemberTheOtherKnows) {
  auto a = StartTracker();
  auto b = StartTracker();
  KeepAlives alive;
  alive.SetTrackers({a->Port(), b->Port()});
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(std::make_unique<Node>());
    Tracker& at = i % 2 == 0 ? *a : *b;
    Enter(*nodes.back(), at, alive);
    ASSERT_NE(nodes.back()->Join(at.Port(), Game(2)), std::vector<int>{-1});
  }
  auto allListed = [&](Node& asker, uint16_t tracker) {
    const std::vector<int> ports = asker.Join(tracker, Game(2));
    for (const auto& n : nodes) {
      if (n.get() != &asker && !Lists(ports, *n)) return false;
    }
    return true;
  };
  ASSERT_TRUE(test_support::WaitFor([&] { return allListed(*nodes[0], b->Port()); }, kWaitMs))
      << b->Status();

  // A dies; the nodes go on with B alone.
  alive.SetTrackers({b->Port()});
  a->Kill();
  a.reset();
  auto again = StartTracker();
  alive.SetTrackers({again->Port(), b->Port()});
  // The new process knows every member from the store, and B still does.
  for (const auto& n : nodes) {
    EXPECT_TRUE(test_support::WaitFor([&] { return allListed(*n, again->Port()); }, kWaitMs))
        << "node at port " << n->Port();
    EXPECT_TRUE(allListed(*n, b->Port())) << "node at port " << n->Port();
  }
}

TEST_F(SharedStoreTest, TrackerWithoutItsStoreAnswersSaysSoAndCatchesUp) {
  auto a = StartTracker();
  KeepAlives alive;
  alive.SetTrackers({a->Port()});
  Node first, second;
  Enter(first, *a, alive);
  ASSERT_EQ(first.Join(a->Port(), Game(3)), std::vector<int>{});
  EXPECT_TRUE(a->StoreSays("\"connected\":true"));

  const uint16_t port = redis_->Port();
  redis_->Kill();
  EXPECT_TRUE(test_support::WaitFor([&] { return a->StoreSays("\"connected\":false"); }, kWaitMs))
      << a->Status();
  // Still answering, from what it knows.
  Enter(second, *a, alive);
  EXPECT_TRUE(test_support::WaitFor([&] { return Lists(second.Join(a->Port(), Game(3)), first); },
                                    kWaitMs));
  EXPECT_FALSE(a->StoreSays("\"last_error\":\"\"")) << a->Status();

  // The server is back (empty: it saved nothing): the tracker reconnects
  // and writes what it knows, so a new tracker lists both nodes.
  redis_ = std::make_unique<RedisServer>(program_, dir_.path(), port);
  ASSERT_EQ(redis_->Port(), port);
  EXPECT_TRUE(test_support::WaitFor([&] { return a->StoreSays("\"loaded\":true"); }, kWaitMs))
      << a->Status();
  auto b = StartTracker();
  Node third;
  ASSERT_TRUE(third.Register(b->Port()));
  std::vector<int> ports;
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        ports = third.Join(b->Port(), Game(3));
        return Lists(ports, first) && Lists(ports, second);
      },
      kWaitMs));
}

// A server that stops answering (here: stopped by SIGSTOP) holds up no
// answer: registrations and joins are answered meanwhile, the status
// tells, and once it answers again the tracker is back on it.
TEST_F(SharedStoreTest, HungStoreHoldsUpNoAnswer) {
  auto a = StartTracker();
  const std::string info = RedisCli("INFO server");
  const size_t at = info.find("process_id:");
  ASSERT_NE(at, std::string::npos) << info;
  const pid_t pid = static_cast<pid_t>(std::atol(info.c_str() + at + 11));
  KeepAlives alive;
  alive.SetTrackers({a->Port()});
  Node first, second;
  Enter(first, *a, alive);
  ASSERT_EQ(first.Join(a->Port(), Game(5)), std::vector<int>{});

  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  Enter(second, *a, alive);
  EXPECT_EQ(second.Join(a->Port(), Game(5)), std::vector<int>{first.Port()});
  EXPECT_TRUE(test_support::WaitFor([&] { return a->StoreSays("no answer for 3 s"); }, kWaitMs))
      << a->Status();
  EXPECT_EQ(first.Join(a->Port(), Game(5)), std::vector<int>{second.Port()});
  EXPECT_FALSE(a->StoreSays("\"loaded\":true"));

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(test_support::WaitFor([&] { return a->StoreSays("\"loaded\":true"); }, kWaitMs))
      << a->Status();
  const std::string key = "mivoro:n:127.0.0.1:" + std::to_string(second.Port());
  EXPECT_TRUE(test_support::WaitFor([&] { return RedisCli("EXISTS " + key) == "1\n"; }, kWaitMs));
}

// What the store holds is read with length checks: hashes and stream
// entries that do not decode, or a record naming another endpoint than
// its key, are counted and skipped; the trackers go on.
TEST_F(SharedStoreTest, BadDataInTheStoreIsCountedAndSkipped) {
  auto a = StartTracker();
  KeepAlives alive;
  alive.SetTrackers({a->Port()});
  Node real, asker;
  Enter(real, *a, alive);
  ASSERT_NE(real.Join(a->Port(), Game(4)), std::vector<int>{-1});

  redisContext* c = redisConnect("127.0.0.1", redis_->Port());
  ASSERT_TRUE(c != nullptr && c->err == 0);
  auto command = [&](std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& x : args) {
      argv.push_back(x.data());
      lengths.push_back(x.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    EXPECT_TRUE(r != nullptr && r->type != REDIS_REPLY_ERROR) << args[0];
    if (r != nullptr) freeReplyObject(r);
  };
  // A record cut short, and a whole one whose record names address 0.
  command({"HSET", "mivoro:n:10.1.1.1:5", "rec", "abc"});
  command({"PEXPIRE", "mivoro:n:10.1.1.1:5", "60000"});
  std::string lying("\x0a\x01\x01\x02\x00\x06", 6);
  lying += std::string(24 + 8 + 2 + 1, '\0');
  command({"HSET", "mivoro:n:10.1.1.2:6", "rec", lying, "j:" + std::string(20, 'x'), ""});
  command({"PEXPIRE", "mivoro:n:10.1.1.2:6", "60000"});
  // Stream entries: a node change cut short, an unknown change, no data.
  command({"XADD", "mivoro:changes", "*", "o", "someone", "t", "0", "d", std::string("N\x01\x02", 3)});
  command({"XADD", "mivoro:changes", "*", "o", "someone", "t", "0", "d", "Zzzzzzz"});
  command({"XADD", "mivoro:changes", "*", "o", "someone"});
  redisFree(c);

  auto badEntries = [](Tracker& t) {
    const std::string status = t.Status();
    const size_t at = status.find("\"bad_entries\":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 14);
  };
  EXPECT_TRUE(test_support::WaitFor([&] { return badEntries(*a) >= 2; }, kWaitMs)) << a->Status();
  auto b = StartTracker();
  EXPECT_GE(badEntries(*b), 2) << b->Status();
  ASSERT_TRUE(asker.Register(b->Port()));
  const std::vector<int> ports = asker.Join(b->Port(), Game(4));
  EXPECT_EQ(ports, std::vector<int>{real.Port()});
  EXPECT_TRUE(a->StoreSays("\"connected\":true"));
}

}  // namespace
