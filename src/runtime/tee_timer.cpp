// The timer library: a tick source posts ticks into the timer queue; the
// timer thread runs the delta list (CTimerList) and carries out commands that
// other threads post (insert, delete, new interval, list dump).
//
// Handles: every live record is in a registry guarded by a lock. Calls that
// take a handle look it up there first, and the timer thread removes a record
// from the registry (under the same lock) before freeing it, so a stale handle
// is refused instead of touching freed memory.
#include "runtime/tee_timer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_tick.h"
#include "runtime/tee_timer_list.h"

namespace {

constexpr uint32_t kQueueCapacity = 1000;
constexpr uint32_t kDefaultPeriodMs = 200;

enum Command : uint32_t {
  kTick = 0,
  kInsert = 101,
  kDelete = 102,
  kSetInterval = 106,
  kShow = 200,
  kQuit = 999,  // ends the timer thread at shutdown
};

struct CommandBody {
  uint32_t interval_ms;
  tee_timer* timer;
};

struct TimerLibrary {
  std::mutex life;  // serialises init and deinit
  std::atomic<int> state{0};  // 0 never initialised, 1 running, -1 shut down
  std::atomic<bool> shutting_down{false};
  std::atomic<uint32_t> period{0};
  tee_msg_q* queue = nullptr;
  tee_thread* thread = nullptr;
  tee_sem* started = nullptr;
  tee_tick_source* ticks = nullptr;
  CTimerList list;  // timer thread only (pause/resume under `handles`)
  std::mutex handles;
  std::unordered_set<tee_timer*> live;  // guarded by `handles`
};

// Never destroyed: the tick and timer threads may outlive static destruction.
TimerLibrary& Lib() {
  static TimerLibrary* lib = new TimerLibrary;
  return *lib;
}

void FreeRecord(tee_timer* t) {
  TimerLibrary& lib = Lib();
  {
    std::lock_guard<std::mutex> g(lib.handles);
    lib.live.erase(t);
  }
  delete[] t->name;
  delete[] t->extra;
  tee_free_mem(t);
}

bool IsLive(TimerLibrary& lib, tee_timer* t) { return t && lib.live.count(t) != 0; }

int SendCommand(uint32_t code, tee_timer* timer, uint32_t interval_ms) {
  TimerLibrary& lib = Lib();
  if (lib.state.load() != 1) return -1;
  tee_msg* m = tee_msg_alloc(sizeof(CommandBody));
  if (!m) {
    tee_console_eprintf("send_timer_msg->tee_get_mem error\n");
    return -1;
  }
  m->type = code;
  CommandBody body{interval_ms, timer};
  std::memcpy(tee_msg_data(m), &body, sizeof body);
  if (tee_msgQsend(lib.queue, m) != 0) {
    tee_console_eprintf("send_timer_msg->tee_msgQsend error\n");
    tee_msg_free(m);
    return -1;
  }
  return 0;
}

void OnSystemTick(void*) {
  TimerLibrary& lib = Lib();
  if (lib.shutting_down.load()) return;
  tee_msg* m = tee_msg_alloc(0);
  if (!m) return;
  m->type = kTick;
  if (tee_msgQsend(lib.queue, m) != 0) {
    tee_console_eprintf("send_timer_msg->tee_msgQsend error\n");
    tee_msg_free(m);
  }
}

// Posts the expiry to the owner (a copy of the record, its name carried in
// the message) or calls the callback here.
void Deliver(tee_timer* t) {
  void* param = tee_timer_param(t);
  if (t->owner == 0) {
    t->callback(t, param);
    return;
  }
  size_t name_len = t->name ? std::strlen(t->name) + 1 : 0;
  tee_msg* m = tee_msg_alloc(static_cast<uint32_t>(sizeof(tee_timer) + name_len));
  if (!m) return;
  m->type = TEE_EVENT_TIMER;
  auto* copy = reinterpret_cast<tee_timer*>(tee_msg_data(m));
  std::memcpy(copy, t, sizeof(tee_timer));
  copy->link.next = copy->link.prev = nullptr;
  copy->param = param;
  copy->extra = nullptr;
  copy->flags = std::atomic_ref<uint32_t>(t->flags).load();
  if (name_len) {
    copy->name = reinterpret_cast<char*>(copy + 1);
    std::memcpy(copy->name, t->name, name_len);
  }
  if (tee_task_send_msg(m, t->owner) != 0) tee_msg_free(m);  // that expiry is lost
}

void PrintList(TimerLibrary& lib) {
  tee_console_eprintf("================timer list=================>\n");
  tee_console_eprintf("total item count  :%d\n", lib.list.Count());
  tee_console_eprintf("sleeped item count:%d\n", lib.list.PausedCount());
  tee_console_eprintf("timer  interval :%d\n", static_cast<int>(lib.period.load()));
  lib.list.ForEach([](int32_t pos, tee_timer* t) {
    tee_console_eprintf("\n[%d]", pos);
    if (t->name) {
      tee_console_eprintf("name:%s\n", t->name);
    } else {
      tee_console_eprintf("name:Temp\n");
    }
    uint32_t flags = std::atomic_ref<uint32_t>(t->flags).load();
    tee_console_eprintf(":value:%ld(%p) flag:%d\n", static_cast<long>(t->remaining),
                 static_cast<void*>(t), static_cast<int>(flags));
    if (flags & TEE_TIMER_PAUSED) tee_console_eprintf("\t==>paused\n");
    tee_console_eprintf("\toldvalue==>%d\n", t->interval);
    tee_console_eprintf("\trecved  ==>%d\n", t->fired);
    tee_console_eprintf("\tcount   ==>%d\n", t->count);
    tee_console_eprintf("\ttype    ==>%d\n", t->type);
    tee_console_eprintf("\tparam    ==>0x%p\n", tee_timer_param(t));
  });
  tee_console_eprintf("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n");
}

void Process(TimerLibrary& lib, tee_msg* m) {
  CommandBody body{};
  if (m->type != kTick) std::memcpy(&body, tee_msg_data(m), sizeof body);
  switch (m->type) {
    case kTick:
      lib.list.Tick(Deliver, FreeRecord);
      break;
    case kInsert:
      lib.list.Insert(body.timer);
      break;
    case kDelete:
      // Compared by address only: the record may already be gone.
      if (!lib.list.Remove(body.timer)) {
        tee_console_printf("__DeleteTimer no this timer:%p\n", static_cast<void*>(body.timer));
      } else {
        FreeRecord(body.timer);
      }
      break;
    case kSetInterval:
      lib.list.Restart(body.timer, tee_timer_ticks(body.interval_ms, lib.period.load()));
      break;
    case kShow:
      PrintList(lib);
      break;
    default:
      break;
  }
}

void TimerThreadMain(void*) {
  TimerLibrary& lib = Lib();
  tee_sem_give(lib.started);
  tee_console_printf("\ntime thread runing ...............\n");
  for (;;) {
    tee_msg* m = nullptr;
    if (tee_msgQrecv(lib.queue, &m, TEE_WAIT_FOREVER) != 0) continue;
    bool quit = m->type == kQuit;
    if (!quit && !lib.shutting_down.load()) Process(lib, m);
    tee_msg_free(m);
    if (quit) break;
  }
}

// Caller holds lib.life.
void ShutdownLocked(TimerLibrary& lib) {
  lib.shutting_down.store(true);
  if (lib.state.load() == 1) lib.state.store(-1);
  tee_tick_stop(lib.ticks);
  lib.ticks = nullptr;
  if (lib.thread) {
    tee_msg* quit = tee_msg_alloc(0);
    quit->type = kQuit;
    // The thread drops everything while shutting down, so room appears soon.
    while (tee_msgQsend_urgent(lib.queue, quit) == -2) tee_sleep(10);
    tee_task_set_timer_thread(nullptr);
    TaskJoin(lib.thread, -1);
    lib.thread = nullptr;
  }
  tee_sem_destroy(lib.started);
  lib.started = nullptr;
  tee_delete_msg_Q(lib.queue);
  lib.queue = nullptr;
  // Expired or not, no timer is called again: free them all, listed or not yet inserted.
  lib.list.Clear([](tee_timer*) {});
  std::unordered_set<tee_timer*> left;
  {
    std::lock_guard<std::mutex> h(lib.handles);
    left.swap(lib.live);
  }
  for (tee_timer* t : left) FreeRecord(t);
}

// Caller holds lib.life.
int InitLocked(TimerLibrary& lib, uint32_t period_ms) {
  if (lib.state.load() == 1 || period_ms == 0) return -1;
  lib.started = tee_sem_create(0);
  lib.queue = tee_create_msg_Q(kQueueCapacity);
  if (!lib.started || !lib.queue) {
    tee_console_eprintf("tee_init_timer->tee_create_msg_Q return error.\n");
    tee_sem_destroy(lib.started);
    tee_delete_msg_Q(lib.queue);
    lib.started = nullptr;
    lib.queue = nullptr;
    return -1;
  }
  lib.shutting_down.store(false);
  lib.period.store(period_ms);
  lib.thread = TaskCreate(0x10000, TimerThreadMain, nullptr);
  if (!lib.thread) {
    tee_console_eprintf("tee_init_timer->TaskCreate return error.\n");
    tee_sem_destroy(lib.started);
    tee_delete_msg_Q(lib.queue);
    lib.started = nullptr;
    lib.queue = nullptr;
    return -1;
  }
  tee_sem_take(lib.started, TEE_WAIT_FOREVER);
  lib.state.store(1);
  tee_task_set_timer_thread(lib.thread);
  lib.ticks = tee_tick_start(period_ms, OnSystemTick, nullptr);
  if (!lib.ticks) {
    tee_console_eprintf("tee_init_timer->timeSetEvent return error.\n");
    ShutdownLocked(lib);
    return -1;
  }
  tee_console_printf("tee_init_timer->TaskCreate running......\n");
  return 0;
}

}  // namespace

int32_t tee_timer_ticks(uint32_t interval_ms, uint32_t period_ms) {
  if (period_ms == 0) period_ms = kDefaultPeriodMs;
  return static_cast<int32_t>(std::max<uint32_t>(1, interval_ms / period_ms));
}

int tee_init_timer(uint32_t period_ms) {
  TimerLibrary& lib = Lib();
  std::lock_guard<std::mutex> g(lib.life);
  return InitLocked(lib, period_ms);
}

int tee_deinit_timer() {
  TimerLibrary& lib = Lib();
  std::lock_guard<std::mutex> g(lib.life);
  ShutdownLocked(lib);
  tee_console_printf("tee_deinit_timer ok\n");
  return 0;
}

tee_timer* tee_start_timer(uint32_t interval_ms, int32_t count, tee_timer_cb callback, void* param,
                           const char* name, uint32_t owner) {
  TimerLibrary& lib = Lib();
  {
    std::lock_guard<std::mutex> g(lib.life);
    int state = lib.state.load();
    if (state == 0) {
      tee_console_eprintf("__StartTimer pls init timer lib first!%d\n", state);
      if (InitLocked(lib, kDefaultPeriodMs) != 0) return nullptr;
    } else if (state != 1) {
      return nullptr;
    }
  }
  if (owner == 0) owner = tee_task_current_id();
  tee_console_printf("tee_start_timer ms:%d count:%d name:%s 0x%p\n", static_cast<int>(interval_ms), count,
              name ? name : "NULL", param);
  tee_console_eprintf("tee_start_timer->task id:%d\n ", static_cast<int>(owner));

  auto* t = static_cast<tee_timer*>(tee_get_mem(sizeof(tee_timer)));
  if (!t) return nullptr;
  t->type = count == 1 ? TEE_TIMER_ONCE : count == -1 ? TEE_TIMER_FOREVER : TEE_TIMER_COUNTED;
  t->count = count;
  t->remaining = t->interval = tee_timer_ticks(interval_ms, lib.period.load());
  t->callback = callback;
  t->param = param;
  t->owner = owner;
  if (name) {
    size_t n = std::strlen(name) + 1;
    t->name = new (std::nothrow) char[n];
    if (!t->name) {
      tee_free_mem(t);
      return nullptr;
    }
    std::memcpy(t->name, name, n);
  }
  {
    std::lock_guard<std::mutex> h(lib.handles);
    lib.live.insert(t);
  }
  if (SendCommand(kInsert, t, 0) != 0) {
    // Without its insert the timer would never fire: report the failure instead.
    FreeRecord(t);
    return nullptr;
  }
  return t;
}

int tee_delete_timer(tee_timer* timer) {
  if (!timer) return -1;
  TimerLibrary& lib = Lib();
  {
    std::lock_guard<std::mutex> h(lib.handles);
    if (!IsLive(lib, timer)) return -1;
    // From now on no expiry calls it, even before the timer thread unlinks it.
    std::atomic_ref<void*>(timer->param).store(nullptr);
    lib.list.Pause(timer);
  }
  SendCommand(kDelete, timer, 0);
  return 0;
}

void tee_set_timer_interval(tee_timer* timer, uint32_t interval_ms) {
  TimerLibrary& lib = Lib();
  {
    std::lock_guard<std::mutex> h(lib.handles);
    if (!IsLive(lib, timer)) return;
  }
  SendCommand(kSetInterval, timer, interval_ms);
}

int tee_pause_timer(tee_timer* timer) {
  TimerLibrary& lib = Lib();
  std::lock_guard<std::mutex> h(lib.handles);
  if (IsLive(lib, timer)) lib.list.Pause(timer);
  return 0;
}

int tee_resume_timer(tee_timer* timer) {
  TimerLibrary& lib = Lib();
  std::lock_guard<std::mutex> h(lib.handles);
  if (IsLive(lib, timer)) lib.list.Resume(timer);
  return 0;
}

int tee_show_timers() { return SendCommand(kShow, nullptr, 0); }

int tee_timer_period() {
  TimerLibrary& lib = Lib();
  return lib.state.load() == 0 ? -1 : static_cast<int>(lib.period.load());
}
