// The download manager: the table of download tasks (keyed by URL) and the
// list of name servers that seeds are fetched from.
//
// Thread safety: every method may be called from any thread; the task table
// and the name-server list are guarded by the manager's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/game_id.h"
#include "protocol/inet_addr.h"

class CClientPeer;
class DownLoadTask;


class DownLoadManager {
 public:
  explicit DownLoadManager(CClientPeer* peer);
  ~DownLoadManager();
  DownLoadManager(const DownLoadManager&) = delete;
  DownLoadManager& operator=(const DownLoadManager&) = delete;

  // Adds a name server unless an equal one is listed; 0.
  int AddNameServer(const CInetAddr& server);
  std::vector<CInetAddr> NameServers() const;

  // The same pointer when it is a task of the table, else null. Never
  // dereferences the argument.
  DownLoadTask* FindTask(const void* handle) const;
  DownLoadTask* FindTaskByUrl(const std::string& url) const;
  // The task of the game with this number (the number after "=" in its
  // URL), or null.
  DownLoadTask* FindTaskByGameNumber(uint32_t game_number) const;
  DownLoadTask* FindTaskByHash(const CGameId& game) const;
  // The runtime task id of the game's download task (where its packets
  // go), or -1 when no task of the table downloads that game.
  int GetTaskIdByHash(const CGameId& game) const;
  size_t TaskCount() const;
  // Number of tasks that are downloading (state 4), for the speed limiter.
  uint32_t ActiveTaskCount() const;

  // Creates a task for the URL in dir; null when it cannot be created.
  DownLoadTask* CreateTask(const char* url, const char* dir);

  // Operations on a task of the table (callers check FindTask first).
  int StartTask(DownLoadTask* task);                      // 0, or -1
  int PauseTask(DownLoadTask* task);                      // 0, or -1
  int DeleteTask(DownLoadTask* task, bool delete_files);  // 0, or -1
  void SetStartMode(DownLoadTask* task, int32_t mode);
  uint8_t TaskState(DownLoadTask* task) const;
  const char* TaskDirectory(DownLoadTask* task) const;
  std::string TaskUrl(DownLoadTask* task) const;
  uint64_t TaskTotalSize(DownLoadTask* task) const;
  uint64_t TaskDownloadedSize(DownLoadTask* task) const;
  uint32_t TaskSpeed(DownLoadTask* task) const;
  int32_t TaskMemberCount(DownLoadTask* task) const;
  int32_t TaskPartnerCount(DownLoadTask* task) const;
  void DumpTasks() const;

 private:
  CClientPeer* peer_;
  mutable std::recursive_mutex lock_;
  std::vector<CInetAddr> name_servers_;
  std::map<std::string, DownLoadTask*> tasks_;
};
