// The periodic tick from the multimedia timer: the system calls back on a
// thread of its own once per period, with the timer resolution raised to the
// period for as long as the source runs. The callback only hands the tick on
// (on_tick posts to the timer thread), so it never holds the system's timer
// thread for long.
#include <windows.h>
#include <mmsystem.h>

#include <new>

#include "runtime/tee_tick.h"

struct tee_tick_source {
  UINT period_ms = 0;
  UINT timer_id = 0;
  tee_tick_fn on_tick = nullptr;
  void* arg = nullptr;
};

namespace {
void CALLBACK OnTimer(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<tee_tick_source*>(user);
  s->on_tick(s->arg);
}
}  // namespace

tee_tick_source* tee_tick_start(uint32_t period_ms, tee_tick_fn on_tick, void* arg) {
  if (period_ms == 0 || !on_tick) return nullptr;
  auto* s = new (std::nothrow) tee_tick_source;
  if (!s) return nullptr;
  s->period_ms = period_ms;
  s->on_tick = on_tick;
  s->arg = arg;
  if (timeBeginPeriod(period_ms) != TIMERR_NOERROR) {
    delete s;
    return nullptr;
  }
  // TIME_KILL_SYNCHRONOUS: once timeKillEvent returns, no callback runs any
  // more, so the record can be freed right after it.
  s->timer_id = timeSetEvent(period_ms, 1, OnTimer, reinterpret_cast<DWORD_PTR>(s),
                             TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
  if (s->timer_id == 0) {
    timeEndPeriod(period_ms);
    delete s;
    return nullptr;
  }
  return s;
}

void tee_tick_stop(tee_tick_source* source) {
  if (!source) return;
  timeKillEvent(source->timer_id);
  timeEndPeriod(source->period_ms);
  delete source;
}
