// Reference counts shared between threads: the last release, on whichever
// thread it happens, deletes the object exactly once.
#include "base/ref_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/ring_buffer.h"

namespace {

std::atomic<int> g_destroyed{0};

class Counted : public CRefObject {
 public:
  ~Counted() override { g_destroyed.fetch_add(1); }
};

TEST(CRefObject, CountsAndDeletesOnLastRelease) {
  g_destroyed = 0;
  auto* obj = new Counted;
  EXPECT_EQ(1, obj->RefCount());
  EXPECT_EQ(2, obj->AddRef());
  EXPECT_EQ(1, obj->Release());
  EXPECT_EQ(0, g_destroyed.load());
  EXPECT_EQ(0, obj->Release());
  EXPECT_EQ(1, g_destroyed.load());
}

TEST(CRefObject, ManyThreadsShareAndRelease) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  for (int trial = 0; trial < 20; ++trial) {
    g_destroyed = 0;
    auto* obj = new Counted;
    obj->AddRef();  // kept by this thread until the workers are done
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      obj->AddRef();  // one reference handed to each worker
      workers.emplace_back([obj] {
        for (int i = 0; i < kRounds; ++i) {
          obj->AddRef();
          obj->Release();
        }
        obj->Release();
      });
    }
    obj->Release();  // the creation reference: workers may now finish it off
    for (auto& w : workers) w.join();
    ASSERT_EQ(0, g_destroyed.load());
    EXPECT_EQ(1, obj->RefCount());
    obj->Release();
    ASSERT_EQ(1, g_destroyed.load());
  }
}

// Views of one received buffer are handed to several threads, each reads
// its part and drops its view; the source is freed by the last one (LSan
// reports a leak, ASan a double free or use after free).
TEST(RingBufferRefs, ViewsReleasedOnOtherThreads) {
  for (int trial = 0; trial < 50; ++trial) {
    auto* source = new RingBuffer;
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(0, source->AddU8(static_cast<uint8_t>(i)));
    constexpr int kViews = 4;
    std::vector<RingBuffer*> views;
    for (int v = 0; v < kViews; ++v) {
      auto* view = new RingBuffer;
      ASSERT_EQ(0, view->assign_part(*source, v * 1024, 1024));
      views.push_back(view);
    }
    ASSERT_EQ(kViews + 1, source->RefCount());
    source->Release();  // only the views keep it now
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int v = 0; v < kViews; ++v) {
      readers.emplace_back([view = views[v], v, &bad] {
        for (uint32_t i = 0; i < view->Length(); ++i) {
          if (view->Data()[i] != static_cast<uint8_t>(v * 1024 + i)) bad.fetch_add(1);
        }
        view->Release();
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(0, bad.load());
  }
}

}  // namespace
