// The node's datagram path between two processes on loopback: a sender
// process encodes 1024-byte data packets and sends them as fast as it can;
// the receiving node's transmitter loop receives them, decodes each into its
// packet class and posts it to a task, whose handler releases it. Prints the
// packets per second the receiving task handled, the CPU time the receiving
// process spent on them, and from both the rate one core of the receiving
// node sustains (on a 2-core machine the sender and the kernel's loopback
// work share the cores with the receiver, which caps the raw figure).
//
//   udp_path_bench [seconds]
#include <sys/resource.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "runtime/tee_task.h"

namespace {

constexpr uint32_t kTaskId = 0x2F00;
std::atomic<uint64_t> g_handled{0};

int CountingHandler(tee_msg* msg, void*) {
  if (msg->type == TEE_NET_SOCKET_MSG) {
    CPacketBase* packet = nullptr;
    std::memcpy(&packet, tee_msg_data(msg), sizeof packet);
    if (packet) packet->Release();
    g_handled.fetch_add(1, std::memory_order_relaxed);
  }
  tee_msg_free(msg);
  return 0;
}

// Decodes and posts every datagram, as the client peer's dispatcher does.
class PostingPeer : public CTransmitterPeer {
 public:
  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t length, const CInetAddr&,
                     const CInetAddr&, int kind) override {
    CPacketBase* packet = DecodePacket(CPacketBase::PeekType(data, length), data, length);
    if (!packet) return -1;
    tee_msg* msg = tee_msg_alloc(sizeof packet);
    if (!msg) {
      packet->Release();
      return -1;
    }
    msg->type = TEE_NET_SOCKET_MSG;
    msg->kind = static_cast<uint32_t>(kind);
    std::memcpy(tee_msg_data(msg), &packet, sizeof packet);
    if (tee_task_send_msg(msg, kTaskId) != 0) {
      packet->Release();
      tee_msg_free(msg);
      dropped.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
    return 0;
  }
  std::atomic<uint64_t> dropped{0};
};

// The sender process: blasts encoded packets at the port until killed. It
// hands the kernel 32 datagrams per call as one segmented buffer (UDP
// segmentation offload), so the load generator costs as little as it can.
[[noreturn]] void RunSender(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F000001);
  std::vector<uint8_t> payload(TEE_DATA_PACKET_SIZE, 0x5A);
  CDataPacket packet(TEE_TASK_GAME, CGameId(), 7, 0, TEE_DATA_PACKET_SIZE, payload.data());
  const size_t size = packet.GetLength();
  constexpr int kBatch = 32;
  int segment = static_cast<int>(size);
  const bool gso = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
  std::vector<uint8_t> buf(size * kBatch);
  uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Encoding is part of the path: every packet is encoded afresh.
    for (int i = 0; i < kBatch; ++i) packet.Encode(buf.data() + i * size, size);
    if (gso) {
      if (sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
        sent += kBatch;
      }
    } else {
      for (int i = 0; i < kBatch; ++i) {
        if (sendto(fd, buf.data() + i * size, size, 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) > 0) {
          ++sent;
        }
      }
    }
    if ((sent & 0xFFFF) < kBatch) {
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (s > 0.5) {
        std::fprintf(stderr, "sender: %.0f packets/s%s\n", static_cast<double>(sent) / s,
                     gso ? " (segmented sends)" : "");
        sent = 0;
        start = std::chrono::steady_clock::now();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  tee_task_lib_init();
  if (tee_msg_task_create(kTaskId, "bench-sink", &CountingHandler, nullptr, 0xFFFF, 5000) != 0) {
    std::fprintf(stderr, "cannot start the sink task\n");
    return 1;
  }
  PostingPeer peer;
  CTransmitter receiver(&peer);
  uint16_t port = receiver.Listen(0, "127.0.0.1", 1);
  if (!port || receiver.TransUdpTask() != 0) {
    std::fprintf(stderr, "cannot start the receiver\n");
    return 1;
  }
  std::fflush(stdout);
  pid_t sender = fork();
  if (sender == 0) RunSender(port);

  auto cpu_seconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);  // this process only: the receiver's threads
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm up
  uint64_t h0 = g_handled.load();
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  uint64_t h1 = g_handled.load();
  double cpu = cpu_seconds() - c0;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(sender, SIGKILL);
  waitpid(sender, nullptr, 0);

  double handled = static_cast<double>(h1 - h0);
  std::printf("udp path: %.0f packets/s handled by the receiving task (1024-byte data packets, "
              "%.1f s; %llu refused by a full task queue)\n",
              handled / elapsed, elapsed, static_cast<unsigned long long>(peer.dropped.load()));
  std::printf("udp path: receiver used %.2f CPU-seconds per second: %.0f packets per CPU-second\n",
              cpu / elapsed, cpu > 0 ? handled / cpu : 0.0);
  tee_task_stop(kTaskId);
  return 0;
}
