#include "download/unheld_blocks.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "content/buffer_snapshot.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "runtime/tee_timer.h"

namespace {

constexpr uint8_t kStateDone = TASK_STATUS_DOWNLOAD_ED;
// The timer library's smallest interval: the probe runs on the task's next
// timer tick.
constexpr uint32_t kProbeDelayMs = 1;

// One outstanding question per task: `asked` counts the questions, and an
// answer taken after question n sets `answered` to n.
struct Probe {
  uint64_t asked = 0;
  uint64_t answered = 0;
  int32_t count = kUnheldNotKnown;
  int waiters = 0;
};

std::mutex g_lock;
std::condition_variable g_answer;
// Keyed by the task's address; an entry lives while a host thread waits.
std::map<const void*, Probe> g_probes;

// Runs on the task's own thread (the task delivered the expiry only because
// `param` is the task itself), where its bitmaps may be read.
int ProbeOnTaskThread(tee_timer*, void* param) {
  auto* task = static_cast<MivoroDownLoadTask*>(static_cast<DownLoadTask*>(param));
  int32_t count = kUnheldNotKnown;
  const CBufferSnapshot* own = task->GetBufferManager()->Bitmap();
  int blocks = 0;
  if (own && !own->Empty() && task->GetBlockCount(&blocks) == 0 && blocks > 0) {
    std::vector<CPeerPartner*> partners;
    task->GetPartnerManager()->AllPartners(&partners);
    std::vector<const CBufferSnapshot*> bitmaps;
    bitmaps.reserve(partners.size());
    for (const CPeerPartner* p : partners) bitmaps.push_back(&p->Bitmap());
    count = static_cast<int32_t>(CountUnheldBlocks(*own, static_cast<uint32_t>(blocks), bitmaps));
  }
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_probes.find(param);
  if (it == g_probes.end()) return 0;  // nobody waits any more
  it->second.count = count;
  it->second.answered = it->second.asked;
  g_answer.notify_all();
  return 0;
}

}  // namespace

uint32_t CountUnheldBlocks(const CBufferSnapshot& own, uint32_t block_count,
                           const std::vector<const CBufferSnapshot*>& partners) {
  uint32_t count = 0;
  for (uint32_t block = 0; block < block_count; ++block) {
    if (own.TestSlotBit(block)) continue;
    bool held = false;
    for (const CBufferSnapshot* bitmap : partners) {
      if (bitmap && bitmap->TestSlotBit(block)) {
        held = true;
        break;
      }
    }
    if (!held) ++count;
  }
  return count;
}

int32_t QueryUnheldBlocks(DownLoadManager* manager, DownLoadTask* task, uint32_t wait_ms) {
  if (!manager || !task) return kUnheldUnknownTask;
  // Only locked reads of the manager reach the task from here: another host
  // thread may delete it at any moment.
  const std::string url = manager->TaskUrl(task);
  if (url.empty()) return kUnheldUnknownTask;
  if (manager->TaskState(task) == kStateDone) return 0;
  CGameId game;
  if (DownLoadTask::ParseUrl(url.c_str(), nullptr, 0, nullptr, &game, nullptr) != 0) {
    return kUnheldNotKnown;
  }
  const int runtime_task = manager->GetTaskIdByHash(game);
  if (runtime_task <= 0) return kUnheldNotKnown;

  void* const key = static_cast<void*>(task);
  std::unique_lock<std::mutex> guard(g_lock);
  Probe& probe = g_probes[key];
  const uint64_t question = ++probe.asked;
  ++probe.waiters;
  guard.unlock();
  // Should the task be gone or stop before the expiry, the expiry is
  // dropped (or refused by another task, whose address differs) and the
  // wait below times out.
  tee_timer* timer = tee_start_timer(kProbeDelayMs, 1, &ProbeOnTaskThread, key,
                                     "UnheldBlocks", static_cast<uint32_t>(runtime_task));
  guard.lock();
  Probe& waiting = g_probes[key];
  if (timer) {
    g_answer.wait_for(guard, std::chrono::milliseconds(wait_ms),
                      [&] { return waiting.answered >= question; });
  }
  const int32_t count = waiting.answered >= question ? waiting.count : kUnheldNotKnown;
  if (--waiting.waiters == 0) g_probes.erase(key);
  return count;
}
