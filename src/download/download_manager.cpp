/*
 * Keeps the node's download tasks in a URL-keyed map of shared pointers under a recursive mutex,
 * and the name servers in a vector under a second mutex. CreateTask checks the URL, directory and
 * game number, then lists a new MivoroDownLoadTask and hands back its raw address as a handle.
 * Every later call looks that handle up in the table before touching the task: the reads do it
 * under the lock, while start, pause, stop and retire take a shared copy first and call the task
 * after releasing the lock. DeleteTask unlists the task, retires it, then may remove its save
 * directory.
 */
#include "download/download_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "download/buffer_manager.h"
#include "download/download_task.h"
#include "download/mivoro_download_task.h"
#include "download/statistics_data.h"
#include "peer/client_peer.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_time.h"

namespace {

// What TaskState reports for a handle that is not in the table; it lies outside the 1 to 9 range
// of the task states.
constexpr uint8_t kUnknownTaskState = 97;

// One counter for the whole process, so managers would share a single rotation; it only ever grows
// and is reduced modulo the list size when read.
std::atomic<uint32_t> g_name_server_turn{0};

// Removes at most one separator of either kind: "a/b/" becomes "a/b", "a/b//" becomes "a/b/".
// Joined paths then get a single "/".
std::string WithoutOneTrailingSeparator(std::string dir) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

// A save directory whose removal would take more than one game with it.
bool IsRootLike(const std::string& dir) {
  // Empty or made only of slashes, backslashes and dots: "/", ".", "..", "./" and "\\" count;
  // "/games" does not.
  return dir.empty() || dir.find_first_not_of("/\\.") == std::string::npos;
}

}  // namespace

DownLoadManager::DownLoadManager(CClientPeer* peer) : peer_(peer) {
  std::srand(tee_get_tick() * 7);
}

DownLoadManager::~DownLoadManager() {
  // The table is emptied under the lock and the tasks are retired outside it, since retiring waits
  // for each task's thread; each task is destroyed when this local map goes unless a finder still
  // holds it.
  std::map<std::string, std::shared_ptr<DownLoadTask>> tasks;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    tasks.swap(tasks_);
  }
  for (auto& [url, task] : tasks) task->Retire();
}

int DownLoadManager::AddNameServer(const CInetAddr& server) {
  std::lock_guard<std::mutex> guard(name_server_lock_);
  // Duplicates are found by CInetAddr equality in a linear search, so the list keeps its insertion
  // order.
  if (std::find(name_servers_.begin(), name_servers_.end(), server) == name_servers_.end()) {
    name_servers_.push_back(server);
  }
  return 0;
}

std::vector<CInetAddr> DownLoadManager::NameServers() const {
  std::lock_guard<std::mutex> guard(name_server_lock_);
  return name_servers_;
}

CInetAddr DownLoadManager::NextNameServer() {
  std::lock_guard<std::mutex> guard(name_server_lock_);
  if (name_servers_.empty()) return CInetAddr();
  // With three servers, turns 0, 1, 2, 3 pick servers 0, 1, 2, 0; adding a server changes the
  // modulus but the counter carries on.
  return name_servers_[g_name_server_turn.fetch_add(1) % name_servers_.size()];
}

DownLoadTask* DownLoadManager::CreateTask(const char* url, const char* dir) {
  if (!url || !dir) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Exact string match: the same game under a differently spelled URL is a different key.
  if (tasks_.count(url)) return nullptr;
  int64_t length = 0;
  CGameId game;
  uint32_t number = 0;
  if (DownLoadTask::ParseUrl(url, nullptr, 0, &length, &game, &number) != 0) {
    SYSLOG(LOG_ERR, "DOWN_MNG", "DownLoad Url :%s Error\n", url);
    return nullptr;
  }
  if (std::strncmp(url, kTaskUrlPrefix, std::strlen(kTaskUrlPrefix)) != 0) return nullptr;
  // The directory is made before the game-number check below, so it exists even when that check
  // refuses the task.
  if (tee_mkdir(dir) != 0) {
    SYSLOG(LOG_ERR, "DOWN_MNG", "Create Game save Dir :%s Error\n", dir);
    return nullptr;
  }
  const std::string save_dir = WithoutOneTrailingSeparator(dir);
  // This lookup takes lock_ again on the same thread; the recursive mutex is what allows it.
  if (FindTaskByGameNumber(number)) {
    SYSLOG(LOG_ERR, "DOWN_MNG", "Create Game:%u:%s SaveTo:%s Already exist![OLD VERSTION]\n",
           number, url, save_dir.c_str());
    return nullptr;
  }
  if (!peer_) return nullptr;

  const bool tmp = peer_->TmpDownloadEnabled();
  std::string tmp_dir;
  // E.g. a temporary path "/tmp/" gives "/tmp/" plus the game id's text.
  if (tmp) tmp_dir = WithoutOneTrailingSeparator(peer_->TmpDownloadPath()) + "/" + game.ToString();
  auto task = std::make_shared<MivoroDownLoadTask>(this, url, save_dir, tmp, tmp_dir);
  // Number, id and length are set before the task is listed, so any thread that finds it sees
  // them.
  task->SetGameNumber(number);
  task->SetGameId(game);
  task->SetLength(length);
  tasks_.emplace(url, task);
  // The table's shared pointer keeps the task alive; the raw pointer is only a handle for later
  // lookups.
  return task.get();
}

// The caller must hold lock_; a linear search comparing addresses only.
bool DownLoadManager::ListedLocked(const DownLoadTask* task) const {
  if (!task) return false;
  for (const auto& [url, t] : tasks_) {
    if (t.get() == task) return true;
  }
  return false;
}

// Returns a copy of the table's reference, so the task outlives a DeleteTask that runs after the
// lock is released.
std::shared_ptr<DownLoadTask> DownLoadManager::Listed(const DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!task) return nullptr;
  for (const auto& [url, t] : tasks_) {
    if (t.get() == task) return t;
  }
  return nullptr;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTask(const void* handle) const {
  // The handle is cast, never dereferenced: an unlisted or destroyed address simply matches
  // nothing.
  return Listed(static_cast<const DownLoadTask*>(handle));
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByUrl(const std::string& url) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = tasks_.find(url);
  return it == tasks_.end() ? nullptr : it->second;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByGameNumber(uint32_t game_number) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [url, task] : tasks_) {
    // The map is ordered by URL, so "first" means the lowest URL among tasks of that number.
    if (task->GetGameNumber() == game_number) return task;
  }
  return nullptr;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByHash(const CGameId& game) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [url, task] : tasks_) {
    if (task->GetGameId() == game) return task;
  }
  return nullptr;
}

int DownLoadManager::GetTaskIdByHash(const CGameId& game) const {
  std::shared_ptr<DownLoadTask> task = FindTaskByHash(game);
  // -1 both when no task has the game and when its task reports no runtime task.
  return task ? task->GetTaskId() : -1;
}

std::vector<uint32_t> DownLoadManager::RunningTaskIds() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<uint32_t> ids;
  for (const auto& [url, task] : tasks_) {
    int id = task->GetTaskId();
    // Tasks whose GetTaskId is -1 are left out.
    if (id != -1) ids.push_back(static_cast<uint32_t>(id));
  }
  return ids;
}

size_t DownLoadManager::TaskCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return tasks_.size();
}

uint32_t DownLoadManager::CountDownloading() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint32_t n = 0;
  for (const auto& [url, task] : tasks_) {
    if (task->GetState() == TASK_STATUS_DOWNLOAD_ING) ++n;
  }
  return n;
}

// Starting and pausing wait for the task (its runtime task's first steps,
// its timers): outside the table lock. A task deleted meanwhile refuses to
// start again.
int DownLoadManager::StartTask(DownLoadTask* task) {
  std::shared_ptr<DownLoadTask> listed = Listed(task);
  // Start runs on the copied reference, so a DeleteTask from another thread meanwhile cannot
  // destroy the task under it.
  return listed ? listed->Start() : -1;
}

int DownLoadManager::PauseTask(DownLoadTask* task) {
  std::shared_ptr<DownLoadTask> listed = Listed(task);
  return listed ? listed->Pause() : -1;
}

void DownLoadManager::StopAllTasks() {
  std::vector<std::shared_ptr<DownLoadTask>> tasks;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A snapshot under the lock; Stop is called outside it because stopping waits for each task's
    // thread.
    for (const auto& [url, task] : tasks_) tasks.push_back(task);
  }
  for (const auto& task : tasks) task->Stop();
}

int DownLoadManager::DeleteTask(DownLoadTask* task, bool delete_files) {
  std::shared_ptr<DownLoadTask> removed;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(),
                           [task](const auto& entry) { return entry.second.get() == task; });
    // A null or unlisted handle gives -1 and leaves the table unchanged.
    if (!task || it == tasks_.end()) return -1;
    // Moved out so the table's reference leaves with the erase and this one is the last the
    // manager holds.
    removed = std::move(it->second);
    tasks_.erase(it);
  }
  // Its thread has left the task when Retire returns: nothing writes into
  // the directory any more.
  removed->Retire();
  // Copied before the reset below, which may destroy the task and its string.
  const std::string dir = removed->GetSaveDir();
  removed.reset();
  if (delete_files) {
    if (IsRootLike(dir)) {
      SYSLOG(LOG_ERR, "DOWN_MNG", "Delete Game Dir :%s refused: not a game directory\n",
             dir.c_str());
    } else {
      // The result of the removal is not checked: DeleteTask returns 0 either way.
      tee_delete_dir(dir.c_str());
    }
  }
  return 0;
}

void DownLoadManager::SetStartMode(DownLoadTask* task, int32_t mode) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An unlisted handle is ignored without an error.
  if (ListedLocked(task)) task->SetStartMode(mode);
}

uint8_t DownLoadManager::TaskState(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ListedLocked(task) ? static_cast<uint8_t>(task->GetState()) : kUnknownTaskState;
}

const char* DownLoadManager::TaskDirectory(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The text belongs to the task and stays valid only as long as the task does; the lock is
  // released on return.
  return ListedLocked(task) ? task->SaveDirText() : nullptr;
}

std::string DownLoadManager::TaskUrl(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ListedLocked(task) ? task->GetUrl() : std::string();
}

uint64_t DownLoadManager::TaskTotalSize(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!ListedLocked(task)) return 0;
  BufferManager* buffer = task->GetBufferManager();
  // With a buffer, its total; without one, the length the URL stated.
  return buffer ? buffer->GetTotalSize() : task->TotalSize();
}

uint64_t DownLoadManager::TaskDownloadedSize(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!ListedLocked(task)) return 0;
  BufferManager* buffer = task->GetBufferManager();
  return buffer ? buffer->GetDownloadedSize() : 0;
}

uint32_t DownLoadManager::TaskSpeed(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!ListedLocked(task)) return 0;
  StatisticsData* stats = task->GetStatistics();
  return stats ? stats->GetDownloadSpeed() : 0;
}

int32_t DownLoadManager::TaskMemberCount(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ListedLocked(task) ? task->MemberCount() : 0;
}

int32_t DownLoadManager::TaskPartnerCount(DownLoadTask* task) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ListedLocked(task) ? task->PartnerCount() : 0;
}

void DownLoadManager::DumpTasks() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The lock is held for the whole listing, so the table cannot change while it prints.
  tee_console_printf("------------------RUNNING TAKS------------------\n");
  for (const auto& [url, task] : tasks_) {
    StatisticsData* stats = task->GetStatistics();
    uint32_t speed = stats ? stats->GetDownloadSpeed() : 0;
    // Speed is shown in units of 1024 bytes: 5120 bytes per second prints as 5k.
    tee_console_printf("[%u] %u-%s:%12s|%2u/%2u:%5uk %s\n", task->ThreadId(), task->GetGameNumber(),
                task->GetGameId().ToString().c_str(), TaskStateName(task->GetState()),
                static_cast<unsigned>(task->PartnerCount()),
                static_cast<unsigned>(task->MemberCount()), speed >> 10, task->GameName().c_str());
  }
}
