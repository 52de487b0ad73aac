// CUdpSocket: the peer-protocol datagram socket. Reads every waiting
// datagram per readable event (in batches) and hands each to the
// transmitter's receive path; sends packets as single datagrams, dropping
// those whose deadline tick has passed; keeps a queue of delayed sends for
// the next writable moment.
//
// Threads: OnRead and OnWrite run on the loop thread. SendPacketTo,
// SendBytesTo, SendPacket, SendBuffer and AddDelayed may be called from any
// thread (a datagram send is one system call and keeps no state here).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "net/base_socket.h"

class CPacketBase;

// One delayed send. The packet is owned by the handler (released by
// CUdpSocket when sent or dropped).
struct CSendingHandler {
  CPacketBase* packet = nullptr;
  uint32_t queuedTick = 0;
  uint32_t deadline = 0;  // tick after which it is dropped; 0: none
  CInetAddr to;
};

class CUdpSocket : public CBaseSocket {
 public:
  static constexpr uint32_t kRecvBufferSize = 2048;  // per datagram
  static constexpr uint32_t kRecvBatch = 32;         // datagrams per receive call
  static constexpr uint32_t kLargeDatagram = 1500;   // beyond: printed
  // Socket buffers asked for. A partner may owe up to 4 MiB of 1 KiB
  // datagrams (the scheduler's kMaxOwedBytes) sent back to back; 1 MiB held
  // about 900 of them and the rest was dropped (thousands per run on
  // 127.0.0.1 with three getters). The kernel caps what it grants
  // (net.core.rmem_max / wmem_max); less than asked is logged once.
  static constexpr int kSocketRecvBuffer = 8 << 20;
  static constexpr int kSocketSendBuffer = 4 << 20;
  // Below these the sizes were refused and the old ones are asked for.
  static constexpr int kFallbackRecvBuffer = 0x100000;
  static constexpr int kFallbackSendBuffer = 0x200000;

  CUdpSocket(tee_socket_t s, CTransmitter* transmitter, const CInetAddr& local, uint32_t flags);
  ~CUdpSocket() override;

  int Kind() const override { return kSocketUdp; }
  // Receives until nothing waits; every datagram goes to the transmitter's
  // receive path. Always 0.
  int OnRead() override;
  // Sends the delayed packets in queue order (deadlines apply). 0.
  int OnWrite() override;
  // Drops a packet past its deadline (nonzero, earlier than now); else
  // encodes it and sends it as one datagram. The caller keeps the packet.
  void SendPacketTo(CPacketBase* packet, uint32_t deadline, const CInetAddr& to) override;
  void SendBytesTo(const uint8_t* data, uint32_t length, const CInetAddr& to) override;
  // Sends to the remote address and releases the packet: 0, or -1 without
  // a remote address.
  int SendPacket(CPacketBase* packet) override;
  int SendBuffer(RingBuffer* buffer, const CInetAddr& to) override;
  void AddDelayed(CPacketBase* packet, uint32_t deadline, const CInetAddr& to) override;
  uint32_t QueueLength() const override { return m_nDelayed.load(std::memory_order_relaxed); }

  // Sends bytes as one datagram: the result of the send (-1 on failure,
  // printed).
  int32_t SendDatagram(const uint8_t* data, uint32_t length, const CInetAddr& to, const CPacketBase* packet);

 private:
  uint8_t m_recv[kRecvBatch][kRecvBufferSize];
  std::mutex m_delayLock;  // guards m_delayed
  std::deque<CSendingHandler> m_delayed;
  std::atomic<uint32_t> m_nDelayed{0};
};
