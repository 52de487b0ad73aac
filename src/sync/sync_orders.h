// CSyncOrders: the LAN orders one machine (the orderer, as a rule a site's
// server PC) gives another (the target): sync (the target pulls the blocks
// of a shared game that differ from its copy), deploy (the target downloads
// a game from the swarm into a directory its host chooses) and delete (the
// target removes a game directory). The client peer owns one.
//
// Orderer side: StartSyncGameTo, StartDeployGameTo and SendDeleteOrder send
// an order on a TCP connection of its own; the target's results come back
// as packets that HandlePacket turns into host events, handing the order's
// key back unchanged.
//
// Target side: an order is carried out only when it came over TCP from a
// trusted orderer (Config.ini [Sync] Orderers, default 127.0.0.1); any other
// sender gets the order's error result and a system-log line naming it. An
// order by datagram is only logged: its source address proves nothing, and
// an answer would go wherever the forger pointed it.
// Sync orders wait in a queue (at most MAX_SYNCTO_QUEUE_SIZE) for the sync
// worker, which runs one pull (TNetCopy) at a time against the orderer;
// delete orders wait (at most kMaxDeleteQueue) for the delete worker; a
// deploy order asks the host for a directory (CMD_GET_GAME_SAVE_DIR) and
// hands over to an ordinary download task at once, which reports progress
// and completion to the orderer itself.
//
// Paths from an order are refused unless absolute; they are normalised,
// and no order may name a file system root, this program's directory or a
// directory above it, or a directory above a shared game. A delete further
// needs a directory that holds the seed file of the order's game, reached
// without a link, and removes it without following links.
//
// Threads: the Start*/Send* functions run on host threads (blocking for the
// connect and the write); HandlePacket on the transmitter's loop thread
// (queueing and short checks, and the deploy's call to the host); the sync
// and delete workers on threads of their own, created with the first order
// of their kind and ended by Stop. The sync queue has one lock, the delete
// queue another; a worker holds its lock only to take one order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mivoro/mivoro.h"
#include "base/game_id.h"
#include "base/inet_addr.h"
#include "runtime/tee_copy.h"
#include "sync/trusted_orderers.h"

class CClientPeer;
class CDeletePacket;
class CDeployReqPacket;
class CPacketBase;
class CSyncToPacket;
struct tee_thread;

// Sync orders that may wait; the one that arrives when this many wait is
// refused with kSyncQueueFull.
constexpr size_t MAX_SYNCTO_QUEUE_SIZE = 30;
// Delete orders that may wait; the one that arrives when this many wait is
// refused with kDeleteQueueFull.
constexpr size_t kMaxDeleteQueue = 200;
// Free space a deploy needs beyond the game's size.
constexpr uint64_t kDeployMarginMiB = 2048;
// Stack the workers ask the runtime for (it gives every thread its own fixed size).
constexpr uint32_t kOrderWorkerStack = 65536;
// Pause of the delete worker after each order: deletes are paced so that
// many of them never hold a disk to themselves.
constexpr uint32_t kDeletePaceMs = 100;
// The longest order path the target takes: a longer one is refused whole
// rather than cut, since a cut path names another directory.
constexpr size_t kMaxOrderPath = 255;
// The longest deploy URL the target takes.
constexpr size_t kMaxDeployUrl = 254;
// Sync orders whose game number the orderer keeps for their results.
constexpr size_t kRememberedSyncOrders = 1024;
// Waits of ConnectToPeer.
constexpr uint32_t kOrderConnectWaitMs = 3000;
// Size of the CMD_GET_GAME_SAVE_DIR buffer.
constexpr size_t kSaveDirBufferSize = 256;

// Codes of MESSAGE_SYNC_TO_NORMAL_ERR (the code field); any other code is
// the low 16 bits of the pull's error.
constexpr uint16_t kSyncNoSeed = 0xFF9B;         // the order carries no seed
constexpr uint16_t kSyncNoPath = 0xFF9A;         // the order carries no path
constexpr uint16_t kSyncBadPath = 0xFF99;        // the path is empty or unusable
constexpr uint16_t kSyncTellAppFailed = 0xFF98;  // CMD_SYNC_GAME_FINISH could not be made
constexpr uint16_t kSyncQueueFull = 0xFF97;
constexpr uint16_t kSyncWorkerFailed = 0xFF96;
constexpr uint16_t kSyncRefusedSender = 0xFF95;  // the orderer is not trusted here

// param0 of MESSAGE_DELETE_GAME_ERR besides the system's error numbers.
constexpr uint32_t kDeleteWorkerFailed = 9000;
constexpr uint32_t kDeleteQueueFull = 9001;
constexpr uint32_t kDeleteRefusedSender = 9002;  // the orderer is not trusted here
// Not a game directory of the order's game, a protected directory, or a
// path through a link.
constexpr uint32_t kDeleteRefusedPath = 9003;

// Reasons in CMD_GAME_SYNC_SEND_ERR and CMD_GAME_DEPLOY_SEND_ERR, and the
// results of SendDeleteOrder.
constexpr int kOrderBadArguments = -1;
constexpr int kOrderNoOwnAddress = -2;
constexpr int kOrderCannotConnect = -3;
constexpr int kOrderSendFailed = -4;
constexpr int kOrderNotShared = -5;  // the game is not shared here, or its seed unreadable

class CSyncOrders {
 public:
  // Free space in MiB at a path (tests replace the disk's answer).
  using FreeSpaceProbe = std::function<uint64_t(const std::string& path)>;

  // Reads the trusted orderers from Config.ini. Starts no thread.
  explicit CSyncOrders(CClientPeer* peer);
  // Stops the workers.
  ~CSyncOrders();
  CSyncOrders(const CSyncOrders&) = delete;
  CSyncOrders& operator=(const CSyncOrders&) = delete;

  // ---- orderer (host threads) ---------------------------------------------------------------
  // Sends the shared game's seed with the destination path: 1 sent, -1 not
  // (CMD_GAME_SYNC_SEND_OK or CMD_GAME_SYNC_SEND_ERR tell the host).
  int StartSyncGameTo(const char* host, uint16_t port, uint32_t game, const unsigned char* game_id,
                      const char* path, uint32_t speed, int32_t key);
  // Sends the task URL of a shared game: 0 sent, -1 not (with
  // CMD_GAME_DEPLOY_SEND_OK or CMD_GAME_DEPLOY_SEND_ERR).
  int StartDeployGameTo(const char* host, uint16_t port, uint32_t game,
                        const unsigned char* game_id, const char* url, int32_t key);
  // Sends a delete order: 0 sent; kOrderBadArguments, kOrderNoOwnAddress,
  // kOrderCannotConnect or kOrderSendFailed.
  int SendDeleteOrder(const char* host, uint16_t port, uint32_t game, const unsigned char* game_id,
                      const char* path, int32_t key);

  // ---- both sides (transmitter loop thread) ---------------------------------------------------
  // Whether this class handles packets of the type (orders and results).
  static bool Handles(uint16_t type);
  // An order or a result that arrived over `kind` (kPortUdp or a TCP kind)
  // from `source`. Releases the packet. 0.
  int HandlePacket(uint16_t type, CPacketBase* packet, const CInetAddr& source, int kind);

  // ---- target -----------------------------------------------------------------------------
  // Each answers a refused order itself. 1 when the order was queued: it
  // keeps the caller's reference (released once carried out); 0 otherwise,
  // the packet left to the caller.
  int ProcessMsgSyncTo(CSyncToPacket* order, const CInetAddr& source, bool over_tcp);
  int ProcessDeployGame(CDeployReqPacket* order, const CInetAddr& source, bool over_tcp);
  int ProccessDeleteGame(CDeletePacket* order, const CInetAddr& source, bool over_tcp);
  // One sync order's work (the sync worker's; tests call it directly):
  // answers the orderer at `reply`.
  void ThreadProMsgSyncTo(CSyncToPacket* order, const CInetAddr& reply);
  // One delete order's work (the delete worker's).
  void DelGame(CDeletePacket* order, const CInetAddr& reply);

  // Orders refused for their sender (untrusted, or sent by datagram): how
  // many, and the last sender with its transport. Any thread.
  struct RefusedSenders {
    uint32_t count = 0;
    CInetAddr last;
    const char* last_order = "";  // "sync", "deploy" or "delete"
  };
  RefusedSenders Refused() const;

  // Replaces the trusted orderers: 0, or -1 when the list does not parse.
  int SetTrustedOrderers(const std::string& list);
  bool TrustsOrderer(uint32_t ip) const { return trusted_.Trusts(ip); }

  // Ends both workers (a running pull is cancelled at its next report) and
  // drops the orders still waiting. Orders that arrive later are refused.
  void Stop();

  // ---- tests ---------------------------------------------------------------------------------
  void SetFreeSpaceProbe(FreeSpaceProbe probe);
  // While held, the workers take no order: queues fill as if one ran.
  void HoldWorkers(bool hold);
  size_t SyncQueueSize() const;
  size_t DeleteQueueSize() const;

 private:
  struct SyncOrder {
    CSyncToPacket* packet = nullptr;  // one reference
    CInetAddr reply;
  };
  struct DeleteOrder {
    CDeletePacket* packet = nullptr;  // one reference
    CInetAddr reply;
  };

  // ---- sync_orders.cpp: results both ways ----------------------------------------------------
  // A sync result's param0 is the order's speed limit, not its game: the
  // orderer remembers the game number of each sync order it sent, by key,
  // until its result comes (at most kRememberedSyncOrders, the oldest go).
  void RememberSyncOrder(int32_t key, uint32_t game);
  // The game of the order, or `fallback`; `final` forgets the order.
  uint32_t SyncOrderGame(int32_t key, uint32_t fallback, bool final);
  void RaiseResult(uint16_t type, CPacketBase* packet);
  // A bare result header to `to` over TCP (kind 0) or UDP (1).
  void SendResult(uint16_t type, uint16_t code, uint32_t param0, uint32_t param1,
                  const CGameId* game, const CInetAddr& to, int kind);
  void AnswerSync(uint16_t type, uint16_t code, CSyncToPacket* order, const CInetAddr& reply);
  void AnswerDeploy(uint16_t type, CDeployReqPacket* order, const CInetAddr& reply);
  void AnswerDelete(uint16_t type, uint32_t error, CDeletePacket* order, const CInetAddr& reply);
  // Logs the refusal of an order from a sender not trusted here.
  void LogRefusedSender(const char* order, const CInetAddr& source, bool over_tcp);
  mutable std::mutex refused_lock_;
  RefusedSenders refused_;  // under refused_lock_
  uint64_t FreeMiB(const std::string& path) const;
  // The resolved directories of the games shared here.
  std::vector<std::string> SharedDirectories() const;

  // ---- sync_orders_send.cpp -------------------------------------------------------------------
  // Connects, writes the whole packet and closes: 0, kOrderCannotConnect or
  // kOrderSendFailed.
  int SendOrder(const char* host, uint16_t port, uint32_t game, CPacketBase* order);

  // ---- sync_orders_sync.cpp -------------------------------------------------------------------
  static void SyncWorkerMain(void* self);
  void SyncWorker();
  // The callback the worker's pull raises its events through: the host's,
  // until the node stops, when it answers -1 (cancel).
  static int MIVORO_CALL PullEvent(int command, const unsigned char* data, int length, int key);
  // The path of a sync order made safe to write below: empty when refused (logged).
  std::string SyncDestination(const std::string& text);
  int TellAppSyncFinish(const uint8_t* seed, size_t length, const std::string& path, int32_t key);
  void ReportFinishedSize(CSyncToPacket* order, const CInetAddr& reply, uint64_t total,
                          uint64_t received);

  // ---- sync_orders_deploy.cpp -----------------------------------------------------------------
  void StartDeployTask(const std::string& url, const std::string& dir, CDeployReqPacket* order,
                       const CInetAddr& reply);

  // ---- sync_orders_delete.cpp -----------------------------------------------------------------
  static void DeleteWorkerMain(void* self);
  void DeleteWorker();
  // 0 when `path` may be deleted for the game (the directory is opened
  // as *parent / *name); otherwise the result's param0 (logged).
  uint32_t CheckDeletePath(const std::string& text, const CGameId& game, std::string* path,
                           tee_dir_t* parent, std::string* name);

  CClientPeer* const peer_;
  CTrustedOrderers trusted_;

  mutable std::mutex sync_lock_;
  std::condition_variable sync_wake_;
  std::deque<SyncOrder> sync_queue_;
  tee_thread* sync_worker_ = nullptr;
  bool sync_stop_ = false;

  mutable std::mutex delete_lock_;
  std::condition_variable delete_wake_;
  std::deque<DeleteOrder> delete_queue_;
  tee_thread* delete_worker_ = nullptr;
  bool delete_stop_ = false;

  std::mutex sent_lock_;
  std::map<int32_t, uint32_t> sent_games_;
  std::deque<int32_t> sent_keys_;  // oldest first

  std::atomic<bool> stopping_{false};
  std::mutex stop_lock_;  // Stop against itself
  std::atomic<bool> held_{false};
  mutable std::mutex probe_lock_;
  FreeSpaceProbe probe_;
};
