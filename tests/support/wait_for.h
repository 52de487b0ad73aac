// The one way tests wait: poll a condition until it holds or a limit
// passes. Limits are generous and conditions are what the test needs, never
// a fixed sleep: the tests run on loaded 2-core machines.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` every `every` until it returns true (true) or `limit` has
// passed (false, after asking once more). Conditions that cost something
// (reading files, running a command) poll less often.
template <typename F>
bool WaitFor(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace test_support
