// An installed game brought to a newer seed: the task asks for the newer
// version, the directory is checked under the installed seed, and the
// newer seed keeps the blocks of unchanged files while changed and new
// blocks are fetched again; with another block size everything is checked
// afresh. Only the version the task asks for is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace download_test;

constexpr uint32_t kNumber = 77;

RingBuffer* Buffer(const std::vector<uint8_t>& bytes) {
  auto* buffer = new RingBuffer();
  buffer->Add(bytes.data(), bytes.size());
  return buffer;
}

std::vector<uint32_t> Blocks(const SeedBytes& seed, const std::vector<std::string>& names,
                             bool all = true) {
  std::vector<uint32_t> blocks;
  for (const std::string& name : names) {
    FileBlocks f = BlocksOf(seed, name);
    for (uint32_t i = 0; i < (all ? f.count : std::min<uint32_t>(f.count, 1)); ++i) {
      blocks.push_back(f.begin + i);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

class GameBufferUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    source_ = dir_.path() + "/source";
    save_ = dir_.path() + "/save";
    MakeSeed(source_, kNumber);
    installed_ = GenerateSeed(source_, kNumber);
    // The installed version on disk, with its seed.
    CopyFiles(source_, save_, {"data/file0.pak", "data/file1.pak", "data/file2.pak"});
    WriteBytes(save_ + "/.mivoro_seed_info", installed_.bytes);
    // The newer version: file1 changes in its second block only, a file is
    // added.
    const std::string file1 = source_ + "/data/file1.pak";
    const auto time = fs::last_write_time(file1);
    std::vector<uint8_t> bytes = ReadBytes(file1);
    bytes[bytes.size() - 100] ^= 0x5A;
    WriteBytes(file1, bytes);
    fs::last_write_time(file1, time + std::chrono::seconds(10));
    WriteBytes(source_ + "/data/new.pak", std::vector<uint8_t>(3000, 'n'));
  }

  MivoroDownLoadTask* NewTask(const CGameId& game, int start_mode = 0) {
    std::string url = TaskUrl("Game", 4096, game, kNumber);
    auto* task =
        static_cast<MivoroDownLoadTask*>(manager_.CreateTask(url.c_str(), save_.c_str()));
    if (task) task->SetStartMode(start_mode);
    return task;
  }

  std::vector<uint32_t> Held(GameBufferManager* buffer) {
    return buffer->Bitmap() ? SetBits(*buffer->Bitmap()) : std::vector<uint32_t>{};
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
  std::string source_;
  std::string save_;
  SeedBytes installed_;
};

TEST_F(GameBufferUpdateTest, UnchangedBlocksStayHeldAndChangedOnesAreFetchedAgain) {
  const SeedBytes newer = GenerateSeed(source_, kNumber);
  ASSERT_NE(newer.game, installed_.game);
  MivoroDownLoadTask* task = NewTask(newer.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();

  // The installed seed is not the version asked for: the directory is
  // checked, but nothing is downloaded until the newer seed is known.
  ASSERT_EQ(buffer->RestoreState(), 0);
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ING);
  EXPECT_FALSE(buffer->IsInited());
  EXPECT_EQ(Held(buffer).size(), installed_.blocks) << "every installed block is intact";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buffer->Maintain(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DownLoad Seed:/seed/77-" + newer.game.ToString()), std::string::npos)
      << out;

  // A third version that nobody asked for is refused.
  TempDir third_dir;
  MakeSeed(third_dir.path(), kNumber);
  fs::resize_file(third_dir.path() + "/data/file2.pak", 99);
  const SeedBytes third = GenerateSeed(third_dir.path(), kNumber);
  EXPECT_EQ(buffer->ProcessGameSeed(Buffer(third.bytes), third.bytes.size()), -1);
  EXPECT_FALSE(buffer->IsInited());
  EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), installed_.bytes);

  ASSERT_EQ(buffer->ProcessGameSeed(Buffer(newer.bytes), newer.bytes.size()), 0);
  EXPECT_TRUE(buffer->IsInited());
  EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), newer.bytes);
  EXPECT_EQ(buffer->GetTotalSize(), newer.total);
  int count = 0;
  ASSERT_EQ(task->GetBlockCount(&count), 0);
  EXPECT_EQ(static_cast<uint32_t>(count), newer.blocks);

  std::vector<uint32_t> expected = Blocks(newer, {"\\data\\file0.pak", "\\data\\file2.pak"});
  expected.push_back(BlocksOf(newer, "\\data\\file1.pak").begin);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Held(buffer), expected);
  CBufferSnapshot map;
  ASSERT_TRUE(ReadBitmapFile(save_, &map));
  EXPECT_EQ(map.GetWinSize(), newer.blocks);
  EXPECT_EQ(SetBits(map), expected);
  uint64_t held_bytes = 0;
  for (uint32_t b : expected) held_bytes += BlockLength(newer, b);
  EXPECT_EQ(buffer->GetDownloadedSize(), held_bytes) << "what is held, counted once";

  // The same seed again changes nothing.
  EXPECT_EQ(buffer->ProcessGameSeed(Buffer(newer.bytes), newer.bytes.size()), 0);
  EXPECT_EQ(Held(buffer), expected);

  // The blocks still missing arrive; the game then finishes as the newer
  // version, byte for byte.
  for (uint32_t b = 0; b < newer.blocks; ++b) {
    if (std::binary_search(expected.begin(), expected.end(), b)) continue;
    std::vector<uint8_t> bytes = BlockBytes(newer, source_, b);
    ASSERT_EQ(buffer->CompleteBlock(b, bytes.data(), static_cast<uint32_t>(bytes.size())),
              GameBufferManager::BlockResult::kWritten)
        << b;
  }
  EXPECT_EQ(buffer->Maintain(), MivoroDownLoadTask::kStopThread);
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ED);
  for (const char* name : {"/data/file0.pak", "/data/file1.pak", "/data/file2.pak", "/data/new.pak"}) {
    EXPECT_EQ(ReadBytes(save_ + name), ReadBytes(source_ + name)) << name;
  }
}

TEST_F(GameBufferUpdateTest, HeldBlocksCarryOverEvenWhenAFileLacksItsFirstBlock) {
  const SeedBytes newer = GenerateSeed(source_, kNumber);
  // The installed game's bitmap file: everything but the first block of
  // file2, trusted at start.
  const FileBlocks file2 = BlocksOf(installed_, "\\data\\file2.pak");
  ASSERT_GT(file2.count, 1u);
  std::vector<uint32_t> listed;
  for (uint32_t b = 0; b < installed_.blocks; ++b) {
    if (b != file2.begin) listed.push_back(b);
  }
  WriteBitmapFile(save_, installed_.blocks, listed);
  MivoroDownLoadTask* task = NewTask(newer.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  ASSERT_EQ(buffer->RestoreState(), 0);
  EXPECT_FALSE(buffer->IsInited());
  EXPECT_EQ(Held(buffer), listed) << "the bitmap file was trusted";

  ASSERT_EQ(buffer->ProcessGameSeed(Buffer(newer.bytes), newer.bytes.size()), 0);
  const FileBlocks new_file2 = BlocksOf(newer, "\\data\\file2.pak");
  const std::vector<uint32_t> held = Held(buffer);
  EXPECT_FALSE(std::binary_search(held.begin(), held.end(), new_file2.begin));
  for (uint32_t i = 1; i < new_file2.count; ++i) {
    EXPECT_TRUE(std::binary_search(held.begin(), held.end(), new_file2.begin + i)) << i;
  }
}

TEST_F(GameBufferUpdateTest, AnotherBlockSizeChecksTheDirectoryAfresh) {
  const SeedBytes newer = GenerateSeed(source_, kNumber, 8192);
  MivoroDownLoadTask* task = NewTask(newer.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  ASSERT_EQ(buffer->RestoreState(), 0);
  EXPECT_FALSE(buffer->IsInited());

  ASSERT_EQ(buffer->ProcessGameSeed(Buffer(newer.bytes), newer.bytes.size()), 0);
  EXPECT_TRUE(buffer->IsInited());
  EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), newer.bytes);
  EXPECT_EQ(buffer->GetTotalSize(), newer.total);
  ASSERT_NE(buffer->Bitmap(), nullptr);
  EXPECT_EQ(buffer->Bitmap()->GetWinSize(), newer.blocks);
  EXPECT_EQ(Held(buffer), Blocks(newer, {"\\data\\file0.pak", "\\data\\file2.pak"}))
      << "the unchanged files are found again; file1 and new.pak are not";
  CBufferSnapshot map;
  ASSERT_TRUE(ReadBitmapFile(save_, &map));
  EXPECT_EQ(map.GetWinSize(), newer.blocks);
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ING);
}

}  // namespace
