// CTransmitter: the event loop on "TranRecvTask" and everything it runs:
// wake-up bytes, queued commands and packets, outgoing connections, the
// ready queue, the tick and the timeout scan. Loop thread only.
#include <cstdio>
#include <vector>

#include "net/http_socket.h"
#include "base/ring_buffer.h"
#include "net/tcp_socket.h"
#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "protocol/http_packet.h"
#include "protocol/packet_base.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket_batch.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"

namespace {
// At most this many wake bytes are read per event; any left over are read on the next readable
// event.
constexpr size_t kWakeReadBytes = 64;
// Passed as the value argument of the peer's OnReady for each ready socket.
constexpr int kReadyWaitValue = 500;

// Splits milliseconds into seconds and microseconds; e.g. 2500 gives 2 s and 500000 us.
timeval Millis(uint32_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % 1000) * 1000);
  return tv;
}
}  // namespace

void CTransmitter::TaskEntry(void* self) { static_cast<CTransmitter*>(self)->RunLoop(); }

// Each pass re-arms the tick with firstTickMs and dispatches until a callback breaks the loop. The
// loop ends only once m_nStopped is nonzero, set by a 'z' wake byte or a task stop request in
// OnTick. If dispatch returns without that, the tick is armed again and dispatch restarts.
void CTransmitter::RunLoop() {
  m_nStopped.store(0);
  event_add(m_wakeEvent.get(), nullptr);
  while (m_nStopped.load() == 0) {
    tee_console_printf("Begin dispatch CTransmitter\n");
    const timeval first = Millis(m_options.firstTickMs);
    event_add(m_tickEvent.get(), &first);
    event_base_dispatch(m_base.get());
    tee_console_printf("loop exit!!\n");
  }
  event_del(m_tickEvent.get());
  event_del(m_wakeEvent.get());
  // Last touch of this object on the loop thread: the destructor waits for it.
  std::lock_guard<std::mutex> g(m_exitLock);
  // Set under m_exitLock and followed by notify_all, so a thread waiting on m_exitCv sees the flag
  // once woken.
  m_bLoopExited = true;
  m_exitCv.notify_all();
}

void CTransmitter::WakeCallback(evutil_socket_t, short, void* arg) { static_cast<CTransmitter*>(arg)->OnWake(); }

void CTransmitter::TickCallback(evutil_socket_t, short, void* arg) { static_cast<CTransmitter*>(arg)->OnTick(); }

// Reads up to 64 wake bytes from m_wake[0] and acts on each. A run of 'a' bytes drains the command
// and output queues once, and 'b'/'c' run the ready queue once. 'z' stops the loop at once,
// ignoring later bytes. A would-block read returns quietly, while 0 or other errors are logged.
void CTransmitter::OnWake() {
  char bytes[kWakeReadBytes];
  const int32_t got = tee_recv(m_wake[0], bytes, sizeof(bytes), 0);
  if (got <= 0) {
    if (got < 0 && tee_socket_would_block(tee_get_socket_error())) return;
    tee_console_printf("now wakeup_socket_callback recv reutrn :%d\n", got);
    return;
  }
  bool processed = false;
  bool readyDone = false;
  for (int32_t i = 0; i < got; ++i) {
    switch (bytes[i]) {
      case 'a':
        // Every 'a' in this read is served by one pass over the queues.
        if (!processed) {
          m_bWakePending.store(false);
          ProcessCommandsAndOutput();
          processed = true;
        }
        break;
      case 'z':
        m_nStopped.store(1);
        event_base_loopbreak(m_base.get());
        return;
      case 'b':
      case 'c':
        if (!readyDone) {
          ProcessReadyQueue();
          readyDone = true;
        }
        break;
      default:
        tee_console_printf("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^CTransmitter::ProcessIoReady:%u\n",
                    static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
        break;
    }
  }
}

// Both queues are swapped out under the lock and run unlocked, so producers can keep queuing
// meanwhile; all commands run before any output.
void CTransmitter::ProcessCommandsAndOutput() {
  std::deque<CTransMngCmd> commands;
  std::deque<CSocketOutputMsg> output;
  {
    std::lock_guard<std::mutex> g(m_lock);
    commands.swap(m_commands);
    output.swap(m_output);
  }
  for (const CTransMngCmd& c : commands) ProcessCommand(c);
  for (CSocketOutputMsg& m : output) ProcessOutput(m);
}

// Starts a non-blocking connect, where a would-block result counts as in progress. The socket is
// registered under the destination with kSocketConnecting set. If getsockname fails, the local
// address stays default-constructed. Returns null on failure, with the socket closed or released.
CTcpSocket* CTransmitter::OpenConnection(const CSocketOutputMsg& msg) {
  const CInetAddr& dest = msg.destination;
  const tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
  if (s == TEE_INVALID_SOCKET) {
    tee_console_printf("=====Connect error\n");
    return nullptr;
  }
  uint32_t nonblocking = 1;
  if (tee_ioctl(s, TEE_FIONBIO, &nonblocking) != 0 ||
      (tee_connect(s, &dest.SockAddr()) != 0 && !tee_socket_would_block(tee_get_socket_error()))) {
    tee_console_printf("=====Connect error\n");
    tee_closesocket(s);
    return nullptr;
  }
  ColorPrintf(3, "new connect connect connect connect connect connect:%s:%hu. Socket:%u\n", dest.IpText().c_str(),
              dest.GetPort(), static_cast<unsigned>(s));
  tee_sockaddr_in localSa{};
  CInetAddr local;
  if (tee_getsockname(s, &localSa) == 0) local = CInetAddr(localSa, true);
  CTcpSocket* conn =
      MakeStreamSocket(msg.kind, s, false, dest, local, kSocketPersist | kSocketConnecting, msg.task);
  if (conn == nullptr) {
    tee_closesocket(s);
    return nullptr;
  }
  conn->SetRole(kRoleOutgoing);
  if (AddSocket(dest, conn) != 0) {
    conn->Release();
    return nullptr;
  }
  tee_console_printf("AIO new connection:%s----------------\n", dest.ToString().c_str());
  return conn;
}

// Finds or opens the destination's connection and holds an extra reference on it while working.
// The packet is encoded into a new RingBuffer and queued, and the packet reference is released on
// every path. A queueing failure closes the connection; otherwise the write event is enabled.
void CTransmitter::ProcessOutput(CSocketOutputMsg& msg) {
  CTcpSocket* conn = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_connections.find(msg.destination);
    if (it != m_connections.end()) {
      // An entry that is not a CTcpSocket is treated as no connection, so a new one is opened.
      conn = dynamic_cast<CTcpSocket*>(it->second);
      if (conn) conn->AddRef();
    }
  }
  if (conn == nullptr) {
    conn = OpenConnection(msg);
    if (conn == nullptr) {
      msg.packet->Release();
      return;
    }
    // Matches the AddRef on a found connection, so the final Release balances on both paths.
    conn->AddRef();
  }
  auto* buffer = new RingBuffer();
  if (msg.packet->ToBuffer(buffer) != 0) {
    tee_console_printf("Packet To Buffer Error------------------------------------------Type:0x%x\n", msg.packet->GetType());
    buffer->Release();
    msg.packet->Release();
    conn->Release();
    return;
  }
  // The path is recorded only when both the message and the socket are HTTP, and before the buffer
  // is queued.
  if (msg.kind == kSocketHttp && conn->Kind() == kSocketHttp) {
    if (auto* http = dynamic_cast<CBaseHttpPacket*>(msg.packet)) static_cast<CHttpSocket*>(conn)->AddRequest(http->GetPath());
  }
  msg.packet->Release();
  msg.packet = nullptr;
  if (conn->QueueBuffers(buffer, nullptr, false) != 0) {
    tee_console_printf("CTransmitter::SentOutMsgQueue() Will Close Sokcet:%s:%u Error:%u\n",
                msg.destination.IpText().c_str(), msg.destination.GetPort(), 0u);
    CloseSocket(conn);
  } else {
    conn->EnableWrite(true);
  }
  conn->Release();
}

// Each queued entry holds one socket reference, which is released after the entry is served or
// skipped.
void CTransmitter::ProcessReadyQueue() {
  std::deque<std::pair<CBaseSocket*, char>> ready;
  {
    std::lock_guard<std::mutex> g(m_lock);
    ready.swap(m_ready);
  }
  for (auto& [s, code] : ready) {
    if (s->RefCount() <= 1) {
      // Nobody but the queue holds the socket any more: nothing to serve.
      tee_console_printf("------------------------------------ProcessIoReady\tDecAndTest\tMay Error\n");
      s->Release();
      continue;
    }
    if (code == 'b' || code == 'c') {
      s->OnAttention();
      tee_console_printf("============================[T]ProcessIoReady:%c==================================\n", code);
      // 'b' is reported as 100 and 'c' as 101.
      if (m_pPeer) m_pPeer->OnReady(s, code == 'b' ? 100 : 101, kReadyWaitValue);
    } else {
      tee_console_printf("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^CTransmitter::ProcessIoReady:%u\n",
                  static_cast<unsigned>(static_cast<uint8_t>(code)));
    }
    s->Release();
  }
}

// Drains the queues, resumes listeners and ticks the peer, then re-arms with tickPeriodMs unless
// the task was asked to stop. Timeouts are scanned on two ticks in three: counting from 0, ticks
// 0, 3 and 6 skip the scan, while 1, 2, 4 and 5 run it.
void CTransmitter::OnTick() {
  tee_console_printf("now process timeout socket ------------------%s\n", tee_time_text());
  ProcessCommandsAndOutput();
  const uint32_t previous = m_nTicks.fetch_add(1);
  if (previous % 3 != 0) ScanTimeouts();
  ResumeListeners();
  if (m_pPeer) m_pPeer->OnTick();
  if (tee_task_stop_requested()) {
    // The task was deleted from outside: leave the loop.
    m_nStopped.store(1);
    event_base_loopbreak(m_base.get());
    return;
  }
  const timeval period = Millis(m_options.tickPeriodMs);
  event_add(m_tickEvent.get(), &period);
}

// Drops connections idle beyond idleTimeoutMs, or with more than maxQueuedBuffers queued. It also
// drops accepted TCP connections older than firstPacketTimeoutMs that have received no packet.
// Only kind TCP gets that last check, not HTTP or FILE. Entries are erased under the lock, then
// closed and released outside it.
void CTransmitter::ScanTimeouts() {
  std::vector<CBaseSocket*> dead;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      CBaseSocket* s = it->second;
      const CInetAddr& a = it->first;
      const uint32_t queued = s->QueueLength();
      tee_console_printf("CTransmitter:Socket :%s:%u OutQueue:%d\n", a.IpText().c_str(), a.GetPort(),
                  static_cast<int>(queued));
      const uint32_t idle = s->IdleMs();
      auto* stream = s->Kind() == kSocketTcp ? static_cast<CTcpSocket*>(s) : nullptr;
      const bool silent = stream && s->Role() == kRoleAccepted && !stream->PacketReceived() &&
                          stream->AgeMs() > m_options.firstPacketTimeoutMs;
      if (idle > m_options.idleTimeoutMs || queued > m_options.maxQueuedBuffers || silent) {
        tee_console_printf("Delete Time Out Socket:%s:%u After:%u\n", a.IpText().c_str(), a.GetPort(), idle);
        dead.push_back(s);
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CBaseSocket* s : dead) {
    s->MarkClosed();
    s->Release();
  }
}

// Listener references are taken under the lock and ResumeAccepting runs outside it; UDP listeners
// are skipped.
void CTransmitter::ResumeListeners() {
  std::vector<CBaseSocket*> listeners;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& [address, socket] : m_listeners) {
      if (socket->IsListener() && socket->Kind() != kSocketUdp) {
        socket->AddRef();
        listeners.push_back(socket);
      }
    }
  }
  for (CBaseSocket* s : listeners) {
    static_cast<CTcpSocket*>(s)->ResumeAccepting();
    s->Release();
  }
}
