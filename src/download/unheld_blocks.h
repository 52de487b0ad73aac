// The blocks a download still lacks that none of its partners holds, going
// by the partners' bitmaps: blocks there is nobody to ask for. A download
// whose progress has stopped with such blocks left cannot complete from the
// partners it has; the host can tell its user so instead of waiting.
//
// Threads: a task's own bitmap and its partners' bitmaps belong to the
// task's runtime task and change there without a lock, so the count is
// taken on that thread: QueryUnheldBlocks hands the task a one-shot timer
// (a timer owned by a task runs its callback on that task's thread, and
// only when its parameter is that task) and waits for the answer. Any host
// thread may call it; CountUnheldBlocks is a plain function.
#pragma once

#include <cstdint>
#include <vector>

class CBufferSnapshot;
class DownLoadManager;
class DownLoadTask;

// The task handle is not a task of the manager.
constexpr int32_t kUnheldUnknownTask = -1;
// The count cannot be taken now: no seed yet, the task's thread does not
// run (paused, stopped) or did not answer in time (checking its directory).
constexpr int32_t kUnheldNotKnown = -2;

// Blocks 0 .. block_count - 1 whose bit is clear in `own` and set in none
// of `partners` (null entries and empty bitmaps hold nothing).
uint32_t CountUnheldBlocks(const CBufferSnapshot& own, uint32_t block_count,
                           const std::vector<const CBufferSnapshot*>& partners);

// The count of `task` as its runtime task sees it, waiting at most
// `wait_ms` for that task: the count, 0 for a finished download,
// kUnheldUnknownTask or kUnheldNotKnown. Never dereferences `task` outside
// the manager's lock or that task's own thread.
int32_t QueryUnheldBlocks(DownLoadManager* manager, DownLoadTask* task, uint32_t wait_ms);
