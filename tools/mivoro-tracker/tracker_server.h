// The tracker's network side: one UDP socket and one TCP listening socket on
// the same port, driven by a libevent base. Datagrams and framed TCP packets
// (the length at offset 20 of the 48-byte header) go to a TrackerHandler;
// its answers go back by UDP, or on the TCP connection a request came on.
//
// Hostile input is contained here: datagrams are handed over whole and
// decoded with length checks; a TCP frame that declares less than a header
// or more than kMaxFrame bytes ends its connection; idle or overfull
// connections are closed, and at most kMaxConnections are kept open.
//
// Thread safety: everything runs on the thread that runs the event base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracker_handler.h"
#include "tracker_state.h"

struct event;
struct event_base;
struct bufferevent;
struct evconnlistener;
struct sockaddr;

namespace tracker {

class TrackerServer {
 public:
  static constexpr size_t kMaxFrame = 256 * 1024;
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kMaxPendingOutput = 1024 * 1024;
  static constexpr int kIdleSeconds = 120;

  // The clock in milliseconds (injected so tests can drive expiry).
  using Clock = std::function<uint64_t()>;

  TrackerServer(event_base* base, TrackerState& state, Clock clock);
  ~TrackerServer();
  TrackerServer(const TrackerServer&) = delete;
  TrackerServer& operator=(const TrackerServer&) = delete;

  // Opens UDP and TCP on bindIp:port (port 0: a free port that is free for
  // both). 0, or -1 with a message in *error.
  int Start(const std::string& bindIp, uint16_t port, std::string* error);
  uint16_t Port() const { return m_nPort; }
  // The UDP receive buffer to ask of the system before Start (bytes). The
  // system may grant less (Linux: net.core.rmem_max); ReceiveBuffer() says
  // what it granted.
  void SetReceiveBuffer(size_t bytes) { m_nReceiveBufferAsked = bytes; }
  size_t ReceiveBuffer() const { return m_nReceiveBuffer; }
  // Prints every packet received and every expiry on standard output.
  void SetVerbose(bool verbose) { m_bVerbose = verbose; }
  // Open TCP connections (for the status and tests).
  size_t ConnectionCount() const { return m_connections.size(); }

 private:
  struct Connection;
  static void OnUdpReadable(int fd, short what, void* arg);
  static void OnAccept(evconnlistener* listener, int fd, ::sockaddr* addr, int len, void* arg);
  static void OnTcpRead(bufferevent* bev, void* arg);
  static void OnTcpEvent(bufferevent* bev, short what, void* arg);
  static void OnTcpDrained(bufferevent* bev, void* arg);
  static void OnExpiryTimer(int fd, short what, void* arg);

  int OpenOn(uint32_t ipNet, uint16_t port, std::string* error);
  void CloseAll();
  void Deliver(std::vector<Outgoing>& replies, Connection* from, Endpoint source);
  void Handle(const uint8_t* data, size_t len, Endpoint source, Connection* from);
  // UDP answers wait in m_sendQueue while one wake-up's datagrams are
  // handled and go out together (sendmmsg) at its end or when it is full.
  void SendUdp(Endpoint to, std::vector<uint8_t> bytes);
  void FlushUdp();
  void DropConnection(Connection* c);

  event_base* m_base;
  TrackerState& m_state;
  TrackerHandler m_handler;
  Clock m_clock;
  int m_udpFd = -1;
  event* m_udpEvent = nullptr;
  event* m_expiryEvent = nullptr;
  evconnlistener* m_listener = nullptr;
  uint16_t m_nPort = 0;
  bool m_bVerbose = false;
  bool m_bBatching = false;  // inside OnUdpReadable: answers are queued
  size_t m_nReceiveBufferAsked = 8 * 1024 * 1024;
  size_t m_nReceiveBuffer = 0;
  std::vector<std::pair<Endpoint, std::vector<uint8_t>>> m_sendQueue;
  std::map<Connection*, std::unique_ptr<Connection>> m_connections;
};

}  // namespace tracker
