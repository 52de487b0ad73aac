// Mutexes and counting semaphores on Windows: a critical section (recursive
// for its owner) and a kernel semaphore.
#include <windows.h>

#include <atomic>
#include <climits>
#include <new>

#include "runtime/tee_task.h"

// ---- mutex ------------------------------------------------------------------

struct tee_mutex {
  CRITICAL_SECTION section;
  std::atomic<uint32_t> owner{0};  // task ID of the holder, 0 when free
  uint32_t depth = 0;              // recursion depth, touched only by the holder
};

tee_mutex* tee_mutex_init(int mode) {
  auto* m = new (std::nothrow) tee_mutex;
  if (!m) return nullptr;
  InitializeCriticalSection(&m->section);
  if (mode == TEE_MUTEX_EMPTY) tee_mutex_lock(m);
  return m;
}

int tee_mutex_lock(tee_mutex* m) {
  if (!m) return -1;
  EnterCriticalSection(&m->section);
  ++m->depth;
  m->owner.store(tee_task_current_id(), std::memory_order_relaxed);
  return 0;
}

int tee_mutex_unlock(tee_mutex* m) {
  if (!m) return -1;
  // The owner stays recorded until the outermost unlock.
  if (m->depth > 0 && --m->depth == 0) m->owner.store(0, std::memory_order_relaxed);
  LeaveCriticalSection(&m->section);
  return 0;
}

void tee_mutex_destroy(tee_mutex* m) {
  if (!m) return;
  DeleteCriticalSection(&m->section);
  delete m;
}

uint32_t tee_mutex_owner(const tee_mutex* m) {
  return m ? m->owner.load(std::memory_order_relaxed) : 0;
}

// ---- semaphore --------------------------------------------------------------

struct tee_sem {
  HANDLE handle;
};

tee_sem* tee_sem_create(uint32_t initial) {
  const LONG start = initial > INT32_MAX ? INT32_MAX : static_cast<LONG>(initial);
  // The maximum is the initial count, or unlimited when starting empty.
  const LONG max = start == 0 ? INT32_MAX : start;
  HANDLE h = CreateSemaphoreA(nullptr, start, max, nullptr);
  if (!h) return nullptr;
  auto* s = new (std::nothrow) tee_sem{h};
  if (!s) CloseHandle(h);
  return s;
}

int tee_sem_give(tee_sem* s) {
  if (!s) return -1;
  // Refused (the count left as it is) when it would pass the maximum.
  return ReleaseSemaphore(s->handle, 1, nullptr) ? 0 : -1;
}

int tee_sem_take(tee_sem* s, uint32_t timeout_ms) {
  if (!s) return -1;
  const DWORD wait = timeout_ms == TEE_WAIT_FOREVER ? INFINITE : timeout_ms;
  switch (WaitForSingleObject(s->handle, wait)) {
    case WAIT_OBJECT_0: return 0;
    case WAIT_TIMEOUT: return TEE_WAIT_TIMEOUT;
    default: return -1;
  }
}

int tee_sem_destroy(tee_sem* s) {
  if (s) {
    CloseHandle(s->handle);
    delete s;
  }
  return 0;
}
