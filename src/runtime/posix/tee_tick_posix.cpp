#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "runtime/tee_task.h"
#include "runtime/tee_tick.h"

namespace {
// Ticks delivered at once after a stall; beyond that the deadline restarts from now.
constexpr int64_t kMaxCatchUpTicks = 5;

int64_t ToNs(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ToNs(ts);
}
}  // namespace

// The tick thread waits on a condition variable rather than sleeping, so a
// stop wakes it at once: a library shutting down does not wait out the rest
// of a period (up to 200 ms at the default period) before its threads end.
struct tee_tick_source {
  int64_t period_ns = 0;
  tee_tick_fn on_tick = nullptr;
  void* arg = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;  // guarded by mutex
  tee_thread* thread = nullptr;
};

namespace {
// Waits until the monotonic deadline `deadline_ns` or a stop: true on a stop.
bool WaitUntil(tee_tick_source* s, int64_t deadline_ns) {
  // steady_clock is CLOCK_MONOTONIC here, the clock the deadlines are taken on.
  const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(deadline_ns)};
  std::unique_lock<std::mutex> lock(s->mutex);
  return s->wake.wait_until(lock, at, [s] { return s->stop; });
}

void TickMain(void* raw) {
  auto* s = static_cast<tee_tick_source*>(raw);
  int64_t deadline = NowNs() + s->period_ns;
  for (;;) {
    if (WaitUntil(s, deadline)) break;
    s->on_tick(s->arg);
    deadline += s->period_ns;
    int64_t now = NowNs();
    if (now - deadline > kMaxCatchUpTicks * s->period_ns) deadline = now + s->period_ns;
  }
}
}  // namespace

tee_tick_source* tee_tick_start(uint32_t period_ms, tee_tick_fn on_tick, void* arg) {
  if (period_ms == 0 || !on_tick) return nullptr;
  auto* s = new (std::nothrow) tee_tick_source;
  if (!s) return nullptr;
  s->period_ns = static_cast<int64_t>(period_ms) * 1000000;
  s->on_tick = on_tick;
  s->arg = arg;
  s->thread = TaskCreate(0x10000, TickMain, s);
  if (!s->thread) {
    delete s;
    return nullptr;
  }
  return s;
}

void tee_tick_stop(tee_tick_source* source) {
  if (!source) return;
  {
    std::lock_guard<std::mutex> lock(source->mutex);
    source->stop = true;
  }
  source->wake.notify_all();
  if (TaskJoin(source->thread, -1) != 0) {
    // Called from the tick thread itself: it ends after this tick and owns the record then.
    TaskKill(source->thread);
    return;
  }
  delete source;
}
