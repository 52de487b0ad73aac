/*
 * Exercises the task library: message tasks, whose handler gets each queued message, and thread
 * tasks, whose function runs once on its own thread and may read its queue itself. Tasks are
 * listed by ID, either given or handed out by spawn, and a message from tee_msg_alloc passes to
 * the receiver only when tee_task_send_msg returns 0. Every fixture test ends with
 * tee_task_lib_deinit and then waits for the thread count to fall back to its SetUp value, so a
 * task left running shows as a failure. Stop, force delete, priority order, full queues,
 * concurrent senders, the task-aware mutex and the list dump are each checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread_test_util.h"
#include "runtime/tee_task.h"

namespace {

using test_support::ThreadCount;
using test_support::WaitFor;

using Clock = std::chrono::steady_clock;

// A one-shot gate a test opens to let a blocked thread go on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The flag is set under the lock before notifying, so a waiter cannot miss the opening between
  // its check and its sleep.
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  // The predicate form copes with spurious wake-ups and returns at once if the gate is already
  // open; once open it stays open.
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return open; });
  }
};

// Records what a message task receives.
struct Recorder {
  std::mutex m;
  std::vector<tee_msg> seen;  // headers only
  std::atomic<int> count{0};
  // When set, the handler keeps the task running after TEE_EVENT_TASK_EXIT.
  bool ignore_exit = false;
  uint32_t self_id = 0;
  // The task ID the handler ran under, to show a handler runs as its own task.
  std::atomic<uint32_t> id_seen_by_handler{0};
};

int RecordingHandler(tee_msg* msg, void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->id_seen_by_handler = tee_task_current_id();
  // The type is saved first because the message is freed before the exit check.
  uint32_t type = msg->type;
  {
    std::lock_guard<std::mutex> g(r->m);
    // Only the tee_msg struct is copied; nothing beyond it is kept.
    r->seen.push_back(*msg);
  }
  tee_msg_free(msg);
  // Raised after the push, so a waiter that sees count N finds N entries in seen.
  ++r->count;
  if (type == TEE_EVENT_TASK_EXIT && !r->ignore_exit) return static_cast<int>(TEE_EVENT_TASK_EXIT);
  return 0;
}

// Sends an empty message of the given type and code. The library takes the message only on
// success, so a refused one is freed here. The tests expect 0 on success, -1 for no such task or a
// shut-down library, and -2 for a full queue.
int Post(uint32_t id, uint32_t type, uint32_t code = 0) {
  tee_msg* m = tee_msg_alloc(0);
  m->type = type;
  m->code = code;
  int rc = tee_task_send_msg(m, id);
  if (rc != 0) tee_msg_free(m);
  return rc;
}

// Ends every task before the state their handlers use goes out of scope:
// declare it after that state.
struct StopAllTasksAtEnd {
  // Locals are destroyed in reverse order, so this runs before the earlier-declared state that
  // handlers still point to.
  ~StopAllTasksAtEnd() { tee_task_lib_deinit(); }
};

class TeeTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_threads_ = ThreadCount(); }
  void TearDown() override {
    tee_task_lib_deinit();
    // Task threads may take a moment to exit, so the count is polled instead of read once.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= baseline_threads_; }))
        << "threads left: " << ThreadCount() << " baseline " << baseline_threads_;
  }
  int baseline_threads_ = 0;
};

TEST_F(TeeTaskTest, MessageTaskGetsInitFirstThenMessagesWithSenderAndReceiver) {
  Recorder r;
  StopAllTasksAtEnd stop_all;
  // Creating the task delivers TEE_EVENT_TASK_INIT to its handler before any posted message, hence
  // two records after one post.
  ASSERT_EQ(tee_msg_task_create(600, "recorder", RecordingHandler, &r, 0xFFFF, 10), 0);
  ASSERT_EQ(Post(600, 42, 7), 0);
  ASSERT_TRUE(WaitFor([&] { return r.count >= 2; }));
  {
    std::lock_guard<std::mutex> g(r.m);
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].type, TEE_EVENT_TASK_INIT);
    EXPECT_EQ(r.seen[1].type, 42u);
    EXPECT_EQ(r.seen[1].code, 7u);
    EXPECT_EQ(r.seen[1].sender, 0u);  // posted from a thread that is not a task
    EXPECT_EQ(r.seen[1].receiver, 600u);
  }
  // Inside the handler the current ID is the task's own; on a thread outside any task it is 0.
  EXPECT_EQ(r.id_seen_by_handler.load(), 600u);
  EXPECT_EQ(tee_task_current_id(), 0u);
  // A handler returning the exit code ends the task and frees its ID.
  ASSERT_EQ(Post(600, TEE_EVENT_TASK_EXIT), 0);
  EXPECT_TRUE(WaitFor([] { return !tee_task_exists(600); }));
  // Once the task has ended, its ID no longer accepts messages.
  EXPECT_EQ(Post(600, 42), -1);
}

TEST_F(TeeTaskTest, CreationRefusesDuplicatesAndBadArguments) {
  Recorder r;
  StopAllTasksAtEnd stop_all;
  ASSERT_EQ(tee_msg_task_create(601, "one", RecordingHandler, &r, 0xFFFF, 0), 0);
  // An ID already in use is refused, whichever kind of task asks for it.
  EXPECT_EQ(tee_msg_task_create(601, "two", RecordingHandler, &r, 0xFFFF, 0), -1);
  EXPECT_EQ(tee_thread_task_create(601, "three", [](void*) {}, nullptr, 0xFFFF, 0, 0), -1);
  // A task with no handler or function is refused and leaves nothing listed.
  EXPECT_EQ(tee_msg_task_create(602, "no handler", nullptr, &r, 0xFFFF, 0), -1);
  EXPECT_EQ(tee_thread_task_create(603, "no function", nullptr, nullptr, 0xFFFF, 0, 0), -1);
  EXPECT_FALSE(tee_task_exists(602));
  EXPECT_FALSE(tee_task_exists(603));
  EXPECT_EQ(tee_task_send_msg(nullptr, 601), -1);
  // Force delete of an unknown ID is an error; stop returns 0 for it, as it does for a task it has
  // ended.
  EXPECT_EQ(tee_task_force_delete(9999), -1);
  EXPECT_EQ(tee_task_stop(9999), 0);
}

// Spawned tasks get IDs from 0x3000 (12288) upwards. Stopping the first makes 12288 the lowest
// free ID again, and the next spawn takes it.
TEST_F(TeeTaskTest, AutomaticIdsStartAt0x3000AndAreReused) {
  Recorder a, b, c;
  StopAllTasksAtEnd stop_all;
  uint32_t first = tee_msg_task_spawn("a", RecordingHandler, &a, 0xFFFF, 10);
  uint32_t second = tee_msg_task_spawn("b", RecordingHandler, &b, 0xFFFF, 10);
  EXPECT_EQ(first, 12288u);
  EXPECT_EQ(second, 12289u);
  // tee_task_stop returns only once the task is gone, so the check right after it needs no wait.
  tee_task_stop(first);
  EXPECT_FALSE(tee_task_exists(first));
  EXPECT_EQ(tee_msg_task_spawn("c", RecordingHandler, &c, 0xFFFF, 10), 12288u);
}

// While the library is shut down, sending fails with -1 and the refused message is still the
// caller's to free. A second init with no deinit in between is refused.
TEST_F(TeeTaskTest, LibraryInitialisesOnceAndPostsNeedIt) {
  tee_task_lib_deinit();
  tee_msg* m = tee_msg_alloc(0);
  EXPECT_EQ(tee_task_send_msg(m, 1), -1);
  tee_msg_free(m);
  EXPECT_EQ(tee_task_lib_init(), 0);
  EXPECT_EQ(tee_task_lib_init(), -1);
}

// The reader waits at the gate until all four messages are queued, then drains them.
// TEE_EVENT_TASK_EXIT and TEE_EVENT_TIMER come out ahead of the earlier plain messages, exit
// first, while 1 and 2 keep their order.
TEST_F(TeeTaskTest, TimerAndExitMessagesJumpTheQueue) {
  struct Ctx {
    Gate go;
    std::vector<uint32_t> types;
  } ctx;
  StopAllTasksAtEnd stop_all;
  auto body = [](void* user) {
    auto* c = static_cast<Ctx*>(user);
    c->go.Wait();
    tee_msg* m = nullptr;
    // With a timeout of 0, receive returns at once; non-zero means the queue is empty, and the
    // body returns, which ends the thread task.
    while (tee_task_recv_msg(tee_task_current_id(), &m, 0) == 0) {
      c->types.push_back(m->type);
      tee_msg_free(m);
    }
  };
  ASSERT_EQ(tee_thread_task_create(610, "reader", body, &ctx, 0xFFFF, 0, 10), 0);
  ASSERT_EQ(Post(610, 1), 0);
  ASSERT_EQ(Post(610, 2), 0);
  ASSERT_EQ(Post(610, TEE_EVENT_TIMER), 0);
  ASSERT_EQ(Post(610, TEE_EVENT_TASK_EXIT), 0);
  ctx.go.Open();
  ASSERT_TRUE(WaitFor([] { return !tee_task_exists(610); }));
  EXPECT_EQ(ctx.types, (std::vector<uint32_t>{TEE_EVENT_TASK_EXIT, TEE_EVENT_TIMER, 1, 2}));
}

// A spawned thread task gets a queue of two: two posts fit, and the third returns -2 and stays
// with the sender, which Post frees.
TEST_F(TeeTaskTest, FullTaskQueueReportsMinusTwo) {
  Gate go;
  StopAllTasksAtEnd stop_all;
  auto body = [](void* user) { static_cast<Gate*>(user)->Wait(); };
  uint32_t id = tee_thread_task_spawn("sleeper", body, &go);  // queue of 2
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Post(id, 1), 0);
  EXPECT_EQ(Post(id, 2), 0);
  EXPECT_EQ(Post(id, 3), -2);
  // Opening the gate lets the body return, which ends the task without its queue ever being read.
  go.Open();
  EXPECT_TRUE(WaitFor([id] { return !tee_task_exists(id); }));
}

// The handler swallows the exit message, yet tee_task_stop still removes the task within the
// five-second bound, short of the ten-second force-delete fallback tested below.
TEST_F(TeeTaskTest, StopEndsTaskWhoseHandlerIgnoresExit) {
  Recorder r;
  r.ignore_exit = true;
  StopAllTasksAtEnd stop_all;
  uint32_t id = tee_msg_task_spawn("stubborn", RecordingHandler, &r, 0xFFFF, 100);
  // A count of 1 means TEE_EVENT_TASK_INIT was handled, so the task is running when it is stopped.
  ASSERT_TRUE(WaitFor([&] { return r.count >= 1; }));
  auto start = Clock::now();
  EXPECT_EQ(tee_task_stop(id), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("tee_task_stop of a task ignoring the exit message took %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_FALSE(tee_task_exists(id));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(TeeTaskTest, TaskMayStopItselfFromItsHandler) {
  struct Ctx {
    uint32_t id = 0;
    std::atomic<int> handled{0};
  } ctx;
  StopAllTasksAtEnd stop_all;
  auto handler = [](tee_msg* m, void* user) -> int {
    auto* c = static_cast<Ctx*>(user);
    if (m->type == 5) tee_task_stop(c->id);  // must not wait for its own end
    tee_msg_free(m);
    ++c->handled;
    return 0;
  };
  ctx.id = 620;
  ASSERT_EQ(tee_msg_task_create(620, "self stopper", handler, &ctx, 0xFFFF, 10), 0);
  ASSERT_EQ(Post(620, 5), 0);
  // A stop that waited for its own task to end would never return; the three-second wait catches
  // that.
  EXPECT_TRUE(WaitFor([] { return !tee_task_exists(620); }, std::chrono::seconds(3)));
}

// A thread task stuck outside its queue: removed by force, its ID and queue
// gone at once, the thread itself ends later without touching freed memory.
TEST_F(TeeTaskTest, ForceDeleteOfThreadBlockedOutsideItsQueue) {
  struct Ctx {
    Gate release;
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> ended{false};
  } ctx;
  Recorder r;
  StopAllTasksAtEnd stop_all;
  auto body = [](void* user) {
    auto* c = static_cast<Ctx*>(user);
    c->release.Wait();
    // Force delete has already set the stop request by the time the thread is let go.
    c->saw_stop = tee_task_stop_requested();
    tee_msg* m = nullptr;
    EXPECT_EQ(tee_task_recv_msg(tee_task_current_id(), &m, 0), -1);  // no longer listed
    c->ended = true;
  };
  ASSERT_EQ(tee_thread_task_create(630, "blocked", body, &ctx, 0xFFFF, 0, 10), 0);
  ASSERT_EQ(Post(630, 1), 0);  // freed with the queue
  EXPECT_EQ(tee_task_force_delete(630), 0);
  EXPECT_FALSE(tee_task_exists(630));
  EXPECT_EQ(Post(630, 2), -1);
  // A second force delete fails, because the ID is no longer listed.
  EXPECT_EQ(tee_task_force_delete(630), -1);
  // The ID is free for a new task while the old thread still runs.
  EXPECT_EQ(tee_msg_task_create(630, "successor", RecordingHandler, &r, 0xFFFF, 10), 0);
  ctx.release.Open();
  EXPECT_TRUE(WaitFor([&] { return ctx.ended.load(); }));
  EXPECT_TRUE(ctx.saw_stop.load());
  // The old thread's end does not remove the successor that took its ID.
  EXPECT_TRUE(tee_task_exists(630));
}

// After handling INIT the idle task is blocked in receive. Force delete wakes it so its thread
// ends, and no further message, not even an exit, reaches the handler.
TEST_F(TeeTaskTest, ForceDeleteWakesMessageTaskBlockedInReceive) {
  Recorder r;
  StopAllTasksAtEnd stop_all;
  uint32_t id = tee_msg_task_spawn("idle", RecordingHandler, &r, 0xFFFF, 10);
  ASSERT_TRUE(WaitFor([&] { return r.count >= 1; }));
  int before = ThreadCount();
  EXPECT_EQ(tee_task_force_delete(id), 0);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() < before; }));
  EXPECT_EQ(r.count.load(), 1);
}

// tee_task_stop gives up after about ten seconds on a thread that never looks
// at its queue, and then removes it by force.
TEST_F(TeeTaskTest, StopFallsBackToForceDeleteAfterTenSeconds) {
  Gate release;
  StopAllTasksAtEnd stop_all;
  auto body = [](void* user) { static_cast<Gate*>(user)->Wait(); };
  // A queue of 1000 rules out a full queue; the body never reads it, so the exit request goes
  // unseen and stop must force.
  ASSERT_EQ(tee_thread_task_create(640, "deaf", body, &release, 0xFFFF, 0, 1000), 0);
  testing::internal::CaptureStdout();
  auto start = Clock::now();
  tee_task_stop(640);
  auto took = Clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[tee_task_stop]Force Delete task:640\n"), std::string::npos) << out;
  // Nine seconds leaves slack below the roughly ten-second wait that stop makes before forcing.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_FALSE(tee_task_exists(640));
  // Released only after the checks, so the old thread can return before TearDown counts threads.
  release.Open();
}

// Four threads post 10000 messages each, with codes p*10000+i, so each code from 0 to 39999 occurs
// once. A post refused with -2 by the full queue of 256 is retried after a yield. Every slot must
// end at exactly 1: nothing lost, nothing delivered twice.
TEST_F(TeeTaskTest, ConcurrentPostersLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 10000;
  struct Ctx {
    // One counter per code; the vector is built at its size because atomics cannot be copied.
    std::vector<std::atomic<int>> seen = std::vector<std::atomic<int>>(kPosters * kEach);
    std::atomic<int> total{0};
  } ctx;
  StopAllTasksAtEnd stop_all;
  auto handler = [](tee_msg* m, void* user) -> int {
    auto* c = static_cast<Ctx*>(user);
    // Type 9 filters out the task's INIT message.
    if (m->type == 9) {
      ++c->seen[m->code];
      ++c->total;
    }
    tee_msg_free(m);
    return 0;
  };
  uint32_t id = tee_msg_task_spawn("sink", handler, &ctx, 0xFFFF, 256);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([id, p] {
      for (int i = 0; i < kEach; ++i) {
        while (Post(id, 9, static_cast<uint32_t>(p * kEach + i)) == -2) std::this_thread::yield();
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(WaitFor([&] { return ctx.total.load() == kPosters * kEach; }, std::chrono::seconds(60)))
      << ctx.total.load();
  for (auto& s : ctx.seen) ASSERT_EQ(s.load(), 1);
}

TEST_F(TeeTaskTest, DeinitWithLiveTasksLeavesNoThreads) {
  int before = ThreadCount();
  Recorder r1, r2;
  StopAllTasksAtEnd stop_all;
  ASSERT_NE(tee_msg_task_spawn("m1", RecordingHandler, &r1, 0xFFFF, 10), 0u);
  ASSERT_NE(tee_msg_task_spawn("m2", RecordingHandler, &r2, 0xFFFF, 10), 0u);
  auto reader = [](void*) {
    tee_msg* m = nullptr;
    while (!tee_task_stop_requested()) {
      // A receive with TEE_WAIT_FOREVER returns only with a message or when woken, so deinit must
      // wake it for the loop to see the stop request.
      if (tee_task_recv_msg(tee_task_current_id(), &m, TEE_WAIT_FOREVER) == 0) tee_msg_free(m);
    }
  };
  auto poller = [](void*) {
    while (!tee_task_stop_requested()) tee_sleep(5);
  };
  ASSERT_NE(tee_thread_task_spawn("reader", reader, nullptr), 0u);
  ASSERT_NE(tee_thread_task_spawn("poller", poller, nullptr), 0u);
  // Two message tasks, a reader and a poller add exactly four threads: one per task.
  ASSERT_EQ(ThreadCount(), before + 4);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(tee_task_lib_deinit(), 0);
    // Read at once, without polling: deinit returns only after the task threads are gone, the
    // blocked reader and the sleeping poller included.
    EXPECT_EQ(ThreadCount(), before) << "round " << round;
    // Spawning works straight after deinit with no tee_task_lib_init call; the task made here is
    // among the live tasks that the next round's deinit ends.
    ASSERT_NE(tee_msg_task_spawn("again", RecordingHandler, &r1, 0xFFFF, 10), 0u);
  }
}

// TEE_MUTEX_FULL makes a mutex that starts unlocked, and TEE_MUTEX_EMPTY one that starts locked
// and may be unlocked by a thread that never locked it. A lock taken inside a task records that
// task's ID as owner. Locking is recursive: the owner is still 650 after one of two unlocks and
// drops to 0 after the second.
TEST_F(TeeTaskTest, MutexRemembersOwnerTaskAndIsRecursive) {
  tee_mutex* m = tee_mutex_init(TEE_MUTEX_FULL);
  ASSERT_NE(m, nullptr);
  struct Ctx {
    tee_mutex* m;
    std::atomic<uint32_t> owner_inside{0};
    std::atomic<uint32_t> owner_after{99};
    std::atomic<bool> done{false};
  } ctx{m};
  StopAllTasksAtEnd stop_all;
  auto body = [](void* user) {
    auto* c = static_cast<Ctx*>(user);
    tee_mutex_lock(c->m);
    tee_mutex_lock(c->m);  // recursive
    tee_mutex_unlock(c->m);
    c->owner_inside = tee_mutex_owner(c->m);
    tee_mutex_unlock(c->m);
    c->owner_after = tee_mutex_owner(c->m);
    c->done = true;
  };
  ASSERT_EQ(tee_thread_task_create(650, "locker", body, &ctx, 0xFFFF, 0, 2), 0);
  ASSERT_TRUE(WaitFor([&] { return ctx.done.load(); }));
  EXPECT_EQ(ctx.owner_inside.load(), 650u);
  EXPECT_EQ(ctx.owner_after.load(), 0u);
  EXPECT_EQ(tee_mutex_lock(m), 0);  // free again for another thread
  EXPECT_EQ(tee_mutex_unlock(m), 0);
  tee_mutex_destroy(m);
  // Null handles give -1, and destroy accepts null.
  EXPECT_EQ(tee_mutex_lock(nullptr), -1);
  EXPECT_EQ(tee_mutex_unlock(nullptr), -1);
  tee_mutex_destroy(nullptr);

  tee_mutex* locked = tee_mutex_init(TEE_MUTEX_EMPTY);
  std::atomic<bool> got{false};
  std::thread other([&] {
    tee_mutex_lock(locked);
    got = true;
    tee_mutex_unlock(locked);
  });
  // The other thread gets 50 ms to show it stays blocked on the mutex that started locked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // The main thread releases a lock it never took, which lets the other thread in.
  tee_mutex_unlock(locked);
  other.join();
  EXPECT_TRUE(got.load());
  tee_mutex_destroy(locked);
}

TEST_F(TeeTaskTest, TaskThreadsHaveLargeStacks) {
  std::atomic<bool> done{false};
  StopAllTasksAtEnd stop_all;
  auto body = [](void* user) {
    // Deeper than the usual 8 MiB default stack.
    volatile char big[12 * 1024 * 1024];
    // volatile keeps the writes and reads at both ends, so the full 12 MiB of the task's stack is
    // really touched.
    big[0] = 1;
    big[sizeof(big) - 1] = 1;
    static_cast<std::atomic<bool>*>(user)->store(big[0] + big[sizeof(big) - 1] == 2);
  };
  // A null name is accepted for a spawned thread task.
  ASSERT_NE(tee_thread_task_spawn(nullptr, body, &done), 0u);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
}

// Task 660 is printed in hex as 0x294 (2*256 + 9*16 + 4), padded inside brackets. Its queue field
// reads 0-100 for the queue of 100 it was created with, and the total counts this one task.
TEST_F(TeeTaskTest, ListDumpPrintsEveryTaskAndTotal) {
  Recorder r;
  StopAllTasksAtEnd stop_all;
  ASSERT_EQ(tee_msg_task_create(660, "dumped", RecordingHandler, &r, 0xFFFF, 100), 0);
  // Waiting for INIT to be handled means the task is fully running before the dump.
  ASSERT_TRUE(WaitFor([&] { return r.count >= 1; }));
  testing::internal::CaptureStdout();
  tee_task_list_dump();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("======================================TASK LIST======"), std::string::npos);
  EXPECT_NE(out.find("Task id:[0x294     ] Thread id:0x"), std::string::npos) << out;
  EXPECT_NE(out.find("MsgQ_len:[0-100 ]\tTask  name:dumped \n"), std::string::npos) << out;
  EXPECT_NE(out.find("======================================Total :1======"), std::string::npos);
}

}  // namespace
