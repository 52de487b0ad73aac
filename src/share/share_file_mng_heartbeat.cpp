// CShareFileMng: the finished-game list that tells the trackers which game
// versions this node holds whole and serves, and the upkeep that goes with
// its beat.
#include <cstdio>

#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/peer_partner.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/storage_packets.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"
#include "share/share_file_mng.h"

namespace {
constexpr const char* kTag = "SHARE_GAME";
}  // namespace

int CShareFileMng::HeartBeatTick() {
  const uint32_t now = tee_get_tick();
  if (early_beat_.load() && peer_ && peer_->RegState() == kRegDone && ShareTaskCount() != 0) {
    // A newly shared game is announced as soon as the node can, and the
    // regular period starts again from here.
    if (SendHeartBeatPacket() == 0) {
      early_beat_.store(false);
      last_beat_ = now;
      return 0;
    }
  }
  if (now - last_beat_ >= kHeartbeatPeriodMs) {
    last_beat_ = now;
    SendHeartBeatPacket();
  }
  return 0;
}

int CShareFileMng::SendHeartBeatPacket() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (tasks_.empty() || !peer_) return -1;
  for (auto& [game, task] : tasks_) {
    if (GameBufferManager* buffer = task->GetBufferManager()) buffer->DeleteSeed();
  }
  ReleaseIdleCaches(tee_get_tick());
  if (peer_->RegState() != kRegDone) {
    SYSLOG(LOG_WARNING, kTag, "not regist!\n");
    return -1;
  }
  const CInetAddr tracker = peer_->NextTracker();
  if (tracker.IsZero()) return -1;

  auto* list = new CSeedListPacket(0, STORAGE_NETBAR_SEEDLIST);
  list->SetType(STORAGE_NETBAR_FINISHEDGAME_LIST);
  list->SetDestTask(TEE_TASK_TRACKER_REPORT);
  list->SetCode(peer_->ClientType());
  const CPeerBase self = peer_->Self();
  list->SetSenderAddress(self.GetPrivateIp(), self.GetPrivateTcpPort(), self.GetPrivateUdpPort());

  // Resumes with the game sent last, so that beat by beat every game is
  // named however many are shared; after a wrap it starts at the first.
  auto it = tasks_.lower_bound(last_sent_);
  if (it == tasks_.end()) it = tasks_.begin();
  for (size_t step = 0; step < kMaxGamesPerBeat; ++step) {
    if (it == tasks_.end()) it = tasks_.begin();
    last_sent_ = it->first;
    list->AddEntry(it->second->GetGameNumber(), it->first);
    if (it == tasks_.begin() && step != 0) break;
    ++it;
  }
  tee_console_printf("%s,%d,%d,%u---seed:%u\n", __func__, __LINE__, static_cast<int>(tasks_.size()),
              list->GetLength(), list->GetCount());
  const int kind = tracker.IsTcp() ? kPortTcp : kPortUdp;
  peer_->Send(list, tracker, kind);
  return 0;
}

void CShareFileMng::ReleaseIdleCaches(uint32_t now) {
  for (auto& [id, entry] : partners_) entry.partner->ReleaseIdleCaches(now, kCacheIdleMs);
}
