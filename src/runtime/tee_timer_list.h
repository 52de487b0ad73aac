// The delta list of timers: each record's `remaining` counts ticks after the
// expiry of the record before it, so a tick touches only the first record.
// Time comes only from Tick() calls, so the list can be driven without a clock.
//
// Threads: everything except Pause/Resume/PausedCount belongs to the timer
// thread. Pause and Resume may be called from any thread while the record is
// guaranteed alive (the library holds its handle lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/tee_list.h"
#include "runtime/tee_timer.h"

class CTimerList {
 public:
  // Called for an expiry that is due (has a callback and is not paused).
  using Deliver = std::function<void(tee_timer*)>;
  // Called for a record the list lets go of for good (to free it).
  using Release = std::function<void(tee_timer*)>;

  CTimerList();

  // Inserts a record whose `remaining` holds its ticks until expiry. Timers
  // due at the same tick keep their insertion order.
  void Insert(tee_timer* t);
  // Unlinks a record, giving its remaining ticks to the next one so later
  // expiries do not move. False when it is not in the list (t not touched).
  bool Remove(tee_timer* t);
  // Restarts a listed timer with a new interval from now; false when absent.
  bool Restart(tee_timer* t, int32_t ticks);
  // Advances time by one tick.
  void Tick(const Deliver& deliver, const Release& release);
  // Releases every record (shutdown).
  void Clear(const Release& release);

  bool Contains(const tee_timer* t) const;
  int32_t Count() const { return list_.count; }
  int32_t PausedCount() const { return paused_.load(); }
  const tee_timer* First() const { return reinterpret_cast<const tee_timer*>(list_.first); }

  void Pause(tee_timer* t);
  void Resume(tee_timer* t);
  // Used when a record dies without being listed, to keep the count right.
  void ForgetPaused(tee_timer* t);

  template <typename F>
  void ForEach(F f) const {
    int32_t pos = 1;
    for (tee_list_node* n = list_.first; n; n = n->next, ++pos) f(pos, reinterpret_cast<tee_timer*>(n));
  }

 private:
  void Unlink(tee_timer* t);  // keeps later expiries
  tee_list list_;
  std::atomic<int32_t> paused_{0};
};

// Flag and parameter access shared with other threads.
bool tee_timer_is_paused(tee_timer* t);
void* tee_timer_param(tee_timer* t);
