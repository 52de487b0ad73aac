/*
 * Sets up and drives the peer's transport. Initialize creates the transmitter and binds the
 * per-kind port lists through it, StartTransmitter then starts its loop, and Stop or the
 * destructor drop it. The tracker list is guarded by its mutex and handed out round-robin. Send
 * and SendNow take ownership of packets and release them when there is no transmitter.
 */
#include "peer/sys_peer.h"

#include <cstdio>

#include "net/base_socket.h"
#include "net/file_socket.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"

namespace {
// Shared by every CSysPeer, so the round-robin position advances across all peers' lookups;
// fetch_add wraps at 2^32.
std::atomic<uint32_t> g_tracker_counter{0};
}  // namespace

uint32_t NextTrackerIndex() { return g_tracker_counter.fetch_add(1); }

CSysPeer::CSysPeer() { tee_net_init(); }

// Stop is named with its class, so this class's version runs even when a derived class overrides
// it.
CSysPeer::~CSysPeer() { CSysPeer::Stop(); }

void CSysPeer::AddPort(uint16_t port, int kind) {
  switch (kind) {
    case kPortUdp: udp_ports_.push_back(port); break;
    case kPortTcp: tcp_ports_.push_back(port); break;
    case kPortHttp: http_ports_.push_back(port); break;
    case kPortFile: file_ports_.push_back(port); break;
    default: break;
  }
}

void CSysPeer::AddTracker(const CInetAddr& tracker) {
  std::lock_guard<std::mutex> guard(trackers_lock_);
  trackers_.push_back(tracker);
}

std::vector<CInetAddr> CSysPeer::Trackers() const {
  std::lock_guard<std::mutex> guard(trackers_lock_);
  return trackers_;
}

CInetAddr CSysPeer::NextTracker() {
  std::lock_guard<std::mutex> guard(trackers_lock_);
  if (trackers_.empty()) return CInetAddr();
  // Example: three trackers and a counter at 7 pick index 7 % 3 = 1.
  return trackers_[NextTrackerIndex() % trackers_.size()];
}

bool CSysPeer::IsTracker(const CInetAddr& address) const {
  std::lock_guard<std::mutex> guard(trackers_lock_);
  for (const CInetAddr& t : trackers_) {
    if (t.GetIp() == address.GetIp() && t.GetPort() == address.GetPort()) return true;
  }
  return false;
}

bool CSysPeer::BindPorts(const std::vector<uint16_t>& ports, int kind, const char* name,
                         uint16_t* last_bound) {
  const char* address = lock_address_.empty() ? nullptr : lock_address_.c_str();
  for (uint16_t wanted : ports) {
    uint16_t got = transmitter_->Listen(wanted, address, kind);
    // A port other than the one asked for is only reported; binding fails only when Listen returns
    // 0.
    if (got != wanted) {
      tee_console_printf("System want to bind %s at:%d .but %d binded\n", name, wanted, got);
    }
    if (got == 0) return false;
    switch (kind) {
      case kPortUdp: tee_console_printf("UDP Bind at:%s %u OK\n", lock_address_.c_str(), wanted); break;
      case kPortTcp: tee_console_printf("TCP Bind at:%s %u OK\n", lock_address_.c_str(), wanted); break;
      case kPortHttp: tee_console_printf("HTTP Bind at:%s, %u OK\n", lock_address_.c_str(), wanted); break;
      default: tee_console_printf("Sync Bind at :%s %u OK\n", lock_address_.c_str(), wanted); break;
    }
    *last_bound = got;
  }
  return true;
}

int CSysPeer::Initialize() {
  transmitter_ = std::make_unique<CTransmitter>(this, options_);
  if (!transmitter_->Ok()) {
    transmitter_.reset();
    tee_console_printf("CSysPeer::Initialize() return ERROR\n");
    return -1;
  }
  transmitter_->SetFileSocketFactory(&CFileSocket::Create);
  uint16_t udp = 0, tcp = 0, http = 0;
  // Binds in order UDP, TCP, HTTP, then file ports, stopping at the first failure; file ports
  // write into tcp, so a bound file port replaces the recorded TCP port.
  bool ok = BindPorts(udp_ports_, kPortUdp, "udp", &udp) &&
            BindPorts(tcp_ports_, kPortTcp, "tcp", &tcp) &&
            BindPorts(http_ports_, kPortHttp, "http", &http) &&
            BindPorts(file_ports_, kPortFile, "Sync", &tcp);
  if (!ok) {
    transmitter_.reset();
    tee_console_printf("CSysPeer::Initialize() return ERROR\n");
    return -1;
  }
  // A kind with no ports leaves its local at 0, so the private port already held stays.
  if (udp) m_nPrivateUdpPort = udp;
  if (tcp) m_nPrivateTcpPort = tcp;
  return 0;
}

int CSysPeer::Stop() {
  transmitter_.reset();
  return 0;
}

int CSysPeer::StartTransmitter() { return transmitter_ ? transmitter_->TransUdpTask() : -1; }

void CSysPeer::Send(CPacketBase* packet, const CInetAddr& destination, int kind, uint32_t extra,
                    const CInetAddr* local) {
  if (!packet) return;
  if (!transmitter_) {
    packet->Release();
    return;
  }
  transmitter_->SendPacket(packet, destination, kind, extra, local);
}

int CSysPeer::SendNow(CBaseSocket* socket, CPacketBase* packet) {
  if (!packet) return -1;
  // The packet is released here in every case, including when there is no transmitter or no
  // socket.
  int rc = transmitter_ && socket ? transmitter_->SendNow(socket, packet) : -1;
  packet->Release();
  return rc;
}

int CSysPeer::ProcessNatTransCmdPacket(CNatTransCmdPkt* packet) {
  CInetAddr target(packet->GetIp(), packet->GetPort());
  // A ping with the command's game id and the NAT probe sequence number goes by UDP to the address
  // and port named in the command.
  auto* probe = new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, packet->GetGameId(),
                                        TEE_NAT_PROBE_SEQ, 0, 0, *this);
  Send(probe, target, kPortUdp);
  SYSLOG(LOG_INFO, "NAT", "CSysPeer::ProcessNatTransCmdPacket %s:%d\n", target.IpText().c_str(),
         target.GetPort());
  ColorPrintf(2, "CSysPeer::ProcessNatTransCmdPacket To %s:%d\n", target.IpText().c_str(),
              target.GetPort());
  // Released only after its address and game id were read out.
  packet->Release();
  return 0;
}
