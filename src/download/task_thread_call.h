// Running a piece of work on a download task's own thread, from another
// thread that waits for it. The debug shell reads the partners, slots and
// bitmap of a download; the task's thread changes and frees them without
// locks, so a reader on another thread could walk a map being changed.
// Posted as a message, the work runs between two of the task's messages.
#pragma once

#include <cstdint>
#include <functional>

struct tee_msg;

// The message type of a posted call.
constexpr uint32_t kTaskCallMsg = 0x10C;

// Posts `work` to runtime task `task_id` and waits for it to finish. true
// when it ran; false when it could not be posted or did not start within
// `timeout_ms` (it then never runs). Once started it is waited for to the
// end, so `work` may use the caller's locals. Never call it on the task's
// own thread.
bool CallOnTaskThread(uint32_t task_id, const std::function<void()>& work, uint32_t timeout_ms);

// The receiving task: runs the call a message of kTaskCallMsg carries.
void RunTaskCall(tee_msg* msg);
// The receiving task that will not run it (it is stopping): the waiter
// gives up at once. Ignores messages of other types.
void DropTaskCall(tee_msg* msg);
