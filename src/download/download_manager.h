// DownLoadManager: owns every download task of the node (keyed by the exact
// URL the host gave) and the list of name servers seeds are fetched from.
//
// Threads: exports, the packet router, the shell and the task threads all
// meet here. The table holds one reference to each task; the finders hand out
// another, so a task found stays alive while its finder uses it even when it
// is deleted meanwhile (the last reference destroys it). The table changes
// only under the manager's (recursive) lock, which is never held while a
// task starts, pauses or stops: those wait for the task's thread, and the
// packet router must not wait with them. The name-server list has a lock of
// its own so that a task thread can read it while the table lock is held
// elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/game_id.h"
#include "base/inet_addr.h"

class CClientPeer;
class DownLoadTask;

class DownLoadManager {
 public:
  // Seeds the process's pseudo-random generator (the block scheduler draws
  // from it).
  explicit DownLoadManager(CClientPeer* peer);
  // Stops every task; each goes with its last reference.
  virtual ~DownLoadManager();
  DownLoadManager(const DownLoadManager&) = delete;
  DownLoadManager& operator=(const DownLoadManager&) = delete;

  CClientPeer* Peer() const { return peer_; }

  // Adds a name server unless an equal one is listed; 0.
  int AddNameServer(const CInetAddr& server);
  std::vector<CInetAddr> NameServers() const;
  // The listed name servers in rotation; the all-zero address when none.
  CInetAddr NextNameServer();

  // Creates a task for the URL, saving into `dir` (created with its
  // parents). Null when the URL is listed already, does not parse, the
  // directory cannot be made, the game number has a task already, or
  // there is no client peer. The task is not started. The pointer is the
  // task's handle: pass it back to the manager's methods, which check it
  // against the table; to use the task itself, find it.
  DownLoadTask* CreateTask(const char* url, const char* dir);

  // The task whose handle (address) this is, or null. Never dereferences
  // the argument.
  std::shared_ptr<DownLoadTask> FindTask(const void* handle) const;
  std::shared_ptr<DownLoadTask> FindTaskByUrl(const std::string& url) const;
  // The first task of the game with this number, or null.
  std::shared_ptr<DownLoadTask> FindTaskByGameNumber(uint32_t game_number) const;
  std::shared_ptr<DownLoadTask> FindTaskByHash(const CGameId& game) const;
  // The runtime task id of the game's download task (where its packets
  // go), or -1 when no task of the table downloads that game.
  int GetTaskIdByHash(const CGameId& game) const;
  size_t TaskCount() const;
  // The runtime task ids of the tasks that run.
  std::vector<uint32_t> RunningTaskIds() const;
  // Tasks in state DOWNLOAD_ING.
  uint32_t CountDownloading() const;

  // Each returns -1 when `task` is not a task of the table.
  int StartTask(DownLoadTask* task);
  int PauseTask(DownLoadTask* task);
  // Ends the runtime task of every task (the tasks stay listed): before
  // the node's transmitter goes, since tasks send through it.
  void StopAllTasks();
  // Removes the task from the table and stops it for good (its thread has
  // left the task when this returns); with `delete_files` its save
  // directory goes too. The task is destroyed with its last reference.
  // 0, or -1.
  int DeleteTask(DownLoadTask* task, bool delete_files);

  // Reads of a task for the exports, made under the lock so a task deleted
  // by another thread meanwhile is never touched. Neutral values (state 97,
  // zero, null) when `task` is not in the table.
  void SetStartMode(DownLoadTask* task, int32_t mode);
  uint8_t TaskState(DownLoadTask* task) const;
  const char* TaskDirectory(DownLoadTask* task) const;
  std::string TaskUrl(DownLoadTask* task) const;
  // The game's size from its seed (0 until the seed is known) and the
  // bytes held of it, as the task's buffer reports them.
  uint64_t TaskTotalSize(DownLoadTask* task) const;
  uint64_t TaskDownloadedSize(DownLoadTask* task) const;
  uint32_t TaskSpeed(DownLoadTask* task) const;
  int32_t TaskMemberCount(DownLoadTask* task) const;
  int32_t TaskPartnerCount(DownLoadTask* task) const;

  // The running-task list on the console.
  void DumpTasks() const;

 private:
  bool ListedLocked(const DownLoadTask* task) const;
  // The table's reference to `task`, or null.
  std::shared_ptr<DownLoadTask> Listed(const DownLoadTask* task) const;

  CClientPeer* const peer_;
  mutable std::recursive_mutex lock_;
  std::map<std::string, std::shared_ptr<DownLoadTask>> tasks_;
  mutable std::mutex name_server_lock_;
  std::vector<CInetAddr> name_servers_;
};
