// Software timers. One periodic tick source drives one timer thread, which
// keeps every timer in a delta list and, at expiry, either calls the callback
// itself (no owner) or posts a TEE_EVENT_TIMER message to the owner task,
// whose payload is a copy of the timer record; the owner then calls
// copy->callback(copy, copy->param) on its own thread.
//
// Threads: every function may be called from any thread. The list and the
// records in it belong to the timer thread; other threads change a timer only
// by posting commands to it, except pause, resume and the first half of
// delete, which flip the record's flags under a lock. A handle is checked
// before use: once a timer is freed (deleted, its last expiry passed, or the
// library shut down) calls with its handle are refused instead of touching
// freed memory.
#pragma once

#include <cstdint>

#include "runtime/tee_list.h"

struct tee_timer;
// Called at expiry with (record or its copy, parameter); the result is ignored
// by the timer library (owner tasks may give it a meaning).
using tee_timer_cb = int (*)(tee_timer* timer, void* param);

constexpr int32_t TEE_TIMER_ONCE = 0;
constexpr int32_t TEE_TIMER_FOREVER = 1;
constexpr int32_t TEE_TIMER_COUNTED = 2;
constexpr uint32_t TEE_TIMER_PAUSED = 1;  // flags bit 0

struct tee_timer {
  tee_list_node link;  // first: a list node is its record
  int32_t type;        // TEE_TIMER_ONCE, _FOREVER or _COUNTED
  int32_t remaining;   // ticks after the expiry of the timer before it in the list
  int32_t interval;    // period in ticks
  int32_t count;       // count given at start (1, -1 or the number of expiries)
  int32_t fired;       // expiries so far
  uint32_t flags;      // TEE_TIMER_PAUSED
  uint32_t owner;      // task receiving the expiry, 0: called on the timer thread
  char* name;          // heap copy, or null (in a copy: points into the message)
  char* extra;         // heap text or null (always null in a copy)
  tee_timer_cb callback;
  void* param;
};

// 0; -1 when already running, period 0, or a step failed. May be called
// again after tee_deinit_timer to bring the library back.
int tee_init_timer(uint32_t period_ms);
// Stops the tick source and the timer thread (both joined) and frees every
// timer. 0.
int tee_deinit_timer();
// count: 1 once, -1 forever, n > 1 that many times. owner 0: the calling
// thread's task. Initialises the library with a 200 ms period when needed.
// The record, or null (shut down, no memory, command queue full).
tee_timer* tee_start_timer(uint32_t interval_ms, int32_t count, tee_timer_cb callback, void* param,
                           const char* name, uint32_t owner);
int tee_delete_timer(tee_timer* timer);  // 0; -1 for null or an unknown handle
void tee_set_timer_interval(tee_timer* timer, uint32_t interval_ms);
int tee_pause_timer(tee_timer* timer);   // 0
int tee_resume_timer(tee_timer* timer);  // 0
int tee_show_timers();                   // 0, or -1 when not running
int tee_timer_period();                  // period in ms, -1 when never initialised

// Ticks for an interval: interval_ms / period_ms, at least 1.
int32_t tee_timer_ticks(uint32_t interval_ms, uint32_t period_ms);
