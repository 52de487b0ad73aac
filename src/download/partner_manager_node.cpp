// The partner manager's view of its node: the clock, the client peer it
// sends through and the download task it belongs to.
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "net/base_socket.h"
#include "net/transmitter.h"
#include "peer/client_peer.h"
#include "protocol/packet_base.h"
#include "runtime/tee_time.h"

namespace {

// Null when there is no task or the task has no manager.
CClientPeer* PeerOf(const MivoroDownLoadTask* task) {
  return task && task->Manager() ? task->Manager()->Peer() : nullptr;
}

}  // namespace

// Every timer in this manager is compared against this tick, in milliseconds as the idle-seconds
// division by 1000 in Dump uses it.
uint32_t CPartnerManager::Now() const { return tee_get_tick(); }

bool CPartnerManager::Self(CPeerBase* self) const { return task_ && task_->SelfRecord(self); }

// Without a task, the packet is released here and false is returned.
bool CPartnerManager::Send(CPacketBase* packet, const CInetAddr& to, int kind) {
  if (task_) return task_->SendThroughPeer(packet, to, kind);
  packet->Release();
  return false;
}

CMemberManager* CPartnerManager::Members() const {
  return task_ ? task_->GetMemberManager() : nullptr;
}

// Read on the task's runtime task, which alone changes the buffer's bitmap.
const CBufferSnapshot* CPartnerManager::OwnBitmap() const {
  GameBufferManager* buffer = task_ ? task_->GetBufferManager() : nullptr;
  return buffer ? buffer->Bitmap() : nullptr;
}

bool CPartnerManager::GameComplete() const {
  // Complete when the own bitmap is non-empty and full, or when the task reports the downloaded
  // state.
  if (const CBufferSnapshot* own = OwnBitmap(); own && !own->Empty() && own->IsFull()) return true;
  return task_ && task_->GetState() == TASK_STATUS_DOWNLOAD_ED;
}

uint32_t CPartnerManager::BlockCount() const {
  int count = 0;
  // A failed query or a count of zero or below gives 0, which RequestBitMap treats as unknown and
  // so sends nothing.
  if (!task_ || task_->GetBlockCount(&count) != 0 || count <= 0) return 0;
  return static_cast<uint32_t>(count);
}

bool CPartnerManager::IsAddressUsable(const CInetAddr& address, int transport) const {
  // With no task, every address counts as usable.
  return !task_ || task_->IsAddressUsable(address, transport);
}

// Probes by acquiring the socket for the TCP form of the address and releasing it at once, so only
// whether one exists is checked.
bool CPartnerManager::HasTcpConnection(const CInetAddr& address) const {
  CClientPeer* peer = PeerOf(task_);
  CTransmitter* transmitter = peer ? peer->Transmitter() : nullptr;
  if (!transmitter) return false;
  CInetAddr tcp = address;
  tcp.SetTcp(true);
  CBaseSocket* socket = transmitter->AcquireSocket(tcp);
  if (!socket) return false;
  socket->Release();
  return true;
}

uint32_t CPartnerManager::CacheLimit() const { return BlockCacheLimit(); }

uint32_t CPartnerManager::MaintainPeriod() const {
  // With no task, the bitmap pass runs every 1000.
  return task_ ? task_->GetPartnerMaintainPeriod() : 1000;
}

const CGameId& CPartnerManager::Game() const {
  // A function-local static, so the returned reference stays valid even with no task.
  static const CGameId kNone;
  return task_ ? task_->GetGameId() : kNone;
}

uint32_t CPartnerManager::OwnPublicIp() const {
  CPeerBase self;
  return Self(&self) ? self.GetPublicIp() : 0;
}
