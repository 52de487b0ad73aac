// CShareFileMng: its task, the share tasks and the share partners.
#include "share/share_file_mng.h"

#include <cstdio>
#include <cstring>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download/peer_partner.h"
#include "base/ring_buffer.h"
#include "net/tcp_socket.h"
#include "peer/client_peer.h"
#include "peer/net_packet_message.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_timer.h"

namespace {

constexpr const char* kTag = "SHARE_GAME";
constexpr const char* kTaskName = "ShareFileMng";
constexpr uint32_t kTaskStackParam = 0xFFFF;
constexpr uint32_t kSettleMs = 10;
// The message that carries a finished download's URL and directory to the
// share task.
constexpr uint32_t kFinishedDownloadMsg = 0x5301;

// Drops only one separator, so "a/b//" becomes "a/b/".
std::string WithoutOneTrailingSeparator(std::string dir) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace

CShareFileMng::CShareFileMng(CClientPeer* peer) : peer_(peer) {}

// Stop runs first, so the task and timer are gone before the share tasks, which this map owns, are
// deleted.
CShareFileMng::~CShareFileMng() {
  Stop();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& [game, task] : tasks_) delete task;
  tasks_.clear();
  partners_.clear();
}

// ---- the message task ---------------------------------------------------------------------------

int CShareFileMng::Start() {
  // `running_` becomes true only when the task handles TEE_EVENT_TASK_INIT. A spawn result of 0
  // means no task was made.
  if (running_.load() || task_id_.load() != -1) return -1;
  uint32_t id = tee_msg_task_spawn(kTaskName, &CShareFileMng::MessageHandler, this,
                                   kTaskStackParam, kQueueCapacity);
  if (id == 0) {
    running_.store(false);
    return -1;
  }
  task_id_.store(static_cast<int>(id));
  tee_sleep(kSettleMs);
  return 0;
}

int CShareFileMng::Stop() {
  // Also a task whose start message is still queued: it must not run on
  // into a manager that is going away.
  const int id = task_id_.exchange(-1);
  if (id != -1) tee_task_stop(static_cast<uint32_t>(id));
  {
    std::lock_guard<std::mutex> guard(timer_lock_);
    if (heartbeat_timer_) tee_delete_timer(heartbeat_timer_);
    heartbeat_timer_ = nullptr;
  }
  running_.store(false);
  if (id != -1) tee_sleep(kSettleMs);
  // Partners are told of the end once, on whichever stop comes first.
  CancelPartnerships();
  return 0;
}

// Sends one cancel packet per game per partner, skipping partners with no UDP address or port. For
// example, two partners holding three games and one game send four packets. The flag makes later
// calls do nothing.
void CShareFileMng::CancelPartnerships() {
  if (!peer_) return;
  const CGuid own = peer_->Self().GetId();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (partnerships_ended_) return;
  partnerships_ended_ = true;
  for (const auto& [id, share] : partners_) {
    const CInetAddr to = share.partner->UdpAddress();
    if (to.GetIp() == 0 || to.GetPort() == 0) continue;
    for (const CGameId& game : share.games) {
      peer_->Send(new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, game, own), to,
                  kPortUdp);
    }
  }
}

int CShareFileMng::MessageHandler(tee_msg* msg, void* self) {
  auto* mng = static_cast<CShareFileMng*>(self);
  int rc = mng->HandleMessage(msg);
  // The message is freed here whatever the handler returned. An exit result also drops the timer
  // and clears the task id.
  tee_msg_free(msg);
  if (rc == static_cast<int>(TEE_EVENT_TASK_EXIT)) mng->EndTask();
  return rc;
}

void CShareFileMng::EndTask() {
  {
    std::lock_guard<std::mutex> guard(timer_lock_);
    if (heartbeat_timer_) tee_delete_timer(heartbeat_timer_);
    heartbeat_timer_ = nullptr;
  }
  task_id_.store(-1);
  running_.store(false);
}

int CShareFileMng::HandleMessage(tee_msg* msg) {
  if (msg->type == TEE_EVENT_TASK_INIT) {
    running_.store(true);
    last_beat_ = tee_get_tick();
    std::lock_guard<std::mutex> guard(timer_lock_);
    if (!heartbeat_timer_) {
      // Started on the task's own thread and bound to its id, so each tick comes back here as
      // TEE_EVENT_TIMER and runs DispatchTimer.
      heartbeat_timer_ = tee_start_timer(kEarlyBeatMs, -1, &CShareFileMng::TimerHeartBeatProc,
                                         this, "TimerHeartBeatProc", tee_task_current_id());
    }
    return 0;
  }
  // Before INIT, or once stopped, any message ends the task.
  if (!running_.load() || msg->type == TEE_EVENT_TASK_EXIT) {
    // What the message carries is released with it.
    if (msg->type == TEE_NET_SOCKET_MSG && msg->on_drop) msg->on_drop(msg);
    return static_cast<int>(TEE_EVENT_TASK_EXIT);
  }
  switch (msg->type) {
    case TEE_NET_SOCKET_MSG:
      return HandleSocketMessage(msg);
    case TEE_EVENT_TIMER:
      return DispatchTimer(msg);
    case kFinishedDownloadMsg: {
      // Two zero-terminated texts; never read past the payload.
      const auto* text = reinterpret_cast<const char*>(tee_msg_data(msg));
      // A payload with no zero inside it is dropped. For example, "u\0d\0" has length 4:
      // url_length 1, rest 2, and dir reads one character.
      const size_t url_length = strnlen(text, msg->length);
      if (url_length >= msg->length) return 0;
      const std::string url(text, url_length);
      const size_t rest = msg->length - url_length - 1;
      const std::string dir(text + url_length + 1, strnlen(text + url_length + 1, rest));
      ShareFinishedDownload(url, dir);
      return 0;
    }
    default:
      return 0;
  }
}

int CShareFileMng::HandleSocketMessage(const tee_msg* msg) {
  NetPacketMessage m = ReadNetPacketMessage(msg);
  // The seed is not used here and is released at once.
  if (m.seed) m.seed->Release();
  // TCP and HTTP sources are answered over TCP.
  const CInetAddr source(m.source_ip, m.source_port, msg->kind == 0 || msg->kind == 3);
  if (m.type == MESSAGE_BLOCK_REQUEST_ALL) {
    // The dispatcher added a reference to the connection for this request
    // and gave the connection up: whatever happens to the request, that
    // reference is released here, which closes the connection unless a
    // block transfer keeps it.
    auto* tcp = dynamic_cast<CTcpSocket*>(m.socket);
    if (tcp && m.packet && peer_) {
      // The LAN-sync block server takes its own reference when it starts.
      peer_->ProcessAllBlockRequest(tcp, m.packet, source);
    } else if (tcp && m.packet) {
      tee_console_printf(
          "CClientPeer Recv UnProcessed Message:[MESSAGE_BLOCK_REQUEST_ALL]0x%x:%s From[%s]:%s:%u \n",
          m.type, PacketTypeName(m.type), "TCP", source.IpText().c_str(), source.GetPort());
    } else {
      ColorPrintf(1, "Process MESSAGE_BLOCK_REQUEST_ALL: OnlySuport TCP Socket:%u\n",
                  static_cast<unsigned>(msg->kind));
    }
    if (m.packet) m.packet->Release();
    if (m.socket) m.socket->Release();
    return 0;
  }
  // Any other message without a packet is refused with -1.
  if (!m.packet) return -1;
  return HandlePacket(m.packet, source);
}

int CShareFileMng::DispatchTimer(const tee_msg* msg) {
  // The payload is a copy of the tee_timer. A shorter payload, or one with no callback, is
  // ignored, and one whose param is not this manager is refused.
  if (msg->length < sizeof(tee_timer)) return 0;
  auto* copy = reinterpret_cast<tee_timer*>(const_cast<unsigned char*>(tee_msg_data(msg)));
  if (!copy->callback) return 0;
  if (copy->param != this) {
    tee_console_printf("Error Timer Function param:0x:%p != this(0x%p) Error\n", copy->param,
                static_cast<void*>(this));
    return -1;
  }
  int rc = copy->callback(copy, copy->param);
  if (rc == static_cast<int>(TEE_EVENT_TASK_EXIT)) tee_console_printf("Timer want to stop share thread!\n");
  return rc;
}

int CShareFileMng::TimerHeartBeatProc(tee_timer* /*timer*/, void* self) {
  return static_cast<CShareFileMng*>(self)->HeartBeatTick();
}

// ---- share tasks ------------------------------------------------------------------------------

int CShareFileMng::AddShareFile(const char* url, const char* dir) {
  // Returns 0 on success, -2 while the URL is still downloading, and -1 otherwise.
  DownLoadManager* downloads = peer_ ? peer_->GetDownLoadManager() : nullptr;
  if (!downloads) {
    SYSLOG(LOG_ERR, kTag, "m_pDownloadMng null!");
    return -1;
  }
  if (!url || !dir) return -1;
  if (downloads->FindTaskByUrl(url)) {
    MODLOG(log_, "%s exist in downloading!", url);
    SYSLOG(LOG_ERR, kTag, "%s exist in downloading!", url);
    return -2;
  }
  MivoroDownLoadTask* task = nullptr;
  bool created = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // `shared` is taken under the lock before CreateTask, which may return an existing task. Only
    // a game not shared before counts as created and asks for an early heartbeat.
    CGameId game;
    const bool shared = DownLoadTask::ParseUrl(url, nullptr, 0, nullptr, &game, nullptr) == 0 &&
                        FindShareTask(game) != nullptr;
    task = CreateTask(url, dir);
    created = task && !shared;
  }
  if (!task) {
    MODLOG(log_, "%s:%s CreateTask RETURN NULL!", url, dir);
    SYSLOG(LOG_ERR, kTag, "%s:%s CreateTask RETURN NULL!", url, dir);
    return -1;
  }
  MODLOG(log_, "%s:%s  AddShareFile OK!", url, dir);
  if (created) early_beat_.store(true);
  return 0;
}

MivoroDownLoadTask* CShareFileMng::CreateTask(const char* url, const char* dir) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CGameId game;
  uint32_t number = 0;
  int64_t length = 0;
  if (DownLoadTask::ParseUrl(url, nullptr, 0, &length, &game, &number) != 0) {
    SYSLOG(LOG_ERR, kTag, "ParseUrl :%s Error\n", url);
    return nullptr;
  }
  // Same number and same id returns the existing task unchanged. Same number with a new id is an
  // older version, replaced only after the prefix and directory checks pass.
  MivoroDownLoadTask* same_number = FindShareTaskByGameNumber(number);
  if (same_number && same_number->GetGameId() == game) {
    SYSLOG(LOG_WARNING, kTag, "Share Game:%s  already exist\n", url);
    return same_number;
  }
  // Checked before an older version is dropped: a request that cannot be
  // shared leaves the share that works in place.
  if (std::strncmp(url, kTaskUrlPrefix, std::strlen(kTaskUrlPrefix)) != 0) return nullptr;
  if (tee_is_dir(dir) != 1) {
    SYSLOG(LOG_ERR, kTag, "DST DIR :%s not exist\n", dir);
    return nullptr;
  }
  if (same_number) {
    auto it = tasks_.find(same_number->GetGameId());
    if (it == tasks_.end()) {
      SYSLOG(LOG_ERR, kTag, "Found Share Game:%s But Delte Error\n", url);
      return nullptr;
    }
    tasks_.erase(it);
    delete same_number;
  }

  DownLoadManager* downloads = peer_ ? peer_->GetDownLoadManager() : nullptr;
  std::string save_dir = dir;
  bool tmp = false;
  std::string tmp_dir;
  // With a temporary download path, the task gets <path>/<game id> as its temporary directory, and
  // the save directory loses one trailing separator.
  if (peer_ && peer_->TmpDownloadEnabled()) {
    tmp_dir = peer_->TmpDownloadPath();
    if (!tmp_dir.empty()) {
      tmp = true;
      tmp_dir = WithoutOneTrailingSeparator(tmp_dir) + "/" + game.ToString();
      save_dir = WithoutOneTrailingSeparator(save_dir);
    }
  }
  auto* task = new MivoroDownLoadTask(downloads, url, save_dir, tmp, tmp_dir);
  task->SetGameNumber(number);
  task->SetGameId(game);
  // The buffers only serve. The damage hook forwards a game number to NoteDamagedGame.
  task->GetBufferManager()->SetServeOnly(true);
  task->GetBufferManager()->SetDamageHook(
      [this](uint32_t game_number) { NoteDamagedGame(game_number); });
  task->SetLength(length);
  // The map owns the task; RemoveShareTask, a replacement or the destructor deletes it.
  tasks_.emplace(game, task);
  return task;
}

int CShareFileMng::RemoveShareTask(const CGameId& game) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = tasks_.find(game);
  if (it == tasks_.end()) return -1;
  MivoroDownLoadTask* task = it->second;
  tasks_.erase(it);
  delete task;
  return 0;
}

// `dir` is not used; the game id parsed from the URL alone picks the task.
int CShareFileMng::RemoveShareByUrl(const char* url, const char* /*dir*/) {
  CGameId game;
  if (!url || DownLoadTask::ParseUrl(url, nullptr, 0, nullptr, &game, nullptr) != 0) return -1;
  return RemoveShareTask(game);
}

// The pointer is returned after the lock is released and stays valid only until that task is
// removed or replaced.
MivoroDownLoadTask* CShareFileMng::FindShareTask(const CGameId& game) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = tasks_.find(game);
  return it == tasks_.end() ? nullptr : it->second;
}

// A linear search; the first task in map order with the number wins.
MivoroDownLoadTask* CShareFileMng::FindShareTaskByGameNumber(uint32_t number) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [game, task] : tasks_) {
    if (task->GetGameNumber() == number) return task;
  }
  return nullptr;
}

bool CShareFileMng::IsShared(const CGameId& game) const { return FindShareTask(game) != nullptr; }

size_t CShareFileMng::ShareTaskCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return tasks_.size();
}

// A copy of the keys, so callers can walk it without holding the lock.
std::vector<CGameId> CShareFileMng::SharedGames() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<CGameId> games;
  for (const auto& [game, task] : tasks_) games.push_back(game);
  return games;
}

GameBufferManager* CShareFileMng::ShareBuffer(const CGameId& game) const {
  MivoroDownLoadTask* task = FindShareTask(game);
  return task ? task->GetBufferManager() : nullptr;
}

// ---- partners ---------------------------------------------------------------------------------

int CShareFileMng::AddPartners(std::vector<std::unique_ptr<CPeerPartner>> partners,
                               const CGameId& game) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (std::unique_ptr<CPeerPartner>& partner : partners) {
    if (!partner) continue;
    const CGuid id = partner->GetId();
    // The download's caches hold blocks of a game not known here.
    // A repeated id keeps the partner present, which fetched this game too.
    auto it = partners_.emplace(id, SharePartner{std::move(partner), CGameId(), {}}).first;
    // For a repeated id the map keeps its entry, and the new partner object is destroyed with the
    // unused value. The game is still added to the kept entry's set, and a zero game is never
    // recorded.
    if (!game.IsZero()) it->second.games.insert(game);
  }
  return 0;
}

size_t CShareFileMng::PartnerCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return partners_.size();
}

bool CShareFileMng::HasPartner(const CGuid& id) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return partners_.count(id) != 0;
}

// ---- the end of a download --------------------------------------------------------------------

int CShareFileMng::PostFinishedDownload(const std::string& url, const std::string& dir) {
  // Returns -1 when no task is running to receive the message. For example, url "u" and dir "d"
  // make a 4-byte payload. Once sent, the task owns the message and MessageHandler frees it; after
  // a failed send it is freed here.
  const int id = task_id_.load();
  if (id == -1) return -1;
  // Two texts, each with its terminating zero.
  const size_t length = url.size() + 1 + dir.size() + 1;
  tee_msg* msg = tee_msg_alloc(static_cast<uint32_t>(length));
  if (!msg) return -1;
  msg->type = kFinishedDownloadMsg;
  std::memcpy(tee_msg_data(msg), url.c_str(), url.size() + 1);
  std::memcpy(tee_msg_data(msg) + url.size() + 1, dir.c_str(), dir.size() + 1);
  if (tee_task_send_msg(msg, static_cast<uint32_t>(id)) != 0) {
    tee_msg_free(msg);
    return -1;
  }
  return 0;
}

// Runs on the share task when kFinishedDownloadMsg arrives. Only a download in the finished state
// is deleted from the manager and then shared, so AddShareFile's still-downloading check no longer
// finds it.
int CShareFileMng::ShareFinishedDownload(const std::string& url, const std::string& dir) {
  DownLoadManager* downloads = peer_ ? peer_->GetDownLoadManager() : nullptr;
  if (!downloads) return -1;
  // The manager checks the task against its table under its lock: a task
  // the host deleted meanwhile is never touched, and one it started again
  // (no longer finished) goes on.
  std::shared_ptr<DownLoadTask> task = downloads->FindTaskByUrl(url);
  if (!task || downloads->TaskState(task.get()) != TASK_STATUS_DOWNLOAD_ED) return -1;
  if (downloads->DeleteTask(task.get(), false) != 0) return -1;
  return AddShareFile(url.c_str(), dir.c_str());
}
