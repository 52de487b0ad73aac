// Shared pieces of the share tests: a node on 127.0.0.1 with UDP and TCP
// ports whose share manager is real, a UDP endpoint and a TCP client the
// test speaks through, and game directories holding a whole game.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download_support.h"
#include "download/game_dir_support.h"
#include "download/loopback_node_support.h"
#include "peer/client_peer.h"
#include "base/game_id.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "protocol/packet_base.h"
#include "share/share_file_mng.h"

namespace share_test {

using download_test::kLoopback;
using download_test::SeedBytes;
using download_test::TempDir;
using download_test::WaitFor;

// A client peer with its own transmitter on free UDP and TCP ports of
// 127.0.0.1, never registering at a tracker on its own. With
// `client_task` it also runs the client-peer task (one such node per
// process at a time: the task has a fixed id).
class ShareNode : public CClientPeer {
 public:
  ShareNode(uint32_t transmitter_task, uint16_t city, bool client_task = false);
  ~ShareNode() override;
  bool ok() const { return ok_; }
  CInetAddr UdpAddress() const { return CInetAddr(kLoopback, GetPrivateUdpPort()); }
  CShareFileMng& Share() { return *GetShareFileMng(); }

 private:
  bool ok_ = false;
};

// A received datagram or frame, decoded by its type (null when it does not
// decode).
struct Received {
  uint16_t type = 0;
  std::vector<uint8_t> bytes;
  CPacketBase* packet = nullptr;  // owned by the caller of Take*
};

// A UDP socket on 127.0.0.1 standing in for trackers and other nodes.
class UdpEndpoint {
 public:
  UdpEndpoint();
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  uint16_t port() const { return port_; }
  CInetAddr Address() const { return CInetAddr(kLoopback, port_); }
  // Sends the packet's bytes to `to` (the caller keeps the packet).
  void SendTo(CPacketBase& packet, const CInetAddr& to);
  // The next datagram within timeout_ms (of `type` when it is not 0;
  // others are skipped). The packet is decoded; false on time-out.
  bool Receive(uint16_t type, int timeout_ms, Received* out);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP connection to a node, speaking 48-byte-header frames.
class TcpClient {
 public:
  explicit TcpClient(uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool Send(CPacketBase& packet);
  // The next whole frame within timeout_ms; false on time-out or close.
  bool Receive(int timeout_ms, Received* out);
  // Whether the node closed the connection within timeout_ms (frames that
  // come first are read and dropped).
  bool ClosedWithin(int timeout_ms);

 private:
  int fd_ = -1;
  std::vector<uint8_t> pending_;
};

// A whole game under `dir` (three files and the seed file) and its URL.
// A nonzero `fill` gives its first file bytes of that value, so that two
// games differ in their first blocks.
struct SharedGame {
  std::string dir;
  SeedBytes seed;
  std::string url;
};
SharedGame MakeSharedGame(const std::string& dir, uint32_t number, uint8_t fill = 0,
                          const std::string& name = "Game");

// An identity on 127.0.0.1 numbered n (its city), distinct from the nodes'.
CGuid PeerId(uint32_t n);

}  // namespace share_test
