#include "download/download_manager.h"

#include <algorithm>
#include <cstdio>

DownLoadManager::DownLoadManager(CClientPeer* peer) : peer_(peer) {}

DownLoadManager::~DownLoadManager() = default;

int DownLoadManager::AddNameServer(const CInetAddr& server) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (std::find(name_servers_.begin(), name_servers_.end(), server) == name_servers_.end()) {
    name_servers_.push_back(server);
  }
  return 0;
}

std::vector<CInetAddr> DownLoadManager::NameServers() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return name_servers_;
}

DownLoadTask* DownLoadManager::FindTask(const void* handle) const {
  if (!handle) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [url, task] : tasks_) {
    if (static_cast<const void*>(task) == handle) return task;
  }
  return nullptr;
}

DownLoadTask* DownLoadManager::FindTaskByUrl(const std::string& url) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = tasks_.find(url);
  return it == tasks_.end() ? nullptr : it->second;
}

DownLoadTask* DownLoadManager::FindTaskByGameNumber(uint32_t /*game_number*/) const {
  // No download task can be created in this build (see CreateTask), so no
  // game number names one.
  return nullptr;
}

DownLoadTask* DownLoadManager::FindTaskByHash(const CGameId&) const { return nullptr; }

int DownLoadManager::GetTaskIdByHash(const CGameId&) const { return -1; }

size_t DownLoadManager::TaskCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return tasks_.size();
}

uint32_t DownLoadManager::ActiveTaskCount() const {
  // Download tasks do not run in this build yet, so none is downloading.
  return 0;
}

DownLoadTask* DownLoadManager::CreateTask(const char* url, const char* dir) {
  // The swarm download engine is not part of this build: refuse honestly.
  std::printf("DownLoadManager::CreateTask %s -> %s: swarm download not available\n",
              url ? url : "(null)", dir ? dir : "(null)");
  (void)peer_;
  return nullptr;
}

// Download tasks do not exist in this build (CreateTask refuses), so the
// operations below are never reached with a task; they report failure.
int DownLoadManager::StartTask(DownLoadTask*) { return -1; }
int DownLoadManager::PauseTask(DownLoadTask*) { return -1; }
int DownLoadManager::DeleteTask(DownLoadTask*, bool) { return -1; }
void DownLoadManager::SetStartMode(DownLoadTask*, int32_t) {}
uint8_t DownLoadManager::TaskState(DownLoadTask*) const { return 97; }
const char* DownLoadManager::TaskDirectory(DownLoadTask*) const { return nullptr; }
std::string DownLoadManager::TaskUrl(DownLoadTask*) const { return {}; }
uint64_t DownLoadManager::TaskTotalSize(DownLoadTask*) const { return 0; }
uint64_t DownLoadManager::TaskDownloadedSize(DownLoadTask*) const { return 0; }
uint32_t DownLoadManager::TaskSpeed(DownLoadTask*) const { return 0; }
int32_t DownLoadManager::TaskMemberCount(DownLoadTask*) const { return 0; }
int32_t DownLoadManager::TaskPartnerCount(DownLoadTask*) const { return 0; }

void DownLoadManager::DumpTasks() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::printf("DownLoadManager: %zu task(s)\n", tasks_.size());
}
