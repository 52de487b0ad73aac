// CSysPeer: the transport side of the local node: the ports it listens on,
// the trackers it talks to, the transmitter that owns every socket, and the
// sending entry points every subsystem uses.
//
// Threads: the port lists are filled before Initialize and only read
// afterwards. The tracker list may grow from any host thread (under its
// lock). Send and SendNow may be called from any thread. The
// CTransmitterPeer callbacks run on the transmitter's loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "base/inet_addr.h"
#include "protocol/peer_base.h"

class CBaseSocket;
class CNatTransCmdPkt;
class CPacketBase;

// Socket kinds of the port lists and of Send.
enum PortKind : int { kPortTcp = 0, kPortUdp = 1, kPortHttp = 3, kPortFile = 4 };

class CSysPeer : public CPeerBase, public CTransmitterPeer {
 public:
  CSysPeer();
  ~CSysPeer() override;
  CSysPeer(const CSysPeer&) = delete;
  CSysPeer& operator=(const CSysPeer&) = delete;

  // Appends a port to the list of its kind (UDP, TCP, HTTP, file); other
  // kinds are ignored.
  void AddPort(uint16_t port, int kind);
  const std::vector<uint16_t>& UdpPorts() const { return udp_ports_; }
  const std::vector<uint16_t>& TcpPorts() const { return tcp_ports_; }

  void AddTracker(const CInetAddr& tracker);
  std::vector<CInetAddr> Trackers() const;
  // The next tracker in round-robin order, or an empty address when none.
  CInetAddr NextTracker();
  // Whether the address and port are one of the trackers (either transport).
  bool IsTracker(const CInetAddr& address) const;

  // The local address every listening socket binds to ("" for any).
  void SetLockAddress(const std::string& address) { lock_address_ = address; }
  const std::string& LockAddress() const { return lock_address_; }

  // Timing of the transmitter's loop (tests shorten it). Before Initialize.
  void SetTransmitterOptions(const TransmitterOptions& options) { options_ = options; }

  // Creates the transmitter and binds every listening port: 0, or -1.
  virtual int Initialize();
  // Destroys the transmitter (closing every socket). 0.
  virtual int Stop();

  // Starts the transmitter's loop task: 0, or -1.
  int StartTransmitter();
  CTransmitter* Transmitter() { return transmitter_.get(); }

  // Hands the packet to the transmitter (taking it), or releases it when
  // there is no transmitter. kind 1 UDP (extra: deadline tick), 0 TCP,
  // 3 HTTP, 4 file.
  void Send(CPacketBase* packet, const CInetAddr& destination, int kind, uint32_t extra = 0,
            const CInetAddr* local = nullptr);
  // One blocking send of the packet on the socket; releases the packet.
  // The bytes sent, or -1.
  int SendNow(CBaseSocket* socket, CPacketBase* packet);

  // ---- HTTP input (transmitter loop thread; sys_peer_http.cpp) ----------------------------
  // An HTTP connection is readable: reads what it holds, parses the head of
  // the current message once it is complete and has DispatchHttpPacket
  // consume each complete message. Bytes that came before the peer closed
  // are still consumed. 0 keep the connection, -1 close it.
  int OnHttpRead(CHttpSocket* socket) override;
  // One message of an HTTP connection whose head may have been parsed;
  // `firstLine` is the head's first line when this read parsed it, else
  // null. 0 keep (consumed, or waiting for more bytes), -1 close. This node
  // type consumes none: -1.
  virtual int DispatchHttpPacket(CBaseSocket* socket, const char* firstLine);

  // The NAT traversal command from a tracker: probes the named node with a
  // ping so that its answers can come through this node's NAT. Releases
  // the packet. 0.
  int ProcessNatTransCmdPacket(CNatTransCmdPkt* packet);

 private:
  // Binds every port of one kind; false when one cannot be bound at all.
  bool BindPorts(const std::vector<uint16_t>& ports, int kind, const char* name,
                 uint16_t* last_bound);

  std::vector<uint16_t> udp_ports_, tcp_ports_, http_ports_, file_ports_;
  mutable std::mutex trackers_lock_;
  std::vector<CInetAddr> trackers_;
  std::string lock_address_;
  TransmitterOptions options_;
  std::unique_ptr<CTransmitter> transmitter_;
};

// Round-robin position over every peer's tracker list.
uint32_t NextTrackerIndex();
