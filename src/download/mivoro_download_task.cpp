#include "download/mivoro_download_task.h"

#include <cstdio>

#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/download_manager.h"
#include "download/task_thread_call.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/net_packet_message.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_timer.h"
#include "share/share_file_mng.h"

namespace {

constexpr uint32_t kTaskStackParam = 0xFFFF;
constexpr uint32_t kRunSettleMs = 100;
constexpr int kPauseWaitRounds = 4;
constexpr uint32_t kPauseWaitMs = 50;
constexpr uint32_t kNotifyDeadAddress = 1;
constexpr uint32_t kNotifyLanPing = 0x1401;
constexpr uint32_t kNotifyRegistered = 0x1203;
// Two data-exchange codes without names of their own; they belong to the
// game's buffer like the other block traffic.
constexpr uint16_t kDataCode130C = 0x130C;
constexpr uint16_t kDataCode1310 = 0x1310;
// The client type of server machines, whose deployed games are shared.
constexpr uint16_t kDeployShareClientType = 5;

std::atomic<int> g_task_name_counter{1};

}  // namespace

MivoroDownLoadTask::MivoroDownLoadTask(DownLoadManager* manager, const std::string& url,
                                       const std::string& save_dir, bool tmp_download,
                                       const std::string& tmp_dir)
    : DownLoadTask(manager, url, save_dir, tmp_download, tmp_dir),
      last_progress_report_(tee_get_tick()),
      buffer_(std::make_unique<GameBufferManager>(this)),
      members_(std::make_unique<CMemberManager>(this)),
      partners_(std::make_unique<CPartnerManager>(this)),
      scheduler_(std::make_unique<CScheduler>(this)),
      join_plan_(tee_get_tick()) {}

MivoroDownLoadTask::~MivoroDownLoadTask() {
  {
    std::lock_guard<std::mutex> guard(control_lock_);
    if (IsRunning()) {
      StopLocked();
    } else if (tee_current_thread_id() != thread_id_.load()) {
      // A task that ended by itself may still be on its last message.
      WaitUntilIdle();
    }
  }
  // The scheduler's slots go first: nothing else points into them.
  scheduler_.reset();
  buffer_.reset();
  members_.reset();
  partners_.reset();
}

StatisticsData* MivoroDownLoadTask::GetStatistics() { return &buffer_->Statistics(); }

CClientPeer* MivoroDownLoadTask::Peer() const { return Manager() ? Manager()->Peer() : nullptr; }

bool MivoroDownLoadTask::SelfRecord(CPeerBase* self) const {
  CClientPeer* peer = Peer();
  if (!peer) return false;
  *self = peer->Self();
  return true;
}

bool MivoroDownLoadTask::SendThroughPeer(CPacketBase* packet, const CInetAddr& to, int kind) const {
  CClientPeer* peer = Peer();
  if (!peer) {
    packet->Release();
    return false;
  }
  CInetAddr destination = to;
  destination.SetTcp(kind == kPortTcp);
  peer->Send(packet, destination, kind);
  return true;
}

CInetAddr MivoroDownLoadTask::TrackerAddress() const {
  CClientPeer* peer = Peer();
  if (!peer) return CInetAddr();
  std::vector<CInetAddr> trackers = peer->Trackers();
  return trackers.empty() ? CInetAddr() : trackers.front();
}

// ---- host-side control -------------------------------------------------------------------

int MivoroDownLoadTask::Run() {
  std::lock_guard<std::mutex> guard(control_lock_);
  return RunLocked();
}

int MivoroDownLoadTask::RunLocked() {
  if (IsRunning() || retired_) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "MiVoro_%d", g_task_name_counter.fetch_add(1));
  // A stop of an earlier run cancelled its check; this run checks anew.
  buffer_->FileSystem().SetCancel(false);
  stop_sequence_done_ = false;
  // Set before the task exists: its first message must not find the task
  // stopped.
  started_.store(true);
  uint32_t id = tee_msg_task_spawn(name, &MivoroDownLoadTask::ThreadFunction, this,
                                   kTaskStackParam, kQueueCapacity);
  if (id == 0) {
    started_.store(false);
    return -1;
  }
  task_id_.store(static_cast<int>(id));
  tee_sleep(kRunSettleMs);
  return 0;
}

int MivoroDownLoadTask::Stop() {
  std::lock_guard<std::mutex> guard(control_lock_);
  return StopLocked();
}

int MivoroDownLoadTask::Retire() {
  std::lock_guard<std::mutex> guard(control_lock_);
  retired_ = true;
  return StopLocked();
}

int MivoroDownLoadTask::StopLocked() {
  const bool running = IsRunning();
  tee_console_printf("m_bIsRunning:%s\n", running ? "true" : "false");
  if (running) {
    const int id = task_id_.load();
    started_.store(false);
    // A check of the game directory running on the task (restoring, a new
    // seed, the final check) ends at its next block instead of reading the
    // whole game first.
    buffer_->FileSystem().SetCancel(true);
    DeleteTimers();
    // The runtime task runs the stop sequence on its way out, which decides
    // the final state. This waits a bounded time for the task to leave the
    // task table, then takes it out by force.
    tee_task_stop(static_cast<uint32_t>(id));
    task_id_.store(-1);
  }
  // A task that ended by itself may still be on its last message. Either
  // way the thread must be out of the task before the caller goes on: the
  // caller may delete the task, its buffer and its engines next.
  if (tee_current_thread_id() != thread_id_.load()) WaitUntilIdle();
  return running ? 0 : -1;
}

void MivoroDownLoadTask::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(handler_lock_);
  handler_idle_.wait(lock, [this] { return handling_ == 0; });
}

int MivoroDownLoadTask::Start() {
  std::lock_guard<std::mutex> control(control_lock_);
  if (retired_) return -1;
  if (!IsRunning()) {
    {
      std::lock_guard<std::mutex> guard(timer_lock_);
      pause_requested_ = false;
    }
    return RunLocked();
  }
  SetTransferTimersPaused(false);
  SetState(TASK_STATUS_DOWNLOAD_ING);
  return 0;
}

int MivoroDownLoadTask::Pause() {
  std::lock_guard<std::mutex> control(control_lock_);
  for (int n = kPauseWaitRounds; n > 0; --n) {
    {
      std::lock_guard<std::mutex> guard(timer_lock_);
      if (timers_[kBufferTimer]) break;
    }
    tee_console_printf("WAIT..................n=%d.\n", n);
    tee_sleep(kPauseWaitMs);
  }
  SetTransferTimersPaused(true);
  SetState(TASK_STATUS_PAUSE);
  return 0;
}

int MivoroDownLoadTask::Halt() {
  std::lock_guard<std::mutex> control(control_lock_);
  if (IsRunning()) return StopLocked();
  SetTransferTimersPaused(true);
  SetState(TASK_STATUS_PAUSE);
  return 0;
}

int MivoroDownLoadTask::GetBlockCount(int* count) const {
  int n = block_count_.load();
  if (n == 0) return -1;
  if (count) *count = n;
  return 0;
}

bool MivoroDownLoadTask::TransferPaused() {
  std::lock_guard<std::mutex> guard(timer_lock_);
  return pause_requested_;
}

void MivoroDownLoadTask::SetTransferTimersPaused(bool paused) {
  std::lock_guard<std::mutex> guard(timer_lock_);
  // Remembered for timers created later: a pause that comes before the
  // start message has made them must not be lost.
  pause_requested_ = paused;
  for (TimerSlot slot : {kBufferTimer, kSchedulerTimer}) {
    if (!timers_[slot]) continue;
    if (paused) {
      tee_pause_timer(timers_[slot]);
    } else {
      tee_resume_timer(timers_[slot]);
    }
  }
}

bool MivoroDownLoadTask::IsAddressUsable(const CInetAddr& address, int transport) const {
  return dead_addresses_.IsUsable(address, transport, tee_get_tick());
}

// ---- the runtime task ----------------------------------------------------------------------

int MivoroDownLoadTask::ThreadFunction(tee_msg* msg, void* self) {
  auto* task = static_cast<MivoroDownLoadTask*>(self);
  {
    std::lock_guard<std::mutex> lock(task->handler_lock_);
    ++task->handling_;
  }
  task->thread_id_.store(tee_current_thread_id());
  int rc = task->HandleMessage(msg);
  tee_msg_free(msg);
  // A stop asked for while this message was handled ends the task's loop
  // before it reads another message (the exit message among them): the
  // stop sequence runs now, so the final state is decided.
  const bool ending = rc == kStopThread || tee_task_stop_requested();
  if (ending && !task->stop_sequence_done_) task->StopSequence();
  {
    // The last touch of the task: a stop waiting for this may delete it
    // as soon as the lock is released.
    std::lock_guard<std::mutex> lock(task->handler_lock_);
    --task->handling_;
    task->handler_idle_.notify_all();
  }
  return ending ? static_cast<int>(TEE_EVENT_TASK_EXIT) : 0;
}

int MivoroDownLoadTask::HandleMessage(tee_msg* msg) {
  if (msg->type == TEE_EVENT_TASK_INIT) {
    StartSequence();
    return 0;
  }
  if (!started_.load() || msg->type == TEE_EVENT_TASK_EXIT) {
    if (msg->type == TEE_NET_SOCKET_MSG) {
      NetPacketMessage m = ReadNetPacketMessage(msg);
      if (m.packet) m.packet->Release();
      if (m.seed) m.seed->Release();
    }
    DropTaskCall(msg);
    return StopSequence();
  }
  switch (msg->type) {
    case TEE_EVENT_TIMER:
      // A timer whose work ended the task ran the stop sequence already.
      if (DispatchTimer(msg) == kStopThread) return kStopThread;
      break;
    case TEE_NET_SOCKET_MSG:
      RoutePacket(msg);
      // The block that completed the game ends the download now instead of
      // at the next buffer pass (up to a period later), which stays the
      // retry. A paused task finishes when it is resumed.
      if (buffer_->TakeCompletedByBlock() && !TransferPaused() &&
          buffer_->FinishIfComplete() == kStopThread) {
        return StopSequence();
      }
      break;
    case TEE_NET_EVENT_MSG:
      HandleNotification(msg);
      break;
    case kTaskCallMsg:
      RunTaskCall(msg);
      break;
    default:
      break;
  }
  return started_.load() ? 0 : kStopThread;
}

void MivoroDownLoadTask::StartSequence() {
  started_.store(true);
  // May check the whole game directory, before any timer runs.
  buffer_->RestoreState();
  // Stopped while restoring (a check cancelled): no timers for a task on
  // its way out; the stop sequence decides the state.
  if (!started_.load() || tee_task_stop_requested()) return;
  // A pause may come from the host's thread at any time: read it once, under
  // the lock that guards it.
  const bool paused = TransferPaused();
  if (!buffer_->SeedRefused()) {
    SetState(paused ? TASK_STATUS_PAUSE : TASK_STATUS_DOWNLOAD_ING);
  }
  CreateTimers();
  // The first steps at once rather than at the timers' first ticks (a
  // second away); the timers repeat them while they are needed.
  if (!buffer_->SeedRefused() && !paused) {
    if (!buffer_->IsInited() && !buffer_->HoldsOtherGame()) DownLoadGameSeed();
    if (!buffer_->IsFinished() && Peer() && Peer()->RegState() == kRegDone) {
      GetPeerListFromTracker();
    }
  }
}

void MivoroDownLoadTask::OnMemberAnswered() {
  if (!buffer_->IsFinished()) partners_->RecruitNow();
}

int MivoroDownLoadTask::StopSequence() {
  stop_sequence_done_ = true;
  DeleteTimers();
  // Decided before the task is marked stopped, while the buffer's state
  // is whole.
  const bool complete = buffer_->IsFinished();
  const int state = complete                  ? TASK_STATUS_DOWNLOAD_ED
                    : buffer_->SeedRefused() ? TASK_STATUS_ERROR
                                             : TASK_STATUS_PAUSE;
  SetState(state);
  // A node leaving before its game is complete tells its partners, or they
  // keep its slots (and end-game blocks) until they find it dead. A
  // complete game's partners were handed on already.
  if (!complete && partners_) partners_->HandOverPassivePartners(nullptr);
  int blocks = 0;
  GetBlockCount(&blocks);
  SYSLOG(LOG_INFO, "BUFF_MNG", "%u : TASK IS FINISHED :BlkCount:%u SetSate:%u\n", GetGameNumber(),
         static_cast<unsigned>(blocks), static_cast<unsigned>(state));
  // A deploy to a server machine ends with the game shared. The share task
  // deletes this task, which cannot happen on its own thread; its delete
  // waits until this thread has left the task.
  CClientPeer* peer = Peer();
  const bool hand_over =
      complete && IsDeploy() && peer && peer->ClientType() == kDeployShareClientType;
  const std::string url = GetUrl();
  const std::string dir = GetSaveDir();
  task_id_.store(-1);
  started_.store(false);
  if (hand_over) {
    if (CShareFileMng* share = peer->GetShareFileMng()) share->PostFinishedDownload(url, dir);
  }
  return kStopThread;
}

void MivoroDownLoadTask::CreateTimers() {
  struct TimerSetup {
    TimerSlot slot;
    uint32_t period;
    tee_timer_cb callback;
    const char* name;
  };
  const TimerSetup setups[] = {
      {kBufferTimer, buffer_period_ms_, &TimerBufferMaintainProc, "TimerBufferMaintainProc"},
      {kPartnerTimer, partner_period_ms_, &TimerPartnerMaintainProc, "TimerPartnerMaintainProc"},
      {kMemberTimer, member_period_ms_, &TimerMemberMaintainProc, "TimerMemberMaintainProc"},
      {kHeartbeatTimer, heartbeat_period_ms_, &TimerHeartbeatProc, "TimerHeartbeatProc"},
      {kSchedulerTimer, scheduler_period_ms_, &TimerSchedulerProc, "TimerSchedulerProc"},
  };
  const uint32_t owner = static_cast<uint32_t>(task_id_.load() == -1 ? 0 : task_id_.load());
  std::lock_guard<std::mutex> guard(timer_lock_);
  for (const TimerSetup& s : setups) {
    if (timers_[s.slot]) continue;
    timers_[s.slot] = tee_start_timer(s.period, -1, s.callback, this, s.name,
                                      owner != 0 ? owner : tee_task_current_id());
  }
  if (pause_requested_) {
    for (TimerSlot slot : {kBufferTimer, kSchedulerTimer}) {
      if (timers_[slot]) tee_pause_timer(timers_[slot]);
    }
  }
}

void MivoroDownLoadTask::DeleteTimers() {
  std::lock_guard<std::mutex> guard(timer_lock_);
  for (tee_timer*& t : timers_) {
    if (t) tee_delete_timer(t);
    t = nullptr;
  }
}

int MivoroDownLoadTask::DispatchTimer(const tee_msg* msg) {
  if (msg->length < sizeof(tee_timer)) return 0;
  auto* copy = reinterpret_cast<tee_timer*>(const_cast<unsigned char*>(tee_msg_data(msg)));
  if (!copy->callback) return 0;
  if (copy->param != this) {
    tee_console_printf("Error Timer Function param:0x:%p != this(0x%p) Error\n", copy->param,
                static_cast<void*>(this));
    return 0;
  }
  if (copy->callback(copy, copy->param) == kStopThread) {
    tee_console_printf("Timer want to stop mivoro thread!\n");
    return StopSequence();
  }
  return 0;
}

void MivoroDownLoadTask::HandleNotification(const tee_msg* msg) {
  if (msg->code == kNotifyDeadAddress) {
    dead_addresses_.Report(CInetAddr(msg->kind, static_cast<uint16_t>(msg->extra), true),
                           tee_get_tick());
  }
  // The node was registered: the join waits for that (the member pass
  // after it would come up to a second later).
  if (msg->code == kNotifyRegistered && !buffer_->IsFinished()) GetPeerListFromTracker();
  if (msg->code == kNotifyLanPing) {
    // A node of this network pinged: its id comes as 32 hexadecimal digits
    // after the port.
    NetLanPing ping = ReadNetLanPing(msg);
    CGuid id;
    if (ping.valid && id.FromString(ping.id_text.c_str()) == 0) members_->OnLanPing(id, ping.port);
  }
}

int MivoroDownLoadTask::RoutePacket(const tee_msg* msg) {
  NetPacketMessage m = ReadNetPacketMessage(msg);
  if (m.type == TEE_PEER_SEED_DATA) {
    if (m.packet) m.packet->Release();
    if (!m.seed) return -1;
    tee_console_printf("ParsePacket=========================SeedRingBuffer :%p Len:%u\n",
                static_cast<void*>(m.seed), msg->extra);
    const int rc = buffer_->ProcessGameSeed(m.seed, msg->extra);
    // Partners found while the seed was on its way could not be asked for
    // their bitmaps: now they can.
    if (rc == 0 && buffer_->IsInited()) partners_->RequestBitmapsNow();
    return rc;
  }
  if (m.seed) m.seed->Release();
  if (!m.packet) return -1;
  // TCP and HTTP sources are answered over TCP.
  const CInetAddr from(m.source_ip, m.source_port, msg->kind == 0 || msg->kind == 3);
  switch (m.type) {
    case TEE_PEER_DATA_REQ_SLOT:
    case TEE_PEER_DATA_REQ_PKT:
    case kDataCode130C:
    case TEE_PEER_DATA_MSG:
    case kDataCode1310:
    case TEE_PEER_BUFF_BM_REQ:
      return buffer_->HandlePacket(m.packet, from);
    case TEE_PEER_JOIN_ACK:
    case TEE_PEER_SHARE_PEER_ACK:
    case TEE_PEER_PING:
    case TEE_PEER_PONG:
    case TEE_PEER_GOSSIP:
    case TEE_PEER_MEMBER_REQ:
    case TEE_PEER_MEMBER_ACK:
    case TEE_NAT_TRANS_CMD: {
      int rc = members_->ParsePacket(m.type, m.packet, from);
      m.packet->Release();
      return rc;
    }
    case TEE_PEER_BUFF_BM:
    case TEE_PEER_IDENTITY_REQ:
    case TEE_PEER_IDENTITY_ACK:
    case TEE_PEER_PARTNER_CANCLE: {
      int rc = partners_->ParsePacket(m.type, m.packet, from);
      m.packet->Release();
      return rc;
    }
    default:
      m.packet->Release();
      return -1;
  }
}

void MivoroDownLoadTask::DumpSeed() const {
  CSeedInfo* seed = buffer_->AcquireSeed();
  if (!seed) {
    tee_console_printf("%u : no seed yet\n", GetGameNumber());
    return;
  }
  seed->Dump(false);
  seed->Release();
}

// ---- timers ------------------------------------------------------------------------------

int MivoroDownLoadTask::TimerBufferMaintainProc(tee_timer*, void* self) {
  auto* task = static_cast<MivoroDownLoadTask*>(self);
  // A refused seed ends the download: fetching it again would bring the
  // same seed.
  if (task->buffer_->SeedRefused()) return kStopThread;
  return task->buffer_->Maintain();
}

int MivoroDownLoadTask::TimerPartnerMaintainProc(tee_timer*, void* self) {
  static_cast<MivoroDownLoadTask*>(self)->partners_->Maintain();
  return 0;
}

int MivoroDownLoadTask::TimerMemberMaintainProc(tee_timer*, void* self) {
  // Member upkeep asks the tracker for peers when it needs them; the join
  // plan paces those requests.
  static_cast<MivoroDownLoadTask*>(self)->members_->Maintain();
  return 0;
}

int MivoroDownLoadTask::TimerSchedulerProc(tee_timer*, void* self) {
  // A pass that finds nothing to do is no reason to stop the task.
  static_cast<MivoroDownLoadTask*>(self)->scheduler_->Maintain();
  return 0;
}

int MivoroDownLoadTask::TimerHeartbeatProc(tee_timer*, void* self) {
  return static_cast<MivoroDownLoadTask*>(self)->Heartbeat();
}
