// The member manager's view of its node: the clock, the client peer it
// sends through and the download task it belongs to.
#include <cstdlib>
#include <vector>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "overlay/member_manager.h"
#include "peer/client_peer.h"
#include "protocol/packet_base.h"
#include "runtime/tee_time.h"

namespace {

CClientPeer* PeerOf(const MivoroDownLoadTask* task) {
  return task && task->Manager() ? task->Manager()->Peer() : nullptr;
}

}  // namespace

uint32_t CMemberManager::Now() const { return tee_get_tick(); }

// The download manager seeds the process's generator.
uint32_t CMemberManager::Random() { return static_cast<uint32_t>(std::rand()); }

bool CMemberManager::Self(CPeerBase* self) const { return task_ && task_->SelfRecord(self); }

bool CMemberManager::Send(CPacketBase* packet, const CInetAddr& to, int kind) {
  if (task_) return task_->SendThroughPeer(packet, to, kind);
  packet->Release();
  return false;
}

CInetAddr CMemberManager::Tracker() const {
  CClientPeer* peer = PeerOf(task_);
  if (!peer) return CInetAddr();
  // The tracker the task joins at, so its answers name this node's swarm.
  std::vector<CInetAddr> trackers = peer->Trackers();
  return trackers.empty() ? CInetAddr() : trackers.front();
}

bool CMemberManager::IsTracker(const CInetAddr& address) const {
  CClientPeer* peer = PeerOf(task_);
  return peer && peer->IsTracker(address);
}

bool CMemberManager::GameComplete() const {
  if (!task_) return false;
  GameBufferManager* buffer = task_->GetBufferManager();
  return task_->GetState() == TASK_STATUS_DOWNLOAD_ED || (buffer && buffer->IsFinished());
}

int CMemberManager::AskTrackerForPeers() { return task_ ? task_->GetPeerListFromTracker() : -1; }

bool CMemberManager::IsAddressUsable(const CInetAddr& address, int transport) const {
  return !task_ || task_->IsAddressUsable(address, transport);
}

void CMemberManager::OnMemberRtt(const CGuid&, const CInetAddr&, uint32_t) {}

void CMemberManager::OnFirstAnswer() {
  if (task_) task_->OnMemberAnswered();
}

const CGameId& CMemberManager::Game() const {
  static const CGameId kNone;
  return task_ ? task_->GetGameId() : kNone;
}
