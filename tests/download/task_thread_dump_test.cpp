// Dumps of a download's partners and bitmap made while it transfers: the
// shell thread hands them to the task's own thread and waits, so they never
// read the slot records, counters and bitmap that thread changes and frees
// (two real nodes on 127.0.0.1; run under the sanitizers, a dump on the
// shell's thread shows as a race or a use after free). Calls to a task that
// no longer runs come back at once, and the work of a call not taken in
// time never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "content/buffer_snapshot.h"
#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/task_thread_call.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "loopback_node_support.h"
#include "base/ring_buffer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "runtime/tee_task.h"

namespace {

using namespace download_test;

constexpr uint32_t kNumber = 79;
// Blocks big enough that the transfer takes a few passes at the clients'
// per-partner pace.
constexpr uint32_t kBlockSize = 64 * 1024;

void WriteGame(const std::string& dir) {
  std::filesystem::create_directories(dir + "/data");
  for (int i = 0; i < 3; ++i) {
    std::string bytes(300000 + i * 70001, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 13 + i) % 251);
    std::ofstream(dir + "/data/file" + std::to_string(i) + ".pak", std::ios::binary) << bytes;
  }
}

TEST(TaskThreadDump, DumpsDuringATransferRunOnTheTasksThread) {
  TempDir dir;
  const std::string at_a = dir.path() + "/a";
  WriteGame(at_a);
  const SeedBytes seed = GenerateSeed(at_a, kNumber, kBlockSize);
  ASSERT_GE(seed.blocks, 10u);
  WriteBytes(at_a + "/.mivoro_seed_info", seed.bytes);
  // A lacks its last block (damaged), so its task stays a download that
  // serves B instead of finishing.
  DamageLastByte(at_a + "/data/file2.pak");
  const uint64_t want = seed.total - BlockLength(seed, seed.blocks - 1);
  const std::string at_b = dir.path() + "/b";

  LoopbackNode a(0x2E61, 1), b(0x2E62, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  const TaskPair tasks = StartTaskPair(a, b, seed, kNumber, at_a, at_b);
  MivoroDownLoadTask* task_a = tasks.a;
  MivoroDownLoadTask* task_b = tasks.b;
  ASSERT_NE(task_b, nullptr);
  auto* join = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, seed.game);
  join->AddPeer(a.Self());
  ASSERT_TRUE(PostToTask(task_b, TEE_PEER_JOIN_ACK, join, nullptr, 0));

  // Dump after dump until B holds all A has, as the shell's "p" and "c"
  // do; each must run on B's task thread while B receives blocks.
  GameBufferManager* buffer = task_b->GetBufferManager();
  int dumps = 0, mid_transfer = 0, elsewhere = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (buffer->GetDownloadedSize() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t held = 0;
    std::string bits;
    const bool ran = CallOnTaskThread(static_cast<uint32_t>(task_b->GetTaskId()), [&] {
      if (tee_current_thread_id() != task_b->ThreadId()) ++elsewhere;
      task_b->GetPartnerManager()->Dump();
      if (const CBufferSnapshot* bitmap = buffer->Bitmap()) bits = bitmap->ToText();
      held = buffer->GetDownloadedSize();
    }, 10000);
    if (!ran) continue;
    ++dumps;
    EXPECT_NE(bits.find("First Slot Num:0 winsize:" + std::to_string(seed.blocks)),
              std::string::npos);
    if (held > 0 && held < want) ++mid_transfer;
  }
  EXPECT_EQ(buffer->GetDownloadedSize(), want) << "the transfer stalled";
  EXPECT_EQ(elsewhere, 0);
  EXPECT_GT(mid_transfer, 0) << dumps << " dumps, none during the transfer";

  ASSERT_EQ(task_b->Halt(), 0);
  ASSERT_EQ(task_a->Halt(), 0);
  // A task with no thread takes no call, at once; its work never runs.
  std::atomic<bool> ran_late{false};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(CallOnTaskThread(static_cast<uint32_t>(task_b->GetTaskId()),
                                [&] { ran_late = true; }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(ran_late.load());
}

// A call the task does not take within its wait is given up and never runs
// later, so it may use what its caller frees on return.
TEST(TaskThreadDump, ACallNotTakenInTimeNeverRuns) {
  tee_task_lib_init();  // may be running already
  // Outlives the test: the task ends when the library is shut down.
  static std::atomic<bool> release{false};
  // A task whose handler is stuck on its first other message until released.
  const uint32_t id = tee_msg_task_spawn(
      "busy",
      [](tee_msg* msg, void*) -> int {
        if (msg->type == kTaskCallMsg) {
          RunTaskCall(msg);
        } else if (msg->type == 1) {
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        tee_msg_free(msg);
        return 0;
      },
      nullptr, 0xFFFF, 10);
  ASSERT_NE(id, 0u);
  tee_msg* stuck = tee_msg_alloc(0);
  ASSERT_NE(stuck, nullptr);
  stuck->type = 1;
  ASSERT_EQ(tee_task_send_msg(stuck, id), 0);
  bool ran = false;
  EXPECT_FALSE(CallOnTaskThread(id, [&] { ran = true; }, 200));
  release = true;
  // The next call runs once the abandoned one has been passed over.
  bool second = false;
  EXPECT_TRUE(CallOnTaskThread(id, [&] { second = true; }, 10000));
  EXPECT_TRUE(second);
  EXPECT_FALSE(ran);
  tee_task_stop(id);
}

}  // namespace
