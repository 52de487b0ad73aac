// Messages per second through a message task: one thread posts, the task's
// handler runs and frees each message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "runtime/tee_task.h"

namespace {

std::atomic<int64_t> g_handled{0};

int CountingHandler(tee_msg* m, void*) {
  tee_msg_free(m);
  g_handled.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void BM_PostToMessageTask(benchmark::State& state) {
  uint32_t id = tee_msg_task_spawn("bench", CountingHandler, nullptr, 0xFFFF,
                                   static_cast<uint32_t>(state.range(0)));
  while (g_handled.load() < 1) std::this_thread::yield();  // the init message
  int64_t start = g_handled.load();
  int64_t posted = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    tee_msg* m = tee_msg_alloc(16);
    m->type = 0x200;
    while (tee_task_send_msg(m, id) == -2) {
      ++refused;
      std::this_thread::yield();
    }
    ++posted;
  }
  while (g_handled.load() - start < posted) std::this_thread::yield();  // handler ran for all
  state.SetItemsProcessed(posted);
  state.counters["full_retries"] = static_cast<double>(refused);
  tee_task_stop(id);
  g_handled = 0;
}
BENCHMARK(BM_PostToMessageTask)->Arg(100)->Arg(5000)->UseRealTime()->MinTime(2.0);

// Several posting threads into one task.
void BM_ManyPostersOneTask(benchmark::State& state) {
  static uint32_t id = 0;
  if (state.thread_index() == 0) {
    g_handled = 0;
    id = tee_msg_task_spawn("bench", CountingHandler, nullptr, 0xFFFF, 5000);
    while (g_handled.load() < 1) std::this_thread::yield();
  }
  int64_t posted = 0;
  for (auto _ : state) {
    tee_msg* m = tee_msg_alloc(16);
    while (tee_task_send_msg(m, id) == -2) std::this_thread::yield();
    ++posted;
  }
  state.SetItemsProcessed(posted);
  if (state.thread_index() == 0) {
    tee_task_stop(id);  // handled or freed with the queue
  }
}
BENCHMARK(BM_ManyPostersOneTask)->Threads(2)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
