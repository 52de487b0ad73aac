// Exports that configure the running library: servers, listening sockets,
// speed limits, client type, user id, temporary downloads.
#include <cstdio>

#include "api/library_state.h"
#include "api/startup.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"

namespace {
// Returned by P2PGetClientType while there is no client peer.
constexpr uint32_t kDefaultClientType = 1;
}  // namespace

// Registers the resolved host with the download manager's name servers and returns AddNameServer's
// result. Returns -1 without a peer or manager, or when the host resolves to 0. The port keeps its
// low 16 bits, so 70000 becomes 4464.
int32_t MIVORO_CALL P2PSetNameServer(const char* host, int32_t port) {
  CClientPeer* peer = ClientPeer();
  if (!peer || !peer->GetDownLoadManager()) return -1;
  uint32_t ip = ResolveHost(host);
  uint16_t p = static_cast<uint16_t>(port & 0xFFFF);
  tee_console_printf("Reg NameServer HostIP:%s:%d\n", tee_inet_ntoa(ip), p);
  // The log line above prints even when resolution failed.
  if (ip == 0) return -1;
  // The resolved address goes through tee_ntohl before CInetAddr is built; the port does not.
  return peer->GetDownLoadManager()->AddNameServer(CInetAddr(tee_ntohl(ip), p));
}

// Same resolution and port rules as P2PSetNameServer, but the address is added to the peer's
// trackers. Returns 0 whatever AddTracker does.
int32_t MIVORO_CALL P2PSetTracker(const char* host, int32_t port) {
  CClientPeer* peer = ClientPeer();
  if (!peer) return -1;
  uint32_t ip = ResolveHost(host);
  uint16_t p = static_cast<uint16_t>(port & 0xFFFF);
  tee_console_printf("Tracker HostIP:%s:%d\n", tee_inet_ntoa(ip), p);
  if (ip == 0) return -1;
  peer->AddTracker(CInetAddr(tee_ntohl(ip), p));
  return 0;
}

int32_t MIVORO_CALL P2PModifyLisen(uint32_t command, const char* ip_text, uint32_t port,
                                   uint8_t is_tcp) {
  tee_console_printf("P2PModifyLisen cmd:%u ip:%s port:%u,is tcp:%d\n", command,
              ip_text ? ip_text : "(null)",
              port & 0xFFFF, is_tcp);
  CClientPeer* peer = ClientPeer();
  if (!peer || !peer->Transmitter()) return -1;
  uint32_t ip = 0;
  // A null or unparsable address text leaves ip at 0, which is what reaches ModifyListen.
  if (ip_text && !CInetAddr::ParseDotted(ip_text, ip)) ip = 0;
  // The transmitter takes the inverse flag: nonzero means UDP.
  return peer->Transmitter()->ModifyListen(static_cast<int>(command), ip,
                                           static_cast<uint16_t>(port & 0xFFFF), is_tcp ? 0 : 1);
}

// Returns 0 even without a peer, and then no limit is stored.
int32_t MIVORO_CALL P2PSetSpeedLimit(uint32_t download, uint32_t upload) {
  tee_console_printf("%s---->\n", "P2PSetSpeedLimit");
  if (CClientPeer* peer = ClientPeer()) peer->SpeedLimiter().SetLimits(download, upload);
  tee_console_printf("====================Set Speed Limiter D:%u U:%u====================\n", download,
              upload);
  return 0;
}

// Ignores every argument.
int32_t MIVORO_CALL P2PSetSyncSpeed(int32_t, int32_t, int32_t, int32_t) { return 0; }

void MIVORO_CALL P2PSetClientType(uint32_t client_type) {
  // Only the low 16 bits are kept. Without a peer the call has no effect.
  if (CClientPeer* peer = ClientPeer()) peer->SetClientType(static_cast<uint16_t>(client_type));
}

uint32_t MIVORO_CALL P2PGetClientType(void) {
  CClientPeer* peer = ClientPeer();
  return peer ? peer->ClientType() : kDefaultClientType;
}

int32_t MIVORO_CALL P2PPeerSetUserId(const unsigned char* bytes, int32_t length) {
  CClientPeer* peer = ClientPeer();
  return peer ? peer->SetUserId(bytes, length) : -1;
}

// Any nonzero enable counts as on. Returns 0 once the settings are handed to the peer, -1 without
// a peer.
int32_t MIVORO_CALL P2PSetTmpDownload(const char* path, uint8_t enable, uint64_t min_free_mib) {
  CClientPeer* peer = ClientPeer();
  if (!peer) return -1;
  peer->SetTmpDownload(path, enable != 0, min_free_mib);
  return 0;
}
