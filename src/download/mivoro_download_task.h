// MivoroDownLoadTask: one game's download. Once started it runs on a runtime
// task of its own ("MiVoro_<n>"): its packets, its five periodic timers and
// its start and stop all arrive there as messages, so the game's engines
// never run concurrently with each other. It owns the game's buffer
// (GameBufferManager: seed, held blocks, files), which restores the download
// when the runtime task starts. It fetches the game's seed from a name
// server over HTTP, keeps the game known to the tracker, remembers peer
// addresses whose TCP connections failed lately and decides the final state
// (DOWNLOAD_ED or PAUSE) when its runtime task ends.
//
// Threads: Run, Stop, Start, Pause, Halt, Retire, the getters and the
// destructor run on host threads (never under the manager's lock; the
// control calls one at a time under `control_lock_`); everything else runs
// on the task's runtime task. The timer handles are shared between the two
// sides under `timer_lock_`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "download/dead_address_table.h"
#include "download/download_task.h"
#include "download/game_buffer_manager.h"
#include "download/partner_manager.h"
#include "download/scheduler.h"
#include "overlay/member_manager.h"
#include "download/tracker_join_plan.h"
#include "base/inet_addr.h"

class CClientPeer;
class StatisticsData;
struct tee_msg;
struct tee_timer;

class MivoroDownLoadTask : public DownLoadTask {
 public:
  static constexpr uint32_t kQueueCapacity = 5000;
  // What a timer callback returns to end the task's runtime task.
  static constexpr int kStopThread = 0xFEFB;

  MivoroDownLoadTask(DownLoadManager* manager, const std::string& url, const std::string& save_dir,
                     bool tmp_download, const std::string& tmp_dir);
  // Stops the runtime task when it runs (as Stop), then deletes the buffer
  // and the engines.
  ~MivoroDownLoadTask() override;

  int Pause() override;
  int Start() override;
  int Halt() override;
  int Run() override;
  // Ends the runtime task: a check of the game directory running on it is
  // cancelled at its next block, and the call returns once the task's
  // thread has left the task (at once when called on that thread). 0, or
  // -1 when it was not running.
  int Stop() override;
  int Retire() override;
  int GetTaskId() const override { return task_id_.load(); }
  int GetBlockCount(int* count) const override;
  void SetBlockCount(int count) override { block_count_.store(count); }
  uint32_t GetPartnerMaintainPeriod() const override { return partner_period_ms_; }
  uint32_t GetSchedulerPeriod() const override { return scheduler_period_ms_; }
  // The period of the buffer pass (default 1000 ms): fetching the seed
  // while none is known, finishing a complete game the block path could
  // not finish, saving the bitmap file, the speed figures. Set before the
  // task runs.
  void SetBufferMaintainPeriod(uint32_t ms) { buffer_period_ms_ = ms; }
  int DownLoadGameSeed() override;
  int GetPeerListFromTracker() override;
  StatisticsData* GetStatistics() override;
  GameBufferManager* GetBufferManager() override { return buffer_.get(); }
  CMemberManager* GetMemberManager() override { return members_.get(); }
  CPartnerManager* GetPartnerManager() override { return partners_.get(); }
  // The game's block scheduler (task thread).
  CScheduler* GetScheduler() { return scheduler_.get(); }
  int32_t MemberCount() const override { return static_cast<int32_t>(members_->MemberCount()); }
  int32_t PartnerCount() const override { return static_cast<int32_t>(partners_->PartnerCount()); }
  uint32_t ThreadId() const override { return thread_id_.load(); }

  // Whether a packet may go to `address` over `transport` (0 TCP): false
  // for 30 s after a TCP failure was reported for it.
  bool IsAddressUsable(const CInetAddr& address, int transport) const;
  bool IsRunning() const { return started_.load() && task_id_.load() != -1; }
  // Whether the buffer holds the game's seed (the version asked for, or an
  // installed one being updated). Any thread.
  bool HasSeed() const { return buffer_->HasSeed(); }
  // Prints the buffer's seed (or that none is known yet) on the console.
  void DumpSeed() const;
  // One node that ordered this download as a deploy, and the cookie its
  // reports carry.
  struct DeployOrderer {
    CInetAddr address;
    int cookie = 0;
  };
  // Orderers kept for one task; a further order is answered but not told
  // the progress (a site has a handful of consoles that order deploys).
  static constexpr size_t kMaxDeployOrderers = 8;
  // Marks the task as ordered by a deploy from `requester`, which gets
  // progress reports and the finish carrying `cookie`; a second order (from
  // another node, or with another cookie) is added beside the first. True
  // when this call made the task a deploy. Safe from any thread (a deploy
  // order marks a task while its thread reports progress).
  bool SetDeploy(const CInetAddr& requester, int cookie);
  bool IsDeploy() const;
  // The first orderer (a default address and 0 when none).
  CInetAddr DeployRequester() const;
  int DeployCookie() const;
  std::vector<DeployOrderer> DeployOrderers() const;
  // The node's client peer, or null.
  CClientPeer* Peer() const;
  // The node's own record; false without a client peer.
  bool SelfRecord(CPeerBase* self) const;
  // Sends through the client peer over `kind` (0 TCP, 1 UDP), marking the
  // destination's transport; takes the packet. False without a client peer.
  bool SendThroughPeer(CPacketBase* packet, const CInetAddr& to, int kind) const;
  // A member answered its first ping (task thread): partners are recruited
  // at once instead of at the next partner pass.
  void OnMemberAnswered();
  // At most one report every 500 ms to every node that ordered the deploy.
  int ReportDeployProgress();
  // Tells every orderer that the deploy of `game_number` is complete.
  void SendDeployFinish(uint32_t game_number);

 private:
  enum TimerSlot { kBufferTimer, kPartnerTimer, kMemberTimer, kHeartbeatTimer, kSchedulerTimer,
                   kTimerCount };

  // The control calls with `control_lock_` held.
  int RunLocked();
  int StopLocked();
  // Waits until no message of the task is being handled. Host side.
  void WaitUntilIdle();

  static int ThreadFunction(tee_msg* msg, void* self);
  // The message's work; kStopThread when the runtime task is to end.
  int HandleMessage(tee_msg* msg);
  void StartSequence();
  int StopSequence();
  // kStopThread when the timer's work ended the runtime task, else 0.
  int DispatchTimer(const tee_msg* msg);
  int RoutePacket(const tee_msg* msg);
  void HandleNotification(const tee_msg* msg);

  void CreateTimers();
  void DeleteTimers();
  // Pauses or resumes the buffer-maintenance and scheduler timers.
  void SetTransferTimersPaused(bool paused);
  bool TransferPaused();

  static int TimerBufferMaintainProc(tee_timer* timer, void* self);
  static int TimerPartnerMaintainProc(tee_timer* timer, void* self);
  static int TimerMemberMaintainProc(tee_timer* timer, void* self);
  static int TimerHeartbeatProc(tee_timer* timer, void* self);
  static int TimerSchedulerProc(tee_timer* timer, void* self);
  int Heartbeat();
  // The tracker the task reports to and joins at; zero when none is known.
  CInetAddr TrackerAddress() const;

  uint32_t buffer_period_ms_ = 1000;
  uint32_t scheduler_period_ms_ = 200;
  uint32_t member_period_ms_ = 1000;
  uint32_t heartbeat_period_ms_ = 10000;
  uint32_t partner_period_ms_ = 1000;
  uint32_t last_progress_report_;

  std::mutex control_lock_;
  // Set once the manager has let go of the task: it never runs again.
  bool retired_ = false;
  std::mutex timer_lock_;
  tee_timer* timers_[kTimerCount] = {};
  // A pause asked for before the timers exist: they are created paused.
  bool pause_requested_ = false;

  // The game's engines, all driven from the task's runtime task.
  std::unique_ptr<GameBufferManager> buffer_;
  std::unique_ptr<CMemberManager> members_;
  std::unique_ptr<CPartnerManager> partners_;
  std::unique_ptr<CScheduler> scheduler_;
  DeadAddressTable dead_addresses_;
  TrackerJoinPlan join_plan_;
  std::atomic<int> block_count_{0};
  std::atomic<bool> started_{false};
  std::atomic<int> task_id_{-1};
  std::atomic<uint32_t> thread_id_{0};
  // Messages being handled on the task's thread (0 or 1); a stop waits for
  // 0 before anything of the task may go.
  std::mutex handler_lock_;
  std::condition_variable handler_idle_;
  int handling_ = 0;
  // The stop sequence of the current run has run (task thread; reset by
  // Run before the thread exists).
  bool stop_sequence_done_ = false;

  mutable std::mutex deploy_lock_;  // guards deploy_orderers_
  std::vector<DeployOrderer> deploy_orderers_;
};
