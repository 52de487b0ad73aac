// The target's side of a sync order: the queue, the sync worker and the
// pull it runs against the orderer, and the results.
#include <cstdint>
#include <cstdio>

#include "content/seed_info.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "sync/net_copy.h"
#include "sync/order_paths.h"
#include "sync/sync_orders.h"

namespace {

// The orders object whose sync worker runs on this thread: the pull's
// events pass through PullEvent, which cancels the pull once the node
// stops.
thread_local CSyncOrders* t_worker_owner = nullptr;

}  // namespace

// TNetCopy calls this static function. It finds its object through the thread-local pointer set by
// SyncWorker, so only events on the sync worker thread are forwarded, and other threads get 0.
// Once stopping_ is set, every event returns kHostEventCancel, whatever its command. Otherwise the
// event goes to the host callback, or 0 is returned when there is none.
int CSyncOrders::PullEvent(int command, const unsigned char* data, int length, int key) {
  CSyncOrders* self = t_worker_owner;
  if (!self) return 0;
  if (self->stopping_.load()) return kHostEventCancel;
  MivoroHostCallback host = self->peer_->HostCallback();
  return host ? host(command, data, length, key) : 0;
}

int CSyncOrders::ProcessMsgSyncTo(CSyncToPacket* order, const CInetAddr& source, bool over_tcp) {
  // Results and the pull go to the address the order came from, whatever
  // address it names.
  const CInetAddr reply(source.GetIp(), order->GetReplyPort(), true);
  tee_console_printf("RECV SYNCTO MSG FROM %s:%u\n", source.IpText().c_str(), source.GetPort());
  // An order that did not come over TCP is dropped with no answer.
  if (!over_tcp) {
    LogRefusedSender("sync", source, over_tcp);
    return 0;
  }
  if (!trusted_.Trusts(source.GetIp())) {
    LogRefusedSender("sync", source, over_tcp);
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, kSyncRefusedSender, order, reply);
    return 0;
  }
  uint16_t refusal = 0;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> guard(sync_lock_);
    if (sync_stop_) {
      refusal = kSyncWorkerFailed;
    } else if (sync_queue_.size() >= MAX_SYNCTO_QUEUE_SIZE) {
      tee_console_printf("QueueSize >= MAX_SYNCTO_QUEUE_SIZE :%u>=%u ERROR\n",
                  static_cast<unsigned>(sync_queue_.size()),
                  static_cast<unsigned>(MAX_SYNCTO_QUEUE_SIZE));
      refusal = kSyncQueueFull;
    } else {
      sync_queue_.push_back(SyncOrder{order, reply});
      // The worker is created only after the push. If creation fails, the order is popped again,
      // so the queue never keeps an order that no worker will take. Because sync_lock_ is held,
      // only one worker is ever started.
      if (!sync_worker_) {
        sync_worker_ = TaskCreate(kOrderWorkerStack, &CSyncOrders::SyncWorkerMain, this);
        if (!sync_worker_) {
          sync_queue_.pop_back();
          refusal = kSyncWorkerFailed;
        }
      }
      // The size is read under the lock, for the log line below.
      waiting = sync_queue_.size();
    }
  }
  if (refusal != 0) {
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, refusal, order, reply);
    return 0;
  }
  // A woken worker still waits while held_ is set.
  sync_wake_.notify_one();
  tee_console_printf("PUT QUEUE OK q_size:%u\n", static_cast<unsigned>(waiting));
  return 1;
}

void CSyncOrders::SyncWorkerMain(void* self) { static_cast<CSyncOrders*>(self)->SyncWorker(); }

// Handles one order at a time. t_worker_owner is set for as long as the loop runs, so PullEvent
// can reach this object during each pull. Orders still queued when sync_stop_ is set are not run.
void CSyncOrders::SyncWorker() {
  t_worker_owner = this;
  for (;;) {
    SyncOrder order;
    {
      std::unique_lock<std::mutex> lock(sync_lock_);
      sync_wake_.wait(lock, [&] { return sync_stop_ || (!held_.load() && !sync_queue_.empty()); });
      if (sync_stop_) break;
      order = sync_queue_.front();
      sync_queue_.pop_front();
    }
    ThreadProMsgSyncTo(order.packet, order.reply);
    // The packet is released after processing, so ThreadProMsgSyncTo must not keep it.
    order.packet->Release();
  }
  t_worker_owner = nullptr;
}

// An empty return means refusal, and ThreadProMsgSyncTo answers it with kSyncBadPath.
std::string CSyncOrders::SyncDestination(const std::string& text) {
  std::string normal;
  if (text.size() > kMaxOrderPath || !NormaliseOrderPath(text, &normal)) {
    SYSLOG(LOG_ERR, "SYNC_ORDER", "sync path [%s] refused: not an absolute path of at most %u bytes",
           text.c_str(), static_cast<unsigned>(kMaxOrderPath));
    tee_console_printf("sync path [%s] refused: not an absolute path of at most %u bytes\n", text.c_str(),
                static_cast<unsigned>(kMaxOrderPath));
    return std::string();
  }
  // The pull deletes whatever the seed does not hold below its
  // destination: a root or a directory above this program or a shared game
  // would lose them.
  const std::string resolved = ResolveExistingPart(normal);
  // The check runs on the resolved form, and that same form is returned as the pull's destination,
  // so the check and the pull use one path.
  const std::string reason =
      ProtectedDirectoryReason(resolved, ProgramDirectoryResolved(), SharedDirectories(), true);
  if (!reason.empty()) {
    SYSLOG(LOG_ERR, "SYNC_ORDER", "sync path [%s] refused: %s", resolved.c_str(), reason.c_str());
    tee_console_printf("sync path [%s] refused: %s\n", resolved.c_str(), reason.c_str());
    return std::string();
  }
  return resolved;
}

// Answers each order exactly once. It checks the seed, the path buffer, the path text, the
// destination and the free disk space, in that order, before any pull starts.
void CSyncOrders::ThreadProMsgSyncTo(CSyncToPacket* order, const CInetAddr& reply) {
  const uint32_t game = order->GetGameNumber();
  tee_console_printf(
      "FROM:%s:%u=====Now process Sync Task GameID:%u====[key:%u,nSpeed:%u,limit:%u,nSyncMode:%u]\n",
      reply.IpText().c_str(), reply.GetPort(), game, order->GetParam1(), order->GetParam0(),
      order->GetLimit(), order->GetSyncMode());
  const RingBuffer* seed = order->GetSeed();
  if (!seed || seed->Length() == 0) {
    tee_console_printf("----------------pSeedBuffer=null------\n");
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, kSyncNoSeed, order, reply);
    return;
  }
  if (!order->GetPath() || order->GetPathLength() == 0) {
    tee_console_printf("----------------pPathBuf=null------\n");
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, kSyncNoPath, order, reply);
    return;
  }
  const std::string text = order->GetPathText(order->GetPathLength());
  // A non-empty path buffer can still give empty text, which is answered with kSyncBadPath rather
  // than kSyncNoPath.
  if (text.empty()) {
    tee_console_printf("----------------strSave=null------\n");
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, kSyncBadPath, order, reply);
    return;
  }
  const std::string path = SyncDestination(text);
  if (path.empty()) {
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, kSyncBadPath, order, reply);
    return;
  }
  const uint64_t free_mib = FreeMiB(path);
  // Both values are in MiB: a limit of 500 with 499 free is refused. The message type carries the
  // disk error, and its reason field is MESSAGE_SYNC_RESULT_OK.
  if (free_mib < order->GetLimit()) {
    tee_console_printf("%s: %llu MiB free, %u needed\n", path.c_str(),
                static_cast<unsigned long long>(free_mib), order->GetLimit());
    SYSLOG(LOG_ERR, "SYNC_ORDER", "%s: %llu MiB free, %u needed", path.c_str(),
           static_cast<unsigned long long>(free_mib), order->GetLimit());
    AnswerSync(MESSAGE_SYNC_TO_DISK_AVALID_ERR, MESSAGE_SYNC_RESULT_OK, order, reply);
    return;
  }

  const int32_t key = static_cast<int32_t>(order->GetParam1());
  // The pull connects back to the order's sender on its reply port. Its events pass through
  // PullEvent.
  TNetCopy pull(reply.IpText(), reply.GetPort(), game, order->GetGame(), path,
                static_cast<uint32_t>(key), &CSyncOrders::PullEvent, true);
  pull.SetSyncSpeed(order->GetParam0());
  pull.SetCompareMode(order->GetSyncMode());
  // code starts as kNetCopyEngine, so a failure that never sets it still reports that value.
  int32_t code = kNetCopyEngine;
  std::string why;
  const bool ok = pull.StartUpdate(&code, &why, false, seed->Data(), seed->Length());
  if (ok) {
    // A pull that succeeded is still answered as an error when the seed cannot be parsed for the
    // finish event. The size report goes out before the OK answer.
    if (TellAppSyncFinish(seed->Data(), seed->Length(), path, key) != 0) {
      tee_console_printf("----------------TellAppSyncFinish=ERROR------\n");
      AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, kSyncTellAppFailed, order, reply);
    } else {
      tee_console_printf("----------------TellAppSyncFinish=OK------\n");
      ReportFinishedSize(order, reply, pull.TotalNeeded(), pull.Received());
      AnswerSync(MESSAGE_SYNC_TO_OK, MESSAGE_SYNC_RESULT_OK, order, reply);
    }
  } else {
    SYSLOG(LOG_ERR, "SYNC_ORDER",
           "=================Sync Task GameID:%u=================StartUpdate return err:%d", game,
           code);
    tee_console_printf("%s:%d----------------StartUpdate=%s------\n", __func__, __LINE__, why.c_str());
    // Also after a block error: the serving side has told its host to
    // repair the game, but the order's own result is what ends it there.
    AnswerSync(MESSAGE_SYNC_TO_NORMAL_ERR, static_cast<uint16_t>(code & 0xFFFF), order, reply);
  }
  tee_console_printf("=================Sync Task GameID:%u=================Finished: %s\n", game,
              ok ? "OK" : "ERROR");
}

// Parses the seed again to build the CMD_SYNC_GAME_FINISH payload from its name, total size, hash
// as text and game number, plus the destination path. Returns -1 only when the seed does not
// parse; the host's answer is ignored.
int CSyncOrders::TellAppSyncFinish(const uint8_t* seed, size_t length, const std::string& path,
                                   int32_t key) {
  auto* info = new CSeedInfo();
  if (info->ParseSeed(seed, length, true) != 0) {
    info->Release();
    return -1;
  }
  // The buffer is one byte longer than kTextSize and zero-filled, so the text always ends in a
  // zero byte.
  char id[CGameId::kTextSize + 1] = {};
  CGameId(info->GetSeedHash()).ToText(id);
  const std::vector<uint8_t> text =
      SyncFinishPayload(info->GetName(), info->GetTotalSize(), id, info->GetGameNumber(), path);
  info->Release();
  tee_console_printf("__%s:%d----------------------%.*s\n", __func__, __LINE__,
              static_cast<int>(text.size()), reinterpret_cast<const char*>(text.data()));
  peer_->MyCallBackFunction(CMD_SYNC_GAME_FINISH, text.data(), static_cast<int>(text.size()), key);
  return 0;
}

void CSyncOrders::ReportFinishedSize(CSyncToPacket* order, const CInetAddr& reply, uint64_t total,
                                     uint64_t received) {
  tee_console_printf("finished:%llu--total:%llu\r\n", static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(total));
  MODLOG(peer_->SyncLog(), "finished:%llu--total:%llu\r\n",
         static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
  auto* report = new CSyncToSpeedPacket(order->GetGame(), order->GetGameNumber(),
                                        order->GetParam1(), received, total);
  // The copy keeps SetTcp from changing the caller's address.
  CInetAddr to = reply;
  to.SetTcp(true);
  peer_->Send(report, to, kPortTcp);
}
