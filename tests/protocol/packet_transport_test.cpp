// Packets through real loopback sockets: a datagram carries one packet, and
// a TCP stream carrying several packets is framed by the header's length
// field however the bytes arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_factory.h"
#include "protocol/protocol_test_support.h"
#include "runtime/tee_socket.h"

namespace {

// Sends encoded packets over real loopback sockets and decodes what arrives. A UDP pair checks
// that one datagram holds one whole packet. A TCP listener, client and accepted server check that
// a receiver reading the header's length field with PeekLength can cut packets out of a byte
// stream however sends and receives split it. Socket closes its handle on destruction, so an early
// ASSERT return leaves no handle open.
struct PacketDeleter {
  void operator()(CPacketBase* p) const { delete p; }
};
using PacketPtr = std::unique_ptr<CPacketBase, PacketDeleter>;

// The port is used as given, already in network order, while the address is converted with
// tee_htonl.
tee_sockaddr_in Loopback(uint16_t portNet) {
  return tee_sockaddr_in{static_cast<uint16_t>(TEE_AF_INET), portNet, tee_htonl(0x7F000001)};
}

class Socket {
 public:
  static Socket Open(int type) { return Socket(tee_socket(TEE_AF_INET, type, 0)); }
  explicit Socket(tee_socket_t s) : s_(s) {}
  // A move leaves the source invalid so that only one Socket closes the handle.
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = TEE_INVALID_SOCKET; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != TEE_INVALID_SOCKET) tee_closesocket(s_);
  }
  tee_socket_t get() const { return s_; }
  // Binds to 127.0.0.1 on a free port; returns that port (network order).
  uint16_t BindAny() {
    tee_sockaddr_in addr = Loopback(0);
    // Port 0 lets the system pick, and getsockname reads back the chosen port. A return of 0
    // signals failure, which the callers assert against.
    if (tee_bind(s_, &addr) != 0 || tee_getsockname(s_, &addr) != 0) return 0;
    return addr.port;
  }

 private:
  tee_socket_t s_;
};

TEST(PacketTransport, DatagramCarriesOnePacket) {
  Socket receiver = Socket::Open(TEE_SOCK_DGRAM);
  Socket sender = Socket::Open(TEE_SOCK_DGRAM);
  ASSERT_NE(receiver.get(), TEE_INVALID_SOCKET);
  uint16_t port = receiver.BindAny();
  ASSERT_NE(port, 0);

  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, SampleGame(), 1234, 5, 2, SamplePeer());
  RingBuffer out;
  ASSERT_EQ(ping.ToBuffer(&out), 0);
  tee_sockaddr_in to = Loopback(port);
  ASSERT_EQ(tee_sendto(sender.get(), out.Data(), out.Length(), 0, &to),
            static_cast<int32_t>(out.Length()));

  ASSERT_EQ(tee_socket_have_data_ex(receiver.get(), 10000), 1);
  uint8_t datagram[2048];
  tee_sockaddr_in from{};
  int32_t got = tee_recvfrom(receiver.get(), datagram, sizeof(datagram), 0, &from);
  // 84 is the full encoded ping, so the datagram arrived whole.
  ASSERT_EQ(got, 84);
  // The type is read from the header, so the receiver needs no prior knowledge of which packet
  // came.
  uint16_t type = CPacketBase::PeekType(datagram, static_cast<size_t>(got));
  PacketPtr pong(DecodePacket(type, datagram, static_cast<size_t>(got)));
  ASSERT_NE(pong, nullptr);
  auto& p = dynamic_cast<CPeerPingPongPacket&>(*pong);
  EXPECT_EQ(p.GetSeq(), 1234u);
  EXPECT_EQ(p.GetGameId(), SampleGame());
  EXPECT_TRUE(p.GetPeer().SameRecord(SamplePeer()));
}

TEST(PacketTransport, StreamIsFramedByTheLengthField) {
  Socket listener = Socket::Open(TEE_SOCK_STREAM);
  uint16_t port = listener.BindAny();
  ASSERT_NE(port, 0);
  ASSERT_EQ(tee_listen(listener.get(), 1), 0);
  Socket client = Socket::Open(TEE_SOCK_STREAM);
  tee_sockaddr_in to = Loopback(port);
  ASSERT_EQ(tee_connect(client.get(), &to), 0);
  tee_sockaddr_in peer{};
  Socket server(tee_accept(listener.get(), &peer));
  ASSERT_NE(server.get(), TEE_INVALID_SOCKET);

  // Three packets of different sizes in one stream.
  std::vector<uint8_t> block(3000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  RingBuffer stream;
  for (uint32_t k = 0; k < 3; ++k) {
    // Pieces 0, 1 and 2 of a 3000-byte block are 1082, 1082 and 1010 bytes, followed by a bitmap
    // request.
    PacketPtr p(CDataPacket::FromBlock(TEE_TASK_GAME, SampleGame(), 77, block.data(), 3000, k));
    ASSERT_EQ(p->ToBuffer(&stream), 0);
  }
  CBMReqPacket tail(TEE_TASK_GAME, SampleGame(), 8);
  ASSERT_EQ(tail.ToBuffer(&stream), 0);
  const uint32_t total = stream.Length();
  // Sent in awkward pieces so that headers and payloads are split.
  const uint32_t pieces[] = {1, 30, 17, 1000, 2, 48, 500};
  uint32_t sent = 0;
  for (size_t i = 0; sent < total; ++i) {
    uint32_t n = std::min(pieces[i % 7], total - sent);
    ASSERT_EQ(tee_send(client.get(), stream.Data() + sent, n, 0), static_cast<int32_t>(n));
    sent += n;
  }

  RingBuffer input;
  std::vector<uint8_t> joined;
  int packets = 0;
  // Reads at most 700 bytes at a time, less than a full data packet, until four packets are out.
  while (packets < 4) {
    ASSERT_EQ(tee_socket_have_data_ex(server.get(), 10000), 1);
    uint8_t chunk[700];
    int32_t got = tee_recv(server.get(), chunk, sizeof(chunk), 0);
    ASSERT_GT(got, 0);
    input.Add(chunk, static_cast<size_t>(got));
    // Takes out as many complete packets as the buffer holds. A partial header or body waits for
    // the next recv.
    while (input.Length() >= TEE_PACKET_HEADER_LEN) {
      uint32_t length = CPacketBase::PeekLength(input.Data(), input.Length());
      // A length below the header size would let Drain make no progress and stall this loop.
      ASSERT_GE(length, TEE_PACKET_HEADER_LEN);
      if (input.Length() < length) break;
      uint16_t type = CPacketBase::PeekType(input.Data(), input.Length());
      PacketPtr p(DecodePacket(type, input.Data(), length));
      ASSERT_NE(p, nullptr);
      if (auto* data = dynamic_cast<CDataPacket*>(p.get())) {
        // The data packets were sent first, so their indexes equal the running count 0, 1, 2.
        EXPECT_EQ(data->GetPacketIndex(), packets);
        joined.insert(joined.end(), data->GetPayload(), data->GetPayload() + data->GetPayloadLen());
      } else {
        EXPECT_EQ(dynamic_cast<CBMReqPacket&>(*p).GetBeginBlock(), 8u);
      }
      input.Drain(length);
      ++packets;
    }
  }
  EXPECT_EQ(joined, block);
  // Nothing may be left over once all four packets are taken.
  EXPECT_EQ(input.Length(), 0u);
}

}  // namespace
