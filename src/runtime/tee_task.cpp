// The task table: message tasks, thread tasks, posting by task ID, stopping.
//
// Design of deletion (a Linux thread cannot be killed safely):
// - A task record is reference counted. The table holds one reference while
//   the task is listed, the task's thread holds one for its whole life, and
//   any caller that works on a record outside the table lock (receive, stop,
//   force-delete) holds one meanwhile. The last release deletes the queue,
//   the name and the record, so nothing is used after it is freed.
// - Force-delete marks the record dead, raises its stop counter, unlinks it
//   (its ID is free again and posts to it return -1) and closes its queue:
//   queued messages are freed and a thread blocked in a receive wakes with
//   -1. The thread, back from its receive or its handler, sees the mark and
//   ends without touching the table. A thread blocked elsewhere ends when it
//   next returns to the task loop; a thread task can poll
//   tee_task_stop_requested().
// - Every task thread handle stays in the table's thread list until joined.
//   Ended threads are joined when the next task is created, and
//   tee_task_lib_deinit joins all of them with a bounded wait, so a host that
//   initialises and closes the library many times keeps no threads behind.
//   A thread still running after that wait is detached and reported.
//
// Threads: every function may be called from any thread. The table lock is
// taken before a queue lock, never the other way round.
#include "runtime/tee_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/tee_console.h"
#include "runtime/tee_msg_queue_close.h"

struct tee_task {
  uint32_t id = 0;
  std::atomic<int> refs{0};
  std::atomic<uint32_t> thread_id{0};
  tee_msg_q* queue = nullptr;
  char* name = nullptr;
  std::atomic<int> stop{0};        // nonzero ends a message task's loop at its next turn
  std::atomic<bool> dead{false};   // deleted by force: the thread must not touch the table
  bool in_table = false;           // guarded by the table lock
  bool exited = false;             // guarded by the table lock; the thread left its body
  tee_msg_handler handler = nullptr;
  tee_task_fn fn = nullptr;
  void* user = nullptr;
};

namespace {

constexpr uint32_t kDefaultQueueCapacity = 1000;
constexpr int kStopRounds = 99;
constexpr int kStopRoundMs = 100;
constexpr int kForceDeleteWaitMs = 100;
constexpr int kDeinitJoinMs = 2000;

struct TaskTable {
  std::mutex lock;
  std::condition_variable changed;  // a task left the table or its thread ended
  std::vector<tee_task*> tasks;     // creation order
  std::vector<tee_thread*> threads; // task threads not joined yet
  bool initialised = false;
  std::atomic<bool> stopping_all{false};
  uint32_t next_auto_id = TEE_FIRST_AUTO_TASK_ID;
  tee_thread* timer_thread = nullptr;
};

// Never destroyed: a detached thread may still look at it at process exit.
TaskTable& Table() {
  static TaskTable* table = new TaskTable;
  return *table;
}

thread_local tee_task* t_self = nullptr;

void AddRef(tee_task* t) { t->refs.fetch_add(1, std::memory_order_relaxed); }

void Release(tee_task* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  tee_delete_msg_Q(t->queue);
  delete[] t->name;
  delete t;
}

tee_task* FindLocked(TaskTable& tb, uint32_t id) {
  for (tee_task* t : tb.tasks) {
    if (t->id == id) return t;
  }
  return nullptr;
}

// Removes the record from the table; true when it was listed (the caller then
// owns the table's reference).
bool UnlinkLocked(TaskTable& tb, tee_task* t) {
  if (!t->in_table) return false;
  tb.tasks.erase(std::find(tb.tasks.begin(), tb.tasks.end(), t));
  t->in_table = false;
  tb.changed.notify_all();
  return true;
}

char* CopyName(const char* name) {
  if (!name) return nullptr;
  size_t n = std::strlen(name);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy) std::memcpy(copy, name, n + 1);
  return copy;
}

// Joins task threads that have already ended. Never blocks.
void ReapEndedThreads() {
  TaskTable& tb = Table();
  std::vector<tee_thread*> pending;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    pending.swap(tb.threads);
  }
  std::vector<tee_thread*> running;
  for (tee_thread* th : pending) {
    if (TaskJoin(th, 0) != 0) running.push_back(th);
  }
  std::lock_guard<std::mutex> g(tb.lock);
  tb.threads.insert(tb.threads.end(), running.begin(), running.end());
}

// The thread's last steps: leave the table (unless deleted by force), free the
// queued messages and let go of the record.
void FinishTask(tee_task* t) {
  TaskTable& tb = Table();
  bool drop_table_ref;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    drop_table_ref = UnlinkLocked(tb, t);
    t->exited = true;
    tb.changed.notify_all();
  }
  tee_msgQ_close(t->queue);
  t_self = nullptr;
  if (drop_table_ref) Release(t);
  Release(t);  // the thread's own reference
}

void MessageTaskBody(void* arg) {
  auto* t = static_cast<tee_task*>(arg);
  t_self = t;
  t->thread_id.store(tee_current_thread_id(), std::memory_order_relaxed);
  TaskTable& tb = Table();
  while (t->stop.load() == 0 && !tb.stopping_all.load() && !t->dead.load()) {
    tee_msg* m = nullptr;
    if (tee_msgQrecv(t->queue, &m, TEE_WAIT_FOREVER) != 0) {
      if (t->dead.load()) break;
      tee_console_printf("%s:__taskBody->tee_msgQrecv return error\n", t->name ? t->name : "Unknow");
      continue;
    }
    if (t->handler(m, t->user) == static_cast<int>(TEE_EVENT_TASK_EXIT)) break;
  }
  FinishTask(t);
}

void ThreadTaskBody(void* arg) {
  auto* t = static_cast<tee_task*>(arg);
  t_self = t;
  t->thread_id.store(tee_current_thread_id(), std::memory_order_relaxed);
  t->fn(t->user);  // runs even when deleted before it started: it may own `user`
  if (t->name) tee_console_printf(" Task Error Pls Chek:%s\n", t->name);
  FinishTask(t);
}

// Creates and lists a task and starts its thread. `id` 0 picks the first free
// automatic ID. Returns the ID, or 0.
uint32_t CreateTask(uint32_t id, const char* name, tee_msg_handler handler, tee_task_fn fn,
                    void* user, uint32_t queue_capacity) {
  if (!handler && !fn) return 0;
  ReapEndedThreads();
  auto* t = new (std::nothrow) tee_task;
  if (!t) return 0;
  t->queue = tee_create_msg_Q(queue_capacity == 0 ? kDefaultQueueCapacity : queue_capacity);
  t->name = CopyName(name);
  if (!t->queue || (name && !t->name)) {
    tee_delete_msg_Q(t->queue);
    delete[] t->name;
    delete t;
    return 0;
  }
  t->handler = handler;
  t->fn = fn;
  t->user = user;
  t->refs.store(2);  // the table and the thread

  TaskTable& tb = Table();
  {
    std::lock_guard<std::mutex> g(tb.lock);
    if (!tb.initialised) {
      tb.initialised = true;
      tb.stopping_all.store(false);
    }
    if (id == 0) {
      id = tb.next_auto_id;
      while (id == 0 || FindLocked(tb, id)) ++id;
    } else if (FindLocked(tb, id)) {
      id = 0;
    }
    if (id != 0) {
      t->id = id;
      tb.tasks.push_back(t);
      t->in_table = true;
    }
  }
  if (id == 0) {
    t->refs.store(1);
    Release(t);
    return 0;
  }

  tee_thread* th = TaskCreate(0x10000, handler ? MessageTaskBody : ThreadTaskBody, t);
  std::lock_guard<std::mutex> g(tb.lock);
  if (!th) {
    bool listed = UnlinkLocked(tb, t);
    t->refs.fetch_sub(listed ? 1 : 0);  // the thread never held its reference
    Release(t);
    return 0;
  }
  tb.threads.push_back(th);
  return id;
}

int PostExit(uint32_t id) {
  tee_msg* m = tee_msg_alloc(0);
  if (!m) return -1;
  m->type = TEE_EVENT_TASK_EXIT;
  int rc = tee_task_send_msg(m, id);
  if (rc != 0) tee_msg_free(m);
  return rc;
}

// Takes a referenced record out of the table by force (see the top of the file).
int ForceDelete(tee_task* t) {
  TaskTable& tb = Table();
  {
    std::lock_guard<std::mutex> g(tb.lock);
    if (!t->in_table) return -1;
    t->stop.fetch_add(1);
    t->dead.store(true);
    UnlinkLocked(tb, t);
  }
  tee_msgQ_close(t->queue);
  if (t != t_self) {
    // Give a thread blocked in its queue the moment it needs to end.
    std::unique_lock<std::mutex> g(tb.lock);
    tb.changed.wait_for(g, std::chrono::milliseconds(kForceDeleteWaitMs),
                        [t] { return t->exited; });
  }
  Release(t);  // the table's reference
  return 0;
}

// Looks a task up and keeps it referenced; null when absent.
tee_task* Acquire(uint32_t id) {
  TaskTable& tb = Table();
  std::lock_guard<std::mutex> g(tb.lock);
  tee_task* t = FindLocked(tb, id);
  if (t) AddRef(t);
  return t;
}

}  // namespace

int tee_task_lib_init() {
  TaskTable& tb = Table();
  std::lock_guard<std::mutex> g(tb.lock);
  if (tb.initialised) return -1;
  tb.initialised = true;
  tb.stopping_all.store(false);
  return 0;
}

int tee_task_lib_deinit() {
  TaskTable& tb = Table();
  for (;;) {
    tee_task* t = nullptr;
    {
      std::lock_guard<std::mutex> g(tb.lock);
      if (tb.tasks.empty()) break;
      t = tb.tasks.front();
      AddRef(t);
    }
    ForceDelete(t);
    Release(t);
  }
  std::vector<tee_thread*> threads;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    tb.stopping_all.store(true);
    tb.initialised = false;
    threads.swap(tb.threads);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeinitJoinMs);
  for (tee_thread* th : threads) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    uint32_t tid = tee_thread_id(th);
    if (TaskJoin(th, static_cast<int32_t>(std::max<int64_t>(0, left.count()))) != 0) {
      tee_console_printf("tee_task_lib_deinit: task thread 0x%x still busy, left to end on its own\n",
                  tid);
      TaskKill(th);
    }
  }
  return 0;
}

int tee_msg_task_create(uint32_t id, const char* name, tee_msg_handler handler, void* user,
                        uint32_t /*stack_size*/, uint32_t queue_capacity) {
  if (!handler || id == 0) return -1;
  if (CreateTask(id, name, handler, nullptr, user, queue_capacity) == 0) return -1;
  tee_msg* init = tee_msg_alloc(0);
  if (init) {
    init->type = TEE_EVENT_TASK_INIT;
    if (tee_task_send_msg(init, id) != 0) tee_msg_free(init);
  }
  return 0;
}

uint32_t tee_msg_task_spawn(const char* name, tee_msg_handler handler, void* user,
                            uint32_t /*stack_size*/, uint32_t queue_capacity) {
  if (!handler) return 0;
  uint32_t id = CreateTask(0, name, handler, nullptr, user, queue_capacity);
  if (id == 0) return 0;
  tee_msg* init = tee_msg_alloc(0);
  if (init) {
    init->type = TEE_EVENT_TASK_INIT;
    if (tee_task_send_msg(init, id) != 0) tee_msg_free(init);
  }
  return id;
}

int tee_thread_task_create(uint32_t id, const char* name, tee_task_fn fn, void* user,
                           uint32_t /*stack_size*/, int /*priority*/, uint32_t queue_capacity) {
  if (!fn || id == 0) return -1;
  return CreateTask(id, name, nullptr, fn, user, queue_capacity) == 0 ? -1 : 0;
}

uint32_t tee_thread_task_spawn(const char* name, tee_task_fn fn, void* user) {
  if (!fn) return 0;
  return CreateTask(0, name, nullptr, fn, user, 2);
}

int tee_task_send_msg(tee_msg* m, uint32_t receiver) {
  if (!m) return -1;
  TaskTable& tb = Table();
  std::lock_guard<std::mutex> g(tb.lock);
  if (!tb.initialised) return -1;
  tee_task* t = FindLocked(tb, receiver);
  if (!t) return -1;
  m->sender = tee_task_current_id();
  m->receiver = receiver;
  if (m->type == TEE_EVENT_TASK_EXIT || m->type == TEE_EVENT_TIMER) {
    return tee_msgQsend_urgent(t->queue, m);
  }
  return tee_msgQsend(t->queue, m);
}

int tee_task_recv_msg(uint32_t id, tee_msg** out, uint32_t timeout_ms) {
  if (t_self && t_self->id == id) {
    // A task reading its own queue: use its own record, which stays valid
    // (and closed) even after a force-delete handed its ID to a new task.
    return tee_msgQrecv(t_self->queue, out, timeout_ms) == 0 ? 0 : -1;
  }
  tee_task* t = Acquire(id);
  if (!t) {
    tee_console_printf("tee_task_recv_msg =>no this taks:%u\n", id);
    return -1;
  }
  int rc = tee_msgQrecv(t->queue, out, timeout_ms);
  Release(t);
  return rc == 0 ? 0 : -1;
}

bool tee_task_exists(uint32_t id) {
  TaskTable& tb = Table();
  std::lock_guard<std::mutex> g(tb.lock);
  return FindLocked(tb, id) != nullptr;
}

uint32_t tee_task_current_id() { return t_self ? t_self->id : 0; }

bool tee_task_stop_requested() {
  return t_self && (t_self->stop.load() != 0 || t_self->dead.load());
}

int tee_task_stop(uint32_t id) {
  tee_task* t = Acquire(id);
  if (!t) return 0;
  if (t == t_self) {
    // A task cannot wait for itself: its loop ends when this handler returns.
    t->stop.fetch_add(1);
    PostExit(id);
    Release(t);
    return 0;
  }
  PostExit(id);
  TaskTable& tb = Table();
  bool listed = true;
  for (int round = 0; round < kStopRounds && listed; ++round) {
    t->stop.fetch_add(1);
    PostExit(id);
    std::unique_lock<std::mutex> g(tb.lock);
    tb.changed.wait_for(g, std::chrono::milliseconds(kStopRoundMs), [t] { return !t->in_table; });
    listed = t->in_table;
  }
  if (listed && ForceDelete(t) == 0) tee_console_printf("[tee_task_stop]Force Delete task:%d\n", id);
  Release(t);
  return 0;
}

int tee_task_force_delete(uint32_t id) {
  tee_task* t = Acquire(id);
  if (!t) return -1;
  int rc = ForceDelete(t);
  Release(t);
  return rc;
}

void tee_task_set_timer_thread(tee_thread* thread) {
  TaskTable& tb = Table();
  std::lock_guard<std::mutex> g(tb.lock);
  tb.timer_thread = thread;
}

void tee_task_list_dump() {
  TaskTable& tb = Table();
  std::lock_guard<std::mutex> g(tb.lock);
  int lines = 0;
  tee_console_printf("\n======================================TASK LIST========================================\n");
  for (tee_task* t : tb.tasks) {
    tee_console_printf("Task id:[0x%-8x] Thread id:0x%-6x MsgQ_len:[%d-%-4d]\tTask  name:%s \n", t->id,
                t->thread_id.load(), static_cast<int>(tee_msgQ_used(t->queue)),
                static_cast<int>(tee_msgQ_free_slots(t->queue)), t->name ? t->name : "(null)");
    ++lines;
  }
  if (tb.timer_thread) {
    tee_console_printf("Task id:[0x%-8p] Thread id:0x%-6x \tTask  name:%s\n",
                static_cast<void*>(tb.timer_thread), tee_thread_id(tb.timer_thread),
                "Timer Thread");
    ++lines;
  }
  tee_console_printf("======================================Total :%d========================================\n",
              lines);
}
