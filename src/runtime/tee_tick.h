// A periodic tick source: a thread that sleeps to absolute deadlines on the
// monotonic clock and calls `on_tick` once per period, so ticks do not drift.
// After a long stall it delivers up to a few missed ticks at once, then
// resynchronises rather than flooding the receiver.
//
// Threads: start and stop from any thread (not from on_tick); on_tick runs on
// the tick thread.
#pragma once

#include <cstdint>

struct tee_tick_source;
using tee_tick_fn = void (*)(void* arg);

tee_tick_source* tee_tick_start(uint32_t period_ms, tee_tick_fn on_tick, void* arg);  // or null
// Stops and joins the tick thread: a waiting tick thread wakes at once, so this
// returns as soon as a tick under way is delivered. Ignores null.
void tee_tick_stop(tee_tick_source* source);
