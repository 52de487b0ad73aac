// Two nodes on 127.0.0.1, each a real client peer running a real download
// task of one game: A holds every block but one, B starts from an empty
// directory with the seed. Told of A by a join answer, B makes A a member
// and a partner, learns A's bitmap, and its scheduler fetches every block A
// holds; the blocks arrive as data packets, are verified and written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "loopback_node_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

using namespace download_test;

constexpr uint32_t kNumber = 78;

using Node = LoopbackNode;

TEST(SchedulerNetwork, ANodeFetchesEveryBlockItsPartnerHolds) {
  TempDir dir;
  const std::string source = dir.path() + "/source";
  MakeSeed(source, kNumber);
  const SeedBytes seed = GenerateSeed(source, kNumber);
  ASSERT_GE(seed.blocks, 5u);

  // A's copy: the whole game with one block damaged, checked block by block.
  const std::string at_a = dir.path() + "/a";
  CopyFiles(source, at_a, {"data/file0.pak", "data/file1.pak", "data/file2.pak"});
  const uint32_t damaged = seed.blocks - 1;
  DamageLastByte(at_a + "/data/file2.pak");
  WriteBytes(at_a + "/.mivoro_seed_info", seed.bytes);
  const std::string at_b = dir.path() + "/b";

  Node a(0x2E51, 1), b(0x2E52, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // B takes the seed as if from the name server, then hears of A.
  const TaskPair tasks = StartTaskPair(a, b, seed, kNumber, at_a, at_b);
  MivoroDownLoadTask* task_a = tasks.a;
  MivoroDownLoadTask* task_b = tasks.b;
  ASSERT_NE(task_b, nullptr);
  ASSERT_EQ(task_a->GetBufferManager()->GetDownloadedSize(),
            seed.total - BlockLength(seed, damaged));
  auto* join = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, seed.game);
  join->AddPeer(a.Self());
  ASSERT_TRUE(PostToTask(task_b, TEE_PEER_JOIN_ACK, join, nullptr, 0));

  // Every block A holds reaches B's files.
  const uint64_t want = seed.total - BlockLength(seed, damaged);
  EXPECT_TRUE(WaitFor([&] { return task_b->GetBufferManager()->GetDownloadedSize() >= want; }, 60))
      << task_b->GetBufferManager()->GetDownloadedSize() << " of " << want;
  ASSERT_EQ(task_b->Halt(), 0);
  ASSERT_EQ(task_a->Halt(), 0);
  CBufferSnapshot held;
  ASSERT_TRUE(ReadBitmapFile(at_b, &held));
  std::vector<uint32_t> expected;
  for (uint32_t block = 0; block < seed.blocks; ++block) {
    if (block != damaged) expected.push_back(block);
  }
  EXPECT_EQ(SetBits(held), expected);
  for (uint32_t block : expected) {
    EXPECT_EQ(BlockBytes(seed, at_b, block), BlockBytes(seed, source, block)) << block;
  }
}

}  // namespace
