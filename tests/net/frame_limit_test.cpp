// The largest packet a connection may declare depends on its kind: a
// peer-protocol connection carries nothing above a LAN pull's block request
// (16 MiB) and nothing else above 2 MiB, a LAN block stream (file-kind
// port) whole blocks of up to 64 MiB. A larger declaration ends the
// connection as soon as its header arrives, before anything is held for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "net/file_socket.h"
#include "base/ring_buffer.h"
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

constexpr uint16_t kPing = 0x1401;
constexpr uint16_t kPeerList = 0x1202;
constexpr uint16_t kBlockRequest = 0x1377;
constexpr uint16_t kBlockData = 0x136A;

// The result of cutting one packet of `type` declared `length` long (its
// header only) on a connection of `kind`: 0 waits for the body, -1 refused.
int CutHeader(int kind, uint16_t type, uint32_t length) {
  RingBuffer in;
  const std::vector<uint8_t> header = Frame(type, length);
  EXPECT_EQ(in.Add(header.data(), 48), 0);
  return CutPackets(in, [](const uint8_t*, uint32_t) { return 0; }, kind);
}

TEST(FrameLimit, EachKindTakesUpToItsLargestRealPacket) {
  struct Case {
    const char* name;
    int kind;
    uint16_t type;
    uint32_t length;
    int result;
  } cases[] = {
      {"peer list of 65535 records", kSocketTcp, kPeerList, 50 + 24 * 65535, 0},
      {"any packet at 2 MiB", kSocketTcp, kPing, kMaxPeerPacket, 0},
      {"any packet beyond 2 MiB", kSocketTcp, kPing, kMaxPeerPacket + 1, -1},
      {"block request at 16 MiB", kSocketTcp, kBlockRequest, kMaxBlockRequestPacket, 0},
      {"block request beyond", kSocketTcp, kBlockRequest, kMaxBlockRequestPacket + 1, -1},
      {"block data on a peer connection", kSocketTcp, kBlockData, 4u << 20, -1},
      {"largest block on a block stream", kSocketFile, kBlockData, kMaxBlockStreamPacket, 0},
      {"beyond the largest block", kSocketFile, kBlockData, kMaxBlockStreamPacket + 1, -1},
      {"64 MiB anywhere", kSocketTcp, kBlockRequest, 64u << 20, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutHeader(c.kind, c.type, c.length), c.result);
  }
}

size_t CountOf(FakePeer& peer, uint16_t type, uint32_t length) {
  size_t n = 0;
  for (const auto& r : peer.Snapshot()) n += r.type == type && r.length == length;
  return n;
}

// Against a listening transmitter: connections to the peer port that
// declare a 3 MiB ping or a 60 MiB block request are closed at their
// header, with nothing held for them, while a real peer's packets go
// through; the block-stream port still takes a whole 4 MiB block.
TEST(FrameLimit, OversizedDeclarationsAreClosedAtTheHeader) {
  FakePeer peer;
  TransmitterOptions o;
  o.taskId = 0x2F35;
  o.firstTickMs = 50;
  o.tickPeriodMs = 50;
  auto node = std::make_unique<CTransmitter>(&peer, o);
  node->SetFileSocketFactory(&CFileSocket::Create);
  const uint16_t port = node->Listen(0, "127.0.0.1", kSocketTcp);
  const uint16_t file_port = node->Listen(0, "127.0.0.1", kSocketFile);
  ASSERT_NE(port, 0);
  ASSERT_NE(file_port, 0);
  ASSERT_EQ(node->TransUdpTask(), 0);

  int real = Connect("127.0.0.2", port);
  ASSERT_GE(real, 0);
  const std::vector<uint8_t> ping = Frame(kPing, 48);
  const std::vector<uint8_t> list = Frame(kPeerList, 50 + 24 * 1000);

  struct Attack {
    uint16_t type;
    uint32_t length;
  } attacks[] = {{kPing, 3u << 20}, {kBlockRequest, 60u << 20}, {kPeerList, 0x7FFFFFFF}};
  size_t round = 0;
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.length);
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> header = Frame(a.type, a.length);
    ASSERT_TRUE(SendAll(fd, header.data(), 48));
    // A little of the body, as a sender trickling it would.
    const std::vector<uint8_t> body(64 * 1024, 0x5A);
    SendAll(fd, body.data(), body.size());
    EXPECT_TRUE(WaitFor([&] { return ClosedByServer(fd); }, 20000));
    EXPECT_LT(StreamInputBytes(), 1u << 20);
    close(fd);
    // The real peer is served between the attacks.
    ++round;
    ASSERT_TRUE(SendAll(real, ping.data(), ping.size()));
    ASSERT_TRUE(SendAll(real, list.data(), list.size()));
    ASSERT_TRUE(WaitFor([&] {
      return CountOf(peer, kPing, 48) == round && CountOf(peer, kPeerList, 50 + 24 * 1000) == round;
    }, 20000));
  }
  EXPECT_FALSE(ClosedByServer(real));

  // A whole block on the block-stream port is taken.
  int stream = Connect("127.0.0.1", file_port);
  ASSERT_GE(stream, 0);
  const std::vector<uint8_t> block = Frame(kBlockData, 52 + (4u << 20));
  ASSERT_TRUE(SendAll(stream, block.data(), block.size()));
  EXPECT_TRUE(WaitFor([&] { return CountOf(peer, kBlockData, 52 + (4u << 20)) == 1; }, 20000));
  EXPECT_FALSE(ClosedByServer(stream));
  close(stream);
  close(real);
  EXPECT_TRUE(WaitFor([&] { return StreamInputBytes() == 0; }, 20000)) << StreamInputBytes();
  node.reset();
}

}  // namespace
