// CBaseSocket: the base of every socket the transmitter services. It holds
// the system socket, its two addresses, its libevent read and write events,
// and turns readiness into calls: OnRead when readable, OnWrite when
// writable. Derived classes: CTcpSocket (and CHttpSocket, and the LAN-sync
// file socket), CUdpSocket.
//
// Life: reference counted; the transmitter's socket map holds one
// reference. The last Release frees the events first, so no callback can run
// into a half-destroyed object; a Release from inside the socket's own
// callback defers the deletion to the callback's end.
//
// Threads: the event callback, OnRead, OnWrite and the queueing operations
// run on the transmitter's loop thread. AddRef/Release, MarkClosed,
// IsClosed, EnableRead/EnableWrite and the address getters may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/event_handles.h"
#include "base/ref_object.h"
#include "base/inet_addr.h"
#include "runtime/tee_socket.h"

class CPacketBase;
class CTransmitter;
class RingBuffer;

// Socket kinds; also the kind that reaches the packet handlers.
enum SocketKind : int { kSocketTcp = 0, kSocketUdp = 1, kSocketHttp = 3, kSocketFile = 4 };

// Roles of a socket object.
enum SocketRole : int {
  kRoleListening = 0,  // a listening TCP-family socket, or a bound UDP socket
  kRoleOutgoing = 1,   // a connection this node opened
  kRoleAccepted = 3,   // a connection accepted from a listener
  kRoleNew = 4,        // constructed, role not decided yet
};

// Creation flags.
constexpr uint32_t kSocketPersist = 0x10;     // the read event stays armed
constexpr uint32_t kSocketConnecting = 0x20;  // an outgoing connect is pending

// An object that manages a connection instead of the transmitter (the
// LAN-sync block transfer); it is asked to close the connection.
class CSocketOwner {
 public:
  virtual ~CSocketOwner() = default;
  virtual void CloseSocket(class CBaseSocket* socket) = 0;
};

class CBaseSocket : public CRefObject {
 public:
  // Takes ownership of the system socket (closed on destruction). With a
  // transmitter that has an event base, both events are created (not yet
  // armed); without one the socket has no events (tests, blocking use).
  CBaseSocket(tee_socket_t s, CTransmitter* transmitter, const CInetAddr& local, uint32_t flags);
  ~CBaseSocket() override;

  // ---- what each class does (loop thread) ----------------------------------------
  virtual int Kind() const = 0;
  // Readable: -1 asks the caller to stop servicing the socket.
  virtual int OnRead() { return -1; }
  // Writable: -1 on failure.
  virtual int OnWrite() { return -1; }
  // Datagram sockets: encode and send one packet (the caller keeps it).
  virtual void SendPacketTo(CPacketBase* /*packet*/, uint32_t /*deadline*/, const CInetAddr& /*to*/) {}
  // Datagram sockets: send raw bytes as one datagram.
  virtual void SendBytesTo(const uint8_t* /*data*/, uint32_t /*length*/, const CInetAddr& /*to*/) {}
  // Takes the packet: encodes and queues (stream) or sends (datagram).
  // 0, or -1 (the packet is released either way).
  virtual int SendPacket(CPacketBase* packet);
  // Buffers (stream) or delayed packets (datagram) waiting.
  virtual uint32_t QueueLength() const = 0;
  // Datagram sockets: send a buffer's bytes to an address and release it.
  // Takes the buffer; 0, or -1.
  virtual int SendBuffer(RingBuffer* buffer, const CInetAddr& to);
  // Stream sockets: queue one or two buffers (either may be null). Takes
  // both buffers; 0, or -1.
  virtual int QueueBuffers(RingBuffer* first, RingBuffer* second, bool enableWrite);
  // Datagram sockets: queue a packet for the next writable moment. Takes
  // the packet.
  virtual void AddDelayed(CPacketBase* packet, uint32_t deadline, const CInetAddr& to);
  // Listening sockets: a connection object of the same class for an
  // accepted socket (reads only), or null.
  virtual CBaseSocket* CreateAccepted(tee_socket_t /*s*/, const CInetAddr& /*remote*/) {
    return nullptr;
  }
  // Work a socket wants done when it asked the loop for attention
  // (RequestAttention); nothing by default.
  virtual void OnAttention() {}

  // ---- events (any thread) ------------------------------------------------------
  // Arm or disarm an event: 0, or -1 (printed). EnableRead does nothing while
  // a connect is pending. Both do nothing on a closed socket.
  int EnableRead(bool on);
  int EnableWrite(bool on);
  // Marks the socket closed and frees its events: the loop services it no
  // more. The system socket stays open until destruction.
  void MarkClosed();
  bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
  // Forget the transmitter (it is being destroyed); implies MarkClosed.
  void DetachTransmitter();

  // ---- fields -------------------------------------------------------------------------
  tee_socket_t Socket() const { return m_socket; }
  CTransmitter* Transmitter() const { return m_pTransmitter; }
  const CInetAddr& LocalAddr() const { return m_localAddr; }
  const CInetAddr& RemoteAddr() const { return m_remoteAddr; }
  void SetRemoteAddr(const CInetAddr& a) { m_remoteAddr = a; }
  int Role() const { return m_nRole.load(std::memory_order_relaxed); }
  void SetRole(int role) { m_nRole.store(role, std::memory_order_relaxed); }
  bool IsListener() const { return Role() == kRoleListening; }
  CSocketOwner* SyncOwner() const { return m_pSyncOwner; }
  void SetSyncOwner(CSocketOwner* owner) { m_pSyncOwner = owner; }
  bool IsConnecting() const { return m_bConnecting.load(std::memory_order_acquire); }
  // Milliseconds since the last event (0 when never set).
  uint32_t IdleMs() const;
  void Touch();

  // Number of socket objects alive in the process.
  static int32_t LiveCount() { return s_nLive.load(std::memory_order_acquire); }

 protected:
  void Destroy() override;
  // The common callback (loop thread): activity, connect completion, then
  // OnRead/OnWrite. -1 when the socket stopped being serviced.
  int HandleEvent(short what);

  tee_socket_t m_socket;
  CTransmitter* m_pTransmitter;
  CSocketOwner* m_pSyncOwner = nullptr;
  CInetAddr m_localAddr;
  CInetAddr m_remoteAddr;

 private:
  static void EventCallback(evutil_socket_t fd, short what, void* arg);

  // Callback/destruction hand-off bits (see Destroy).
  static constexpr uint32_t kInCallback = 1;
  static constexpr uint32_t kDestroyPending = 2;

  std::mutex m_eventLock;  // guards the two event pointers
  EventPtr m_readEvent;
  EventPtr m_writeEvent;
  std::atomic<bool> m_bConnecting{false};
  std::atomic<bool> m_bClosed{false};
  std::atomic<uint32_t> m_nState{0};
  std::atomic<int> m_nRole{kRoleNew};
  std::atomic<uint32_t> m_nLastActivity{0};

  static std::atomic<int32_t> s_nLive;
};
