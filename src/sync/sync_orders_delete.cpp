// The target's side of a delete order: the queue, the delete worker and the
// removal of one game directory, which must be a directory of the order's
// game reached and removed without following a link.
#include <chrono>
#include <cstdio>

#include "content/seed_info.h"
#include "download/mivoro_download_task.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_tree_write.h"
#include "share/share_file_mng.h"
#include "sync/order_paths.h"
#include "sync/sync_orders.h"

// Queues a delete order for the worker. On a return of 1 the worker owns the packet and releases
// it after DelGame; on 0 the packet stays with the caller. An order that did not come over TCP is
// dropped with no answer. A TCP sender that trusted_ does not accept is answered with
// kDeleteRefusedSender.
int CSyncOrders::ProccessDeleteGame(CDeletePacket* order, const CInetAddr& source, bool over_tcp) {
  order->SetReplyIp(source.GetIp());
  // Answers go to the IP the order came from, on the port the order names.
  const CInetAddr reply(source.GetIp(), order->GetReplyPort(), true);
  if (!over_tcp) {
    LogRefusedSender("delete", source, over_tcp);
    return 0;
  }
  if (!trusted_.Trusts(source.GetIp())) {
    LogRefusedSender("delete", source, over_tcp);
    AnswerDelete(MESSAGE_DELETE_GAME_ERR, kDeleteRefusedSender, order, reply);
    return 0;
  }
  uint32_t refusal = 0;
  {
    // The worker is created lazily under delete_lock_, so two orders arriving together start only
    // one worker. delete_stop_ is tested first, so no worker is started once stopping has begun.
    std::lock_guard<std::mutex> guard(delete_lock_);
    if (delete_stop_) {
      refusal = kDeleteWorkerFailed;
    } else if (!delete_worker_ &&
               !(delete_worker_ =
                     TaskCreate(kOrderWorkerStack, &CSyncOrders::DeleteWorkerMain, this))) {
      refusal = kDeleteWorkerFailed;
    } else if (delete_queue_.size() >= kMaxDeleteQueue) {
      tee_console_printf("Delete command size more than 200!\n");
      refusal = kDeleteQueueFull;
    } else {
      delete_queue_.push_back(DeleteOrder{order, reply});
    }
  }
  if (refusal != 0) {
    AnswerDelete(MESSAGE_DELETE_GAME_ERR, refusal, order, reply);
    return 0;
  }
  // The notify comes after the lock is released. The worker's predicate also needs held_ to be
  // false, so a woken worker keeps waiting while held_ is set.
  delete_wake_.notify_one();
  return 1;
}

void CSyncOrders::DeleteWorkerMain(void* self) {
  static_cast<CSyncOrders*>(self)->DeleteWorker();
}

// Runs one order at a time. It holds delete_lock_ only while taking an order from the queue, so
// ProccessDeleteGame can queue orders while a deletion runs.
void CSyncOrders::DeleteWorker() {
  for (;;) {
    DeleteOrder order;
    {
      std::unique_lock<std::mutex> lock(delete_lock_);
      delete_wake_.wait(lock,
                        [&] { return delete_stop_ || (!held_.load() && !delete_queue_.empty()); });
      // A stop wins over the queue: orders still waiting are not run.
      if (delete_stop_) return;
      order = delete_queue_.front();
      delete_queue_.pop_front();
    }
    DelGame(order.packet, order.reply);
    order.packet->Release();
    // Each order is followed by a pause of kDeletePaceMs. The predicate makes wait_for return true
    // only when delete_stop_ is set, so a stop ends the pause and the worker at once.
    std::unique_lock<std::mutex> lock(delete_lock_);
    if (delete_wake_.wait_for(lock, std::chrono::milliseconds(kDeletePaceMs),
                              [&] { return delete_stop_; })) {
      return;
    }
  }
}

// On a return of 0, *path is the normalised path, *name is its last component and *parent is an
// open directory handle that the caller must close. Any other return is a refusal or error code,
// and the caller then has no handle to close.
uint32_t CSyncOrders::CheckDeletePath(const std::string& text, const CGameId& game,
                                      std::string* path, tee_dir_t* parent, std::string* name) {
  auto refuse = [&](const char* why) {
    SYSLOG(LOG_ERR, "SYNC_ORDER", "Delete path %s refused: %s", text.c_str(), why);
    tee_console_printf("Delete path %s refused: %s\n", text.c_str(), why);
    return kDeleteRefusedPath;
  };
  if (text.size() > kMaxOrderPath || !NormaliseOrderPath(text, path)) {
    return refuse("not an absolute path");
  }
  if (*path == "/") return refuse("a file system root");

  int error = 0;
  // The open fails both for a missing entry and for one that is refused. tee_entry_kind_of tells
  // these two cases apart.
  tee_dir_t dir = OpenDirWithoutLinks(*path, &error);
  if (dir == TEE_NO_DIR) {
    if (tee_entry_kind_of(path->c_str()) == tee_entry_kind::none) {
      tee_console_printf("Delete path %s not exist,code=%d!\n", path->c_str(), error);
      // A missing path is answered with the open's own error code. A zero error becomes
      // kDeleteRefusedPath, because 0 means success to DelGame.
      return error != 0 ? static_cast<uint32_t>(error) : kDeleteRefusedPath;
    }
    return refuse("not a directory reached without a link");
  }
  // Reached without links, the path is its own resolved form.
  const std::string reason =
      ProtectedDirectoryReason(*path, ProgramDirectoryResolved(), SharedDirectories(), true);
  if (!reason.empty()) {
    tee_dir_close(dir);
    return refuse(reason.c_str());
  }
  // The directory must hold kSeedFileName as a regular file. Its parsed seed hash must also equal
  // the order's game; a seed that fails to parse or has no hash leads to a refusal.
  bool holds_game = tee_entry_kind_at(dir, kSeedFileName) == tee_entry_kind::file;
  tee_dir_close(dir);
  if (holds_game) {
    auto* seed = new CSeedInfo();
    const std::string seed_path = *path + "/" + kSeedFileName;
    holds_game = seed->ParseSeedFromFile(seed_path.c_str()) == 0 && seed->GetSeedHash() &&
                 CGameId(seed->GetSeedHash()) == game;
    seed->Release();
  }
  if (!holds_game) return refuse("no seed file of the order's game in it");

  // The path is absolute, normalised and not "/", so a slash is always found. For example, "/a/b"
  // gives parent "/a" and name "b", and "/games" has its slash at 0, giving parent "/" and name
  // "games".
  const size_t slash = path->rfind('/');
  *name = path->substr(slash + 1);
  *parent = OpenDirWithoutLinks(slash == 0 ? std::string("/") : path->substr(0, slash), &error);
  if (*parent == TEE_NO_DIR) return refuse("its parent cannot be opened");
  return 0;
}

// Answers the order exactly once on each path: MESSAGE_DELETE_GAME_ERR with a reason, or
// MESSAGE_DELETE_GAME_OK.
void CSyncOrders::DelGame(CDeletePacket* order, const CInetAddr& reply) {
  if (!order->GetPath() || order->GetPathLength() == 0) {
    tee_console_printf("Delete path null!\n");
    // An empty path is answered as an error with reason 0.
    AnswerDelete(MESSAGE_DELETE_GAME_ERR, 0, order, reply);
    return;
  }
  std::string path;
  std::string name;
  tee_dir_t parent = TEE_NO_DIR;
  const uint32_t refusal =
      CheckDeletePath(order->GetPathText(order->GetPathLength()), order->GetGame(), &path, &parent,
                      &name);
  if (refusal != 0) {
    AnswerDelete(MESSAGE_DELETE_GAME_ERR, refusal, order, reply);
    return;
  }
  // A game shared from the directory stops being shared before its files go.
  if (CShareFileMng* share = peer_->GetShareFileMng()) {
    // Matching games are collected under ShareLock and removed only after it is released. Only a
    // save directory that resolves to exactly the deleted path matches; a task whose path cannot
    // be resolved is skipped.
    std::vector<CGameId> gone;
    {
      std::unique_lock<std::recursive_mutex> lock = share->ShareLock();
      for (const CGameId& game : share->SharedGames()) {
        MivoroDownLoadTask* task = share->FindShareTask(game);
        std::string resolved;
        if (task && tee_resolve_path(task->GetSaveDir().c_str(), &resolved) == 0 &&
            resolved == path) {
          gone.push_back(game);
        }
      }
    }
    for (const CGameId& game : gone) share->RemoveShareTask(game);
  }
  int error = 0;
  // The tree is removed by name inside the parent handle opened by CheckDeletePath.
  const int rc = RemoveTreeAt(parent, name, &error);
  // The parent is closed whatever the result.
  tee_dir_close(parent);
  if (rc != 0) {
    tee_console_printf("Delete path %s err,code=%d!\n", path.c_str(), error);
    SYSLOG(LOG_ERR, "SYNC_ORDER", "Delete path %s err,code=%d!", path.c_str(), error);
    AnswerDelete(MESSAGE_DELETE_GAME_ERR, static_cast<uint32_t>(error), order, reply);
    return;
  }
  SYSLOG(LOG_INFO, "SYNC_ORDER", "Delete path %s ok", path.c_str());
  AnswerDelete(MESSAGE_DELETE_GAME_OK, 0, order, reply);
}
