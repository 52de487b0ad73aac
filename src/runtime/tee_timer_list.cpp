/*
 * Orders timers as a delta list: Insert walks from the head subtracting each earlier record's
 * ticks, Unlink hands a record's ticks to its successor, and Tick decrements only the head and
 * then pops every record at zero, delivering it and reinserting repeating ones. Pause and Resume
 * flip an atomic flag bit and keep paused_ equal to the number of flagged records, which Tick
 * compares with the list size; ForgetPaused has to run before a record is released so that count
 * stays right.
 */
#include "runtime/tee_console.h"
#include "runtime/tee_timer_list.h"

#include <atomic>
#include <cstdio>

namespace {
tee_timer* AsTimer(tee_list_node* n) { return reinterpret_cast<tee_timer*>(n); }
}  // namespace

bool tee_timer_is_paused(tee_timer* t) {
  return (std::atomic_ref<uint32_t>(t->flags).load() & TEE_TIMER_PAUSED) != 0;
}

void* tee_timer_param(tee_timer* t) { return std::atomic_ref<void*>(t->param).load(); }

CTimerList::CTimerList() { tee_list_init(&list_); }

void CTimerList::Insert(tee_timer* t) {
  for (tee_list_node* n = list_.first; n; n = n->next) {
    tee_timer* cur = AsTimer(n);
    // Strict < puts a timer after those due at the same tick. Example: deltas 5,3 and remaining 6:
    // 6<5 fails, leaving 1; 1<3 holds, so the 3 becomes 2 and the list reads 5,1,2.
    if (t->remaining < cur->remaining) {
      cur->remaining -= t->remaining;
      tee_list_insert_after(&list_, n->prev, &t->link);
      return;
    }
    t->remaining -= cur->remaining;
  }
  tee_list_append(&list_, &t->link);
}

bool CTimerList::Contains(const tee_timer* t) const {
  for (tee_list_node* n = list_.first; n; n = n->next) {
    if (n == &t->link) return true;
  }
  return false;
}

void CTimerList::Unlink(tee_timer* t) {
  if (t->link.next) AsTimer(t->link.next)->remaining += t->remaining;
  tee_list_unlink(&list_, &t->link);
  t->link.next = t->link.prev = nullptr;
}

bool CTimerList::Remove(tee_timer* t) {
  if (!Contains(t)) return false;
  Unlink(t);
  ForgetPaused(t);
  return true;
}

bool CTimerList::Restart(tee_timer* t, int32_t ticks) {
  if (!Contains(t)) return false;
  Unlink(t);
  t->remaining = t->interval = ticks;
  Insert(t);
  return true;
}

void CTimerList::Tick(const Deliver& deliver, const Release& release) {
  tee_timer* first = AsTimer(list_.first);
  if (!first) return;
  if (list_.count == paused_.load()) return;  // nothing advances while all are paused
  if (--first->remaining < 0) {
    tee_console_eprintf("XXXXpTmID(%p)->value(%ld) <0 will delete it!!!\n",
                 static_cast<void*>(first), static_cast<long>(first->remaining));
    tee_list_unlink(&list_, &first->link);
    ForgetPaused(first);
    release(first);
    return;
  }
  // Records behind the head with delta 0 fire on this same tick.
  while (list_.first && AsTimer(list_.first)->remaining == 0) {
    tee_timer* t = AsTimer(tee_list_take_first(&list_));
    t->link.next = t->link.prev = nullptr;
    ++t->fired;
    if (t->callback && !tee_timer_is_paused(t)) deliver(t);
    bool again = t->type == TEE_TIMER_FOREVER || (t->type == TEE_TIMER_COUNTED && t->fired < t->count);
    if (again) {
      t->remaining = t->interval;
      Insert(t);
    } else {
      ForgetPaused(t);
      release(t);
    }
  }
}

void CTimerList::Clear(const Release& release) {
  while (tee_list_node* n = tee_list_take_first(&list_)) {
    ForgetPaused(AsTimer(n));
    release(AsTimer(n));
  }
}

void CTimerList::Pause(tee_timer* t) {
  uint32_t old = std::atomic_ref<uint32_t>(t->flags).fetch_or(TEE_TIMER_PAUSED);
  // fetch_or returns the prior flags, so pausing twice counts once.
  if (!(old & TEE_TIMER_PAUSED)) paused_.fetch_add(1);
}

void CTimerList::Resume(tee_timer* t) {
  uint32_t old = std::atomic_ref<uint32_t>(t->flags).fetch_and(~TEE_TIMER_PAUSED);
  if (old & TEE_TIMER_PAUSED) paused_.fetch_sub(1);
}

void CTimerList::ForgetPaused(tee_timer* t) { Resume(t); }
