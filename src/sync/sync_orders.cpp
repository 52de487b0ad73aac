// The orders' common parts: trust, the routing of orders and results, the
// result messages a target sends and the host events they become on the
// orderer, and the end of the workers.
#include "sync/sync_orders.h"

#include <cstdio>

#include "settings/config.h"
#include "download/download_manager.h"
#include "download/download_task.h"
#include "download/mivoro_download_task.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "share/share_file_mng.h"
#include "sync/order_paths.h"

CSyncOrders::CSyncOrders(CClientPeer* peer) : peer_(peer) {
  const std::string list = mivoro_sync_orderers();
  if (trusted_.Set(list) != 0) {
    // A list that does not parse trusts nobody: a typo must not open the
    // node to every machine of the network.
    SYSLOG(LOG_ERR, "SYNC_ORDER", "Config.ini [Sync] Orderers=%s does not parse: no orderer trusted",
           list.c_str());
    tee_console_printf("Config.ini [Sync] Orderers=%s does not parse: no orderer trusted\n", list.c_str());
    trusted_.Set("");
  }
}

// Stop may run again here after an explicit call: it then finds no worker to join and empty
// queues.
CSyncOrders::~CSyncOrders() { Stop(); }

int CSyncOrders::SetTrustedOrderers(const std::string& list) { return trusted_.Set(list); }

void CSyncOrders::SetFreeSpaceProbe(FreeSpaceProbe probe) {
  std::lock_guard<std::mutex> guard(probe_lock_);
  probe_ = std::move(probe);
}

uint64_t CSyncOrders::FreeMiB(const std::string& path) const {
  {
    std::lock_guard<std::mutex> guard(probe_lock_);
    // The probe runs while probe_lock_ is held, so a probe that calls SetFreeSpaceProbe would
    // deadlock; an empty probe falls through to the disk.
    if (probe_) return probe_(path);
  }
  return FreeMiBAtPath(path);
}

void CSyncOrders::HoldWorkers(bool hold) {
  held_.store(hold);
  // Through each lock, so a worker between its check and its wait still
  // sees the change.
  {
    std::lock_guard<std::mutex> guard(sync_lock_);
  }
  sync_wake_.notify_all();
  {
    std::lock_guard<std::mutex> guard(delete_lock_);
  }
  delete_wake_.notify_all();
}

size_t CSyncOrders::SyncQueueSize() const {
  std::lock_guard<std::mutex> guard(sync_lock_);
  return sync_queue_.size();
}

size_t CSyncOrders::DeleteQueueSize() const {
  std::lock_guard<std::mutex> guard(delete_lock_);
  return delete_queue_.size();
}

// Order matters: stop flags and worker pointers are taken under each queue lock, both workers are
// woken, and the joins happen outside the queue locks, since a worker needs its lock to take an
// order and finish.
void CSyncOrders::Stop() {
  std::lock_guard<std::mutex> stopping(stop_lock_);
  stopping_.store(true);
  tee_thread* sync_worker = nullptr;
  tee_thread* delete_worker = nullptr;
  std::deque<SyncOrder> syncs;
  std::deque<DeleteOrder> deletes;
  {
    // Clearing the stored pointer under the lock means a second Stop finds nothing to join.
    std::lock_guard<std::mutex> guard(sync_lock_);
    sync_stop_ = true;
    sync_worker = sync_worker_;
    sync_worker_ = nullptr;
  }
  sync_wake_.notify_all();
  {
    std::lock_guard<std::mutex> guard(delete_lock_);
    delete_stop_ = true;
    delete_worker = delete_worker_;
    delete_worker_ = nullptr;
  }
  delete_wake_.notify_all();
  if (sync_worker) TaskJoin(sync_worker, -1);
  if (delete_worker) TaskJoin(delete_worker, -1);
  {
    // The queues are drained only after both joins, so no worker can still be taking an order;
    // each queued order holds one packet reference, released here outside the locks.
    std::lock_guard<std::mutex> guard(sync_lock_);
    syncs.swap(sync_queue_);
  }
  {
    std::lock_guard<std::mutex> guard(delete_lock_);
    deletes.swap(delete_queue_);
  }
  for (SyncOrder& order : syncs) order.packet->Release();
  for (DeleteOrder& order : deletes) order.packet->Release();
}

// ---- routing ----------------------------------------------------------------------------------

bool CSyncOrders::Handles(uint16_t type) {
  // Three orders (sync, deploy, delete) and eleven results; HandlePacket sends every result to
  // RaiseResult.
  switch (type) {
    case MESSAGE_SYNC_TO:
    case MESSAGE_DEPLOY_REQ:
    case MESSAGE_DELETE_GAME:
    case MESSAGE_SYNC_TO_NORMAL_ERR:
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR:
    case MESSAGE_SYNC_TO_OK:
    case MESSAGE_SYNC_TO_SPEED:
    case MESSAGE_DEPLOY_PROCCING:
    case MESSAGE_DEPLOY_FINISH:
    case MESSAGE_DEPLOY_ERR:
    case MESSAGE_DEPLOY_DISK_ERR:
    case MESSAGE_REPORT_SPEED:
    case MESSAGE_DELETE_GAME_OK:
    case MESSAGE_DELETE_GAME_ERR:
      return true;
    default:
      return false;
  }
}

int CSyncOrders::HandlePacket(uint16_t type, CPacketBase* packet, const CInetAddr& source,
                              int kind) {
  if (!packet) return -1;
  // Orders are taken only from a connection: a datagram's source address
  // is whatever its sender wrote, so it proves nothing about the orderer.
  const bool over_tcp = kind != kPortUdp;
  int kept = 0;
  switch (type) {
    case MESSAGE_SYNC_TO:
      kept = ProcessMsgSyncTo(static_cast<CSyncToPacket*>(packet), source, over_tcp);
      break;
    case MESSAGE_DEPLOY_REQ:
      kept = ProcessDeployGame(static_cast<CDeployReqPacket*>(packet), source, over_tcp);
      break;
    case MESSAGE_DELETE_GAME:
      kept = ProccessDeleteGame(static_cast<CDeletePacket*>(packet), source, over_tcp);
      break;
    default:
      RaiseResult(type, packet);
      break;
  }
  // A queued order keeps the reference it arrived with.
  if (kept != 1) packet->Release();
  return 0;
}

void CSyncOrders::RaiseResult(uint16_t type, CPacketBase* packet) {
  // Without a host callback a result is dropped; HandlePacket still releases the packet.
  if (!peer_->HostCallback()) return;
  // The key travels in param1: the Answer functions echo the order's param1, so the host gets back
  // the key it gave.
  const int key = static_cast<int>(packet->GetParam1());
  const uint32_t param0 = packet->GetParam0();
  int command = 0;
  std::vector<uint8_t> payload;
  switch (type) {
    case MESSAGE_SYNC_TO_NORMAL_ERR:
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR:
    case MESSAGE_SYNC_TO_OK:
      command = type == MESSAGE_SYNC_TO_OK                ? CMD_SYNC_TO_OK
                : type == MESSAGE_SYNC_TO_DISK_AVALID_ERR ? CMD_SYNC_TO_DISK_AVALID_ERR
                                                          : CMD_SYNC_TO_NORMAL_ERR;
      // final=true forgets the order at its first OK or error result, so a later result with the
      // same key reports param0 instead.
      payload = GameIdCodePayload(SyncOrderGame(key, param0, true), packet->GetCode());
      break;
    case MESSAGE_SYNC_TO_SPEED: {
      auto* speed = static_cast<CSyncToSpeedPacket*>(packet);
      command = CMD_GAME_SYNC_TO_SPEED;
      payload = SyncToSpeedPayload(param0, speed->GetTotalBytes(), speed->GetReceivedBytes());
      break;
    }
    case MESSAGE_DEPLOY_PROCCING:
      command = CMD_GAME_DEPLOY_PROC;
      payload = GameIdPayload(param0);
      break;
    case MESSAGE_DEPLOY_FINISH:
      command = CMD_GAME_DEPLOY_FINISH;
      payload = GameIdPayload(param0);
      break;
    case MESSAGE_DEPLOY_ERR:
      command = CMD_GAME_DEPLOY_ERR;
      payload = GameIdPayload(param0);
      break;
    case MESSAGE_DEPLOY_DISK_ERR:
      command = CMD_GAME_DEPLOY_DISK_ERR;
      payload = GameIdPayload(param0);
      break;
    case MESSAGE_REPORT_SPEED: {
      auto* speed = static_cast<CPeerSpeedPacket*>(packet);
      // The report's param0 is the protocol's constant, not the game: the
      // host is told the game number of the version the report names, as
      // its other deploy events carry it.
      uint32_t game = param0;
      // The share lock is held over the lookup and the read of the task's number; with no share
      // manager or no task the report's param0 is passed on.
      if (CShareFileMng* share = peer_->GetShareFileMng()) {
        std::unique_lock<std::recursive_mutex> lock = share->ShareLock();
        if (MivoroDownLoadTask* task = share->FindShareTask(speed->GetGame())) {
          game = task->GetGameNumber();
        }
      }
      command = CMD_GAME_DEPLOY_SPEED;
      payload = DeploySpeedPayload(game, speed->GetTotalSize(), speed->GetDoneSize(),
                                   speed->GetRate2());
      break;
    }
    case MESSAGE_DELETE_GAME_OK:
      command = CMD_GAME_DELETE_OK;
      payload = GameIdPayload(param0);
      break;
    case MESSAGE_DELETE_GAME_ERR:
      command = CMD_GAME_DELETE_ERR;
      payload = GameIdPayload(param0);
      break;
    // Order types never reach this point, since HandlePacket dispatches them first.
    default:
      return;
  }
  peer_->MyCallBackFunction(command, payload.data(), static_cast<int>(payload.size()), key);
}

void CSyncOrders::RememberSyncOrder(int32_t key, uint32_t game) {
  std::lock_guard<std::mutex> guard(sent_lock_);
  // A repeated key only updates its game and keeps its age. Example: with 1024 keys remembered, a
  // new 1025th key evicts the oldest one.
  if (sent_games_.count(key) == 0) {
    sent_keys_.push_back(key);
    if (sent_keys_.size() > kRememberedSyncOrders) {
      sent_games_.erase(sent_keys_.front());
      sent_keys_.pop_front();
    }
  }
  sent_games_[key] = game;
}

uint32_t CSyncOrders::SyncOrderGame(int32_t key, uint32_t fallback, bool final) {
  std::lock_guard<std::mutex> guard(sent_lock_);
  auto it = sent_games_.find(key);
  if (it == sent_games_.end()) return fallback;
  const uint32_t game = it->second;
  if (final) {
    sent_games_.erase(it);
    // The linear scan is bounded by kRememberedSyncOrders entries.
    for (auto k = sent_keys_.begin(); k != sent_keys_.end(); ++k) {
      if (*k == key) {
        sent_keys_.erase(k);
        break;
      }
    }
  }
  return game;
}

// ---- results sent by the target -------------------------------------------------------------

void CSyncOrders::SendResult(uint16_t type, uint16_t code, uint32_t param0, uint32_t param1,
                             const CGameId* game, const CInetAddr& to, int kind) {
  // Only a header is sent, with no body; the game id, code and two params carry the whole result.
  auto* result = new CPacketBase(TEE_PACKET_HEADER_LEN, code, type, TEE_TASK_CLIENT_PEER, game);
  result->SetParam0(param0);
  result->SetParam1(param1);
  CInetAddr destination = to;
  // The destination's TCP flag follows kind, so one stored address serves either transport.
  destination.SetTcp(kind == kPortTcp);
  peer_->Send(result, destination, kind);
}

void CSyncOrders::AnswerSync(uint16_t type, uint16_t code, CSyncToPacket* order,
                             const CInetAddr& reply) {
  const CGameId game = order->GetGame();
  SendResult(type, code, order->GetParam0(), order->GetParam1(), &game, reply, kPortTcp);
}

void CSyncOrders::AnswerDeploy(uint16_t type, CDeployReqPacket* order, const CInetAddr& reply) {
  const CGameId game = order->GetGameId();
  // Deploy results go by datagram, unlike sync and delete results.
  SendResult(type, TEE_CODE_CLIENT, order->GetParam0(), order->GetParam1(), &game, reply,
             kPortUdp);
}

void CSyncOrders::AnswerDelete(uint16_t type, uint32_t error, CDeletePacket* order,
                               const CInetAddr& reply) {
  const CGameId game = order->GetGame();
  // param0 carries the error number in place of the order's param0; param1 still returns the key.
  SendResult(type, TEE_CODE_CLIENT, error, order->GetParam1(), &game, reply, kPortTcp);
}

void CSyncOrders::LogRefusedSender(const char* order, const CInetAddr& source, bool over_tcp) {
  const char* why = over_tcp ? "not a trusted orderer" : "an order by datagram";
  {
    std::lock_guard<std::mutex> guard(refused_lock_);
    ++refused_.count;
    refused_.last = CInetAddr(source.GetIp(), source.GetPort(), over_tcp);
    // Only the pointer is stored, so `order` must outlive every later call to Refused; the callers
    // pass string literals.
    refused_.last_order = order;
  }
  SYSLOG(LOG_ERR, "SYNC_ORDER", "%s order from %s:%u refused: %s (trusted: %s)", order,
         source.IpText().c_str(), source.GetPort(), why, trusted_.Text().c_str());
  tee_console_printf("%s order from %s:%u refused: %s\n", order, source.IpText().c_str(),
              source.GetPort(), why);
}

CSyncOrders::RefusedSenders CSyncOrders::Refused() const {
  std::lock_guard<std::mutex> guard(refused_lock_);
  // Returns a copy taken under the lock, so the caller reads it without holding refused_lock_.
  return refused_;
}

std::vector<std::string> CSyncOrders::SharedDirectories() const {
  std::vector<std::string> dirs;
  CShareFileMng* share = peer_->GetShareFileMng();
  if (!share) return dirs;
  std::vector<std::string> raw;
  {
    // Save directories are collected under ShareLock and resolved after it is released, so no
    // file-system call runs under the share lock.
    std::unique_lock<std::recursive_mutex> lock = share->ShareLock();
    for (const CGameId& game : share->SharedGames()) {
      if (MivoroDownLoadTask* task = share->FindShareTask(game)) raw.push_back(task->GetSaveDir());
    }
  }
  for (const std::string& dir : raw) {
    std::string resolved;
    std::string normal;
    // A directory that cannot be resolved, for example one not yet created, is normalised and
    // resolved as far as it exists; a text that does not normalise, such as a relative one, is
    // left out.
    if (tee_resolve_path(dir.c_str(), &resolved) == 0) {
      dirs.push_back(resolved);
    } else if (NormaliseOrderPath(dir, &normal)) {
      dirs.push_back(ResolveExistingPart(normal));
    }
  }
  return dirs;
}
