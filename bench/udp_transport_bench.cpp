// Packets per second over the datagram path: a packet is built and handed
// to one transmitter (encode, send), the other transmitter's loop receives
// it and its peer decodes it (receive, decode, dispatch). The sender stays
// at most a window ahead of the receiver so that the loopback socket
// buffers never overflow; lost datagrams are reported as a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "protocol/packet_base.h"
#include "runtime/tee_task.h"

namespace {

constexpr int64_t kWindow = 512;

class CountingPeer : public CTransmitterPeer {
 public:
  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t length, const CInetAddr&, const CInetAddr&,
                     int) override {
    CPacketBase packet;
    if (packet.Decode(data, length) == 0) received.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<int64_t> received{0};
};

void BM_UdpEncodeSendReceiveDecode(benchmark::State& state) {
  tee_task_lib_init();
  CountingPeer peerA, peerB;
  TransmitterOptions oa, ob;
  oa.taskId = 0x2E01;
  ob.taskId = 0x2E02;
  auto a = std::make_unique<CTransmitter>(&peerA, oa);
  auto b = std::make_unique<CTransmitter>(&peerB, ob);
  a->Listen(0, "127.0.0.1", 1);
  const uint16_t portB = b->Listen(0, "127.0.0.1", 1);
  a->TransUdpTask();
  b->TransUdpTask();
  const CInetAddr toB("127.0.0.1", portB);

  int64_t sent = 0;
  for (auto _ : state) {
    auto* p = new CPacketBase(TEE_PACKET_HEADER_LEN, TEE_CODE_NONE, 0x1401, 0x201);
    a->SendPacket(p, toB, 1, 0);
    ++sent;
    if ((sent & 63) == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (sent - peerB.received.load(std::memory_order_acquire) > kWindow &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (peerB.received.load() < sent && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const int64_t got = peerB.received.load();
  state.SetItemsProcessed(got);
  state.counters["lost"] = static_cast<double>(sent - got);
  a.reset();
  b.reset();
}
BENCHMARK(BM_UdpEncodeSendReceiveDecode)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
