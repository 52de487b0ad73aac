// Encoding and decoding throughput of the two hottest packets: the 1024-byte
// data packet and a full-window buffer map. Reported as packets per second
// (items_per_second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "protocol/packet_factory.h"

namespace {

// Builds the same game id on every call: byte i holds i * 13 cut to 8 bits, so byte 19 holds 247,
// and every benchmark encodes identical headers.
CGameId BenchGame() {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  return CGameId(bytes);
}

// Fixed guid fields, so the bitmap packet's encoded bytes are the same on every run.
CGuid BenchGuid() {
  CGuid g;
  g.isp = 2;
  g.publicIp = 0x0A000001;
  g.privateIp = 0xC0A80102;
  return g;
}

// Fills n bytes with i * 31 cut to 8 bits, so index 9 holds 23; the content is fixed, not random.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  return bytes;
}

// Encoding into one reused buffer, drained after each packet as the
// transport does after sending.
template <typename MakePacket>
void EncodeLoop(benchmark::State& state, MakePacket make) {
  // The packet is built once, outside the timed loop, so each iteration times only ToBuffer.
  auto* packet = make();
  RingBuffer out;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (packet->ToBuffer(&out) != 0) state.SkipWithError("encode failed");
    bytes += out.Length();
    benchmark::DoNotOptimize(out.Data());
    // The length is added to the byte count before draining, and the drain leaves the buffer
    // empty, so each ToBuffer starts from the same state.
    out.Drain(out.Length());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  delete packet;
}

// Encodes once before timing and frees the source packet, then decodes the same wire bytes in
// every iteration.
template <typename MakePacket>
void DecodeLoop(benchmark::State& state, MakePacket make) {
  auto* packet = make();
  RingBuffer wire;
  packet->ToBuffer(&wire);
  // The type is read before the delete because the packet is gone afterwards.
  uint16_t type = packet->GetType();
  delete packet;
  for (auto _ : state) {
    CPacketBase* decoded = DecodePacket(type, wire.Data(), wire.Length());
    if (decoded == nullptr) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
    decoded->Release();
  }
  state.SetItemsProcessed(state.iterations());
  // Every iteration decodes the same encoded length, so bytes processed is iterations times that
  // length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.Length());
}

CDataPacket* MakeDataPacket() {
  // Static, so the payload is built once and shared by both data-packet benchmarks.
  static const std::vector<uint8_t> payload = Payload(1024);
  auto* p = new CDataPacket(TEE_TASK_GAME, BenchGame(), 4711, 3, 1024, payload.data());
  p->SetPacketCount(256);
  return p;
}

CBMPacket* MakeBitmapPacket() {
  // kMaxWindow / 8 bytes, one bit per window position, gives a full window.
  static const std::vector<uint8_t> bits = Payload(CBMPacket::kMaxWindow / 8);
  return new CBMPacket(TEE_TASK_GAME, BenchGame(), BenchGuid(), 0, CBMPacket::kMaxWindow,
                       static_cast<uint16_t>(bits.size()), bits.data());
}

void BM_DataPacketEncode(benchmark::State& state) { EncodeLoop(state, MakeDataPacket); }
void BM_DataPacketDecode(benchmark::State& state) { DecodeLoop(state, MakeDataPacket); }
void BM_BitmapPacketEncode(benchmark::State& state) { EncodeLoop(state, MakeBitmapPacket); }
void BM_BitmapPacketDecode(benchmark::State& state) { DecodeLoop(state, MakeBitmapPacket); }

// Building the packet from a block each time, as the upload side does.
void BM_DataPacketBuildAndEncode(benchmark::State& state) {
  const std::vector<uint8_t> block = Payload(256 * 1024);
  RingBuffer out;
  uint32_t k = 0;
  for (auto _ : state) {
    CDataPacket* p = CDataPacket::FromBlock(TEE_TASK_GAME, BenchGame(), 9, block.data(),
                                            static_cast<uint32_t>(block.size()), k);
    if (p == nullptr || p->ToBuffer(&out) != 0) state.SkipWithError("build failed");
    out.Drain(out.Length());
    delete p;
    // k cycles through 0..255, so each iteration asks FromBlock for a different index of the same
    // 256 KiB block.
    k = (k + 1) % 256;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DataPacketEncode);
BENCHMARK(BM_DataPacketDecode);
BENCHMARK(BM_DataPacketBuildAndEncode);
BENCHMARK(BM_BitmapPacketEncode);
BENCHMARK(BM_BitmapPacketDecode);

}  // namespace

BENCHMARK_MAIN();
