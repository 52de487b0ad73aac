// A seed whose blocks are larger than a download can move (more than 65535
// packets of 1024 bytes) makes the download fail clearly, whether the seed
// is found in the game directory or arrives from a name server; the largest
// block that can travel is taken.
#include <gtest/gtest.h>

#include <string>

#include "content/seed_info.h"
#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"

namespace {

using namespace download_test;

constexpr uint32_t kNumber = 91;

RingBuffer* Buffer(const std::vector<uint8_t>& bytes) {
  auto* buffer = new RingBuffer();
  buffer->Add(bytes.data(), bytes.size());
  return buffer;
}

class OversizeBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    source_ = dir_.path() + "/source";
    MakeSeed(source_, kNumber);
  }

  MivoroDownLoadTask* NewTask(const SeedBytes& seed, const std::string& save) {
    const std::string url = TaskUrl("Big", seed.total, seed.game, kNumber);
    return static_cast<MivoroDownLoadTask*>(manager_.CreateTask(url.c_str(), save.c_str()));
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
  std::string source_;
};

TEST_F(OversizeBlockTest, ASeedFoundOrReceivedWithTooLargeBlocksFailsTheDownload) {
  struct Case {
    const char* what;
    uint32_t block_size;
    bool refused;
  };
  const Case cases[] = {
      {"65 MiB blocks", 65u << 20, true},
      {"one byte above 65535 packets", kMaxSwarmBlockSize + 1, true},
      {"exactly 65535 packets", kMaxSwarmBlockSize, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SeedBytes seed = GenerateSeed(source_, kNumber, c.block_size);
    ASSERT_FALSE(seed.bytes.empty());

    // Found in the game directory when the task starts.
    const std::string found_dir = dir_.path() + "/found" + std::to_string(round);
    WriteBytes(found_dir + "/.mivoro_seed_info", seed.bytes);
    MivoroDownLoadTask* found = NewTask(seed, found_dir);
    ASSERT_NE(found, nullptr);
    GameBufferManager* buffer = found->GetBufferManager();
    EXPECT_EQ(buffer->RestoreState(), c.refused ? -1 : 0);
    EXPECT_EQ(buffer->SeedRefused(), c.refused);
    EXPECT_EQ(found->GetState(), c.refused ? TASK_STATUS_ERROR : TASK_STATUS_DOWNLOAD_ING);
    EXPECT_EQ(buffer->HasSeed(), !c.refused);
    EXPECT_EQ(buffer->GetTotalSize(), c.refused ? 0u : seed.total);
    EXPECT_EQ(manager_.DeleteTask(found, false), 0);

    // Received from a name server into an empty directory: nothing of it
    // is written there when it is refused.
    const std::string received_dir = dir_.path() + "/received" + std::to_string(round);
    MivoroDownLoadTask* received = NewTask(seed, received_dir);
    ASSERT_NE(received, nullptr);
    buffer = received->GetBufferManager();
    ASSERT_EQ(buffer->RestoreState(), 0);
    EXPECT_EQ(buffer->ProcessGameSeed(Buffer(seed.bytes), seed.bytes.size()), c.refused ? -1 : 0);
    EXPECT_EQ(buffer->SeedRefused(), c.refused);
    EXPECT_EQ(received->GetState(), c.refused ? TASK_STATUS_ERROR : TASK_STATUS_DOWNLOAD_ING);
    EXPECT_EQ(FileExists(received_dir + "/.mivoro_seed_info"), !c.refused);
    EXPECT_EQ(buffer->GetTotalSize(), c.refused ? 0u : seed.total);
    EXPECT_EQ(manager_.DeleteTask(received, false), 0);
    ++round;
  }
}

TEST_F(OversizeBlockTest, ARunningTaskEndsInErrorAndStopsAskingForTheSeed) {
  const SeedBytes seed = GenerateSeed(source_, kNumber, 65u << 20);
  const std::string save = dir_.path() + "/save";
  WriteBytes(save + "/.mivoro_seed_info", seed.bytes);
  MivoroDownLoadTask* task = NewTask(seed, save);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(manager_.StartTask(task), 0);
  // The task's runtime task ends by itself; the host reads state 7.
  ASSERT_TRUE(WaitFor([&] { return !task->IsRunning(); }, 60));
  EXPECT_EQ(manager_.TaskState(task), TASK_STATUS_ERROR);
  EXPECT_FALSE(task->HasSeed());
  EXPECT_EQ(ReadBytes(save + "/.mivoro_seed_info"), seed.bytes) << "the directory is left alone";
  EXPECT_EQ(manager_.DeleteTask(task, false), 0);
}

}  // namespace
