// MivoroDownLoadTask: a download ordered as a deploy. Every node that
// ordered it (a second order for a game already under way adds its orderer)
// hears the progress reports and the finish, each with its own cookie, so
// no orderer's host is left waiting for a finish that went elsewhere.
#include <algorithm>

#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "net/base_socket.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "runtime/tee_time.h"

namespace {

// Compared against the unsigned tick difference, so a wrap of the tick counter still gives the
// right elapsed time.
constexpr uint32_t kDeployReportMs = 500;  // at most two progress reports a second

}  // namespace

// An orderer is identified by IP, port and cookie together, so the same node ordering again with
// another cookie gets a second entry. Orders past kMaxDeployOrderers are dropped without notice.
bool MivoroDownLoadTask::SetDeploy(const CInetAddr& requester, int cookie) {
  std::lock_guard<std::mutex> guard(deploy_lock_);
  const bool first = deploy_orderers_.empty();
  const bool known = std::any_of(deploy_orderers_.begin(), deploy_orderers_.end(),
                                 [&](const DeployOrderer& o) {
                                   return o.address.GetIp() == requester.GetIp() &&
                                          o.address.GetPort() == requester.GetPort() &&
                                          o.cookie == cookie;
                                 });
  if (!known && deploy_orderers_.size() < kMaxDeployOrderers) {
    deploy_orderers_.push_back(DeployOrderer{requester, cookie});
  }
  // Computed before the push, so only the call that found the list empty returns true, whether or
  // not later orders were kept.
  return first;
}

bool MivoroDownLoadTask::IsDeploy() const {
  std::lock_guard<std::mutex> guard(deploy_lock_);
  return !deploy_orderers_.empty();
}

CInetAddr MivoroDownLoadTask::DeployRequester() const {
  std::lock_guard<std::mutex> guard(deploy_lock_);
  return deploy_orderers_.empty() ? CInetAddr() : deploy_orderers_.front().address;
}

int MivoroDownLoadTask::DeployCookie() const {
  std::lock_guard<std::mutex> guard(deploy_lock_);
  return deploy_orderers_.empty() ? 0 : deploy_orderers_.front().cookie;
}

std::vector<MivoroDownLoadTask::DeployOrderer> MivoroDownLoadTask::DeployOrderers() const {
  std::lock_guard<std::mutex> guard(deploy_lock_);
  // Returns a copy, so callers can loop and send without holding deploy_lock_.
  return deploy_orderers_;
}

int MivoroDownLoadTask::ReportDeployProgress() {
  CClientPeer* peer = Peer();
  if (!peer || !IsDeploy()) return -1;
  const uint32_t now = tee_get_tick();
  // For example, last report at tick 1000 and now 1300 gives 300 < 500, so nothing is sent. The
  // first report can come only 500 ms after construction, since the constructor seeds this tick.
  if (now - last_progress_report_ < kDeployReportMs) return -1;
  last_progress_report_ = now;
  // Read once, so every orderer in this round gets the same figures.
  const uint64_t total = buffer_->GetTotalSize();
  const uint32_t rate = buffer_->Statistics().GetAverageDownload();
  const uint64_t done = buffer_->GetDownloadedSize();
  for (const DeployOrderer& orderer : DeployOrderers()) {
    // Each orderer needs its own packet, because the send takes over the packet it is given (as
    // with SendThroughPeer).
    auto* report = new CPeerSpeedPacket(MESSAGE_REPORT_SPEED, 0, peer->Self(), GetGameId());
    report->SetTotalSize(total);
    report->SetRate2(rate);
    report->SetDoneSize(done);
    report->SetParam1(static_cast<uint32_t>(orderer.cookie));
    CInetAddr to = orderer.address;
    // Reports always go over UDP, whatever transport the order came on; the address is marked to
    // match kSocketUdp.
    to.SetTcp(false);
    peer->Send(report, to, kSocketUdp);
  }
  return 0;
}

void MivoroDownLoadTask::SendDeployFinish(uint32_t game_number) {
  CClientPeer* peer = Peer();
  // Without a client peer the finish is not sent, and nothing here retries it.
  if (!peer) return;
  const CGameId game = GetGameId();
  for (const DeployOrderer& orderer : DeployOrderers()) {
    auto* done = new CPacketBase(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, MESSAGE_DEPLOY_FINISH,
                                 TEE_TASK_CLIENT_PEER, &game);
    done->SetParam0(game_number);
    // The cookie lets each orderer match the finish to its own order.
    done->SetParam1(static_cast<uint32_t>(orderer.cookie));
    CInetAddr to = orderer.address;
    to.SetTcp(false);
    peer->Send(done, to, kSocketUdp);
  }
}
