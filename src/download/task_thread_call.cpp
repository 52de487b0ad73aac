/*
 * Runs a caller's work on another runtime task's thread by sending that task a message whose
 * payload is a heap-held shared_ptr to a Call, then waiting on the call's condition variable. The
 * receiving task passes the message to RunTaskCall or DropTaskCall, and a queued message that gets
 * dropped reaches DropQueuedCall through on_drop; all three go through Finish. The waiter and
 * Finish share the Call's state under its mutex, and whichever side moves it out of kWaiting first
 * decides whether the work runs.
 */
#include "download/task_thread_call.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/tee_task.h"

namespace {

struct Call {
  enum class State { kWaiting, kRunning, kDone, kAbandoned };
  std::mutex lock;
  std::condition_variable changed;
  State state = State::kWaiting;
  const std::function<void()>* work = nullptr;
};

// The payload holds one heap reference to the call, so the waiter may give
// up while the message is still queued.
std::shared_ptr<Call>* Holder(tee_msg* msg) {
  std::shared_ptr<Call>* holder = nullptr;
  std::memcpy(&holder, tee_msg_data(msg), sizeof(holder));
  return holder;
}

void Finish(tee_msg* msg, bool run) {
  // Only a message of the call type with a pointer-sized payload carries a holder; any other
  // message is left alone.
  if (!msg || msg->type != kTaskCallMsg || msg->length != sizeof(void*)) return;
  std::shared_ptr<Call>* holder = Holder(msg);
  // Clearing on_drop and then zeroing the payload makes a later Finish on the same message find a
  // null holder and stop, so the holder is deleted only once.
  msg->on_drop = nullptr;
  if (!holder) return;
  std::shared_ptr<Call> call = std::move(*holder);
  delete holder;
  std::memset(tee_msg_data(msg), 0, sizeof(void*));
  {
    std::unique_lock<std::mutex> guard(call->lock);
    // A waiter that timed out has already set kAbandoned, and the work must then never start.
    if (call->state != Call::State::kWaiting) return;
    if (!run) {
      call->state = Call::State::kAbandoned;
      call->changed.notify_all();
      return;
    }
    call->state = Call::State::kRunning;
  }
  (*call->work)();
  std::lock_guard<std::mutex> guard(call->lock);
  call->state = Call::State::kDone;
  call->changed.notify_all();
}

void DropQueuedCall(tee_msg* msg) { Finish(msg, false); }

}  // namespace

bool CallOnTaskThread(uint32_t task_id, const std::function<void()>& work, uint32_t timeout_ms) {
  // On the target task's own thread the work runs directly, because that thread could not serve
  // the message while it waits.
  if (tee_task_current_id() == task_id) {
    work();
    return true;
  }
  auto call = std::make_shared<Call>();
  call->work = &work;
  tee_msg* msg = tee_msg_alloc(sizeof(void*));
  if (!msg) return false;
  msg->type = kTaskCallMsg;
  auto* holder = new std::shared_ptr<Call>(call);
  std::memcpy(tee_msg_data(msg), &holder, sizeof(holder));
  msg->on_drop = &DropQueuedCall;
  // A send that fails hands the holder to nobody, so it is freed here.
  if (tee_task_send_msg(msg, task_id) != 0) {
    delete holder;
    tee_msg_free(msg);
    return false;
  }
  std::unique_lock<std::mutex> guard(call->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (call->state == Call::State::kWaiting) {
    // A timeout counts only while the state is still kWaiting; if the task set kRunning just
    // before, the loop ends and the waiter waits for the end instead.
    if (call->changed.wait_until(guard, deadline) == std::cv_status::timeout &&
        call->state == Call::State::kWaiting) {
      // Never run later: the work may use what the caller is about to free.
      call->state = Call::State::kAbandoned;
      return false;
    }
  }
  // Started: it uses the caller's locals, so it is waited for to its end.
  call->changed.wait(guard, [&] { return call->state != Call::State::kRunning; });
  return call->state == Call::State::kDone;
}

void RunTaskCall(tee_msg* msg) { Finish(msg, true); }

void DropTaskCall(tee_msg* msg) { Finish(msg, false); }
