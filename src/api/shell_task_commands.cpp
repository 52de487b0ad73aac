// Shell commands on download tasks, shared games and the scheduler's values.
// A command that names a game number does nothing when the library is not
// running or no download task has that number.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api/library_state.h"
#include "api/shell_commands.h"
#include "api/shell_line.h"
#include "settings/debug_switches.h"
#include "content/buffer_snapshot.h"
#include "content/seed_info.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download/statistics_data.h"
#include "download/task_thread_call.h"
#include "peer/client_peer.h"
#include "base/game_id.h"
#include "runtime/tee_console.h"
#include "share/share_file_mng.h"

namespace {

// The fixed game name of the task URLs that "updir" builds.
constexpr const char* kUpdirGameName = "updir";
// The size field of those URLs (the task takes the real size from the seed).
constexpr const char* kUpdirSizeField = "1282175704";

DownLoadManager* Manager() {
  CClientPeer* peer = ClientPeer();
  return peer ? peer->GetDownLoadManager() : nullptr;
}

// The task named by a game-number argument, or null; the reference keeps it
// alive while the command uses it.
std::shared_ptr<DownLoadTask> FindShellTask(const char* args, DownLoadManager** manager = nullptr) {
  DownLoadManager* m = Manager();
  if (manager) *manager = m;
  return m ? m->FindTaskByGameNumber(ShellGameNumber(args)) : nullptr;
}

// How long a dump waits for the task's thread (busy with a long directory
// check, say) before it gives up.
constexpr uint32_t kDumpWaitMs = 5000;

// Runs `work` where it may read the task's engines: on the task's own
// thread while it runs (that thread changes and frees what a dump reads),
// on this one when the task has no thread.
void OnTaskThread(MivoroDownLoadTask& task, const char* name, const std::function<void()>& work) {
  const int id = task.GetTaskId();
  if (!task.IsRunning() || id < 0) {
    work();
    return;
  }
  if (!CallOnTaskThread(static_cast<uint32_t>(id), work, kDumpWaitMs)) {
    tee_console_printf("%s: game %u is busy, nothing shown\n", name, task.GetGameNumber());
  }
}

std::shared_ptr<MivoroDownLoadTask> FindEngineTask(const char* args) {
  return std::static_pointer_cast<MivoroDownLoadTask>(FindShellTask(args));
}

std::string TrimmedCopy(const char* begin, const char* end) {
  while (begin < end && IsShellSpace(*begin)) ++begin;
  while (end > begin && IsShellSpace(end[-1])) --end;
  return std::string(begin, end);
}

}  // namespace

int32_t ShellTaskBitmap(char* args) {
  if (std::shared_ptr<MivoroDownLoadTask> task = FindEngineTask(args)) {
    GameBufferManager* buffer = task->GetBufferManager();
    OnTaskThread(*task, "c", [buffer] {
      const CBufferSnapshot* bitmap = buffer ? buffer->Bitmap() : nullptr;
      // A task without a seed has no bitmap yet: its text is empty.
      tee_console_printf("%s\n", bitmap ? bitmap->ToText().c_str() : "");
    });
  }
  return 0;
}

int32_t ShellTaskPartners(char* args) {
  if (std::shared_ptr<MivoroDownLoadTask> task = FindEngineTask(args)) {
    if (CPartnerManager* partners = task->GetPartnerManager()) {
      OnTaskThread(*task, "p", [partners] { partners->Dump(); });
    }
  }
  return 0;
}

int32_t ShellTaskMembers(char* args) {
  if (std::shared_ptr<MivoroDownLoadTask> task = FindEngineTask(args)) {
    if (CMemberManager* members = task->GetMemberManager()) {
      OnTaskThread(*task, "m", [members] { members->Dump(); });
    }
  }
  return 0;
}

int32_t ShellTaskStop(char* args) {
  if (std::shared_ptr<DownLoadTask> task = FindShellTask(args)) task->Halt();
  return 0;
}

int32_t ShellTaskSeed(char* args) {
  if (auto task = std::static_pointer_cast<MivoroDownLoadTask>(FindShellTask(args))) {
    task->DumpSeed();
  }
  return 0;
}

int32_t ShellGetPeer(char* args) {
  if (std::shared_ptr<DownLoadTask> task = FindShellTask(args)) task->GetPeerListFromTracker();
  return 0;
}

int32_t ShellTaskPause(char* args) {
  DownLoadManager* m = nullptr;
  if (std::shared_ptr<DownLoadTask> task = FindShellTask(args, &m)) m->PauseTask(task.get());
  return 0;
}

int32_t ShellTaskStart(char* args) {
  DownLoadManager* m = nullptr;
  if (std::shared_ptr<DownLoadTask> task = FindShellTask(args, &m)) m->StartTask(task.get());
  return 0;
}

int32_t ShellTaskDelete(char* args) {
  if (args == nullptr || *args == '\0') return -1;
  DownLoadManager* m = nullptr;
  if (std::shared_ptr<DownLoadTask> task = FindShellTask(args, &m)) {
    m->DeleteTask(task.get(), std::strstr(args, " yes") != nullptr);
  }
  return 0;
}

int32_t ShellDeleteShare(char* args) {
  CGameId game;
  const std::string text = args ? TrimmedCopy(args, args + std::strlen(args)) : std::string();
  if (game.FromString(text) != 0) {
    tee_console_printf("GAME HASH ERROR\n");
    return -1;
  }
  // Like the task commands, nothing to do while the library is not running.
  CClientPeer* peer = ClientPeer();
  CShareFileMng* share = peer ? peer->GetShareFileMng() : nullptr;
  return share ? share->RemoveShareTask(game) : 0;
}

int32_t ShellNewTask(char* args) {
  if (args == nullptr || *args == '\0') {
    tee_console_printf("Input error\n");
    return -1;
  }
  const char* comma = std::strchr(args, ',');
  if (comma == nullptr) {
    tee_console_printf("Where to save games\n");
    return -1;
  }
  std::string url = TrimmedCopy(args, comma);
  std::string dir = TrimmedCopy(comma + 1, comma + std::strlen(comma));
  if (dir.empty()) {
    tee_console_printf("Where to save games\n");
    return -1;
  }
  tee_console_printf("dir:%s\n", dir.c_str());
  DownLoadManager* m = Manager();
  if (m == nullptr) return -1;
  return m->CreateTask(url.c_str(), dir.c_str()) ? 0 : -1;
}

int32_t ShellUpdateDir(char* args) {
  if (args == nullptr || *args == '\0') {
    tee_console_printf("Input error\n");
    return -1;
  }
  std::string dir = args;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::string path = dir + "/" + kSeedFileName;
  auto* seed = new CSeedInfo();
  if (seed->ParseSeedFromFile(path.c_str()) != 0) {
    seed->Release();
    tee_console_printf("Load Seed :%s Error\n", path.c_str());
    return -1;
  }
  std::string url = std::string("MVR://") + kUpdirGameName + "&" + kUpdirSizeField + "&" +
                    seed->GetSeedHashText() + "=" + std::to_string(seed->GetGameNumber());
  seed->Release();
  DownLoadManager* m = Manager();
  if (m == nullptr) return -1;
  return m->CreateTask(url.c_str(), dir.c_str()) ? 0 : -1;
}

int32_t ShellFast(char*) {
  bool now = !g_fast.load();
  g_fast.store(now);
  tee_console_printf(now ? "<1>\n" : "<0>\n");
  std::fflush(stdout);
  return 0;
}

int32_t ShellAllTasks(char*) {
  Library().task_dump.store(!Library().task_dump.load());
  if (DownLoadManager* m = Manager()) m->DumpTasks();
  CClientPeer* peer = ClientPeer();
  if (CShareFileMng* share = peer ? peer->GetShareFileMng() : nullptr) share->DumpShareTasks();
  return 0;
}

int32_t ShellTaskSpeed(char* args) {
  DownLoadManager* m = nullptr;
  if (std::shared_ptr<DownLoadTask> task = FindShellTask(args, &m)) {
    StatisticsData* stats = task->GetStatistics();
    tee_console_printf("Curr Down Speed:%u UpSpeed:%u Finished:%" PRIu64 " TotalLen:%" PRIu64 "\n",
                m->TaskSpeed(task.get()), stats ? stats->GetUploadSpeed() : 0u,
                m->TaskDownloadedSize(task.get()), m->TaskTotalSize(task.get()));
  }
  return 0;
}

int32_t ShellSlotTimeout(char* args) {
  uint32_t ms = ShellGameNumber(args);
  if (ms > 500) g_slot_timeout_limit_ms.store(ms);
  return static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
}

int32_t ShellShowSch(char* args) {
  uint32_t game = ShellGameNumber(args);
  g_show_sch_game.store(game);
  tee_console_printf("Show game:%d sch---------------------\n", static_cast<int>(game));
  return 0;
}
