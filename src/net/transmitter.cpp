// CTransmitter: construction, destruction and the operations other threads
// call (sending, registering, closing, notifications).
#include "net/transmitter.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "net/event_threads.h"
#include "net/packet_trace.h"
#include "base/ring_buffer.h"
#include "net/tcp_socket.h"
#include "net/transmitter_peer.h"
#include "net/udp_socket.h"
#include "protocol/packet_base.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket_batch.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"

// Any failure returns early, with Ok() false and no events created, so TransUdpTask refuses to
// start.
CTransmitter::CTransmitter(CTransmitterPeer* peer, const TransmitterOptions& options)
    : m_pPeer(peer), m_options(options) {
  EnableEventThreads();
  tee_net_init();
  m_base.reset(event_base_new());
  if (!m_base) {
    tee_console_printf("[Transmitter]Initialization failed.\n");
    return;
  }
  // The loop reads m_wake[0] through m_wakeEvent, and other threads write single bytes to
  // m_wake[1].
  if (tee_socket_pair(m_wake) != 0) {
    // Both ends are reset so that Ok() reports false and WakeUp writes nothing.
    m_wake[0] = m_wake[1] = TEE_INVALID_SOCKET;
    tee_console_printf("[Transmitter]Initialization evutil_socketpair failed.\n");
    return;
  }
  // EV_PERSIST keeps the wake event armed after each callback, so later bytes are seen too.
  m_wakeEvent.reset(event_new(m_base.get(), m_wake[0], EV_READ | EV_PERSIST, &CTransmitter::WakeCallback, this));
  m_tickEvent.reset(evtimer_new(m_base.get(), &CTransmitter::TickCallback, this));
}

CTransmitter::~CTransmitter() {
  bool loopGone = true;
  // Only a started loop needs stopping: 'z' asks it to leave, and the wait is bounded by
  // stopWaitMs for RunLoop's m_bLoopExited.
  if (m_bTaskStarted) {
    WakeUp('z');
    std::unique_lock<std::mutex> g(m_exitLock);
    loopGone = m_exitCv.wait_for(g, std::chrono::milliseconds(m_options.stopWaitMs),
                                 [this] { return m_bLoopExited; });
    g.unlock();
    // The task is deleted whether or not the loop came back.
    tee_task_force_delete(m_options.taskId);
    if (!loopGone) {
      // A handler never came back to the loop: freeing the base under it
      // would crash the process, so its resources are left behind.
      tee_console_printf("CTransmitter: the loop did not stop within %u ms, sockets left open\n",
                  m_options.stopWaitMs);
      (void)m_base.release();
      (void)m_wakeEvent.release();
      (void)m_tickEvent.release();
      return;
    }
  }

  // The sockets and queues are moved out under the lock and released after it is dropped, since
  // releasing may free a socket's events.
  std::vector<CBaseSocket*> sockets;
  std::deque<std::pair<CBaseSocket*, char>> ready;
  std::deque<CSocketOutputMsg> output;
  CUdpSocket* udp = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [addr, s] : m_connections) sockets.push_back(s);
    for (auto& [addr, s] : m_listeners) sockets.push_back(s);
    m_connections.clear();
    m_listeners.clear();
    ready.swap(m_ready);
    output.swap(m_output);
    m_commands.clear();
    udp = m_pUdpSocket;
    m_pUdpSocket = nullptr;
  }
  for (CBaseSocket* s : sockets) {
    // Each socket is detached from the transmitter that is going away before its map reference is
    // dropped.
    s->DetachTransmitter();
    s->Release();
  }
  // Each ready entry holds the reference that RequestAttention added.
  for (auto& [s, code] : ready) s->Release();
  // The default datagram socket holds its own reference, apart from its listeners-map entry.
  if (udp) udp->Release();
  // Queued output messages own their packets.
  for (CSocketOutputMsg& m : output) m.packet->Release();

  // The events are freed before the base they were created on.
  m_wakeEvent.reset();
  m_tickEvent.reset();
  for (tee_socket_t& s : m_wake) {
    if (s != TEE_INVALID_SOCKET) tee_closesocket(s);
    s = TEE_INVALID_SOCKET;
  }
  m_base.reset();
}

int CTransmitter::TransUdpTask() {
  if (m_pPeer == nullptr) {
    tee_console_printf("[CTransmitter::CTransmitter]pSysPeer is NULL,fix it!\n");
    return -1;
  }
  // This refuses a failed construction and a second start.
  if (!Ok() || m_bTaskStarted) {
    tee_console_printf("[TransUdpTask]Start up the tcp task failed.\n");
    return -1;
  }
  // The flag is reset before the task exists, so the destructor's wait predicate starts false.
  m_bLoopExited = false;
  if (tee_thread_task_create(m_options.taskId, "TranRecvTask", &CTransmitter::TaskEntry, this, 0x1000000, 0,
                             m_options.queueCapacity) != 0) {
    tee_console_printf("[TransUdpTask]Start up the tcp task failed.\n");
    return -1;
  }
  m_bTaskStarted = true;
  tee_console_printf("[TransUdpTask]Start up the udp task successfully.\n");
  return 0;
}

void CTransmitter::RequestProcessing() {
  // One 'a' byte stands for every request queued until the loop takes it.
  // When it cannot be written, the next request tries again.
  if (!m_bWakePending.exchange(true) && !WakeUp('a')) m_bWakePending.store(false);
}

bool CTransmitter::WakeUp(char code) {
  if (m_wake[1] == TEE_INVALID_SOCKET) return false;
  if (tee_send(m_wake[1], &code, 1, 0) == 1) return true;
  const int err = tee_get_socket_error();
  if (code == 'z') {
    // The pair is full or broken; the stop must still get through.
    m_nStopped.store(1);
    if (m_base) event_base_loopbreak(m_base.get());
  }
  // A full pair means the loop has wake-ups waiting anyway.
  if (!tee_socket_would_block(err)) tee_console_printf("CTransmitter::WakeUpThread write :%d\n", err);
  return false;
}

int CTransmitter::SendPacket(CPacketBase* packet, const CInetAddr& destination, int kind, uint32_t extra,
                             const CInetAddr* local) {
  if (packet == nullptr) return -1;
  if (kind != kSocketUdp && SentTraceOn(destination.GetIp())) {
    tee_console_printf("%s[SEND:(%s) %s] Size:%4d To %s:%d\n", tee_time_text(), packet->TypeName(), packet->ClassName(),
                static_cast<int>(packet->GetLength()), destination.IpText().c_str(), destination.GetPort());
  }
  if (kind == kSocketUdp) {
    CUdpSocket* udp = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (local != nullptr) {
        // The key's TCP flag is cleared to match how the datagram socket is looked up in the
        // listeners map.
        CInetAddr key = *local;
        key.SetTcp(false);
        auto it = m_listeners.find(key);
        if (it != m_listeners.end() && it->second->Kind() == kSocketUdp) udp = static_cast<CUdpSocket*>(it->second);
      } else {
        udp = m_pUdpSocket;
      }
      // The reference is taken under the lock, so the socket outlives a concurrent removal while
      // it is used outside the lock.
      if (udp) udp->AddRef();
    }
    if (udp == nullptr) {
      packet->Release();
      return -1;
    }
    udp->SendPacketTo(packet, extra, destination);
    // The packet is taken in every case: here after the send, and at 583 when no socket was found.
    packet->Release();
    udp->Release();
    return 0;
  }

  CSocketOutputMsg msg;
  msg.packet = packet;
  msg.destination = destination;
  msg.destination.SetTcp(true);
  msg.kind = kind;
  // With extra 0, the calling task owns any connection opened for this packet and is told when it
  // ends.
  msg.task = extra != 0 ? extra : tee_task_current_id();
  bool full = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A full queue refuses the packet; it is released after the lock is dropped.
    if (m_output.size() >= m_options.maxOutputQueue) {
      full = true;
    } else {
      m_output.push_back(msg);
    }
  }
  if (full) {
    packet->Release();
    tee_console_printf("[WARNNING TCP OUT PUT QUEUE IS FULL!!]\n");
  }
  // The wake-up is requested even when the queue is full, so the loop drains what is waiting.
  RequestProcessing();
  return full ? -1 : 0;
}

int CTransmitter::SendNow(CBaseSocket* socket, CPacketBase* packet) {
  if (socket == nullptr || packet == nullptr) return -1;
  RingBuffer buffer;
  if (packet->ToBuffer(&buffer) != 0) return -1;
  // This bypasses the queue and the loop, and a partial send just returns a smaller count.
  return tee_send(socket->Socket(), buffer.Data(), buffer.Length(), 0);
}

CBaseSocket* CTransmitter::GetSocket(const CInetAddr& address) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_connections.find(address);
  // A raw pointer is returned without a reference, unlike AcquireSocket.
  if (it != m_connections.end()) return it->second;
  it = m_listeners.find(address);
  return it != m_listeners.end() ? it->second : nullptr;
}

CBaseSocket* CTransmitter::AcquireSocket(const CInetAddr& address) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_connections.find(address);
  if (it == m_connections.end()) {
    it = m_listeners.find(address);
    if (it == m_listeners.end()) return nullptr;
  }
  it->second->AddRef();
  return it->second;
}

CUdpSocket* CTransmitter::DefaultUdpSocket() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_pUdpSocket;
}

CBaseSocket* CTransmitter::TakeSocketLocked(const CInetAddr& address, CBaseSocket* only) {
  // Connections are searched before listeners; with `only` set, an entry holding a different
  // object under the same address is left alone.
  for (auto* map : {&m_connections, &m_listeners}) {
    auto it = map->find(address);
    if (it == map->end() || (only != nullptr && it->second != only)) continue;
    CBaseSocket* s = it->second;
    map->erase(it);
    // If the removed socket was the default datagram socket, another one takes its place.
    ReplaceDefaultUdpLocked(s);
    return s;
  }
  return nullptr;
}

void CTransmitter::ReplaceDefaultUdpLocked(CBaseSocket* removed) {
  if (removed != m_pUdpSocket) return;
  // The default socket keeps its own reference until replaced; the new
  // default is the remaining datagram socket bound last, if any. The old
  // reference is dropped by the caller together with the map's.
  CUdpSocket* next = nullptr;
  for (auto& [addr, s] : m_listeners) {
    if (s->Kind() == kSocketUdp) next = static_cast<CUdpSocket*>(s);
  }
  if (next) next->AddRef();
  m_pUdpSocket = next;
  removed->Release();  // never the last: the map's reference is still held by the caller
}

int CTransmitter::CloseConnection(const CInetAddr& address) {
  CBaseSocket* s;
  {
    std::lock_guard<std::mutex> g(m_lock);
    s = TakeSocketLocked(address, nullptr);
  }
  if (s == nullptr) return -1;
  tee_console_printf("Will delete %s connect:%s:%d\n", s->Kind() == kSocketUdp ? "UDP" : "TCP", address.IpText().c_str(),
              address.GetPort());
  // The socket is marked closed before the map's reference is dropped.
  s->MarkClosed();
  s->Release();
  return 0;
}

void CTransmitter::CloseSocket(CBaseSocket* socket) {
  if (socket == nullptr) return;
  // Listeners and datagram sockets are keyed by local address, and connections by remote address.
  const CInetAddr key = socket->IsListener() ? socket->LocalAddr() : socket->RemoteAddr();
  CBaseSocket* taken;
  {
    std::lock_guard<std::mutex> g(m_lock);
    taken = TakeSocketLocked(key, socket);
  }
  // The socket is marked closed even when another object held its address and nothing was removed.
  socket->MarkClosed();
  if (taken) {
    tee_console_printf("Will delete %s connect:%s:%d\n", taken->Kind() == kSocketUdp ? "UDP" : "TCP", key.IpText().c_str(),
                key.GetPort());
    taken->Release();
  }
}

void CTransmitter::SocketClosed(int code, const CInetAddr& remote, uint32_t task, const char* /*reason*/) {
  // 0 and 0xFFFFFFFF mean that no task owns the connection.
  if (task == 0 || task == 0xFFFFFFFFu || !tee_task_exists(task)) return;
  tee_msg* msg = tee_msg_alloc(0);
  if (msg == nullptr) return;
  msg->type = TEE_NET_EVENT_MSG;
  msg->code = static_cast<uint32_t>(code);
  msg->kind = remote.GetIp();
  msg->extra = remote.GetPort();
  // On a successful send the task owns the message; otherwise it is freed here.
  if (tee_task_send_msg(msg, task) != 0) tee_msg_free(msg);
}

int CTransmitter::AddSocket(const CInetAddr& address, CBaseSocket* socket) {
  if (socket == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A datagram socket goes into the listeners map even though it is not listening.
    auto& map = (socket->IsListener() || socket->Kind() == kSocketUdp) ? m_listeners : m_connections;
    // A duplicate address leaves the map unchanged, and the caller keeps its reference.
    if (!map.emplace(address, socket).second) return -1;
  }
  socket->EnableRead(true);
  return 0;
}

void CTransmitter::RequestAttention(CBaseSocket* socket, uint8_t code) {
  if (socket == nullptr) return;
  // The reference keeps the socket alive while it waits in m_ready; the loop's handling of the
  // entry is expected to drop it.
  socket->AddRef();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_ready.emplace_back(socket, static_cast<char>(code));
  }
  WakeUp(static_cast<char>(code));
}

uint32_t CTransmitter::GetLocalhostIpAddr() {
  char name[256] = {};
  // The value stays 0xFFFFFFFF when the host name is not found, and both that and 0 return 0.
  uint32_t ip = 0xFFFFFFFFu;
  if (tee_get_host_name(name, sizeof(name)) == 0) ip = tee_hostGetByName(name);
  if (ip == 0xFFFFFFFFu || ip == 0) {
    tee_console_printf("GetLocalhostIpAddr:tee_hostGetByName return 0\n");
    return 0;
  }
  return tee_ntohl(ip);
}

void CTransmitter::OnDatagram(CUdpSocket* socket, const uint8_t* data, uint32_t length, const CInetAddr& source) {
  if (RecvTraceOn(source.GetIp())) {
    const uint16_t type = CPacketBase::PeekType(data, length);
    tee_console_printf("[RECV:%s:%s:%d][%s]:%x :task:%x \n", "UDP", source.IpText().c_str(), source.GetPort(),
                PacketTypeName(type), type, CPacketBase::PeekDestTask(data, length));
  }
  if (m_pPeer) m_pPeer->DispatchPacket(socket, data, length, source, socket->LocalAddr(), kSocketUdp);
}

void CTransmitter::CountAccepted(uint32_t ip, size_t* total, size_t* from_ip) {
  std::lock_guard<std::mutex> g(m_lock);
  size_t all = 0, same = 0;
  for (const auto& [address, socket] : m_connections) {
    // Outgoing connections are not limited by the accept limits, so only the accepted role is
    // counted.
    if (socket->Role() != kRoleAccepted) continue;
    ++all;
    if (address.GetIp() == ip) ++same;
  }
  *total = all;
  *from_ip = same;
}

size_t CTransmitter::ConnectionCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_connections.size();
}

size_t CTransmitter::ListenerCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_listeners.size();
}

size_t CTransmitter::OutputQueueLength() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_output.size();
}

size_t CTransmitter::CommandQueueLength() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_commands.size();
}
