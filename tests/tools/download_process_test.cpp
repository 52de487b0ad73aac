// A download between real processes on 127.0.0.1: a tracker that is also the
// name server ("mivoro-tracker" with a seed directory) and a node ("mivoro
// node --shell") that is told to download a game. The node joins the game's
// swarm at the tracker and fetches the game's seed from the name server,
// which it keeps in the game directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "tools/process_support.h"

using test_support::ChildProcess;
using test_support::TempDir;

namespace {

const std::string kMivoro = std::string(MIVORO_BIN_DIR) + "/mivoro";
const std::string kTracker = std::string(MIVORO_BIN_DIR) + "/mivoro-tracker";
constexpr int kTimeoutMs = 30000;
constexpr uint32_t kGameNumber = 17;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A game directory with a seed, as a publisher makes it with "mivoro seed".
struct PublishedGame {
  std::string url;
  std::string hash;
  std::string seed;
};

PublishedGame Publish(const std::string& dir) {
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/game.exe", std::ios::binary) << std::string(300000, 'x');
  std::ofstream(dir + "/data/level.pak", std::ios::binary) << std::string(70000, 'y');
  test_support::ProcessResult r = test_support::RunCapture(
      test_support::Quote(kMivoro) + " seed " + test_support::Quote(dir) + " --game " +
      std::to_string(kGameNumber) + " --name Demo 2>&1");
  PublishedGame game;
  size_t at = r.out.find("MVR://");
  if (r.status != 0 || at == std::string::npos) return game;
  game.url = r.out.substr(at, r.out.find('\n', at) - at);
  size_t hash_at = game.url.rfind('&') + 1;
  game.hash = game.url.substr(hash_at, game.url.find('=', hash_at) - hash_at);
  game.seed = ReadFile(dir + "/.mivoro_seed_info");
  return game;
}

class DownloadProcess : public testing::Test {
 protected:
  void SetUp() override {
    game_ = Publish(publisher_.path() + "/Demo");
    ASSERT_FALSE(game_.url.empty());
    ASSERT_FALSE(game_.seed.empty());
    // The name server serves seeds named "<number>-<hash>".
    std::ofstream(seeds_.path() + "/" + std::to_string(kGameNumber) + "-" + game_.hash,
                  std::ios::binary)
        << game_.seed;

    tracker_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        kTracker, "--bind", "127.0.0.1", "--port", "0", "--http-port", "0", "--seed-dir",
        seeds_.path(), "--keepalive", "5", "--verbose"});
    std::string ready = tracker_->WaitForLine("ready udp/tcp=127.0.0.1:", kTimeoutMs);
    ASSERT_EQ(std::sscanf(ready.c_str() + ready.find("udp/tcp="),
                          "udp/tcp=127.0.0.1:%hu http=127.0.0.1:%hu", &tracker_port_, &http_port_),
              2)
        << ready;

    // An odd client id with client type 5 registers only with the tracker
    // it is given: no default servers, no name look-ups.
    node_port_ = test_support::FreeNodePort(3);
    node_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kMivoro, "--verbose", "node", "--port",
                                 std::to_string(node_port_), "--client-id", "3",
                                 "--client-type", "5", "--tracker",
                                 "127.0.0.1:" + std::to_string(tracker_port_), "--name-server",
                                 "127.0.0.1:" + std::to_string(http_port_), "--shell"},
        true);
    ASSERT_NE(node_->WaitForLine("node: running", kTimeoutMs), "") << node_->Output();
    ASSERT_NE(node_->WaitForLine("registration state 3", kTimeoutMs), "") << node_->Output();
  }

  void TearDown() override {
    if (node_) {
      node_->Type("exit yes");
      EXPECT_EQ(node_->Stop(0, kTimeoutMs), 0) << node_->Output();
    }
  }

  TempDir publisher_{"mivoro-publisher"};
  TempDir seeds_{"mivoro-seeds"};
  TempDir games_{"mivoro-games"};
  PublishedGame game_;
  std::unique_ptr<ChildProcess> tracker_;
  std::unique_ptr<ChildProcess> node_;
  uint16_t tracker_port_ = 0;
  uint16_t http_port_ = 0;
  uint16_t node_port_ = 0;
};

TEST_F(DownloadProcess, ANewTaskJoinsTheGameAtTheTrackerAndAsksTheNameServerForTheSeed) {
  const std::string save = games_.path() + "/Demo";
  node_->Type("new " + game_.url + ", " + save);
  node_->Type("start " + std::to_string(kGameNumber));
  EXPECT_NE(node_->WaitForLine("DownLoad Seed:/seed/" + std::to_string(kGameNumber) + "-" +
                                   game_.hash + " By:127.0.0.1:" + std::to_string(http_port_),
                               kTimeoutMs),
            "")
      << node_->Output();
  // The first join is a left join, sent as soon as the node is registered.
  EXPECT_NE(tracker_->WaitForLine("TEE_PEER_JOIN_LEFT_REQ", kTimeoutMs), "")
      << tracker_->Output();
  // The name server's answer is the game's seed: kept in the game directory
  // exactly as published, with the game's directories laid out.
  const std::string seed_file = save + "/.mivoro_seed_info";
  for (int waited = 0; waited < kTimeoutMs && ReadFile(seed_file) != game_.seed; waited += 50) {
    usleep(50000);
  }
  EXPECT_EQ(ReadFile(seed_file), game_.seed) << node_->Output();
  EXPECT_TRUE(std::filesystem::is_directory(save + "/data"));
  EXPECT_TRUE(std::filesystem::exists(save + "/.mivoro_bitmap_info"));
  node_->Type("all");
  EXPECT_NE(node_->WaitForLine(std::to_string(kGameNumber) + "-" + game_.hash + ":", kTimeoutMs),
            "")
      << node_->Output();
}

// A UDP socket on `ip` (a loopback address) and its port.
int UdpFrom(uint32_t ip, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  socklen_t len = sizeof sin;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

// A NAT probe (a ping carrying 1234) is passed on to the download tasks as
// the named node's answer, moving its port: only when it comes from an
// address of that node. One from 127.0.0.2 naming a node at 127.0.0.1 is
// still answered with a pong but reaches no task.
TEST_F(DownloadProcess, AProbeFromAnotherAddressThanItsNodesReachesNoTask) {
  node_->Type("new " + game_.url + ", " + games_.path() + "/Demo");
  node_->Type("start " + std::to_string(kGameNumber));
  ASSERT_NE(tracker_->WaitForLine("TEE_PEER_JOIN_LEFT_REQ", kTimeoutMs), "") << tracker_->Output();
  uint16_t forged_port = 0, real_port = 0;
  const int forged = UdpFrom(0x7F000002u, &forged_port);
  const int real = UdpFrom(0x7F000001u, &real_port);
  ASSERT_GE(forged, 0);
  ASSERT_GE(real, 0);
  CGuid id;
  id.city = 5;
  id.publicIp = 0x7F000001u;
  id.privateIp = 0x7F000001u;
  auto probe = [&](int fd, uint16_t port) {
    CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1234, 0, 0,
                             CPeerBase(id, port, port, port, port));
    std::vector<uint8_t> bytes(ping.GetLength());
    ping.Encode(bytes.data(), bytes.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    to.sin_port = htons(node_port_);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // The node's task reports every probe it is given (the node is no member
  // of it); the forged one goes first, so once the real one is reported
  // the forged one was handled.
  const std::string reported = "ReversePing :Receive not my member's ReversePing! From :";
  probe(forged, forged_port);
  probe(real, real_port);
  EXPECT_NE(node_->WaitForLine(reported + std::to_string(real_port), kTimeoutMs), "")
      << node_->Output();
  EXPECT_EQ(node_->Output().find(reported + std::to_string(forged_port)), std::string::npos);
  // Both were answered.
  for (int fd : {forged, real}) {
    char buf[2048];
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
  }
}

}  // namespace
