// Internal to the task library: closing a queue whose owner is being removed.
#pragma once

#include "runtime/tee_task.h"

// Frees every queued message, refuses further sends (-1) and receives (-1),
// and wakes every receiver blocked on the queue. The queue memory stays valid
// until tee_delete_msg_Q. Any thread may call it.
void tee_msgQ_close(tee_msg_q* q);
