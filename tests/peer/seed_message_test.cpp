// Handing a received seed to a download task: the message a real runtime
// task gets, and the buffer's fate when the task cannot take it.
#include "peer/seed_message.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http_seed_test_util.h"
#include "net/base_socket.h"
#include "peer/net_packet_message.h"
#include "protocol/packet_catalogue.h"

using http_seed_test::CountedBuffer;
using http_seed_test::WaitFor;

namespace {

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new http_seed_test::RuntimeEnvironment);

constexpr uint32_t kTask = 0x2E01;

// A download task stand-in: keeps what each seed message carried and
// releases the buffer as the real receiver does. It can be held inside its
// first message so that its queue fills.
class SeedTask {
 public:
  struct Got {
    uint32_t type, kind, extra;
    NetPacketMessage body;
    std::string bytes;
  };
  SeedTask(uint32_t capacity, bool holdFirst) : hold_(holdFirst) {
    ok = tee_msg_task_create(kTask, "SeedTestTask", &SeedTask::Handle, this, 0, capacity) == 0;
  }
  ~SeedTask() {
    Open();
    tee_task_force_delete(kTask);
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock_);
    hold_ = false;
    cv_.notify_all();
  }
  bool Holding() {
    std::lock_guard<std::mutex> g(lock_);
    return holding_;
  }
  std::vector<Got> Seeds() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }
  bool ok = false;

 private:
  static int Handle(tee_msg* m, void* self) {
    auto* t = static_cast<SeedTask*>(self);
    std::unique_lock<std::mutex> g(t->lock_);
    t->holding_ = true;
    t->cv_.wait(g, [t] { return !t->hold_; });
    t->holding_ = false;
    if (m->type == TEE_NET_SOCKET_MSG) {
      const NetPacketMessage body = ReadNetPacketMessage(m);
      std::string bytes;
      if (body.seed) {
        bytes.assign(reinterpret_cast<const char*>(body.seed->Data()), body.seed->Length());
        body.seed->Release();
      }
      t->got_.push_back(Got{m->type, m->kind, m->extra, body, bytes});
    }
    tee_msg_free(m);
    return 0;
  }
  std::mutex lock_;
  std::condition_variable cv_;
  bool hold_;
  bool holding_ = false;
  std::vector<Got> got_;
};

TEST(PostSeedMessage, TheTaskGetsTheSeedAndOwnsItsBuffer) {
  SeedTask task(10, false);
  ASSERT_TRUE(task.ok);
  auto* seed = new CountedBuffer("seed bytes");
  ASSERT_EQ(PostSeedMessage(kTask, seed, 10), 0);
  ASSERT_TRUE(WaitFor([&] { return task.Seeds().size() == 1; }));
  const SeedTask::Got got = task.Seeds()[0];
  EXPECT_EQ(got.type, TEE_NET_SOCKET_MSG);
  EXPECT_EQ(got.kind, static_cast<uint32_t>(kSocketHttp));
  EXPECT_EQ(got.extra, 10u);
  EXPECT_EQ(got.body.type, TEE_PEER_SEED_DATA);
  EXPECT_EQ(got.body.seed, seed);
  EXPECT_EQ(got.bytes, "seed bytes");
  EXPECT_EQ(got.body.packet, nullptr);
  EXPECT_EQ(got.body.socket, nullptr);
  EXPECT_EQ(got.body.source_ip, 0u);
  EXPECT_EQ(got.body.source_port, 0u);
  EXPECT_EQ(got.body.local_ip, 0u);
  EXPECT_EQ(got.body.local_port, 0u);
  EXPECT_EQ(CountedBuffer::live.load(), 0);
}

TEST(PostSeedMessage, ASeedNoTaskCanTakeIsReleased) {
  // No such task.
  EXPECT_EQ(PostSeedMessage(kTask, new CountedBuffer("x"), 1), -1);
  EXPECT_EQ(CountedBuffer::live.load(), 0);
  EXPECT_EQ(PostSeedMessage(kTask, nullptr, 0), -1);

  // A full queue: the task sits in its first message, one more waits.
  SeedTask task(1, true);
  ASSERT_TRUE(task.ok);
  ASSERT_TRUE(WaitFor([&] { return task.Holding(); }));
  ASSERT_EQ(PostSeedMessage(kTask, new CountedBuffer("queued"), 6), 0);
  EXPECT_EQ(PostSeedMessage(kTask, new CountedBuffer("refused"), 7), -1);
  EXPECT_EQ(CountedBuffer::live.load(), 1);
  task.Open();
  ASSERT_TRUE(WaitFor([&] { return task.Seeds().size() == 1; }));
  EXPECT_EQ(task.Seeds()[0].bytes, "queued");
  EXPECT_EQ(CountedBuffer::live.load(), 0);
}

}  // namespace
