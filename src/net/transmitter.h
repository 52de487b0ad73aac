// CTransmitter: owns every socket of the node and runs one event loop, on
// the thread task "TranRecvTask", that services them all. It binds the
// listening sockets, accepts connections, opens outgoing TCP connections on
// demand, queues outgoing packets per connection, passes received bytes to
// the peer (CTransmitterPeer), closes idle or congested connections and
// calls the peer's tick.
//
// Other threads never touch a socket's I/O: they hand packets and commands
// to the transmitter through queues and wake the loop through a local
// socket pair, one byte per request:
//   'a' process the command queue and the output queue,
//   'z' leave the loop,
//   'b'/'c' process the ready queue (sockets that asked for attention).
//
// Threads:
//   any thread: SendPacket, ModifyListen, CloseConnection, CloseSocket,
//     GetSocket, AddSocket, RequestAttention, SocketClosed, SendNow,
//     counters and getters;
//   before TransUdpTask, or on the loop thread: Listen;
//   loop thread only: OnDatagram and everything the event callbacks run;
//   the owner (not the loop thread): construction, TransUdpTask, destruction.
// The transmitter lock guards the socket maps and the queues; it is never
// held while calling into the peer or while freeing a socket's events from
// another thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "net/event_handles.h"
#include "base/inet_addr.h"
#include "runtime/tee_socket.h"

class CBaseSocket;
class CPacketBase;
class CTcpSocket;
class CTransmitterPeer;
class CUdpSocket;

constexpr uint32_t kTransmitterTaskId = 257;  // "TranRecvTask"

// Timing and limits of the loop. Tests shorten the times.
struct TransmitterOptions {
  uint32_t taskId = kTransmitterTaskId;
  uint32_t queueCapacity = 3000;      // the task's message queue
  uint32_t firstTickMs = 5000;        // first tick after the loop starts
  uint32_t tickPeriodMs = 10000;      // then every period
  uint32_t idleTimeoutMs = 60000;     // a connection silent longer is closed
  // A connection with more buffers waiting at a tick is closed. A data
  // packet is one buffer: with 49 a serving node closed a fast partner's
  // connection in the middle of an answer (three getters of a 512 MiB game
  // on 127.0.0.1), its gaps were asked again only 20 s later. 8192 is twice
  // what one download may be owed (4 MiB of 1 KiB packets).
  uint32_t maxQueuedBuffers = 8192;
  // TCP packets waiting for the loop. Each download asking over TCP may be
  // owed up to 4 MiB (4096 data packets of 1 KiB) answered at once; with
  // 3000 a serving node dropped the tail of such answers ("TCP OUT PUT
  // QUEUE IS FULL") and the requester asked the gaps again only 20 s later:
  // a 128 MiB game stood 16 s at 99.8%. 32768 serves eight such downloads.
  uint32_t maxOutputQueue = 32768;
  uint32_t stopWaitMs = 5000;         // destruction waits this long for the loop
  // Accepted connections held at once, in total and from one address; more
  // are closed as soon as accepted, so idle connects cannot use up the
  // process's descriptors. The LAN block stream and pulls take one or two
  // per node, a swarm a handful per partner: far below both.
  uint32_t maxAcceptedConnections = 1024;
  uint32_t maxAcceptedPerAddress = 64;
  // An accepted peer-protocol connection that has not sent one complete
  // packet this long after it was accepted is closed, whatever trickle of
  // bytes it sends; once a packet came, only the idle rule applies.
  uint32_t firstPacketTimeoutMs = 30000;
  // Bytes all peer-protocol connections of the process may hold for
  // packets not yet complete. Room for the largest block (64 MiB) and then
  // some; beyond it a connection holding more than kStreamFairShare of its
  // own is closed, so a few connections declaring huge packets cannot take
  // the node's memory.
  uint64_t streamInputBudget = 128ull * 1024 * 1024;
};

// One queued outgoing TCP-family packet.
struct CSocketOutputMsg {
  CPacketBase* packet = nullptr;  // owned
  CInetAddr destination;
  int kind = 0;
  uint32_t task = 0;
};

// A listen or close-listen request.
struct CTransMngCmd {
  int command = 0;      // 1 close a listening socket, 2 open one
  uint32_t ip = 0;      // host byte order, 0 any
  uint16_t port = 0;
  int kind = 0;         // 1 UDP, otherwise TCP
};

// Creates the socket object of a LAN-sync file connection or listener
// (kind 4): (socket, listening, transmitter, remote, local, flags, task).
using FileSocketFactory = std::function<CTcpSocket*(tee_socket_t, bool, class CTransmitter*,
                                                    const CInetAddr&, const CInetAddr&, uint32_t,
                                                    uint32_t)>;

class CTransmitter {
 public:
  // Creates the lock, the event base and the wake-up pair (printed on
  // failure; Ok() then says false). The loop is not running yet.
  explicit CTransmitter(CTransmitterPeer* peer, const TransmitterOptions& options = TransmitterOptions());
  // Stops the loop and its task, then closes and releases every socket and
  // frees every queued packet and command.
  ~CTransmitter();
  CTransmitter(const CTransmitter&) = delete;
  CTransmitter& operator=(const CTransmitter&) = delete;

  bool Ok() const { return m_base != nullptr && m_wake[0] != TEE_INVALID_SOCKET; }

  // Starts the task "TranRecvTask" that runs the loop: 0, or -1.
  int TransUdpTask();

  // Binds and registers a listening socket. kind: 0 TCP, 1 UDP, 3 HTTP,
  // 4 file; address: dotted IPv4 text or null (any). The port bound (the
  // first free of port .. port+999; port 0 lets the system choose), or 0
  // on failure, also when that address and kind is already listening.
  uint16_t Listen(uint16_t port, const char* address, int kind);

  // Queues opening (2) or closing (1) a listening socket for the loop:
  // 0, or -1 for another command (nothing queued). ip in host byte order.
  int ModifyListen(int command, uint32_t ip, uint16_t port, uint8_t udp);

  // Takes the packet. kind 1: sent at once on the UDP socket bound to
  // `local` (or the default one), extra being its deadline tick (0 none).
  // Other kinds: queued for the loop (at most maxOutputQueue waiting);
  // a connection opened for it belongs to the task `extra` when nonzero,
  // else to the calling task (told when the connection ends).
  // 0 handed on, -1 refused (the packet is released).
  int SendPacket(CPacketBase* packet, const CInetAddr& destination, int kind, uint32_t extra,
                 const CInetAddr* local = nullptr);

  // Encodes the packet and sends it with one send call on the socket: the
  // bytes sent, or -1. The caller keeps the packet.
  int SendNow(CBaseSocket* socket, CPacketBase* packet);

  // The socket registered under the address (connections first, then
  // listeners), or null. The pointer is only valid while the caller knows
  // the socket is registered; use AcquireSocket to hold it.
  CBaseSocket* GetSocket(const CInetAddr& address);
  // As GetSocket, with a reference added for the caller (who releases it).
  CBaseSocket* AcquireSocket(const CInetAddr& address);

  // Removes the socket registered under the address, marks it closed and
  // releases the map's reference. 0, or -1 when none is registered.
  int CloseConnection(const CInetAddr& address);
  // The same for one socket object: only removed when it is the one
  // registered under its address; marked closed either way.
  void CloseSocket(CBaseSocket* socket);

  // A connection failed or ended: posts message 0x10A to the task (when it
  // is neither 0 nor -1 and exists) with code, remote address and port.
  void SocketClosed(int code, const CInetAddr& remote, uint32_t task, const char* reason);

  // Registers a socket (taking the caller's reference) and arms its read
  // event: 0, or -1 when the address is taken (the caller keeps its
  // reference then).
  int AddSocket(const CInetAddr& address, CBaseSocket* socket);

  // Queues the socket (with a reference) for the loop's attention and
  // writes the code ('b' or 'c') to the wake-up pair.
  void RequestAttention(CBaseSocket* socket, uint8_t code);

  // The first IPv4 address of the local host (host byte order), or 0.
  static uint32_t GetLocalhostIpAddr();

  // Receive path of datagram sockets (loop thread): trace, then the peer.
  void OnDatagram(CUdpSocket* socket, const uint8_t* data, uint32_t length, const CInetAddr& source);

  // Kind 4 sockets are built by this factory (the LAN-sync code sets it).
  void SetFileSocketFactory(FileSocketFactory factory) { m_fileFactory = std::move(factory); }

  CTransmitterPeer* Peer() const { return m_pPeer; }
  event_base* Base() const { return m_base.get(); }
  const TransmitterOptions& Options() const { return m_options; }
  CUdpSocket* DefaultUdpSocket();
  bool Running() const { return m_nStopped.load() == 0; }
  // Accepted connections held now, in total and from `ip` (host order).
  void CountAccepted(uint32_t ip, size_t* total, size_t* from_ip);
  // Counts for diagnostics and tests.
  size_t ConnectionCount();
  size_t ListenerCount();
  size_t OutputQueueLength();
  size_t CommandQueueLength();
  uint32_t TickCount() const { return m_nTicks.load(); }

 private:
  static void TaskEntry(void* self);
  void RunLoop();
  static void WakeCallback(evutil_socket_t fd, short what, void* arg);
  static void TickCallback(evutil_socket_t fd, short what, void* arg);
  void OnWake();
  void OnTick();
  // Writes one wake-up byte: true when written.
  bool WakeUp(char code);
  void RequestProcessing();
  void ProcessCommandsAndOutput();
  void ProcessCommand(const CTransMngCmd& cmd);
  void ProcessOutput(CSocketOutputMsg& msg);
  CTcpSocket* OpenConnection(const CSocketOutputMsg& msg);
  void ProcessReadyQueue();
  void ScanTimeouts();
  // Listeners that stopped accepting while descriptors ran out try again.
  void ResumeListeners();
  CTcpSocket* MakeStreamSocket(int kind, tee_socket_t s, bool listening, const CInetAddr& remote,
                               const CInetAddr& local, uint32_t flags, uint32_t task);
  tee_socket_t BindSocket(int kind, const CInetAddr& wanted, uint16_t* bound);
  // Removes under the lock and returns the map's reference (null if none).
  CBaseSocket* TakeSocketLocked(const CInetAddr& address, CBaseSocket* only);
  void ReplaceDefaultUdpLocked(CBaseSocket* removed);

  CTransmitterPeer* m_pPeer;
  TransmitterOptions m_options;
  std::atomic<int> m_nStopped{1};
  std::atomic<uint32_t> m_nTicks{0};
  std::atomic<bool> m_bWakePending{false};
  bool m_bTaskStarted = false;

  std::mutex m_lock;  // the maps, the queues and the default UDP socket
  std::map<CInetAddr, CBaseSocket*> m_listeners;    // by local address
  std::map<CInetAddr, CBaseSocket*> m_connections;  // by remote address
  CUdpSocket* m_pUdpSocket = nullptr;               // holds a reference
  std::deque<CSocketOutputMsg> m_output;
  std::deque<CTransMngCmd> m_commands;
  std::deque<std::pair<CBaseSocket*, char>> m_ready;  // each holds a reference

  EventBasePtr m_base;
  EventPtr m_wakeEvent;
  EventPtr m_tickEvent;
  tee_socket_t m_wake[2] = {TEE_INVALID_SOCKET, TEE_INVALID_SOCKET};
  FileSocketFactory m_fileFactory;

  // Loop exit hand-off for destruction.
  std::mutex m_exitLock;
  std::condition_variable m_exitCv;
  bool m_bLoopExited = false;
};
