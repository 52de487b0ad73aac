// A download task's traffic with the servers: the seed request to a name
// server, the join at the tracker, the tracker heartbeat and the progress
// reports to the node that ordered a deploy.
#include <atomic>
#include <cstdio>

#include "settings/config.h"
#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "net/base_socket.h"
#include "net/transmitter.h"
#include "peer/client_peer.h"
#include "protocol/http_packet.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"

namespace {

// The port every default name server is reached on; the deployment list supplies host names only.
constexpr uint16_t kDefaultNameServerPort = 8080;
// The least time between two seed requests while an HTTP socket to the name server is already
// open; a storage-server node waits the shorter gap below instead.
constexpr uint32_t kSeedRequestGapMs = 30000;
constexpr uint32_t kSeedRequestGapServerMs = 6000;  // client type 5: a storage server
constexpr uint16_t kServerClientType = 5;
constexpr uint16_t kTrackerReportCode = 1;
constexpr uint16_t kJoinCode = 0x203;

// One timestamp for every task: the name server is asked for one seed at a
// time per window.
std::atomic<uint32_t> g_last_seed_request{0};

// Maps a join code to its name for the console log; any code other than the left or right join is
// logged as the plain join request.
const char* JoinName(uint16_t code) {
  switch (code) {
    case TEE_PEER_JOIN_LEFT_REQ: return "TEE_PEER_JOIN_LEFT_REQ";
    case TEE_PEER_JOIN_RIGHT_REQ: return "TEE_PEER_JOIN_RIGHT_REQ";
    default: return "TEE_PEER_JOIN_REQ";
  }
}

// The default name servers of the deployment, resolved in turn.
CInetAddr ResolveDefaultNameServer() {
  // Tries the hosts in list order, skipping empty entries and logging each that fails to resolve;
  // the first with a nonzero IP wins, and if none resolves a default address is returned, which
  // the caller rejects by its zero IP.
  MivoroDefaultServers servers = mivoro_default_servers();
  for (const std::string& host : servers.name_server) {
    if (host.empty()) continue;
    CInetAddr resolved(host.c_str(), kDefaultNameServerPort, true);
    if (resolved.GetIp() != 0) return resolved;
    SYSLOG(LOG_ERR, "REG", "NameServer GetHost Name%s Eror\n", host.c_str());
  }
  return CInetAddr();
}

}  // namespace

// Returns 0 once the seed request is handed to the peer, -1 when there is no peer, no name server
// or no request. A default name server is registered with the manager so later calls get it from
// NextNameServer.
int MivoroDownLoadTask::DownLoadGameSeed() {
  CClientPeer* peer = Peer();
  if (!peer) return -1;
  CInetAddr server = Manager()->NextNameServer();
  if (server.GetIp() == 0) {
    server = ResolveDefaultNameServer();
    if (server.GetIp() == 0) return -1;
    tee_console_printf("NameServer Server HostIP:%s:%d\n", server.IpText().c_str(), server.GetPort());
    server.SetTcp(true);
    Manager()->AddNameServer(server);
  }
  // Set on both paths: the seed request goes as HTTP over a connection.
  server.SetTcp(true);

  const uint32_t now = tee_get_tick();
  const uint32_t gap =
      peer->ClientType() == kServerClientType ? kSeedRequestGapServerMs : kSeedRequestGapMs;
  CTransmitter* transmitter = peer->Transmitter();
  // The socket is only inspected for its kind and released at once.
  CBaseSocket* open = transmitter ? transmitter->AcquireSocket(server) : nullptr;
  const bool connected = open && open->Kind() == kSocketHttp;
  if (open) open->Release();
  // Only an open HTTP socket triggers the window; with none the request goes at once. Example: now
  // 40000, last 20000, gap 30000: 20000 < 30000, so it is refused. Unsigned subtraction keeps this
  // right across a tick wrap.
  if (connected && now - g_last_seed_request.load() < gap) {
    tee_console_printf("NameServer connection already exist!\n");
    return -1;
  }
  // Stamped before the request is built, so a failed MakeSeedRequest still opens a new window for
  // every task.
  g_last_seed_request.store(now);

  CBaseHttpPacket* request = CBaseHttpPacket::MakeSeedRequest(server.IpText(), GetGameNumber(),
                                                              GetGameId());
  if (!request) return -1;
  std::string path = request->GetPath();
  peer->Send(request, server, kSocketHttp);
  tee_console_printf("DownLoad Seed:%s By:%s:%u\n", path.c_str(), server.IpText().c_str(),
              server.GetPort());
  return 0;
}

// Returns -1 when skipped: not registered, join_plan_ says not yet for this time and member count,
// a zero game id or no tracker address.
int MivoroDownLoadTask::GetPeerListFromTracker() {
  CClientPeer* peer = Peer();
  if (!Manager() || !peer) return -1;
  if (peer->RegState() != kRegDone) {
    tee_console_printf("%s:%d------Not Reigstered!\n", __func__, __LINE__);
    return -1;
  }
  const uint32_t now = tee_get_tick();
  const int members = MemberCount();
  if (!join_plan_.Due(now, members)) return -1;
  if (GetGameId().IsZero()) return -1;
  CInetAddr tracker = TrackerAddress();
  if (tracker.GetIp() == 0) return -1;

  TrackerJoin join = join_plan_.Next(now, members);
  CPeerBase self = peer->Self();
  // A left or right join names the member at that end of the table, so the
  // tracker answers with the nodes beyond it.
  CGuid id = self.GetId();
  members_->ReferenceIdForJoin(join.code, &id);
  // A zero answer from the member table keeps the node's own id in the packet.
  if (!id.IsZero()) self.GetId() = id;
  auto* packet = new CPeerJoinGamePacket(join.code, kJoinCode, self, GetGameId());
  std::string id_text = self.GetId().ToString();
  // The address's flag and the socket kind both follow the plan's transport for this join.
  tracker.SetTcp(join.tcp);
  peer->Send(packet, tracker, join.tcp ? kSocketTcp : kSocketUdp);
  tee_console_printf("%s:%s----------------------Join Tracker---------------------To:%s\n",
              id_text.c_str(), JoinName(join.code), tracker.ToString().c_str());
  return 0;
}

// Returns 0 even when nothing is sent, so the caller cannot tell a skipped beat from a sent one.
int MivoroDownLoadTask::Heartbeat() {
  CClientPeer* peer = Peer();
  if (!peer) return 0;
  if (peer->RegState() != kRegDone) {
    tee_console_printf("Not Reigstered!\n");
    return 0;
  }
  CInetAddr tracker = TrackerAddress();
  if (tracker.GetIp() == 0) return 0;
  auto* report = new CPeerSpeedPacket(TEE_PEER_REPORT_SEEPD, kTrackerReportCode, peer->Self(),
                                      GetGameId());
  const StatisticsData& stats = buffer_->Statistics();
  report->SetTotalSize(buffer_->GetTotalSize());
  report->SetTaskState(static_cast<uint16_t>(GetState()));
  report->SetRate1(stats.GetAverageUpload());
  report->SetRate2(stats.GetAverageDownload());
  report->SetDoneSize(buffer_->GetDownloadedSize());
  // The report always goes by datagram, whatever transport the joins use.
  tracker.SetTcp(false);
  peer->Send(report, tracker, kSocketUdp);
  return 0;
}
