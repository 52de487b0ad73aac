/*
 * Implements the TCP socket, which either listens for connections or carries one. A read event on
 * a listener runs AcceptWaiting, and on a connection it runs ConsumeInput, which hands the input
 * to the peer, and then AfterWrite. A write event runs Flush, which sends queued buffer pairs
 * until the socket would block, and then AfterWrite. The socket owns queued buffers until they are
 * fully sent, and releases any that are still unsent when it is destroyed. ReportEnd tells the
 * owner task only once, and CloseSelf unregisters the socket. AccountInput keeps the input
 * buffer's capacity counted in the process-wide stream total.
 */
#include "net/tcp_socket.h"

#include <cstdio>
#include <mutex>

#include "net/stream_framer.h"
#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "protocol/packet_base.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket_batch.h"
#include "runtime/tee_time.h"

namespace {
// Connections taken per readable event of a listener; the rest wait for
// the next turn of the loop, so a flood of connects cannot starve it.
constexpr int kAcceptsPerEvent = 16;
// Refused and failed accepts are logged at most once in this time, with
// the number left unlogged, so a flood cannot fill the log.
constexpr uint32_t kRefusalLogGapMs = 10000;

// These are shared by every listener in the process, and the lock lets RefusalLogDue run from any
// thread.
std::mutex g_refusal_log_lock;
uint32_t g_refusal_logged_at = 0;
// This stays false until the first log, so the first refusal is always logged even when the tick
// is still below the gap.
bool g_refusal_logged = false;
uint32_t g_refusals_unlogged = 0;

// Whether this refusal may be logged now; *unlogged is set to the refusals
// since the last logged one.
bool RefusalLogDue(uint32_t* unlogged) {
  std::lock_guard<std::mutex> g(g_refusal_log_lock);
  const uint32_t now = tee_get_tick();
  // The subtraction is unsigned, so a tick wrap still works: with logged_at 0xFFFFFFF0 and now 5,
  // the difference is 21, which is below 10000, so the refusal stays silent.
  if (g_refusal_logged && now - g_refusal_logged_at < kRefusalLogGapMs) {
    ++g_refusals_unlogged;
    return false;
  }
  g_refusal_logged = true;
  g_refusal_logged_at = now;
  *unlogged = g_refusals_unlogged;
  g_refusals_unlogged = 0;
  return true;
}
}  // namespace

CTcpSocket::CTcpSocket(tee_socket_t s, bool listening, CTransmitter* transmitter,
                       const CInetAddr& remote, const CInetAddr& local, uint32_t flags, uint32_t task)
    : CBaseSocket(s, transmitter, local, flags), m_nCreatedTick(tee_get_tick()), m_nTask(task) {
  // The base constructor takes only the local address, so the remote address is set here.
  m_remoteAddr = remote;
  SetRole(listening ? kRoleListening : kRoleOutgoing);
}

CTcpSocket::~CTcpSocket() {
  // This removes this socket's share from the process-wide input total, so freed buffers stop
  // counting against the budget.
  if (m_nAccountedInput != 0) AccountStreamInput(m_nAccountedInput, 0);
  // Buffers that were never fully sent are still owned by the socket and are released here.
  for (CTcpOutputMsg& m : m_outQueue) {
    if (m.first) m.first->Release();
    if (m.second) m.second->Release();
  }
  m_outQueue.clear();
}

int CTcpSocket::OnRead() {
  if (IsListener()) return AcceptWaiting();
  // Buffers queued while the input was consumed get the write event armed here, and a pending
  // half-close runs once the queue is empty.
  if (ConsumeInput() == 0) {
    AfterWrite();
    return 0;
  }
  // The owner task is told before the socket is unregistered; ReportEnd's guard keeps this to one
  // report.
  ReportEnd("TCP_ONREAD");
  CloseSelf();
  return -1;
}

int CTcpSocket::ConsumeInput() {
  // Without a transmitter or a peer, the input cannot be consumed, so the connection is closed.
  CTransmitterPeer* peer = m_pTransmitter ? m_pTransmitter->Peer() : nullptr;
  return peer ? peer->OnTcpRead(this) : -1;
}

void CTcpSocket::ReportAcceptError(const char* what, int error) {
  tee_console_printf("<CTcpSocket::OnRead>%s Error:%d\n", what, error);
}

uint64_t CTcpSocket::AccountInput() {
  // Capacity is used rather than length because the allocation is what the node holds: going from
  // 0 to 65536 raises the total by 65536, and the destructor later removes it.
  const uint64_t now = m_input.Capacity();
  const uint64_t total = AccountStreamInput(m_nAccountedInput, now);
  m_nAccountedInput = now;
  return total;
}

uint32_t CTcpSocket::AgeMs() const { return tee_get_tick() - m_nCreatedTick; }

void CTcpSocket::ResumeAccepting() {
  // The exchange re-enables reading only on a listener that actually paused itself.
  if (m_bAcceptPaused.exchange(false)) EnableRead(true);
}

int CTcpSocket::AcceptWaiting() {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    tee_sockaddr_in from{};
    const tee_socket_t s = tee_accept(m_socket, &from);
    if (s == TEE_INVALID_SOCKET) {
      const int err = tee_get_socket_error();
      // The backlog is empty, which is the normal end of a turn.
      if (tee_socket_would_block(err)) return 0;
      uint32_t unlogged = 0;
      if (RefusalLogDue(&unlogged)) {
        ReportAcceptError("Accept", err);
        SYSLOG(LOG_WARNING, "Net", "accept on port %u failed (%d), %u more not logged",
               m_localAddr.GetPort(), err, unlogged);
      }
      // Other accept errors leave the listener armed. Running out of descriptors would make it
      // fire again at once, so it pauses until ResumeAccepting.
      if (tee_socket_out_of_descriptors(err)) {
        // The waiting connection stays queued and the listener readable:
        // stop watching it until the next tick instead of spinning.
        m_bAcceptPaused.store(true);
        EnableRead(false);
      }
      return 0;
    }
    uint32_t nonblocking = 1;
    // A failed nonblocking switch abandons the rest of this turn and returns -1 from OnRead.
    if (tee_ioctl(s, TEE_FIONBIO, &nonblocking) != 0) {
      const int err = tee_get_socket_error();
      tee_closesocket(s);
      ReportAcceptError("tee_ioctl", err);
      return -1;
    }
    const CInetAddr remote(from, true);
    if (m_pTransmitter != nullptr) {
      const TransmitterOptions& o = m_pTransmitter->Options();
      size_t total = 0, same = 0;
      // Only accepted connections are counted. With maxAcceptedPerAddress 64 and 64 already held
      // from an address, a 65th connection from it is closed here.
      m_pTransmitter->CountAccepted(remote.GetIp(), &total, &same);
      if (total >= o.maxAcceptedConnections || same >= o.maxAcceptedPerAddress) {
        tee_closesocket(s);
        uint32_t unlogged = 0;
        if (RefusalLogDue(&unlogged)) {
          SYSLOG(LOG_WARNING, "Net",
                 "connection from %s refused: %zu held, %zu from that address; %u more not logged",
                 remote.IpText().c_str(), total, same, unlogged);
        }
        // The loop goes on so that refused connects are still drained from the backlog within this
        // turn's limit.
        continue;
      }
    }
    // This is virtual, so derived sockets accept connections of their own type.
    CBaseSocket* conn = CreateAccepted(s, remote);
    if (conn == nullptr) {
      tee_closesocket(s);
      continue;
    }
    // The accepted role makes CountAccepted count this connection and lets AfterWrite's half-close
    // apply to it.
    conn->SetRole(kRoleAccepted);
    // AddSocket keeps the reference only on success; otherwise the one reference from construction
    // is dropped here.
    if (m_pTransmitter == nullptr || m_pTransmitter->AddSocket(remote, conn) != 0) {
      tee_console_printf("<CTcpSocket::OnRead>connection from %s already registered, refused\n",
                  remote.ToString().c_str());
      conn->Release();
    }
  }
  return 0;
}

CBaseSocket* CTcpSocket::CreateAccepted(tee_socket_t s, const CInetAddr& remote) {
  tee_sockaddr_in local{};
  CInetAddr localAddr = m_localAddr;
  // A listener bound to any address gets the actual interface through getsockname; otherwise it
  // falls back to the listener's own address.
  if (tee_getsockname(s, &local) == 0) localAddr = CInetAddr(local, true);
  // Task 0xFFFFFFFF means no task is told when the connection ends, because SocketClosed ignores
  // it.
  return new CTcpSocket(s, false, m_pTransmitter, remote, localAddr, kSocketPersist, 0xFFFFFFFFu);
}

int CTcpSocket::RecvToBuffer() {
  const int got = m_input.Read(m_socket, -1);
  if (got > 0) return got;
  // A read of 0 is the peer's orderly close and, like any non-blocking error, ends with -1.
  if (got < 0 && tee_socket_would_block(tee_get_socket_error())) return 0;
  ReportEnd("CTcpSocket::RecvToBuffer");
  return -1;
}

int CTcpSocket::QueueBuffers(RingBuffer* first, RingBuffer* second, bool enableWrite) {
  if (first == nullptr && second == nullptr) return -1;
  // The queued byte count grows here and shrinks in Flush as bytes are sent.
  if (first) m_nQueuedBytes += first->Length();
  if (second) m_nQueuedBytes += second->Length();
  m_outQueue.push_back(CTcpOutputMsg{first, second});
  // This is an atomic mirror of the queue size, so QueueLength can be read from other threads.
  m_nQueued.store(static_cast<uint32_t>(m_outQueue.size()), std::memory_order_relaxed);
  if (enableWrite) EnableWrite(true);
  return 0;
}

int CTcpSocket::SendPacket(CPacketBase* packet) {
  if (packet == nullptr) return -1;
  // The packet is released whether or not encoding succeeds, so the caller never keeps it.
  auto* buffer = new RingBuffer();
  const int rc = packet->ToBuffer(buffer);
  packet->Release();
  if (rc != 0) {
    buffer->Release();
    return -1;
  }
  return QueueBuffers(buffer, nullptr, true);
}

int CTcpSocket::Flush() {
  int sendError = 0;
  bool failed = false;
  while (!m_outQueue.empty()) {
    CTcpOutputMsg& m = m_outQueue.front();
    // The first buffer is emptied before the second, which keeps each pair in order on the wire.
    RingBuffer* current = (m.first && !m.first->Empty()) ? m.first
                          : (m.second && !m.second->Empty()) ? m.second
                                                             : nullptr;
    if (current != nullptr) {
      const int sent = current->Write(m_socket, -1);
      if (sent < 0) {
        sendError = tee_get_socket_error();
        failed = true;
        break;
      }
      // The count is clamped at 0 so it cannot wrap below zero if more was sent than was counted.
      m_nQueuedBytes = static_cast<uint64_t>(sent) > m_nQueuedBytes ? 0 : m_nQueuedBytes - sent;
      if (!current->Empty()) continue;  // partial send: the next try tells whether it blocks
    }
    // An entry with both buffers empty, or both null, is popped without sending anything.
    const bool done = (!m.first || m.first->Empty()) && (!m.second || m.second->Empty());
    if (done) {
      if (m.first) m.first->Release();
      if (m.second) m.second->Release();
      m_outQueue.pop_front();
      m_nQueued.store(static_cast<uint32_t>(m_outQueue.size()), std::memory_order_relaxed);
    }
  }
  if (!failed) return 0;
  // Would-block and interrupted are not failures: the remaining data waits for the next write
  // event.
  if (tee_socket_would_block(sendError) || tee_socket_interrupted(sendError)) return 0;
  ReportEnd("TCP_WRITE");
  return -1;
}

int CTcpSocket::OnWrite() {
  if (Flush() == -1) {
    ReportEnd("CTcpSocket::OnWrite()");
    CloseSelf();
    return -1;
  }
  return AfterWrite();
}

int CTcpSocket::AfterWrite() {
  if (!m_outQueue.empty()) {
    EnableWrite(true);
    return 1;
  }
  // The half-close happens only after everything queued is sent, only on accepted connections, and
  // once, because the flag is cleared.
  if (m_bShutdownAfterSend && Role() == kRoleAccepted) {
    tee_console_printf("----------------------------------------------try shutdown !\n");
    if (tee_shutdown(m_socket, TEE_SHUT_WR) != 0) tee_console_printf("Shut down error\n");
    m_bShutdownAfterSend = false;
  }
  EnableWrite(false);
  return 0;
}

void CTcpSocket::ReportEnd(const char* reason) {
  // The exchange makes the report happen once, even when both the read path and the write path end
  // the connection.
  if (m_bEndReported.exchange(true)) return;
  if (m_pTransmitter) m_pTransmitter->SocketClosed(1, m_remoteAddr, m_nTask, reason);
}

void CTcpSocket::CloseSelf() {
  // The sync owner comes first, then the transmitter; only an unowned socket just marks itself
  // closed.
  if (m_pSyncOwner) {
    m_pSyncOwner->CloseSocket(this);
  } else if (m_pTransmitter) {
    m_pTransmitter->CloseSocket(this);
  } else {
    MarkClosed();
  }
}
