// Plain threads on Linux, each with a 16 MiB stack.
//
// A thread cannot be killed safely here (it may hold a lock or be inside the
// allocator), so "killing" detaches: the thread runs to its end on its own.
// The thread record is shared by the handle and the running thread, so
// whichever lets go last frees it and neither touches freed memory.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/tee_console.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_task.h"

namespace {
constexpr size_t kThreadStackBytes = 0x1000000;
}

// The handle may be used from any thread, but only by one at a time (its
// owner). The started thread touches only `tid`, `done` and the reference.
struct tee_thread {
  pthread_t handle{};
  std::atomic<uint32_t> tid{0};
  std::atomic<int> refs{2};  // the handle and the running thread
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  tee_thread_fn fn = nullptr;
  void* arg = nullptr;
};

namespace {

void Release(tee_thread* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void* ThreadMain(void* raw) {
  auto* t = static_cast<tee_thread*>(raw);
  t->tid.store(static_cast<uint32_t>(syscall(SYS_gettid)), std::memory_order_release);
  // Starts once the creator has announced the thread, so the announcement
  // comes before anything the thread prints.
  { std::lock_guard<std::mutex> gate(t->lock); }
  t->fn(t->arg);
  // Before the thread counts as ended: whoever joins it finds its digest
  // state already freed.
  tee_sha1_thread_end();
  {
    std::lock_guard<std::mutex> g(t->lock);
    t->done = true;
    t->ended.notify_all();
  }
  Release(t);
  return nullptr;
}

}  // namespace

tee_thread* TaskCreate(uint32_t /*stack_size*/, tee_thread_fn fn, void* arg) {
  if (!fn) return nullptr;
  auto* t = new (std::nothrow) tee_thread;
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete t;
    return nullptr;
  }
  std::unique_lock<std::mutex> gate(t->lock);  // holds the new thread until announced
  int rc = pthread_attr_setstacksize(&attr, kThreadStackBytes);
  if (rc == 0) rc = pthread_create(&t->handle, &attr, ThreadMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    gate.unlock();
    delete t;
    return nullptr;
  }
  tee_console_printf("Thread=================================================================\n");
  return t;
}

int TaskKill(tee_thread* thread) {
  if (!thread) return -1;
  bool done;
  {
    std::lock_guard<std::mutex> g(thread->lock);
    done = thread->done;
  }
  int result = 0;
  if (done) {
    pthread_join(thread->handle, nullptr);  // it is past its work: returns at once
  } else {
    pthread_detach(thread->handle);  // left running; it frees its half of the record
    result = -1;
  }
  Release(thread);
  return result;
}

int TaskJoin(tee_thread* thread, int32_t timeout_ms) {
  if (!thread) return -1;
  if (pthread_equal(thread->handle, pthread_self())) return -1;
  {
    std::unique_lock<std::mutex> g(thread->lock);
    if (timeout_ms < 0) {
      thread->ended.wait(g, [thread] { return thread->done; });
    } else if (!thread->ended.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                       [thread] { return thread->done; })) {
      return -1;
    }
  }
  pthread_join(thread->handle, nullptr);
  Release(thread);
  return 0;
}

uint32_t tee_thread_id(const tee_thread* thread) {
  return thread ? thread->tid.load(std::memory_order_acquire) : 0;
}

uint32_t tee_current_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int tee_sleep(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}
