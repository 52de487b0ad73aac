// Accuracy of a repeating 200 ms timer on the 200 ms tick: counts expiries
// delivered to an owner task over 10 s and the lateness of each. Prints the
// figures; run it on a loaded machine to see the worst case, e.g.
//   yes > /dev/null & yes > /dev/null & ./timer_accuracy_bench; kill %1 %2
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_start;
std::atomic<int> g_expiries{0};
std::atomic<int64_t> g_worst_late_us{0};
std::atomic<int64_t> g_last_us{0};

int OnExpiry(tee_timer*, void*) {
  int n = ++g_expiries;
  int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_start).count();
  int64_t late = at - static_cast<int64_t>(n) * 200000;
  if (late < 0) late = -late;
  if (late > g_worst_late_us) g_worst_late_us = late;
  g_last_us = at;
  return 0;
}

int Owner(tee_msg* m, void*) {
  if (m->type == TEE_EVENT_TIMER) {
    auto* copy = reinterpret_cast<tee_timer*>(tee_msg_data(m));
    copy->callback(copy, copy->param);
  }
  tee_msg_free(m);
  return 0;
}

}  // namespace

int main() {
  uint32_t owner = tee_msg_task_spawn("accuracy", Owner, nullptr, 0xFFFF, 100);
  tee_init_timer(200);
  g_start = Clock::now();
  tee_timer* t = tee_start_timer(200, -1, OnExpiry, nullptr, "accuracy", owner);
  std::this_thread::sleep_for(std::chrono::milliseconds(10000 + 100));
  int expiries = g_expiries.load();
  tee_delete_timer(t);
  tee_deinit_timer();
  tee_task_lib_deinit();
  std::printf("\nrepeating 200 ms timer over 10 s: %d expiries (expected 50), worst offset from "
              "n*200 ms: %.1f ms, last expiry at %.1f ms\n",
              expiries, static_cast<double>(g_worst_late_us.load()) / 1000.0,
              static_cast<double>(g_last_us.load()) / 1000.0);
  return expiries >= 49 && expiries <= 51 ? 0 : 1;
}
