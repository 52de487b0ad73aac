#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "runtime/tee_task.h"
#include "runtime/tee_tick.h"

namespace {
// Ticks delivered at once after a stall; beyond that the deadline restarts from now.
constexpr int64_t kMaxCatchUpTicks = 5;

int64_t ToNs(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

timespec FromNs(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ToNs(ts);
}
}  // namespace

struct tee_tick_source {
  int64_t period_ns = 0;
  tee_tick_fn on_tick = nullptr;
  void* arg = nullptr;
  std::atomic<bool> stop{false};
  tee_thread* thread = nullptr;
};

namespace {
void TickMain(void* raw) {
  auto* s = static_cast<tee_tick_source*>(raw);
  int64_t deadline = NowNs() + s->period_ns;
  while (!s->stop.load()) {
    timespec at = FromNs(deadline);
    int rc;
    do {
      rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    } while (rc == EINTR && !s->stop.load());
    if (s->stop.load()) break;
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
  source->stop.store(true);
  if (TaskJoin(source->thread, -1) != 0) {
    // Called from the tick thread itself: it ends after this tick and owns the record then.
    TaskKill(source->thread);
    return;
  }
  delete source;
}
