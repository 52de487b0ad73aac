/*
 * Tests timers at two levels. CTimerList is driven by hand, one Tick at a time. It keeps timers as
 * a delta list, where each record's remaining counts ticks after the record before it, and Tick
 * reports each expiry through a delivery callback and each finished timer through a release
 * callback. The library tests start the real tick source and timer thread with a 20 ms period. A
 * timer with an owner task reaches that task as a TEE_EVENT_TIMER message carrying a copy of the
 * record, while an ownerless one runs its callback on the timer thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread_test_util.h"
#include "runtime/tee_task.h"
#include "runtime/tee_tick.h"
#include "runtime/tee_timer.h"
#include "runtime/tee_timer_list.h"

namespace {

using test_support::ThreadCount;
using test_support::WaitFor;

using Clock = std::chrono::steady_clock;

// ---- the delta list, driven tick by tick --------------------------------

struct ListFixture {
  CTimerList list;
  // Fixed storage of eight records, so each record's index follows from its address.
  std::vector<tee_timer> records = std::vector<tee_timer>(8);
  std::vector<int> delivered;  // indexes, in delivery order
  std::vector<int> released;

  int Index(const tee_timer* t) const { return static_cast<int>(t - records.data()); }
  // Resets record i and inserts it with remaining and interval both set to ticks; by default it is
  // TEE_TIMER_FOREVER with count -1, which repeats without end.
  tee_timer* Add(int i, int32_t ticks, int32_t type = TEE_TIMER_FOREVER, int32_t count = -1) {
    tee_timer* t = &records[i];
    *t = tee_timer{};
    t->type = type;
    t->count = count;
    t->remaining = t->interval = ticks;
    // A do-nothing callback: the list tests watch deliveries through Tick's own callbacks.
    t->callback = [](tee_timer*, void*) { return 0; };
    list.Insert(t);
    return t;
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The first callback records each delivered expiry, the second each record the list lets go.
      list.Tick([this](tee_timer* t) { delivered.push_back(Index(t)); },
                [this](tee_timer* t) { released.push_back(Index(t)); });
    }
  }
  std::vector<int32_t> Remaining() const {
    std::vector<int32_t> out;
    // ForEach walks in list order, so Remaining gives the delta values front to back.
    list.ForEach([&](int32_t, tee_timer* t) { out.push_back(t->remaining); });
    return out;
  }
};

// Each case fits whole division of ms by the period, raised to at least one tick: 450/200 gives 2,
// 100/200 and 0/200 give 1, and 45/20 gives 2.
TEST(TimerTicks, IntervalsBecomeWholeTicksOfAtLeastOne) {
  struct Case {
    uint32_t ms, period;
    int32_t ticks;
  } cases[] = {{450, 200, 2}, {100, 200, 1}, {0, 200, 1}, {200, 200, 1},
               {1000, 200, 5}, {10000, 200, 50}, {30000, 200, 150}, {45, 20, 2}};
  for (const Case& c : cases) EXPECT_EQ(tee_timer_ticks(c.ms, c.period), c.ticks) << c.ms;
}

TEST(TimerList, DeltaValuesAndSameTickFiringInInsertionOrder) {
  ListFixture f;
  f.Add(0, 2);
  f.Add(1, 5);
  f.Add(2, 5);
  // Deltas: timer 0 at tick 2, timer 1 three ticks later at 5, and timer 2 zero after it, also at
  // 5.
  EXPECT_EQ(f.Remaining(), (std::vector<int32_t>{2, 3, 0}));
  f.Tick(2);
  EXPECT_EQ(f.delivered, (std::vector<int>{0}));
  f.Tick(2);
  // Timer 0 repeats and re-enters the list 2 ticks ahead, so it fires again at tick 4.
  EXPECT_EQ(f.delivered, (std::vector<int>{0, 0}));
  f.Tick(1);  // tick 5: both 5-tick timers, the first inserted first
  EXPECT_EQ(f.delivered, (std::vector<int>{0, 0, 1, 2}));
  // Repeating timers are never released, so all three remain.
  EXPECT_TRUE(f.released.empty());
  EXPECT_EQ(f.list.Count(), 3);
}

// Inserting 2 ahead of 6 cuts that delta to 4; inserting 4 between them splits it, leaving 2, 2, 2
// in the order 1, 2, 0.
TEST(TimerList, InsertBeforeLaterTimerShortensItsDelta) {
  ListFixture f;
  f.Add(0, 6);
  f.Add(1, 2);
  f.Add(2, 4);
  EXPECT_EQ(f.Remaining(), (std::vector<int32_t>{2, 2, 2}));
  EXPECT_EQ(f.list.First(), &f.records[1]);
}

// Timer 0 fires at ticks 1, 2 and 3 and is released after its third firing. One-shot timer 1 fires
// and is released at tick 2, hence the release order 1 then 0.
TEST(TimerList, CountedTimerFiresExactlyItsCountThenIsReleased) {
  ListFixture f;
  f.Add(0, 1, TEE_TIMER_COUNTED, 3);
  f.Add(1, 2, TEE_TIMER_ONCE, 1);
  f.Tick(10);
  EXPECT_EQ(std::count(f.delivered.begin(), f.delivered.end(), 0), 3);
  EXPECT_EQ(std::count(f.delivered.begin(), f.delivered.end(), 1), 1);
  EXPECT_EQ(f.records[0].fired, 3);
  EXPECT_EQ(f.released, (std::vector<int>{1, 0}));
  EXPECT_EQ(f.list.Count(), 0);
}

TEST(TimerList, NothingAdvancesWhileEveryTimerIsPaused) {
  ListFixture f;
  tee_timer* a = f.Add(0, 3);
  tee_timer* b = f.Add(1, 5);
  f.list.Pause(a);
  f.list.Pause(b);
  f.list.Pause(b);  // pausing twice counts once
  EXPECT_EQ(f.list.PausedCount(), 2);
  f.Tick(10);
  // With every timer paused, Tick leaves the deltas untouched.
  EXPECT_EQ(f.Remaining(), (std::vector<int32_t>{3, 2}));
  EXPECT_TRUE(f.delivered.empty());
  f.list.Resume(b);
  EXPECT_EQ(f.list.PausedCount(), 1);
  f.Tick(3);  // a expires while paused: counted, not delivered
  EXPECT_EQ(a->fired, 1);
  EXPECT_TRUE(f.delivered.empty());
  f.Tick(2);
  // b fires 5 ticks after its resume (3 plus 2), since nothing moved while all were paused.
  EXPECT_EQ(f.delivered, (std::vector<int>{1}));
}

TEST(TimerList, PausedOnceTimerIsReleasedWithoutACall) {
  ListFixture f;
  tee_timer* a = f.Add(0, 1, TEE_TIMER_ONCE, 1);
  f.list.Pause(a);
  f.Add(1, 4);  // keeps the list from being all paused
  f.Tick(1);
  EXPECT_TRUE(f.delivered.empty());
  // A paused one-shot expiry is released with no delivery, and the release also takes it off the
  // paused count.
  EXPECT_EQ(f.released, (std::vector<int>{0}));
  EXPECT_EQ(f.list.PausedCount(), 0);
}

TEST(TimerList, RemovingAMiddleTimerKeepsLaterExpiries) {
  ListFixture f;
  f.Add(0, 2, TEE_TIMER_ONCE, 1);
  tee_timer* b = f.Add(1, 4);
  f.Add(2, 6);
  f.Tick(1);
  // Removing b adds its delta of 2 to the next record, leaving 1 tick to timer 0 and 4 more to
  // timer 2, so timer 2 still falls at tick 6. A second removal reports false.
  EXPECT_TRUE(f.list.Remove(b));
  EXPECT_FALSE(f.list.Remove(b));
  EXPECT_EQ(f.Remaining(), (std::vector<int32_t>{1, 4}));
  f.Tick(4);
  EXPECT_EQ(f.delivered, (std::vector<int>{0}));
  f.Tick(1);  // tick 6, as before the removal
  EXPECT_EQ(f.delivered, (std::vector<int>{0, 2}));
}

TEST(TimerList, RestartCountsTheNewIntervalFromNow) {
  ListFixture f;
  tee_timer* a = f.Add(0, 10);
  f.Add(1, 3);
  f.Tick(2);
  // Restart at tick 2 places a two ticks from now, at tick 4, and stores 2 as its interval; b
  // still fires first, at tick 3.
  EXPECT_TRUE(f.list.Restart(a, 2));
  EXPECT_EQ(a->interval, 2);
  f.Tick(1);
  EXPECT_EQ(f.delivered, (std::vector<int>{1}));
  f.Tick(1);  // two ticks after the restart
  EXPECT_EQ(f.delivered, (std::vector<int>{1, 0}));
}

// ---- the library, with a real tick -----------------------------------------

struct Expiries {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> task_seen{99};
  std::string name_seen;  // written by the owner task before calls is raised
};

int CountingCallback(tee_timer* t, void* param) {
  auto* e = static_cast<Expiries*>(param);
  // 0 here means the callback ran outside any task, on the timer thread.
  e->task_seen = tee_task_current_id();
  if (t->name) e->name_seen = t->name;
  // Raised last, so a waiter that sees the count also sees the fields written before it.
  ++e->calls;
  return 0;
}

// Owner task: runs the copy's callback, as the library's tasks do.
int OwnerHandler(tee_msg* m, void*) {
  if (m->type == TEE_EVENT_TIMER) {
    // The message data holds a tee_timer copy whose callback and param are the ones given to
    // tee_start_timer.
    auto* copy = reinterpret_cast<tee_timer*>(tee_msg_data(m));
    if (copy->callback) copy->callback(copy, copy->param);
  }
  tee_msg_free(m);
  return 0;
}

class TimerLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = ThreadCount();
    // Every library test starts with a 20 ms tick period.
    ASSERT_EQ(tee_init_timer(20), 0);
  }
  void TearDown() override {
    tee_deinit_timer();
    tee_task_lib_deinit();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads_; })) << ThreadCount();
  }
  int threads_ = 0;
};

TEST_F(TimerLibraryTest, OwnerTaskRunsExpiriesOnItsOwnThread) {
  Expiries e;
  uint32_t owner = tee_msg_task_spawn("owner", OwnerHandler, nullptr, 0xFFFF, 100);
  ASSERT_NE(owner, 0u);
  EXPECT_EQ(tee_init_timer(20), -1);  // already running
  EXPECT_EQ(tee_timer_period(), 20);
  // 40 ms at 20 ms per tick is 2 ticks. Count -1 repeats until deleted, with each expiry sent to
  // the owner task.
  tee_timer* t = tee_start_timer(40, -1, CountingCallback, &e, "TimerOwner", owner);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitFor([&] { return e.calls >= 3; }));
  EXPECT_EQ(e.task_seen.load(), owner);
  EXPECT_EQ(e.name_seen, "TimerOwner");
  EXPECT_EQ(tee_delete_timer(t), 0);
  // 100 ms lets an expiry already queued to the owner finish before the count is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int after = e.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(e.calls.load(), after);
  EXPECT_EQ(tee_delete_timer(t), -1);  // handle already freed: refused, not touched
  tee_deinit_timer();  // before `e` goes away
}

TEST_F(TimerLibraryTest, OwnerlessTimerRunsOnTimerThreadAndOnceTimerEndsItself) {
  Expiries e;
  // Count 1 makes a one-shot timer, and owner 0 runs its callback on the timer thread.
  tee_timer* t = tee_start_timer(20, 1, CountingCallback, &e, nullptr, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitFor([&] { return e.calls >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(e.calls.load(), 1);
  EXPECT_EQ(e.task_seen.load(), 0u);
  // Its record is gone: the handle is refused everywhere.
  EXPECT_EQ(tee_delete_timer(t), -1);
  EXPECT_EQ(tee_pause_timer(t), 0);
  tee_set_timer_interval(t, 100);
  tee_deinit_timer();
}

TEST_F(TimerLibraryTest, PauseAndResumeFromAnotherThread) {
  Expiries e;
  tee_timer* t = tee_start_timer(20, -1, CountingCallback, &e, "p", 0);
  ASSERT_TRUE(WaitFor([&] { return e.calls >= 1; }));
  tee_pause_timer(t);
  // The 60 ms wait lets any delivery in flight at the pause land before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  int paused_at = e.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(e.calls.load(), paused_at);
  tee_resume_timer(t);
  EXPECT_TRUE(WaitFor([&] { return e.calls > paused_at; }));
  tee_deinit_timer();
}

TEST_F(TimerLibraryTest, ShowTimersPrintsTheList) {
  Expiries e;
  // 100000 ms at 20 ms per tick is 5000 ticks, the oldvalue the listing shows for this paused
  // timer.
  tee_timer* t = tee_start_timer(100000, -1, CountingCallback, &e, "Shown", 0);
  ASSERT_NE(t, nullptr);
  tee_pause_timer(t);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tee_show_timers(), 0);
  // The listing is given 300 ms to be written before the capture ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string err = testing::internal::GetCapturedStderr();
  // The sleeped count matches the one paused timer, and the interval shown is the 20 ms tick
  // period.
  EXPECT_NE(err.find("================timer list=================>\ntotal item count  :1\n"
                     "sleeped item count:1\ntimer  interval :20\n\n[1]name:Shown\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\t==>paused\n\toldvalue==>5000\n"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string(45, '^') + "\n"), std::string::npos);
  tee_deinit_timer();
}

TEST_F(TimerLibraryTest, ShutDownLibraryRefusesTimersUntilInitialisedAgain) {
  int before = ThreadCount();
  tee_deinit_timer();
  EXPECT_EQ(ThreadCount(), before - 2);  // tick thread and timer thread joined
  // With the library shut down, starting a timer gives nullptr and the listing gives -1, until
  // init runs again.
  EXPECT_EQ(tee_start_timer(200, -1, CountingCallback, nullptr, "late", 0), nullptr);
  EXPECT_EQ(tee_show_timers(), -1);
  EXPECT_EQ(tee_init_timer(20), 0);
  Expiries e;
  EXPECT_NE(tee_start_timer(20, 2, CountingCallback, &e, "again", 0), nullptr);
  EXPECT_TRUE(WaitFor([&] { return e.calls >= 2; }));
  tee_deinit_timer();
}

TEST_F(TimerLibraryTest, DeinitFreesTimersStillRunning) {
  // Leaks would be reported by the leak checker.
  for (int i = 0; i < 5; ++i) {
    // 60000 ms is far off, so all five timers are still listed when deinit frees them.
    ASSERT_NE(tee_start_timer(60000, -1, CountingCallback, nullptr, "left", 0), nullptr);
  }
  tee_deinit_timer();
}

// ---- stopping wakes a waiting tick thread at once ---------------------------

// A period far longer than any test may run: a stop that waited for the
// next tick would never return in time. Both the tick source alone and the
// whole library (its tick source and timer thread) are stopped mid-period.
TEST(TimerStop, StoppingMidPeriodDoesNotWaitForTheNextTick) {
  constexpr uint32_t kHourMs = 3600 * 1000;
  constexpr auto kDeadline = std::chrono::seconds(60);
  {
    SCOPED_TRACE("tick source");
    std::atomic<int> ticks{0};
    tee_tick_source* source = tee_tick_start(
        kHourMs, [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &ticks);
    ASSERT_NE(source, nullptr);
    // Stopping runs on another thread, so a hung stop fails the deadline instead of blocking the
    // test.
    auto stopped = std::async(std::launch::async, [source] { tee_tick_stop(source); });
    EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    // wait() lets the stop finish before the local ticks counter goes out of scope.
    stopped.wait();
    // No tick fell due inside the hour-long period.
    EXPECT_EQ(ticks.load(), 0);
  }
  {
    SCOPED_TRACE("timer library");
    const int threads = ThreadCount();
    ASSERT_EQ(tee_init_timer(kHourMs), 0);
    auto stopped = std::async(std::launch::async, [] { tee_deinit_timer(); });
    EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    stopped.wait();
    tee_task_lib_deinit();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; })) << ThreadCount();
  }
}

}  // namespace
