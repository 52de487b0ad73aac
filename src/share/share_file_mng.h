// CShareFileMng: the games this node serves whole to others. Every shared
// game is held by a share task: a MivoroDownLoadTask that is built but never
// run, kept only for its URL, directory, game number, CGameId and
// GameBufferManager (which loads the seed on demand and serves blocks and
// bitmaps). The manager keeps its own partners (the nodes fetching from
// here, at most kMaxPartners admitted), answers their pings, identity,
// bitmap, slot and piece requests on its message task "ShareFileMng",
// answers seed and single-block requests and block-error and hash-update
// notices on the transmitter's thread, announces the shared games to the
// trackers (the finished-game list) and records games that need repair.
//
// Ownership: the client peer owns the manager; the manager owns its share
// tasks and share partners. The download manager's task table never holds
// a share task.
//
// Threads: host threads (the exports, the shell), the transmitter's loop
// (the dispatcher's lookups and the direct handlers), the "ShareFileMng"
// task (HandlePacket, the heartbeat, hand-overs), download-task threads
// (AddPartners, PostFinishedDownload) and, later, the LAN-sync threads all
// call in. One recursive mutex guards both maps, the last-sent id and every
// use of a share task and its buffer manager, which are not thread-safe: a
// share task removed or replaced by one thread is never in use by another.
// A caller outside this class that uses a task found by a lookup holds
// ShareLock() across the lookup and the use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/game_id.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "runtime/system_log.h"

class CBaseSocket;
class CClientPeer;
class CPacketBase;
class CPeerPartner;
class GameBufferManager;
class MivoroDownLoadTask;
struct tee_msg;
struct tee_timer;

class CShareFileMng {
 public:
  // Share partners admitted from requests; hand-overs are not counted
  // against it.
  static constexpr size_t kMaxPartners = 30;
  // Games named in one finished-game list.
  static constexpr size_t kMaxGamesPerBeat = 50;
  static constexpr uint32_t kHeartbeatPeriodMs = 30000;
  // A newly shared game is announced this soon (once the node is
  // registered) instead of waiting for the next 30 s beat, which would
  // leave it unknown to the trackers that long. The heartbeat timer ticks
  // at this period and sends a regular beat every kHeartbeatPeriodMs.
  static constexpr uint32_t kEarlyBeatMs = 1000;
  static constexpr uint32_t kQueueCapacity = 5000;
  // Caches of share partners unused this long are released by the beat,
  // as a download's partner manager does for its partners.
  static constexpr uint32_t kCacheIdleMs = 60000;

  // Does not start the task (Start does). `peer` may be null (tests of
  // the lookups); then nothing is sent and nothing can be shared.
  explicit CShareFileMng(CClientPeer* peer);
  // Stops the task, then destroys every share task and share partner.
  ~CShareFileMng();
  CShareFileMng(const CShareFileMng&) = delete;
  CShareFileMng& operator=(const CShareFileMng&) = delete;

  // ---- the message task (owner's thread) --------------------------------------------------
  // Spawns "ShareFileMng". 0; -1 when it runs already or cannot be spawned.
  int Start();
  // Ends the task (waiting for its thread to leave its handler), then,
  // the first time, tells every share partner that the partnership ends.
  // 0.
  int Stop();
  // The task's ID, or -1 while none runs. Any thread.
  int TaskId() const { return task_id_.load(); }
  bool IsRunning() const { return running_.load(); }

  // ---- sharing (any thread) -----------------------------------------------------------------
  // 0 shared (also when that version is shared already), -1 failure (the
  // URL does not parse or is not "MVR://...", the directory is missing),
  // -2 the URL is being downloaded. A newer version of a shared game
  // number replaces the older share.
  int AddShareFile(const char* url, const char* dir);
  // 0, or -1 when the game is not shared. The files stay.
  int RemoveShareTask(const CGameId& game);
  // -1 when the URL does not parse, else RemoveShareTask's result for its
  // CGameId. `dir` is not used.
  int RemoveShareByUrl(const char* url, const char* dir);
  // The share task of the game version or of the game number (the first
  // in CGameId order), or null. The pointer may be used only while
  // ShareLock() is held by the caller.
  MivoroDownLoadTask* FindShareTask(const CGameId& game) const;
  MivoroDownLoadTask* FindShareTaskByGameNumber(uint32_t number) const;
  bool IsShared(const CGameId& game) const;
  // Held across a lookup and the use of what it found.
  std::unique_lock<std::recursive_mutex> ShareLock() const {
    return std::unique_lock<std::recursive_mutex>(lock_);
  }
  size_t ShareTaskCount() const;
  // The shared versions in key (CGameId) order.
  std::vector<CGameId> SharedGames() const;

  // ---- partners -----------------------------------------------------------------------------
  // Takes the partners a finished download of `game` hands over, beyond
  // the limit; one whose id is present already is destroyed. 0.
  int AddPartners(std::vector<std::unique_ptr<CPeerPartner>> partners,
                  const CGameId& game = CGameId());
  size_t PartnerCount() const;
  bool HasPartner(const CGuid& id) const;

  // ---- the finished-game list -----------------------------------------------------------------
  // Unloads idle seeds, then sends one list of at most kMaxGamesPerBeat
  // games to the next tracker, starting again at the last game sent.
  // 0 sent; -1 nothing shared, no peer, not registered or no tracker.
  int SendHeartBeatPacket();

  // ---- packets handled at once on the transmitter's thread --------------------------------
  // The dispatcher releases the packet after each of these returns.
  // A seed request (MESSAGE_SEED_REQ, STORAGE_REQUEST_SEED): the whole seed
  // file of the game with the requested number, or a status -1 answer on
  // the requesting socket. 0; -1 without a request or when no answer can
  // be built.
  int ProcessReqGameSeed(CBaseSocket* socket, CPacketBase* request, const CInetAddr& source);
  // MESSAGE_BLOCK_REQUEST: one whole block (param1) of the game param0 as
  // MESSAGE_BLOCK_DATA on `socket`. The buffer manager's result, or -1.
  int ProcessReqBlock(CBaseSocket* socket, CPacketBase* request, const CInetAddr& source);
  // MESSAGE_BLOCK_ERROR: records the game param0 for repair and tells the
  // host (CMD_GAME_NEED_FIX with the key param1). 0; -1 without a packet
  // or peer.
  int ProcessBlockError(CPacketBase* packet, const CInetAddr& source);
  // Appends the game to the repair record and, when the host gave a
  // callback, raises CMD_GAME_NEED_FIX (the game number, 4 bytes in
  // network byte order) with `key`. Takes no lock of this manager. 0; -1
  // without a peer.
  int RecordRepair(uint32_t game_number, uint32_t key);
  // MESSAGE_SHARE_HASH_UPDATE: shares the game param1 again under the hash
  // of the seed file its directory holds now. 0 when a re-share was
  // attempted; -1 (nothing changes) when the game is not shared or its
  // seed file is unreadable, short or not a valid seed of that game.
  int ProcessShareHashUpdate(CPacketBase* packet, const CInetAddr& source);

  // ---- packets of the share task --------------------------------------------------------------
  // Takes the packet: handled, or released. 0.
  int HandlePacket(CPacketBase* packet, const CInetAddr& source);

  // ---- the end of a download ------------------------------------------------------------------
  // Asks the share task to delete the finished download task of `url` and
  // share the game from `dir`. Safe from the download task's own thread,
  // which must not destroy itself. 0 posted, -1 when the share task does
  // not run.
  int PostFinishedDownload(const std::string& url, const std::string& dir);
  // The work of that message (share task): 0 shared; -1 when the task is
  // gone or no longer finished, else AddShareFile's result.
  int ShareFinishedDownload(const std::string& url, const std::string& dir);

  // The shared games and the share partners on the console.
  void DumpShareTasks() const;

 private:
  struct SharePartner {
    std::unique_ptr<CPeerPartner> partner;
    // The game whose blocks the partner's upload caches hold: the caches
    // name blocks by number only, so they are emptied before serving the
    // partner another game.
    CGameId cache_game;
    // The games the partner fetched from here or was handed over for: a
    // node going away names each in a cancel, which its partner's
    // dispatcher routes by game.
    std::set<CGameId> games;
  };

  static int MessageHandler(tee_msg* msg, void* self);
  int HandleMessage(tee_msg* msg);
  int HandleSocketMessage(const tee_msg* msg);
  int DispatchTimer(const tee_msg* msg);
  void EndTask();
  static int TimerHeartBeatProc(tee_timer* timer, void* self);
  // The heartbeat timer's tick: an early beat for a newly shared game,
  // else the regular beat when it is due. 0.
  int HeartBeatTick();

  // Under the lock.
  MivoroDownLoadTask* CreateTask(const char* url, const char* dir);
  // The buffer manager of the game's share task, or null.
  GameBufferManager* ShareBuffer(const CGameId& game) const;
  // The share partner with the id (its last activity stamped now), or a
  // new one at `source` with `public_tcp_port` while fewer than
  // kMaxPartners exist; null otherwise. The partner is noted as one of
  // `game`.
  CPeerPartner* FindOrAdmitPartner(const CGuid& id, const CInetAddr& source,
                                   uint16_t public_tcp_port, const CGameId& game);
  // Sends every share partner a cancel for each of its games (once per
  // manager), so that no download goes on waiting for blocks from a node
  // that is gone.
  void CancelPartnerships();
  // Empties the partner's caches when they hold another game's blocks.
  void PrepareCaches(CPeerPartner* partner, const CGameId& game);
  // HandlePacket's work under the share lock.
  void HandleLocked(CPacketBase* packet, const CInetAddr& source);
  int HandleDataRequest(uint16_t type, CPacketBase* packet, const CInetAddr& source);
  int HandleBMReqPacket(CPacketBase* packet, const CInetAddr& source);
  int HandlePing(CPacketBase* packet, const CInetAddr& source);
  int HandleIdentityReq(CPacketBase* packet, const CInetAddr& source);
  int HandleCancel(CPacketBase* packet, const CInetAddr& source);
  uint32_t PartnerPlacesLeft() const;
  // Games whose shared blocks were found damaged while serving under the
  // share lock; recorded and told to the host once the lock is let go, so
  // the host's callback never runs holding it.
  void NoteDamagedGame(uint32_t game_number);
  void RecordDamagedGames();
  void ReleaseIdleCaches(uint32_t now);

  CClientPeer* const peer_;
  std::map<CGuid, SharePartner> partners_;
  std::map<CGameId, MivoroDownLoadTask*> tasks_;
  mutable std::recursive_mutex lock_;
  CGameId last_sent_;
  bool partnerships_ended_ = false;  // the cancels of Stop went out
  std::atomic<bool> running_{false};
  std::atomic<int> task_id_{-1};
  std::mutex timer_lock_;  // the timer handle between the task and Stop
  tee_timer* heartbeat_timer_ = nullptr;
  // Heartbeat pacing (share task only, apart from the flag).
  std::atomic<bool> early_beat_{false};
  uint32_t last_beat_ = 0;
  mutable CModuleLog log_{"share_mng.txt", true};
  std::mutex damaged_lock_;
  std::vector<uint32_t> damaged_games_;
};
