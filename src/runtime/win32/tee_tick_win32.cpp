// The periodic tick from the multimedia timer: the system calls back on a
// thread of its own once per period, with the timer resolution raised to the
// period for as long as the source runs. The callback only hands the tick on
// (on_tick posts to the timer thread), so it never holds the system's timer
// thread for long.
//
// Periods beyond what the multimedia timer accepts (about 16 minutes on
// Windows) are ticked by a thread of the runtime waiting on a stop event
// instead; a stop wakes it at once.
#include <windows.h>
#include <mmsystem.h>

#include <new>

#include "runtime/tee_task.h"
#include "runtime/tee_tick.h"

struct tee_tick_source {
  UINT period_ms = 0;
  UINT timer_id = 0;          // the multimedia timer, or 0
  UINT resolution = 0;        // raised with timeBeginPeriod, or 0
  HANDLE stop = nullptr;      // the fallback thread's stop event
  tee_thread* thread = nullptr;
  tee_tick_fn on_tick = nullptr;
  void* arg = nullptr;
};

namespace {

void CALLBACK OnTimer(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<tee_tick_source*>(user);
  s->on_tick(s->arg);
}

// Ticks delivered at once after a stall; beyond that the deadline restarts from now.
constexpr ULONGLONG kMaxCatchUpTicks = 5;

void TickMain(void* raw) {
  auto* s = static_cast<tee_tick_source*>(raw);
  ULONGLONG deadline = GetTickCount64() + s->period_ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (WaitForSingleObject(s->stop, wait) != WAIT_TIMEOUT) break;
    if (GetTickCount64() < deadline) continue;
    s->on_tick(s->arg);
    deadline += s->period_ms;
    if (GetTickCount64() > deadline + kMaxCatchUpTicks * s->period_ms) {
      deadline = GetTickCount64() + s->period_ms;
    }
  }
}

bool StartMultimedia(tee_tick_source* s) {
  TIMECAPS caps;
  if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR || s->period_ms > caps.wPeriodMax) {
    return false;
  }
  s->resolution = s->period_ms < caps.wPeriodMin ? caps.wPeriodMin : s->period_ms;
  if (timeBeginPeriod(s->resolution) != TIMERR_NOERROR) {
    s->resolution = 0;
    return false;
  }
  // TIME_KILL_SYNCHRONOUS: once timeKillEvent returns, no callback runs any
  // more, so the record can be freed right after it.
  s->timer_id = timeSetEvent(s->period_ms, 1, OnTimer, reinterpret_cast<DWORD_PTR>(s),
                             TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
  if (s->timer_id == 0) {
    timeEndPeriod(s->resolution);
    s->resolution = 0;
    return false;
  }
  return true;
}

bool StartThread(tee_tick_source* s) {
  s->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (s->stop == nullptr) return false;
  s->thread = TaskCreate(0x10000, TickMain, s);
  if (s->thread == nullptr) {
    CloseHandle(s->stop);
    s->stop = nullptr;
    return false;
  }
  return true;
}

}  // namespace

tee_tick_source* tee_tick_start(uint32_t period_ms, tee_tick_fn on_tick, void* arg) {
  if (period_ms == 0 || !on_tick) return nullptr;
  auto* s = new (std::nothrow) tee_tick_source;
  if (!s) return nullptr;
  s->period_ms = period_ms;
  s->on_tick = on_tick;
  s->arg = arg;
  if (!StartMultimedia(s) && !StartThread(s)) {
    delete s;
    return nullptr;
  }
  return s;
}

void tee_tick_stop(tee_tick_source* source) {
  if (!source) return;
  if (source->timer_id != 0) {
    timeKillEvent(source->timer_id);
    timeEndPeriod(source->resolution);
    delete source;
    return;
  }
  SetEvent(source->stop);
  if (TaskJoin(source->thread, -1) != 0) {
    // Called from the tick thread itself: it ends after this tick; the
    // record stays with it.
    TaskKill(source->thread);
    return;
  }
  CloseHandle(source->stop);
  delete source;
}
