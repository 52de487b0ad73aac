/*
 * Performs the startup and shutdown steps: host resolution, the debug marker, the timer library,
 * the system log, the default servers and the start of network services. AddDefaultServers
 * resolves each configured host and adds it to the peer as a tracker, or to its download manager
 * as a name server. Names that do not resolve are printed and skipped.
 */
#include "api/startup.h"

#include <cstdio>
#include <cstring>

#include "settings/config.h"
#include "api/debug_console.h"
#include "api/library_state.h"
#include "peer/client_peer.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_timer.h"
#include "share/share_file_mng.h"

namespace {

constexpr uint32_t kTimerPeriodMs = 200;
constexpr uint32_t kLogFlushThreshold = 0x80000;
constexpr uint16_t kTrackerPort = 7000;
constexpr uint16_t kTrackerFallbackPort = 443;
constexpr uint16_t kNameServerPort = 8080;

void AddDefaultTracker(CClientPeer* peer, const std::string& host, uint16_t port) {
  uint32_t ip = ResolveHost(host.c_str());
  tee_console_printf("Reg Server HostIP:%s:%d\n", tee_inet_ntoa(ip), port);
  // ResolveHost gives network byte order; tee_ntohl turns it into the host-order number that
  // CInetAddr takes.
  if (ip != 0) peer->AddTracker(CInetAddr(tee_ntohl(ip), port));
}

void AddDefaultNameServer(CClientPeer* peer, const std::string& host, uint16_t port) {
  uint32_t ip = ResolveHost(host.c_str());
  tee_console_printf("Name Server HostIP:%s:%d\n", tee_inet_ntoa(ip), port);
  // Name servers live in the download manager, so they are added only when the peer has one.
  if (ip != 0 && peer->GetDownLoadManager()) {
    peer->GetDownLoadManager()->AddNameServer(CInetAddr(tee_ntohl(ip), port));
  }
}

}  // namespace

unsigned ResolveHost(const char* host) {
  if (!host) return 0;
  uint32_t ip = tee_inet_addr(host);
  // Text that is not a dotted address comes back as all ones from tee_inet_addr and is then looked
  // up by name. A failed lookup is reported as 0.
  if (ip == 0xFFFFFFFFu) ip = tee_hostGetByName(host);
  return ip == 0xFFFFFFFFu ? 0 : ip;
}

void ReadDebugMarker() {
  MivoroDebugMarker marker = mivoro_read_debug_marker();
  if (!marker.present) return;
  OpenDebugConsole();
  // An empty lock address leaves the library's stored one untouched.
  if (!marker.lock_address.empty()) {
    Library().lock_address = marker.lock_address;
    tee_console_printf("LOCK IP %s, len=%d.\n", marker.lock_address.c_str(),
                static_cast<int>(marker.lock_address.size()));
  }
}

void StartTimerLibrary() { tee_init_timer(kTimerPeriodMs); }

void StartRuntimeServices() {
  init_socket_io_cache();
  CSystemLog::Init(kLogFlushThreshold, LOG_ERR, 0);
  // Usually already running: the peer's first timer starts the library on
  // demand with the same period, and this call then fails harmlessly.
  tee_init_timer(kTimerPeriodMs);
}

void AddDefaultServers(CClientPeer* peer) {
  MivoroDefaultServers servers = mivoro_default_servers();
  // Adds tracker[0] and tracker[1] on ports 7000 and 7001, then tracker[0] again on 443: five
  // tracker entries in all.
  for (uint16_t i = 0; i < 2; ++i) {
    AddDefaultTracker(peer, servers.tracker[0], static_cast<uint16_t>(kTrackerPort + i));
    AddDefaultTracker(peer, servers.tracker[1], static_cast<uint16_t>(kTrackerPort + i));
  }
  AddDefaultTracker(peer, servers.tracker[0], kTrackerFallbackPort);
  // Both name servers use port 8080.
  AddDefaultNameServer(peer, servers.name_server[0], kNameServerPort);
  AddDefaultNameServer(peer, servers.name_server[1], kNameServerPort);
}

void StartNetworkServices(CClientPeer* peer) {
  peer->StartTransmitter();
  if (CShareFileMng* share = peer->GetShareFileMng()) share->Start();
}

void ShutdownRuntimeServices() { tee_deinit_timer(); }

void ShutdownLog() { CSystemLog::Uninit(); }
