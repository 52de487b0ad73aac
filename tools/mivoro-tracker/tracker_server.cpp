#include "tracker_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "protocol/packet_base.h"

namespace tracker {

struct TrackerServer::Connection {
  TrackerServer* server = nullptr;
  bufferevent* bev = nullptr;
  Endpoint peer;
};

namespace {

// The expiry timer (once a second) looks at a tenth of the nodes each time,
// at least this many: a silent node goes at most 10 s after it expired,
// and no tick holds the loop for a walk of the whole table (100,000 nodes:
// a walk took longer than the answers' 10 ms budget).
constexpr size_t kExpirySweepSeconds = 10;
constexpr size_t kExpiryMinVisits = 1000;

// Datagrams read by one recvmmsg, and answers sent by one sendmmsg. A
// wake-up reads at most kMaxReadsPerWake datagrams, so TCP and HTTP stay
// served under a flood.
constexpr size_t kBatch = 64;
constexpr size_t kMaxReadsPerWake = 256;
constexpr size_t kMaxDatagram = 65536;

sockaddr_in ToSockaddr(Endpoint to) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(to.ip);
  sin.sin_port = htons(to.port);
  return sin;
}

Endpoint FromSockaddr(const sockaddr_in& sin) {
  return Endpoint{ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TrackerServer::TrackerServer(event_base* base, TrackerState& state, Clock clock)
    : m_base(base), m_state(state), m_handler(state), m_clock(std::move(clock)) {}

TrackerServer::~TrackerServer() { CloseAll(); }

void TrackerServer::CloseAll() {
  while (!m_connections.empty()) DropConnection(m_connections.begin()->first);
  if (m_listener != nullptr) evconnlistener_free(m_listener);
  m_listener = nullptr;
  if (m_udpEvent != nullptr) event_free(m_udpEvent);
  m_udpEvent = nullptr;
  if (m_expiryEvent != nullptr) event_free(m_expiryEvent);
  m_expiryEvent = nullptr;
  if (m_udpFd >= 0) close(m_udpFd);
  m_udpFd = -1;
}

int TrackerServer::Start(const std::string& bindIp, uint16_t port, std::string* error) {
  in_addr ip{};
  if (inet_pton(AF_INET, bindIp.c_str(), &ip) != 1) {
    *error = "not an IPv4 address: " + bindIp;
    return -1;
  }
  // With port 0 the UDP socket picks a port and TCP must get the same one;
  // another program may hold it for TCP, so try a few.
  const int attempts = port == 0 ? 20 : 1;
  for (int i = 0; i < attempts; ++i) {
    if (OpenOn(ip.s_addr, port, error) == 0) break;
    CloseAll();
    if (i + 1 == attempts) return -1;
  }
  m_expiryEvent = event_new(m_base, -1, EV_PERSIST, &TrackerServer::OnExpiryTimer, this);
  timeval second{1, 0};
  if (m_expiryEvent == nullptr || event_add(m_expiryEvent, &second) != 0) {
    *error = "cannot start the expiry timer";
    return -1;
  }
  return 0;
}

int TrackerServer::OpenOn(uint32_t ipNet, uint16_t port, std::string* error) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ipNet;
  sin.sin_port = htons(port);

  m_udpFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_udpFd < 0) return *error = Errno("udp socket"), -1;
  // Room for bursts (a site's nodes registering after a power cut, every
  // node's first keep-alive, report and finished list at once). Linux
  // grants at most net.core.rmem_max and reports twice what it granted.
  const int asked = static_cast<int>(std::min<size_t>(m_nReceiveBufferAsked, INT32_MAX / 2));
  setsockopt(m_udpFd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int granted = 0;
  socklen_t grantedLen = sizeof granted;
  if (getsockopt(m_udpFd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLen) == 0) {
    m_nReceiveBuffer = static_cast<size_t>(granted) / 2;
  }
  if (bind(m_udpFd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    return *error = Errno("udp bind"), -1;
  }
  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(m_udpFd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  sin.sin_port = bound.sin_port;
  m_nPort = ntohs(bound.sin_port);

  m_listener = evconnlistener_new_bind(
      m_base, &TrackerServer::OnAccept, this,
      LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, 64,
      reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  if (m_listener == nullptr) return *error = Errno("tcp listen"), -1;

  m_udpEvent = event_new(m_base, m_udpFd, EV_READ | EV_PERSIST, &TrackerServer::OnUdpReadable,
                         this);
  if (m_udpEvent == nullptr || event_add(m_udpEvent, nullptr) != 0) {
    return *error = "cannot watch the udp socket", -1;
  }
  return 0;
}

void TrackerServer::OnUdpReadable(int fd, short, void* arg) {
  auto* self = static_cast<TrackerServer*>(arg);
  static uint8_t bufs[kBatch][kMaxDatagram];
  sockaddr_in from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  self->m_bBatching = true;
  for (size_t read = 0; read < kMaxReadsPerWake;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;  // EAGAIN or a transient error: wait for the next wake-up
    for (int i = 0; i < n; ++i) {
      const Endpoint source = FromSockaddr(from[i]);
      if (msgs[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || from[i].sin_family != AF_INET ||
          source.port == 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        self->m_state.Refuse(Refusal::kMalformed);
        continue;
      }
      self->Handle(bufs[i], msgs[i].msg_len, source, nullptr);
    }
    read += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < kBatch) break;  // drained
  }
  self->m_bBatching = false;
  self->FlushUdp();
}

void TrackerServer::Handle(const uint8_t* data, size_t len, Endpoint source, Connection* from) {
  if (m_bVerbose) {
    std::printf("%s %s from %s (%zu bytes)\n", from ? "tcp" : "udp",
                PacketTypeName(CPacketBase::PeekType(data, len)), source.ToString().c_str(), len);
  }
  std::vector<Outgoing> replies;
  m_handler.HandlePacket(data, len, source, from != nullptr, m_clock(), &replies);
  Deliver(replies, from, source);
}

void TrackerServer::SendUdp(Endpoint to, std::vector<uint8_t> bytes) {
  m_sendQueue.emplace_back(to, std::move(bytes));
  if (!m_bBatching || m_sendQueue.size() >= kBatch) FlushUdp();
}

void TrackerServer::FlushUdp() {
  sockaddr_in to[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  size_t done = 0;
  while (done < m_sendQueue.size()) {
    const size_t count = std::min(kBatch, m_sendQueue.size() - done);
    for (size_t i = 0; i < count; ++i) {
      auto& [endpoint, bytes] = m_sendQueue[done + i];
      to[i] = ToSockaddr(endpoint);
      iov[i] = {bytes.data(), bytes.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof to[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(m_udpFd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT);
    // A datagram the system refuses (full send buffer, unreachable
    // address) is lost, as the network may lose it; nodes retry. The rest
    // of the batch still goes.
    done += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
  m_sendQueue.clear();
}

void TrackerServer::Deliver(std::vector<Outgoing>& replies, Connection* from, Endpoint source) {
  for (Outgoing& reply : replies) {
    if (!reply.toSender) {
      SendUdp(reply.to, std::move(reply.bytes));
    } else if (from != nullptr) {
      bufferevent_write(from->bev, reply.bytes.data(), reply.bytes.size());
    } else {
      SendUdp(source, std::move(reply.bytes));
    }
  }
}

void TrackerServer::OnAccept(evconnlistener*, int fd, ::sockaddr* addr, int, void* arg) {
  auto* self = static_cast<TrackerServer*>(arg);
  if (self->m_connections.size() >= kMaxConnections || addr->sa_family != AF_INET) {
    close(fd);
    return;
  }
  bufferevent* bev = bufferevent_socket_new(self->m_base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) {
    close(fd);
    return;
  }
  auto conn = std::make_unique<Connection>();
  conn->server = self;
  conn->bev = bev;
  conn->peer = FromSockaddr(*reinterpret_cast<sockaddr_in*>(addr));
  Connection* raw = conn.get();
  self->m_connections.emplace(raw, std::move(conn));
  bufferevent_setcb(bev, &TrackerServer::OnTcpRead, nullptr, &TrackerServer::OnTcpEvent, raw);
  timeval idle{kIdleSeconds, 0};
  bufferevent_set_timeouts(bev, &idle, &idle);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void TrackerServer::OnTcpRead(bufferevent* bev, void* arg) {
  auto* conn = static_cast<Connection*>(arg);
  TrackerServer* self = conn->server;
  evbuffer* in = bufferevent_get_input(bev);
  while (evbuffer_get_length(in) >= TEE_PACKET_HEADER_LEN) {
    uint8_t head[TEE_PACKET_HEADER_LEN];
    evbuffer_copyout(in, head, sizeof head);
    const uint32_t length = CPacketBase::PeekLength(head, sizeof head);
    if (length < TEE_PACKET_HEADER_LEN || length > kMaxFrame) {
      // The stream cannot be re-framed after a bad length.
      self->m_state.Refuse(Refusal::kMalformed);
      return self->DropConnection(conn);
    }
    if (evbuffer_get_length(in) < length) return;
    const uint8_t* frame = evbuffer_pullup(in, length);
    if (frame == nullptr) return self->DropConnection(conn);
    self->Handle(frame, length, conn->peer, conn);
    evbuffer_drain(in, length);
    if (evbuffer_get_length(bufferevent_get_output(bev)) > kMaxPendingOutput) {
      // The peer sends requests but does not read the answers.
      return self->DropConnection(conn);
    }
  }
}

void TrackerServer::OnTcpEvent(bufferevent* bev, short what, void* arg) {
  auto* conn = static_cast<Connection*>(arg);
  if ((what & BEV_EVENT_EOF) && !(what & BEV_EVENT_ERROR) &&
      evbuffer_get_length(bufferevent_get_output(bev)) > 0) {
    // The node finished sending; its answers still go out before the close.
    bufferevent_disable(bev, EV_READ);
    bufferevent_setcb(bev, nullptr, &TrackerServer::OnTcpDrained, &TrackerServer::OnTcpEvent,
                      conn);
    return;
  }
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) {
    conn->server->DropConnection(conn);
  }
}

void TrackerServer::OnTcpDrained(bufferevent*, void* arg) {
  auto* conn = static_cast<Connection*>(arg);
  conn->server->DropConnection(conn);
}

void TrackerServer::DropConnection(Connection* c) {
  auto it = m_connections.find(c);
  if (it == m_connections.end()) return;
  bufferevent_free(c->bev);
  m_connections.erase(it);
}

void TrackerServer::OnExpiryTimer(int, short, void* arg) {
  auto* self = static_cast<TrackerServer*>(arg);
  const size_t visits =
      std::max(kExpiryMinVisits, self->m_state.Nodes().size() / kExpirySweepSeconds + 1);
  const size_t expired = self->m_state.ExpireSome(self->m_clock(), visits);
  if (self->m_bVerbose && expired > 0) std::printf("expired %zu silent nodes\n", expired);
}

}  // namespace tracker
