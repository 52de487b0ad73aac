// The end of a download follows its last block: when the block that
// completes the game is written, the directory is checked and the task
// finishes (state DOWNLOAD_ED, runtime task ended) on that same message,
// not at the next buffer pass. Here the getter's buffer pass is an hour
// away, so only the block path can finish it.
#include <gtest/gtest.h>

#include <string>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "loopback_node_support.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

using namespace download_test;

constexpr uint32_t kNumber = 79;
// Far beyond any wait of the test: the pass never runs during it.
constexpr uint32_t kBufferPassNeverMs = 3600 * 1000;

struct FinishFixture {
  TempDir dir;
  std::string source, at_a, at_b;
  SeedBytes seed;

  FinishFixture() {
    source = dir.path() + "/source";
    MakeSeed(source, kNumber);
    seed = GenerateSeed(source, kNumber);
    at_a = dir.path() + "/a";
    at_b = dir.path() + "/b";
    // A holds the whole game; it never finishes its own task here, so it
    // keeps serving B from its download task.
    CopyFiles(source, at_a, {"data/file0.pak", "data/file1.pak", "data/file2.pak"});
    WriteBytes(at_a + "/.mivoro_seed_info", seed.bytes);
  }
};

// Runs B's download from A until B's task ends by itself; false (with the
// reason recorded) otherwise.
void DownloadWithBufferPass(FinishFixture& f, uint32_t b_buffer_pass_ms,
                            MivoroDownLoadTask** task_b_out, LoopbackNode& a, LoopbackNode& b) {
  const TaskPair tasks = StartTaskPair(
      a, b, f.seed, kNumber, f.at_a, f.at_b,
      [&](MivoroDownLoadTask* task_a, MivoroDownLoadTask* task_b) {
        task_a->SetBufferMaintainPeriod(kBufferPassNeverMs);
        task_b->SetBufferMaintainPeriod(b_buffer_pass_ms);
      });
  ASSERT_NE(tasks.b, nullptr);
  *task_b_out = tasks.b;
  auto* join = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, f.seed.game);
  join->AddPeer(a.Self());
  ASSERT_TRUE(PostToTask(tasks.b, TEE_PEER_JOIN_ACK, join, nullptr, 0));
}

TEST(DownloadFinish, TheLastBlockWrittenFinishesTheDownloadWithoutTheBufferPass) {
  FinishFixture f;
  ASSERT_GE(f.seed.blocks, 5u);
  LoopbackNode a(0x2E61, 1), b(0x2E62, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  MivoroDownLoadTask* task_b = nullptr;
  DownloadWithBufferPass(f, kBufferPassNeverMs, &task_b, a, b);
  ASSERT_NE(task_b, nullptr);

  EXPECT_TRUE(WaitFor([&] { return task_b->GetState() == TASK_STATUS_DOWNLOAD_ED; }, 60))
      << "state " << task_b->GetState() << ", "
      << task_b->GetBufferManager()->GetDownloadedSize() << " of " << f.seed.total;
  // The runtime task ended by itself, as after the buffer pass's finish.
  EXPECT_TRUE(WaitFor([&] { return !task_b->IsRunning(); }, 20));
  EXPECT_EQ(task_b->GetBufferManager()->GetDownloadedSize(), f.seed.total);
  EXPECT_EQ(task_b->PartnerCount(), 0) << "the finish hands the partners on";

  CBufferSnapshot held;
  ASSERT_TRUE(ReadBitmapFile(f.at_b, &held));
  EXPECT_EQ(SetBits(held).size(), f.seed.blocks);
  for (uint32_t block = 0; block < f.seed.blocks; ++block) {
    EXPECT_EQ(BlockBytes(f.seed, f.at_b, block), BlockBytes(f.seed, f.source, block)) << block;
  }
}

}  // namespace
