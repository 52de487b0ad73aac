// SHA-1 of whole blocks through RingBuffer::Sha1, the digest every received
// block and every seed passes. Compare the bytes/s figure with
// `openssl speed -bytes 1048576 sha1` on the same machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/ring_buffer.h"

namespace {

void BM_RingBufferSha1(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  RingBuffer buffer;
  if (buffer.Add(bytes.data(), bytes.size()) != 0) {
    state.SkipWithError("buffer allocation failed");
    return;
  }
  uint8_t digest[TEE_SHA1_LEN];
  for (auto _ : state) {
    buffer.Sha1(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_RingBufferSha1)->Arg(1 << 20)->Arg(256 << 10)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
