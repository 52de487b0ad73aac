// Exports that create, drive and query download tasks. Every handle is
// checked against the download manager's table before it is used; an
// unknown or stale handle is never dereferenced.
#include <algorithm>
#include <cstdio>

#include "api/library_state.h"
#include "download/download_task.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"
#include "share/share_file_mng.h"

namespace {

// Status reported by P2PGetStatus for a handle that is not a live task.
constexpr uint8_t kUnknownTaskState = 97;
// TaskState value for which P2PGetSpeed reports 0.
constexpr uint8_t kStatePaused = 5;
// Least time, in ticks of tee_get_tick, between two dumps started from P2PGetSpeed.
constexpr uint32_t kTaskDumpIntervalMs = 1000;

// Null before P2PInit, after close, or when the peer has no download manager.
DownLoadManager* Manager() {
  CClientPeer* peer = ClientPeer();
  return peer ? peer->GetDownLoadManager() : nullptr;
}

// The task behind a handle, or null when the handle is not a live task. The
// reference keeps it alive while the export uses it.
std::shared_ptr<DownLoadTask> Lookup(MivoroTaskHandle handle) {
  DownLoadManager* m = Manager();
  return m ? m->FindTask(handle) : nullptr;
}

// A handle is only the task's address. Exports map it back through Lookup, so a handle is never
// dereferenced itself.
MivoroTaskHandle ToHandle(DownLoadTask* task) { return reinterpret_cast<MivoroTaskHandle>(task); }

}  // namespace

// start_mode 0 creates, starts and then pauses the task; 1 just starts it; 2 and above are passed
// to SetStartMode before the start. Returns null without a manager, url or dir, or when CreateTask
// fails.
MivoroTaskHandle MIVORO_CALL P2PNewTask(const char* url, const char* dir, int32_t start_mode) {
  tee_console_printf("PPNewDownload Url:%s,Dir:%s. begin %u\n", url ? url : "", dir ? dir : "",
              tee_get_tick());
  DownLoadManager* m = Manager();
  if (!m || !url || !dir) return nullptr;
  // A version being downloaded is not shared meanwhile.
  if (CShareFileMng* share = ClientPeer()->GetShareFileMng()) share->RemoveShareByUrl(url, dir);
  DownLoadTask* task = m->CreateTask(url, dir);
  if (!task) return nullptr;
  if (start_mode >= 2) m->SetStartMode(task, start_mode);
  m->StartTask(task);
  // Mode 0 still goes through StartTask, and the pause follows it.
  if (start_mode == 0) m->PauseTask(task);
  tee_console_printf("PPNewDownload Url:%s,Dir:%s. return: %p, end %u\n", url, dir,
              static_cast<void*>(task), tee_get_tick());
  return ToHandle(task);
}

// The reference is dropped on return, so the handle is only an address (null when no task has this
// url). Later exports check it again through Lookup.
MivoroTaskHandle MIVORO_CALL P2PGetTaskFromUrl(const char* url) {
  tee_console_printf("P2PGetTaskFromUrl:%s\n", url ? url : "");
  DownLoadManager* m = Manager();
  if (!m || !url) return nullptr;
  return ToHandle(m->FindTaskByUrl(url).get());
}

// False for an unknown handle. True only when StartTask returns 0.
bool MIVORO_CALL P2PStart(MivoroTaskHandle handle) {
  tee_console_printf("P2PStart----> %p begin %u.\n", static_cast<void*>(handle), tee_get_tick());
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  if (!task) {
    tee_console_printf("P2PStart No this Game %p\n", static_cast<void*>(handle));
    return false;
  }
  bool ok = Manager()->StartTask(task.get()) == 0;
  tee_console_printf("P2PStart %p end %u, return %s.\n", static_cast<void*>(handle), tee_get_tick(),
              ok ? "true" : "false");
  return ok;
}

// False for an unknown handle, otherwise whether PauseTask returned 0.
bool MIVORO_CALL P2PPause(MivoroTaskHandle handle) {
  tee_console_printf("%s---->\n", "P2PPause");
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  if (!task) {
    tee_console_printf("P2PPause\n");
    return false;
  }
  tee_console_printf("P2PPause \n");
  return Manager()->PauseTask(task.get()) == 0;
}

// With delete_files 0, the task is removed but its files stay, and its url and dir are shared
// again. If that removal fails, the code falls through and DeleteTask is tried once more with the
// same false flag.
bool MIVORO_CALL P2PDelete(MivoroTaskHandle handle, uint8_t delete_files) {
  tee_console_printf("%s---->\n", "P2PDelete");
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  if (!task) {
    tee_console_printf("P2PDelete :%s\n", delete_files ? "true" : "false");
    return false;
  }
  DownLoadManager* m = Manager();
  if (!delete_files) {
    // Keep the files and share the finished part of the game instead.
    std::string url = task->GetUrl();
    std::string dir = task->GetSaveDir();
    if (m->DeleteTask(task.get(), false) == 0) {
      // The share result is not checked; the delete counts as done.
      P2PAddShareFile(url.c_str(), dir.c_str());
      return true;
    }
  }
  return m->DeleteTask(task.get(), delete_files != 0) == 0;
}

const char* MIVORO_CALL P2PGetFileName(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  return task ? Manager()->TaskDirectory(task.get()) : nullptr;
}

uint64_t MIVORO_CALL P2PGetFileSize(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  return task ? Manager()->TaskTotalSize(task.get()) : 0;
}

// Also drives the debug dump: with task_dump on, tasks and shares are dumped at most once per
// interval. The unsigned subtraction survives tick wrap: last 4294967000 and now 500 give 796, so
// there is no dump yet.
uint32_t MIVORO_CALL P2PGetSpeed(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  if (!task) return 0;
  DownLoadManager* m = Manager();
  LibraryState& lib = Library();
  uint32_t now = tee_get_tick();
  if (lib.task_dump.load() && now - lib.last_task_dump.load() > kTaskDumpIntervalMs) {
    lib.last_task_dump.store(now);
    m->DumpTasks();
    if (CShareFileMng* share = ClientPeer()->GetShareFileMng()) share->DumpShareTasks();
  }
  // A paused task reports 0 whatever its manager speed says.
  if (m->TaskState(task.get()) == kStatePaused) return 0;
  return m->TaskSpeed(task.get());
}

// The downloaded size is capped at the total, so 1200 downloaded of 1000 gives 1000. Returns 0 for
// an unknown handle.
uint64_t MIVORO_CALL P2PGetCapability(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  if (!task) return 0;
  return std::min(Manager()->TaskDownloadedSize(task.get()),
                  Manager()->TaskTotalSize(task.get()));
}

// Returns kUnknownTaskState for an unknown handle, otherwise the manager's state byte.
uint8_t MIVORO_CALL P2PGetStatus(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  if (!task) {
    tee_console_printf("PPGetDownloadStatus\n");
    return kUnknownTaskState;
  }
  return Manager()->TaskState(task.get());
}

// 0 for an unknown handle, as in P2PGetPartnerNum.
int32_t MIVORO_CALL P2PGetMemberNum(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  return task ? Manager()->TaskMemberCount(task.get()) : 0;
}

int32_t MIVORO_CALL P2PGetPartnerNum(MivoroTaskHandle handle) {
  std::shared_ptr<DownLoadTask> task = Lookup(handle);
  return task ? Manager()->TaskPartnerCount(task.get()) : 0;
}
