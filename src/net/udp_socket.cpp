#include "net/udp_socket.h"

#include <atomic>
#include <cstdio>

#include "net/packet_trace.h"
#include "base/ring_buffer.h"
#include "net/transmitter.h"
#include "protocol/packet_base.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket_batch.h"
#include "runtime/tee_time.h"

namespace {
// Receive calls per readable event: bounds the time one busy socket keeps
// the loop; what is left is read on the next turn.
constexpr int kMaxReceiveRounds = 64;
// Encoding room on the stack; larger packets go through a RingBuffer.
constexpr uint32_t kEncodeRoom = 2048;
}  // namespace

namespace {
// Sets a socket buffer size, falling back to `fallback` when the kernel
// refuses `want`; says what it got when that is less than asked. True when
// one of the two was taken.
bool SizeBuffer(tee_socket_t s, int option, int want, int fallback, const char* name) {
  int asked = want;
  if (tee_setsockopt(s, TEE_SOL_SOCKET, option, &asked, sizeof(asked)) != 0) {
    asked = fallback;
    if (tee_setsockopt(s, TEE_SOL_SOCKET, option, &asked, sizeof(asked)) != 0) return false;
    tee_console_printf("CUdpSocket: %s buffer of %d bytes refused, %d asked instead\n", name, want, fallback);
  }
  int got = 0;
  uint32_t len = sizeof(got);
  // Linux reports twice the size it keeps for payload.
  if (tee_getsockopt(s, TEE_SOL_SOCKET, option, &got, &len) == 0 && got / 2 < asked) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      tee_console_printf("CUdpSocket: %s buffer %d bytes (asked %d; the system's limit)\n", name, got / 2,
                  asked);
    }
  }
  return true;
}
}  // namespace

CUdpSocket::CUdpSocket(tee_socket_t s, CTransmitter* transmitter, const CInetAddr& local, uint32_t flags)
    : CBaseSocket(s, transmitter, local, flags) {
  bool ok = true;
  if (!SizeBuffer(s, TEE_SO_RCVBUF, kSocketRecvBuffer, kFallbackRecvBuffer, "receive")) {
    tee_console_printf("CUdpSocket :tee_setsockopt R:err\n");
    ok = false;
  }
  if (!SizeBuffer(s, TEE_SO_SNDBUF, kSocketSendBuffer, kFallbackSendBuffer, "send")) {
    tee_console_printf("CUdpSocket :tee_setsockopt S:err\n");
    ok = false;
  }
  // A datagram socket is always serviced as a bound (listening) socket; the
  // role only records whether the buffer sizes were taken.
  SetRole(ok ? kRoleListening : kRoleNew);
}

CUdpSocket::~CUdpSocket() {
  for (CSendingHandler& h : m_delayed) h.packet->Release();
  m_delayed.clear();
}

int CUdpSocket::OnRead() {
  tee_dgram slots[kRecvBatch];
  for (uint32_t i = 0; i < kRecvBatch; ++i) {
    slots[i].buf = m_recv[i];
    slots[i].cap = kRecvBufferSize;
  }
  for (int round = 0; round < kMaxReceiveRounds; ++round) {
    const int got = tee_recv_dgrams(m_socket, slots, kRecvBatch);
    if (got < 0) {
      const int err = tee_get_socket_error();
      if (tee_socket_would_block(err)) return 0;
      // An earlier datagram was refused by its destination: the report is
      // consumed, and the datagrams behind it are still to be read.
      if (tee_socket_conn_reset(err)) continue;
      tee_console_printf("UdpSocket::OnRead() recvfrom error:%d.\n", err);
      return 0;
    }
    for (int i = 0; i < got; ++i) {
      const tee_dgram& d = slots[i];
      if (d.truncated) {
        // Longer than any packet: the tail is lost, so it is not passed on.
        tee_console_printf("UdpSocket::OnRead() recvfrom error:%d.\n", tee_socket_msgsize_error());
        continue;
      }
      if (d.len == 0) continue;
      if (d.len > kLargeDatagram) tee_console_printf("Udp Recv:%d\n", static_cast<int>(d.len));
      if (m_pTransmitter == nullptr || IsClosed()) return 0;
      m_pTransmitter->OnDatagram(this, d.buf, d.len, CInetAddr(d.from, false));
    }
    if (static_cast<uint32_t>(got) < kRecvBatch) return 0;
  }
  return 0;
}

int32_t CUdpSocket::SendDatagram(const uint8_t* data, uint32_t length, const CInetAddr& to,
                                 const CPacketBase* packet) {
  const int32_t sent = tee_sendto(m_socket, data, length, 0, &to.SockAddr());
  if (sent < 0) {
    tee_console_printf("Host:%s:%d Socket Error:%d\n", to.IpText().c_str(), to.GetPort(), tee_get_socket_error());
    return -1;
  }
  if (packet != nullptr && SentTraceOn(to.GetIp())) {
    tee_console_printf("%s[SENT:UDP:%s:%d][%s]:%x :task:%x \n", tee_time_text(), to.IpText().c_str(), to.GetPort(),
                packet->TypeName(), packet->GetType(), packet->GetDestTask());
  }
  return sent;
}

void CUdpSocket::SendPacketTo(CPacketBase* packet, uint32_t deadline, const CInetAddr& to) {
  if (packet == nullptr) return;
  // Ticks wrap after 49 days: compare by signed difference.
  if (deadline != 0 && static_cast<int32_t>(deadline - tee_get_tick()) < 0) {
    tee_console_printf("UDP Packet Type[%u] timed out[DeadLine =%u] and deleted.\n", packet->GetType(), deadline);
    return;
  }
  uint8_t room[kEncodeRoom];
  const int n = packet->Encode(room, sizeof(room));
  if (n >= 0) {
    SendDatagram(room, static_cast<uint32_t>(n), to, packet);
    return;
  }
  RingBuffer big;
  if (packet->ToBuffer(&big) != 0 || big.Empty()) {
    tee_console_printf("UdpSocket::Onwrite() packet is too long to send and discarded. Packet type:%d.\n",
                packet->GetType());
    return;
  }
  SendDatagram(big.Data(), big.Length(), to, packet);
}

void CUdpSocket::SendBytesTo(const uint8_t* data, uint32_t length, const CInetAddr& to) {
  if (length > kLargeDatagram) {
    tee_console_printf("UdpSocket::Onwrite() packet is too long to send and discarded. Packet  len:%d.\n",
                static_cast<int>(length));
  }
  if (tee_sendto(m_socket, data, length, 0, &to.SockAddr()) < 0) {
    const int err = tee_get_socket_error();
    if (tee_socket_would_block(err)) {
      tee_console_printf("SOCK_EWOULDBLOCK\n");
    } else {
      tee_console_printf("UdpSocket::Onwrite() sendto %s:%d error:%d.\n", to.IpText().c_str(), to.GetPort(), err);
    }
  }
}

int CUdpSocket::SendPacket(CPacketBase* packet) {
  if (packet == nullptr) return -1;
  int rc = -1;
  if (!m_remoteAddr.IsZero()) {
    SendPacketTo(packet, 0, m_remoteAddr);
    rc = 0;
  }
  packet->Release();
  return rc;
}

int CUdpSocket::SendBuffer(RingBuffer* buffer, const CInetAddr& to) {
  if (buffer == nullptr) return -1;
  SendBytesTo(buffer->Data(), buffer->Length(), to);
  buffer->Release();
  return 0;
}

void CUdpSocket::AddDelayed(CPacketBase* packet, uint32_t deadline, const CInetAddr& to) {
  if (packet == nullptr) return;
  const uint32_t now = tee_get_tick();
  {
    std::lock_guard<std::mutex> g(m_delayLock);
    const uint32_t since = m_delayed.empty() ? 0 : now - m_delayed.back().queuedTick;
    tee_console_printf("AddSendingHandle:After %u\n", since);
    m_delayed.push_back(CSendingHandler{packet, now, deadline, to});
    m_nDelayed.store(static_cast<uint32_t>(m_delayed.size()), std::memory_order_relaxed);
  }
  EnableWrite(true);
}

int CUdpSocket::OnWrite() {
  std::deque<CSendingHandler> ready;
  {
    std::lock_guard<std::mutex> g(m_delayLock);
    ready.swap(m_delayed);
    m_nDelayed.store(0, std::memory_order_relaxed);
  }
  for (CSendingHandler& h : ready) {
    SendPacketTo(h.packet, h.deadline, h.to);
    h.packet->Release();
  }
  // A datagram socket is nearly always writable: keep the write event only
  // while something waits, or the loop would spin.
  std::lock_guard<std::mutex> g(m_delayLock);
  if (m_delayed.empty()) EnableWrite(false);
  return 0;
}
