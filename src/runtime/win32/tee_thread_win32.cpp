// Plain threads on Windows, each with a 16 MiB stack.
//
// A thread is never terminated (TerminateThread would leave any lock it holds
// taken and the heap possibly damaged), so "killing" detaches: the thread
// runs to its end on its own. The record is shared by the handle and the
// running thread; whichever lets go last frees it.
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "runtime/tee_console.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_task.h"

namespace {
constexpr unsigned kThreadStackBytes = 0x1000000;
}

struct tee_thread {
  HANDLE handle = nullptr;
  std::atomic<uint32_t> tid{0};
  std::atomic<int> refs{2};  // the handle and the running thread
  HANDLE gate = nullptr;     // manual-reset: set once the creator announced the thread
  tee_thread_fn fn = nullptr;
  void* arg = nullptr;
};

namespace {

void Release(tee_thread* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (t->handle) CloseHandle(t->handle);
    if (t->gate) CloseHandle(t->gate);
    delete t;
  }
}

// _beginthreadex rather than CreateThread: the C runtime's per-thread state
// is set up and freed with the thread.
unsigned __stdcall ThreadMain(void* raw) {
  auto* t = static_cast<tee_thread*>(raw);
  t->tid.store(GetCurrentThreadId(), std::memory_order_release);
  // Starts once the creator has announced the thread, so the announcement
  // comes before anything the thread prints.
  WaitForSingleObject(t->gate, INFINITE);
  t->fn(t->arg);
  tee_sha1_thread_end();
  Release(t);
  return 0;
}

}  // namespace

tee_thread* TaskCreate(uint32_t /*stack_size*/, tee_thread_fn fn, void* arg) {
  if (!fn) return nullptr;
  auto* t = new (std::nothrow) tee_thread;
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!t->gate) {
    delete t;
    return nullptr;
  }
  const uintptr_t h = _beginthreadex(nullptr, kThreadStackBytes, ThreadMain, t,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    CloseHandle(t->gate);
    delete t;
    return nullptr;
  }
  t->handle = reinterpret_cast<HANDLE>(h);
  tee_console_printf("Thread=================================================================\n");
  SetEvent(t->gate);
  return t;
}

int TaskKill(tee_thread* thread) {
  if (!thread) return -1;
  const int result = WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0 ? 0 : -1;
  Release(thread);  // a running thread frees its half of the record when it ends
  return result;
}

int TaskJoin(tee_thread* thread, int32_t timeout_ms) {
  if (!thread) return -1;
  if (thread->tid.load(std::memory_order_acquire) == GetCurrentThreadId()) return -1;
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (WaitForSingleObject(thread->handle, wait) != WAIT_OBJECT_0) return -1;
  Release(thread);
  return 0;
}

uint32_t tee_thread_id(const tee_thread* thread) {
  return thread ? thread->tid.load(std::memory_order_acquire) : 0;
}

uint32_t tee_current_thread_id() { return GetCurrentThreadId(); }

int tee_sleep(uint32_t ms) {
  Sleep(ms);
  return 0;
}
