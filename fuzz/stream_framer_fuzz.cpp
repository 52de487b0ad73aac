// Feeds arbitrary bytes to the TCP stream framer as they would arrive on a
// connection: the first byte picks a chunk size (1 to 256), the second which
// packet the sink refuses (its index; 255: none), the rest is the stream,
// added to the input buffer one chunk at a time with CutPackets run after
// every chunk. Each packet cut is decoded as the peer's dispatcher does.
// The packets cut must be exactly those a plain walk over the whole stream
// finds (lengths at offset 20), up to the first unframeable length or the
// refused packet, whatever the chunking; a refused packet stays buffered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ring_buffer.h"
#include "net/stream_framer.h"
#include "protocol/packet_base.h"
#include "protocol/packet_factory.h"

namespace {

uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Expected {
  std::vector<std::pair<size_t, uint32_t>> packets;  // offset, length
  bool bad = false;                                  // an unframeable length follows them
};

Expected Walk(const uint8_t* data, size_t size) {
  Expected e;
  size_t at = 0;
  while (size - at >= kStreamHeaderLen) {
    const uint32_t length = LoadBe32(data + at + 20);
    if (length < kStreamHeaderLen || length > kMaxStreamPacket) {
      e.bad = true;
      break;
    }
    if (size - at < length) break;
    e.packets.emplace_back(at, length);
    at += length;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const size_t refuse = data[1] == 255 ? SIZE_MAX : data[1];
  const uint8_t* stream = data + 2;
  const size_t len = size - 2;
  const Expected expected = Walk(stream, len);

  RingBuffer in;
  std::vector<std::vector<uint8_t>> cut;
  auto sink = [&](const uint8_t* packet, uint32_t length) {
    if (cut.size() == refuse) return -1;
    cut.emplace_back(packet, packet + length);
    if (CPacketBase* decoded = DecodeAnyPacket(CPacketBase::PeekType(packet, length), packet, length)) {
      (void)decoded->Dump();
      decoded->Release();
    }
    return 0;
  };
  int rc = 0;
  size_t fed = 0;
  while (fed < len && rc == 0) {
    const size_t n = len - fed < chunk ? len - fed : chunk;
    if (in.Add(stream + fed, n) != 0) __builtin_trap();
    fed += n;
    rc = CutPackets(in, sink);
  }

  const bool refused = refuse < expected.packets.size();
  const size_t want = refused ? refuse : expected.packets.size();
  if (cut.size() != want) __builtin_trap();
  for (size_t i = 0; i < want; ++i) {
    const auto [offset, length] = expected.packets[i];
    if (cut[i].size() != length || std::memcmp(cut[i].data(), stream + offset, length) != 0) {
      __builtin_trap();
    }
  }
  if ((rc == -1) != (refused || expected.bad)) __builtin_trap();
  // What is left buffered starts where the cut packets end.
  const size_t consumed = want ? expected.packets[want - 1].first + expected.packets[want - 1].second : 0;
  if (in.Length() != fed - consumed) __builtin_trap();
  if (in.Length() > 0 && std::memcmp(in.Data(), stream + consumed, in.Length()) != 0) __builtin_trap();
  return 0;
}
