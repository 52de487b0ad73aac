/*
 * Checks the small runtime helpers: the tick counters, the time and date texts, the process memory
 * figures, tee_memmem and the atomic counters. None of these tests starts the library first.
 */
#include "runtime/tee_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TeeTime, TicksAdvanceTogether) {
  const uint64_t t64 = tee_get_tick64();
  const uint32_t t32 = tee_get_tick();
  // The 32-bit tick is compared with the low 32 bits of the 64-bit tick by unsigned subtraction,
  // so the check still holds across a wrap of the 32-bit count.
  EXPECT_LE(static_cast<uint32_t>(t32 - static_cast<uint32_t>(t64)), 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t later = tee_get_tick64();
  // A 50 ms sleep must show at least 40 ticks, allowing 10 for clock granularity; 60000 is only a
  // loose upper bound.
  EXPECT_GE(later - t64, 40u);
  EXPECT_LT(later - t64, 60000u);
}

TEST(TeeTime, TextFormats) {
  // The time text carries milliseconds; the date-and-time text stops at seconds.
  EXPECT_TRUE(std::regex_match(tee_time_text(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")))
      << tee_time_text();
  EXPECT_TRUE(std::regex_match(tee_date_text(), std::regex(R"(\d{4}-\d\d-\d\d)")))
      << tee_date_text();
  EXPECT_TRUE(std::regex_match(tee_datetime_text(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << tee_datetime_text();
  // Texts of different threads live in different buffers.
  const char* mine = tee_date_text();
  const char* theirs = nullptr;
  std::thread([&] { theirs = tee_date_text(); }).join();
  EXPECT_NE(mine, theirs);
}

TEST(TeeProcess, MemoryFigures) {
  uint64_t ws = 0, committed = 0;
  ASSERT_EQ(tee_process_memory(&ws, &committed), 0);
  EXPECT_GT(ws, 0u);
#ifdef _WIN32
  // The commit charge counts private memory only, while the working set
  // also holds the shared pages of the program and its DLLs.
  EXPECT_GT(committed, 0u);
#else
  // Outside Windows, the committed figure must be at least the working set.
  EXPECT_GE(committed, ws);
#endif
}

TEST(TeeMemmem, FindsFirstOccurrence) {
  // The haystack length passed is 10, which leaves out the terminating zero.
  const char data[] = "abcabcXabc";
  struct Case {
    const char* pattern;
    int offset;  // -1: not found
  };
  // "cX" spans positions 5 and 6. "abcd" fails even though "abc" ends the data, and a pattern
  // longer than the data fails.
  const Case cases[] = {{"abc", 0}, {"cX", 5}, {"Xabc", 6}, {"abcd", -1}, {"abcabcXabcQ", -1}};
  for (const auto& c : cases) {
    const void* hit = tee_memmem(data, 10, c.pattern, std::strlen(c.pattern));
    if (c.offset < 0) {
      EXPECT_EQ(hit, nullptr) << c.pattern;
    } else {
      EXPECT_EQ(hit, data + c.offset) << c.pattern;
    }
  }
  // A null haystack of length 0 finds nothing.
  EXPECT_EQ(tee_memmem(nullptr, 0, "a", 1), nullptr);
}

TEST(TeeAtomic, CountersFromManyThreads) {
  volatile int32_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 4 threads times 10000 increments make 40000 only if no increment is lost.
      for (int i = 0; i < 10000; ++i) tee_atomic_inc(&counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  // Decrement returns the new value.
  EXPECT_EQ(tee_atomic_dec(&counter), 39999);
  counter = 2;
  // dec_and_test returns zero while the count stays above zero and non-zero when it reaches zero:
  // 2 to 1 gives 0, and 1 to 0 gives non-zero.
  EXPECT_EQ(tee_atomic_dec_and_test(&counter), 0);
  EXPECT_NE(tee_atomic_dec_and_test(&counter), 0);
  EXPECT_EQ(counter, 0);
}

}  // namespace
