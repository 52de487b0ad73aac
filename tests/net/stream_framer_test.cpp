// Stream framing: packets cut by the length at offset 20, whatever the
// read boundaries; lengths that can never frame end the stream.
#include "net/stream_framer.h"

#include <gtest/gtest.h>

#include "base/ring_buffer.h"
#include "net/tcp_socket.h"
#include "runtime/tee_socket_batch.h"
#include "transport_test_util.h"

using transport_test::FakePeer;
using transport_test::Frame;

namespace {

// One packet as the sink received it: the type read from its header and the length the framer cut.
struct Cut {
  uint16_t type;
  uint32_t length;
};

// Feeds `stream` in pieces of the given sizes (the last piece takes the
// rest) and returns the packets cut, in order.
std::vector<Cut> FeedInPieces(const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces,
                              int* lastResult = nullptr) {
  RingBuffer in;
  std::vector<Cut> cut;
  // Each packet is accepted by returning 0, so the framer continues with the next one in the
  // buffer.
  auto sink = [&](const uint8_t* data, uint32_t length) {
    cut.push_back(Cut{CPacketBase::PeekType(data, length), length});
    return 0;
  };
  size_t pos = 0;
  int rc = 0;
  // The extra round at i == pieces.size() adds whatever the listed pieces left. For example, a
  // 100-byte stream with pieces {30} is added as 30 and then 70. The loop stops early once every
  // byte has been added.
  for (size_t i = 0; i <= pieces.size() && pos < stream.size(); ++i) {
    // min keeps a piece that is larger than what remains from reading past the stream.
    const size_t n = i < pieces.size() ? std::min(pieces[i], stream.size() - pos) : stream.size() - pos;
    EXPECT_EQ(in.Add(stream.data() + pos, n), 0);
    pos += n;
    // The framer runs after every piece, as it would after every socket read; rc keeps only the
    // last call's result.
    rc = CutPackets(in, sink);
  }
  if (lastResult) *lastResult = rc;
  return cut;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StreamFramer, TwoPacketsInOneReadAreBothDispatched) {
  // Two frames back to back in a single read: 48 + 1072 bytes.
  const auto stream = Concat({Frame(0x1401, 48), Frame(0x130F, 1072)});
  const auto cut = FeedInPieces(stream, {stream.size()});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].type, 0x1401);
  EXPECT_EQ(cut[0].length, 48u);
  EXPECT_EQ(cut[1].type, 0x130F);
  EXPECT_EQ(cut[1].length, 1072u);
}

TEST(StreamFramer, OnePacketOverThreeReadsIsDispatchedOnceAfterTheLast) {
  const auto stream = Frame(0x130F, 1072);
  RingBuffer in;
  int calls = 0;
  auto sink = [&](const uint8_t*, uint32_t) {
    ++calls;
    return 0;
  };
  // 20 + 500 + 552 = 1072. The first read ends just before the length field at offset 20, so even
  // the header cannot be cut yet.
  const size_t pieces[] = {20, 500, 552};
  size_t pos = 0;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(in.Add(stream.data() + pos, pieces[i]), 0);
    pos += pieces[i];
    EXPECT_EQ(CutPackets(in, sink), 0);
    EXPECT_EQ(calls, i == 2 ? 1 : 0) << "after read " << i;
  }
  // The single dispatched packet is removed from the buffer completely.
  EXPECT_EQ(in.Length(), 0u);
}

TEST(StreamFramer, StreamSplitAtEveryByteGivesTheSamePackets) {
  // 48 + 100 + 60 + 48 = 256 bytes. Each split point from 1 to 255 feeds the stream as two reads.
  const auto stream = Concat({Frame(0x1401, 48), Frame(0x130F, 100), Frame(0x1402, 60), Frame(0x1403, 48)});
  for (size_t split = 1; split < stream.size(); ++split) {
    const auto cut = FeedInPieces(stream, {split});
    ASSERT_EQ(cut.size(), 4u) << "split at " << split;
    EXPECT_EQ(cut[1].type, 0x130F);
    EXPECT_EQ(cut[2].length, 60u);
  }
  // And byte by byte.
  const auto cut = FeedInPieces(stream, std::vector<size_t>(stream.size(), 1));
  EXPECT_EQ(cut.size(), 4u);
}

TEST(StreamFramer, LengthsThatCannotFrameEndTheStream) {
  struct Case {
    const char* name;
    uint32_t length;
  };
  // 0 and 47 are shorter than the 48-byte header, so no packet could be cut. The other two lengths
  // exceed the largest stream packet.
  const Case cases[] = {{"zero", 0}, {"below header", 47}, {"beyond limit", kMaxStreamPacket + 1},
                        {"all ones", 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    auto bytes = Frame(0x1401, 48);
    // The length is overwritten big-endian at offsets 20–23; for example, 48 is written as 00 00
    // 00 30.
    bytes[20] = static_cast<uint8_t>(c.length >> 24);
    bytes[21] = static_cast<uint8_t>(c.length >> 16);
    bytes[22] = static_cast<uint8_t>(c.length >> 8);
    bytes[23] = static_cast<uint8_t>(c.length);
    int rc = 0;
    const auto cut = FeedInPieces(bytes, {bytes.size()}, &rc);
    // Such lengths are refused from the header alone: rc is −1 and the sink is never called.
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_TRUE(cut.empty()) << c.name;
  }
}

TEST(StreamFramer, RefusedPacketStopsAndStaysBuffered) {
  const auto stream = Concat({Frame(0x1401, 48), Frame(0x1377, 48), Frame(0x1402, 48)});
  RingBuffer in;
  ASSERT_EQ(in.Add(stream.data(), stream.size()), 0);
  std::vector<uint16_t> seen;
  const int rc = CutPackets(in, [&](const uint8_t* d, uint32_t n) {
    seen.push_back(CPacketBase::PeekType(d, n));
    // The sink refuses the second packet, a 0x1377, so the framer should stop there.
    return seen.back() == 0x1377 ? -1 : 0;
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(seen, (std::vector<uint16_t>{0x1401, 0x1377}));
  // The first packet was removed. 96 bytes are the refused 48-byte packet plus the 48-byte one
  // after it, neither consumed.
  EXPECT_EQ(in.Length(), 96u);
}

// Through a real socket: packets written before the writer closes are
// still dispatched, and the close then ends the connection.
TEST(StreamFramer, ReadTcpStreamDispatchesWhatArrivedBeforeTheClose) {
  // pair[0] becomes the CTcpSocket under test, and pair[1] plays the writer at the other end.
  tee_socket_t pair[2];
  ASSERT_EQ(tee_socket_pair(pair), 0);
  // The first address is the one the received packets report as their source.
  CTcpSocket* sock = new CTcpSocket(pair[0], false, nullptr, CInetAddr("127.0.0.1", 4000, true),
                                    CInetAddr("127.0.0.1", 4001, true), 0, 0);
  FakePeer peer;
  const auto stream = Concat({Frame(0x1401, 48), Frame(0x130F, 300)});
  // The first half of the second packet only: it waits.
  ASSERT_EQ(tee_send(pair[1], stream.data(), 200, 0), 200);
  // Returns 0 with one packet dispatched; the partial second packet stays buffered.
  EXPECT_EQ(ReadTcpStream(sock, peer), 0);
  EXPECT_EQ(peer.Count(), 1u);
  // Nothing more to read: would block, the connection stays.
  EXPECT_EQ(ReadTcpStream(sock, peer), 0);
  ASSERT_EQ(tee_send(pair[1], stream.data() + 200, static_cast<uint32_t>(stream.size() - 200), 0),
            static_cast<int32_t>(stream.size() - 200));
  tee_closesocket(pair[1]);
  // The rest and the close may come in one or two reads.
  int rc = ReadTcpStream(sock, peer);
  if (rc == 0) rc = ReadTcpStream(sock, peer);
  EXPECT_EQ(rc, -1);
  const auto got = peer.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, 0x130F);
  EXPECT_EQ(got[1].length, 300u);
  EXPECT_EQ(got[1].kind, kSocketTcp);
  EXPECT_EQ(got[1].source, CInetAddr("127.0.0.1", 4000, true));
  // Releasing the socket must leave no socket object alive, which LiveCount checks.
  sock->Release();
  EXPECT_EQ(CBaseSocket::LiveCount(), 0);
}

}  // namespace
