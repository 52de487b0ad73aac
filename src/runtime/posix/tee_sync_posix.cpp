// Mutexes and counting semaphores on Linux.
//
// The semaphore is a futex word: give and take are a single atomic operation
// when nobody has to sleep, so a busy receiver costs no system call per
// message. A taker spins briefly before it sleeps, because a sender usually
// follows within microseconds when messages stream.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

#include "runtime/tee_task.h"

// ---- mutex ------------------------------------------------------------------

// Any thread may lock or unlock; only the locking thread may unlock.
struct tee_mutex {
  std::recursive_mutex lock;
  std::atomic<uint32_t> owner{0};  // task ID of the holder, 0 when free
  uint32_t depth = 0;              // recursion depth, touched only by the holder
};

tee_mutex* tee_mutex_init(int mode) {
  auto* m = new (std::nothrow) tee_mutex;
  if (m && mode == TEE_MUTEX_EMPTY) tee_mutex_lock(m);
  return m;
}

int tee_mutex_lock(tee_mutex* m) {
  if (!m) return -1;
  m->lock.lock();
  ++m->depth;
  m->owner.store(tee_task_current_id(), std::memory_order_relaxed);
  return 0;
}

int tee_mutex_unlock(tee_mutex* m) {
  if (!m) return -1;
  // The owner stays recorded until the outermost unlock.
  if (m->depth > 0 && --m->depth == 0) m->owner.store(0, std::memory_order_relaxed);
  m->lock.unlock();
  return 0;
}

void tee_mutex_destroy(tee_mutex* m) { delete m; }

uint32_t tee_mutex_owner(const tee_mutex* m) {
  return m ? m->owner.load(std::memory_order_relaxed) : 0;
}

// ---- semaphore --------------------------------------------------------------

// Any thread may give or take.
struct tee_sem {
  std::atomic<int32_t> count;
  int32_t max;
  std::atomic<int32_t> sleepers{0};
};

namespace {

constexpr int kSpinRounds = 200;

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "futex word must be a plain int");

int FutexWait(std::atomic<int32_t>* word, int32_t expected, const timespec* relative) {
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE,
                                  expected, relative, nullptr, 0));
}

void FutexWake(std::atomic<int32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
          0);
}

bool TryTake(tee_sem* s) {
  int32_t c = s->count.load(std::memory_order_relaxed);
  while (c > 0) {
    if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

tee_sem* tee_sem_create(uint32_t initial) {
  auto* s = new (std::nothrow) tee_sem;
  if (!s) return nullptr;
  int32_t start = initial > INT32_MAX ? INT32_MAX : static_cast<int32_t>(initial);
  s->count.store(start, std::memory_order_relaxed);
  // The maximum is the initial count, or unlimited when starting empty.
  s->max = start == 0 ? INT32_MAX : start;
  return s;
}

int tee_sem_give(tee_sem* s) {
  if (!s) return -1;
  int32_t c = s->count.load(std::memory_order_relaxed);
  do {
    if (c >= s->max) return -1;  // would pass the maximum: the count is left as it is
  } while (!s->count.compare_exchange_weak(c, c + 1, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  if (s->sleepers.load(std::memory_order_seq_cst) > 0) FutexWake(&s->count, 1);
  return 0;
}

int tee_sem_take(tee_sem* s, uint32_t timeout_ms) {
  if (!s) return -1;
  if (TryTake(s)) return 0;
  if (timeout_ms == 0) return TEE_WAIT_TIMEOUT;
  for (int i = 0; i < kSpinRounds; ++i) {
    CpuRelax();
    if (s->count.load(std::memory_order_relaxed) > 0 && TryTake(s)) return 0;
  }
  const bool forever = timeout_ms == TEE_WAIT_FOREVER;
  const int64_t deadline = forever ? 0 : MonotonicNs() + static_cast<int64_t>(timeout_ms) * 1000000;
  for (;;) {
    if (TryTake(s)) return 0;
    timespec rel{};
    if (!forever) {
      int64_t left = deadline - MonotonicNs();
      if (left <= 0) return TEE_WAIT_TIMEOUT;
      rel.tv_sec = static_cast<time_t>(left / 1000000000);
      rel.tv_nsec = static_cast<long>(left % 1000000000);
    }
    s->sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Sleeps only while the count is still 0; a give in between makes it return at once.
    int rc = FutexWait(&s->count, 0, forever ? nullptr : &rel);
    int err = errno;
    s->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (rc != 0 && err != EAGAIN && err != EINTR && err != ETIMEDOUT) return -1;
  }
}

int tee_sem_destroy(tee_sem* s) {
  delete s;
  return 0;
}
