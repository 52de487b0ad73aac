// The game buffer of a download: restoring from the game directory (empty,
// with a seed, with a bitmap file, damaged, of another game), taking the
// seed from the name server, verifying and writing complete blocks, the
// sizes the host sees, a full disk, and a complete game finishing through
// the real task on its runtime task.
#include "download/game_buffer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/net_packet_message.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_task.h"

namespace {

namespace fs = std::filesystem;
using namespace download_test;

// The game number used both to generate the seed and to build every task's URL, so the "77" the
// tests look for in printed output comes from here.
constexpr uint32_t kNumber = 77;
using Result = GameBufferManager::BlockResult;


// Puts a copy of `bytes` on a heap ring buffer. The buffer is not released here: each caller hands
// it straight to ProcessGameSeed or to a message.
RingBuffer* Buffer(const std::vector<uint8_t>& bytes) {
  auto* buffer = new RingBuffer();
  buffer->Add(bytes.data(), bytes.size());
  return buffer;
}

// Each test gets its own node, download manager and scratch directory. The generated game sits
// under `source_`, and tasks download into `save_`, which SetUp does not create. `manager_` is
// initialised from `peer_`, so it must stay declared after it.
class GameBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name server of our own, so no task ever looks up a default name.
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    source_ = dir_.path() + "/source";
    save_ = dir_.path() + "/save";
    // The generated files are the reference: blocks read from `source_` are fed to the buffer, and
    // the files written to `save_` are compared with them.
    MakeSeed(source_, kNumber);
    seed_ = GenerateSeed(source_, kNumber);
    // Several tests name blocks 0 and 3 or count missing blocks, so the game must have at least
    // four blocks.
    ASSERT_GT(seed_.blocks, 3u);
  }

  // Start mode 0 is the one under which a fitting bitmap file is trusted. Modes 2 and 3 choose the
  // fast or the full check of files already on disk.
  MivoroDownLoadTask* NewTask(const CGameId& game, int start_mode = 0) {
    std::string url = TaskUrl("Game", 4096, game, kNumber);
    auto* task =
        static_cast<MivoroDownLoadTask*>(manager_.CreateTask(url.c_str(), save_.c_str()));
    // The mode is set before any RestoreState or seed, since both consult it.
    if (task) task->SetStartMode(start_mode);
    return task;
  }

  // Before a seed is taken the buffer has no bitmap, so this reads as no block held.
  std::vector<uint32_t> Held(GameBufferManager* buffer) {
    return buffer->Bitmap() ? SetBits(*buffer->Bitmap()) : std::vector<uint32_t>{};
  }

  // Sums each block's own length from the seed. This is what ReceivedBytes and GetDownloadedSize
  // are expected to show for blocks found on disk or trusted from a bitmap file.
  uint64_t LengthOf(const std::vector<uint32_t>& blocks) {
    uint64_t sum = 0;
    for (uint32_t b : blocks) sum += BlockLength(seed_, b);
    return sum;
  }

  // Names are given in the seed's form, with backslashes. The result is sorted so it compares
  // equal to SetBits' ascending list.
  std::vector<uint32_t> BlocksOfFiles(const std::vector<std::string>& names) {
    std::vector<uint32_t> blocks;
    for (const std::string& name : names) {
      FileBlocks f = BlocksOf(seed_, name);
      for (uint32_t i = 0; i < f.count; ++i) blocks.push_back(f.begin + i);
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  }

  // Takes the seed as a fresh download and checks it was taken.
  GameBufferManager* SeededBuffer(MivoroDownLoadTask* task) {
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions that
    // return void.
    GameBufferManager* buffer = task->GetBufferManager();
    EXPECT_EQ(buffer->RestoreState(), 0);
    EXPECT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
    EXPECT_TRUE(buffer->IsInited());
    return buffer;
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
  std::string source_;
  std::string save_;
  SeedBytes seed_;
};

TEST_F(GameBufferTest, AnEmptyDirectoryWaitsForTheSeedAndTakesExactlyItsBytes) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  // With nothing in the directory, restore succeeds but leaves the task waiting and the buffer
  // uninitialised.
  EXPECT_EQ(buffer->RestoreState(), 0);
  EXPECT_EQ(task->GetState(), TASK_STATUS_WAIT);
  EXPECT_FALSE(buffer->IsInited());
  EXPECT_EQ(buffer->GetTotalSize(), 0u);
  std::string text;
  EXPECT_EQ(buffer->GetBitmapText(&text), -1);

  ::testing::internal::CaptureStdout();
  // Without a seed, a maintenance pass asks the name server for one, printing the seed path built
  // from the game number and id.
  EXPECT_EQ(buffer->Maintain(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DownLoad Seed:/seed/77-" + seed_.game.ToString()), std::string::npos) << out;

  // Taking the seed writes it to disk byte for byte. It also writes a bitmap file whose window
  // starts at slot 0, spans every block and has no bit set.
  ASSERT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
  EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), seed_.bytes);
  CBufferSnapshot map;
  ASSERT_TRUE(ReadBitmapFile(save_, &map));
  EXPECT_EQ(map.GetFirstSlot(), 0u);
  EXPECT_EQ(map.GetWinSize(), seed_.blocks);
  EXPECT_TRUE(SetBits(map).empty());
  EXPECT_TRUE(IsDirectory(save_ + "/data")) << "the seed's directories are made";
  EXPECT_TRUE(buffer->IsInited());
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ING);
  EXPECT_EQ(buffer->GetTotalSize(), seed_.total);
  EXPECT_EQ(manager_.TaskTotalSize(task), seed_.total);
  EXPECT_EQ(buffer->GetDownloadedSize(), 0u);
  int count = 0;
  ASSERT_EQ(task->GetBlockCount(&count), 0);
  EXPECT_EQ(static_cast<uint32_t>(count), seed_.blocks);
  ASSERT_EQ(buffer->GetBitmapText(&text), 0);
  // The text form has one '0' per block while nothing is held.
  EXPECT_NE(text.find(std::string(seed_.blocks, '0')), std::string::npos) << text;
  // std::filesystem gives a name like ".mivoro_seed_info" no extension, so only a leftover such as
  // ".mivoro_bitmap_info.part" would fail this check.
  for (const auto& entry : fs::directory_iterator(save_)) {
    EXPECT_EQ(entry.path().extension(), fs::path()) << "no half-written file left: "
                                                    << entry.path();
  }

  // The same seed again is no update.
  EXPECT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
  EXPECT_EQ(buffer->GetTotalSize(), seed_.total);
}

TEST_F(GameBufferTest, ASeedThatWasNotAskedForIsRefused) {
  TempDir other_dir;
  MakeSeed(other_dir.path(), kNumber);
  // Shrinking file0 to 123 bytes before generating makes a seed for the same game number but
  // different content.
  fs::resize_file(other_dir.path() + "/data/file0.pak", 123);
  const SeedBytes other_version = GenerateSeed(other_dir.path(), kNumber);
  // Same files, next game number: a whole, well-formed seed for another game.
  const SeedBytes other_number = GenerateSeed(source_, kNumber + 1);
  std::vector<uint8_t> cut(seed_.bytes.begin(), seed_.bytes.end() - 7);
  std::vector<uint8_t> flipped = seed_.bytes;
  flipped[flipped.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t claimed;
  };
  const Case cases[] = {
      {"another version of the game", other_version.bytes, other_version.bytes.size()},
      {"another game number", other_number.bytes, other_number.bytes.size()},
      {"truncated", cut, cut.size()},
      {"one byte changed", flipped, flipped.size()},
      {"length disagrees with the bytes", seed_.bytes, seed_.bytes.size() + 1},
      {"too short to be a seed", std::vector<uint8_t>(10, 0x5A), 10},
  };
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  ASSERT_EQ(buffer->RestoreState(), 0);
  // Each refusal must leave no trace: no initialisation, no total size and no seed file in the
  // save directory.
  for (const Case& c : cases) {
    EXPECT_EQ(buffer->ProcessGameSeed(Buffer(c.bytes), static_cast<uint32_t>(c.claimed)), -1)
        << c.name;
    EXPECT_FALSE(buffer->IsInited()) << c.name;
    EXPECT_EQ(buffer->GetTotalSize(), 0u) << c.name;
    EXPECT_FALSE(FileExists(save_ + "/.mivoro_seed_info")) << c.name;
  }
  EXPECT_EQ(buffer->ProcessGameSeed(nullptr, 0), -1);
  // After all those refusals the right seed is still accepted, so none of them left half-taken
  // state.
  EXPECT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
}

TEST_F(GameBufferTest, TheSeedFindsTheBlocksAlreadyOnDiskByFastOrFullCheck) {
  // file0 is intact; file2 is damaged in its last block but keeps the size
  // and time the seed lists, which the fast check trusts and the full check
  // does not.
  CopyFiles(source_, save_, {"data/file0.pak", "data/file2.pak"});
  const std::string damaged = save_ + "/data/file2.pak";
  // The modification time is saved before the damage and restored afterwards. Size and time then
  // match what the seed lists, which is all the fast check looks at.
  const auto time = fs::last_write_time(damaged);
  {
    std::vector<uint8_t> bytes = ReadBytes(damaged);
    bytes[bytes.size() - 10] ^= 0xFF;
    WriteBytes(damaged, bytes);
  }
  fs::last_write_time(damaged, time);
  const FileBlocks file2 = BlocksOf(seed_, "\\data\\file2.pak");
  // The damaged byte lies 10 bytes before the end of file2, inside file2's last block.
  const uint32_t damaged_block = file2.begin + file2.count - 1;

  struct Case {
    int start_mode;
    bool damaged_block_held;
  };
  // Modes 0 and 2 keep the damaged block, because their check trusts size and time. Mode 3 reads
  // the bytes and drops it. file1 was never copied, so its blocks are never held.
  for (Case c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.start_mode);
    MivoroDownLoadTask* task = NewTask(seed_.game, c.start_mode);
    ASSERT_NE(task, nullptr);
    GameBufferManager* buffer = SeededBuffer(task);
    std::vector<uint32_t> expected = BlocksOfFiles({"\\data\\file0.pak", "\\data\\file2.pak"});
    if (!c.damaged_block_held) std::erase(expected, damaged_block);
    EXPECT_EQ(Held(buffer), expected);
    CBufferSnapshot map;
    ASSERT_TRUE(ReadBitmapFile(save_, &map));
    EXPECT_EQ(SetBits(map), expected) << "the bitmap file says what was found";
    EXPECT_EQ(buffer->Statistics().ReceivedBytes(), LengthOf(expected));
    EXPECT_EQ(buffer->GetDownloadedSize(), LengthOf(expected));
    buffer->Statistics().UpdateSpeed();
    // Blocks found on disk count as received bytes but must not show up as download speed.
    EXPECT_EQ(buffer->Statistics().GetDownloadSpeed(), 0u) << "blocks on disk are not speed";
    EXPECT_EQ(manager_.DeleteTask(task, false), 0);
    // Removing the seed and bitmap files makes the next case start as a fresh download. The copied
    // game files stay for it.
    fs::remove(save_ + "/.mivoro_seed_info");
    fs::remove(save_ + "/.mivoro_bitmap_info");
  }
}

TEST_F(GameBufferTest, TheBitmapFileIsTrustedOnlyWhenItFitsAndStartModeIsZero) {
  // The seed is on disk, no game data: a check would find no block, so any
  // held block comes from the bitmap file.
  WriteBytes(save_ + "/.mivoro_seed_info", seed_.bytes);
  // Blocks 0 and 3 are listed. Since no game data exists, only a trusted bitmap file can make them
  // held.
  const std::vector<uint32_t> listed = {0, 3};
  std::vector<uint32_t> all;
  for (uint32_t b = 0; b < seed_.blocks; ++b) all.push_back(b);
  struct Case {
    const char* name;
    int start_mode;
    std::function<void()> write;
    bool trusted;
  };
  // Only the first case is trusted. A different start mode, a bitmap with every bit set, a window
  // one block too wide, or bytes that do not decode all fall back to a check, which finds nothing.
  const Case cases[] = {
      {"fits", 0, [&] { WriteBitmapFile(save_, seed_.blocks, listed); }, true},
      {"start mode 2", 2, [&] { WriteBitmapFile(save_, seed_.blocks, listed); }, false},
      {"start mode 3", 3, [&] { WriteBitmapFile(save_, seed_.blocks, listed); }, false},
      {"start mode 5", 5, [&] { WriteBitmapFile(save_, seed_.blocks, listed); }, false},
      {"complete", 0, [&] { WriteBitmapFile(save_, seed_.blocks, all); }, false},
      {"another window", 0, [&] { WriteBitmapFile(save_, seed_.blocks + 1, listed); }, false},
      {"undecodable", 0, [&] { WriteBytes(save_ + "/.mivoro_bitmap_info", {1, 2, 3, 4, 5}); },
       false},
      {"empty", 0, [&] { WriteBytes(save_ + "/.mivoro_bitmap_info", {}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the bitmap file. The seed file written above persists across cases.
    c.write();
    MivoroDownLoadTask* task = NewTask(seed_.game, c.start_mode);
    ASSERT_NE(task, nullptr);
    GameBufferManager* buffer = task->GetBufferManager();
    ASSERT_EQ(buffer->RestoreState(), 0);
    // A readable seed file on disk is enough to initialise at restore, with no fetch.
    EXPECT_TRUE(buffer->IsInited());
    EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ING);
    EXPECT_EQ(buffer->GetTotalSize(), seed_.total);
    const std::vector<uint32_t> expected = c.trusted ? listed : std::vector<uint32_t>{};
    EXPECT_EQ(Held(buffer), expected);
    EXPECT_EQ(buffer->Statistics().ReceivedBytes(), LengthOf(expected));
    buffer->Statistics().UpdateSpeed();
    EXPECT_EQ(buffer->Statistics().GetDownloadSpeed(), 0u);
    EXPECT_EQ(buffer->Statistics().GetAverageDownload(), 0u);
    CBufferSnapshot map;
    ASSERT_TRUE(ReadBitmapFile(save_, &map));
    // When the file is not trusted, the check's result replaces it, so the window is rewritten to
    // the seed's block count.
    EXPECT_EQ(map.GetWinSize(), seed_.blocks) << "an untrusted file is rewritten after the check";
    EXPECT_EQ(SetBits(map), expected);
    // A second restore on the same buffer is refused.
    EXPECT_EQ(buffer->RestoreState(), -1) << "only once";
    EXPECT_EQ(manager_.DeleteTask(task, false), 0);
  }
}

TEST_F(GameBufferTest, ASeedFileThatCannotBeUsedLoadsNothing) {
  const SeedBytes other_game = GenerateSeed(source_, kNumber + 1);
  std::vector<uint8_t> cut(seed_.bytes.begin(), seed_.bytes.end() - 7);
  std::vector<uint8_t> flipped = seed_.bytes;
  // Flipping one bit of byte 30 must be enough to make the stored seed unusable.
  flipped[30] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool other_game;  // a whole seed of another game: its directory is left alone
  };
  const Case cases[] = {
      {"another game number", other_game.bytes, true},
      {"truncated", cut, false},
      {"one byte changed", flipped, false},
      {"garbage", std::vector<uint8_t>(100, 0xEE), false},
      {"shorter than a seed's tail", std::vector<uint8_t>(23, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(save_ + "/.mivoro_seed_info", c.bytes);
    MivoroDownLoadTask* task = NewTask(seed_.game);
    ASSERT_NE(task, nullptr);
    GameBufferManager* buffer = task->GetBufferManager();
    // An unusable seed file fails the restore without moving the task out of its initial state,
    // and it creates no bitmap file.
    EXPECT_EQ(buffer->RestoreState(), -1);
    EXPECT_EQ(task->GetState(), TASK_STATUS_INITIALIZE) << "the task keeps its state";
    EXPECT_FALSE(buffer->IsInited());
    EXPECT_EQ(buffer->GetTotalSize(), 0u);
    EXPECT_EQ(buffer->Bitmap(), nullptr);
    EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), c.bytes) << "left as it was";
    EXPECT_FALSE(FileExists(save_ + "/.mivoro_bitmap_info"));
    // Only a complete seed of another game marks the directory as holding another game. Damaged or
    // short bytes do not.
    EXPECT_EQ(buffer->HoldsOtherGame(), c.other_game);
    if (c.other_game) {
      // Taking this game's seed would make the check delete the other
      // game's files: the directory is not touched.
      WriteBytes(save_ + "/other-game.pak", {1, 2, 3});
      EXPECT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), -1);
      EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), c.bytes);
      EXPECT_TRUE(FileExists(save_ + "/other-game.pak"));
      // While the directory holds another game, maintenance neither asks for a seed nor changes
      // anything.
      EXPECT_EQ(buffer->Maintain(), 0) << "and no seed is asked for";
      fs::remove(save_ + "/other-game.pak");
    } else {
      // The seed fetched next replaces it.
      EXPECT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
      EXPECT_EQ(ReadBytes(save_ + "/.mivoro_seed_info"), seed_.bytes);
    }
    EXPECT_EQ(manager_.DeleteTask(task, false), 0);
    fs::remove(save_ + "/.mivoro_bitmap_info");
  }
  // An empty seed file is no seed: the task waits for one.
  WriteBytes(save_ + "/.mivoro_seed_info", {});
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetBufferManager()->RestoreState(), 0);
  EXPECT_EQ(task->GetState(), TASK_STATUS_WAIT);
}

TEST_F(GameBufferTest, CompleteBlocksAreVerifiedWrittenAndRecorded) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = SeededBuffer(task);

  // A block whose bytes do not match the seed, or that the seed does not
  // have, is discarded whole.
  std::vector<uint8_t> wrong = BlockBytes(seed_, source_, 1);
  ASSERT_FALSE(wrong.empty());
  // Flipping the first byte breaks the block's hash. The whole block length is counted as
  // discarded.
  wrong[0] ^= 1;
  EXPECT_EQ(buffer->CompleteBlock(1, wrong.data(), static_cast<uint32_t>(wrong.size())),
            Result::kHashMismatch);
  EXPECT_EQ(buffer->Statistics().DiscardedBytes(), wrong.size());
  // A block one byte short is also reported as a hash mismatch, not as a separate length error.
  std::vector<uint8_t> short_block(wrong.begin(), wrong.end() - 1);
  EXPECT_EQ(buffer->CompleteBlock(1, short_block.data(), static_cast<uint32_t>(short_block.size())),
            Result::kHashMismatch);
  // `seed_.blocks` is one past the last block index, so the seed has no such block.
  EXPECT_EQ(buffer->CompleteBlock(seed_.blocks, wrong.data(), static_cast<uint32_t>(wrong.size())),
            Result::kRefused);
  EXPECT_TRUE(Held(buffer).empty());

  // Blocks are completed in order. After each one the bitmap file on disk must already show it,
  // and the downloaded size must stay within the total.
  for (uint32_t b = 0; b < seed_.blocks; ++b) {
    std::vector<uint8_t> bytes = BlockBytes(seed_, source_, b);
    ASSERT_EQ(buffer->CompleteBlock(b, bytes.data(), static_cast<uint32_t>(bytes.size())),
              Result::kWritten)
        << b;
    CBufferSnapshot map;
    ASSERT_TRUE(ReadBitmapFile(save_, &map));
    EXPECT_TRUE(map.TestSlotBit(b)) << "the bitmap file is saved after every block";
    EXPECT_LE(buffer->GetDownloadedSize(), buffer->GetTotalSize());
  }
  EXPECT_TRUE(buffer->IsFinished());
  for (const char* name : {"/data/file0.pak", "/data/file1.pak", "/data/file2.pak"}) {
    EXPECT_EQ(ReadBytes(save_ + name), ReadBytes(source_ + name)) << name;
  }
  // With every block held the next pass checks the directory and ends the
  // download.
  EXPECT_EQ(buffer->Maintain(), MivoroDownLoadTask::kStopThread);
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ED);
  EXPECT_TRUE(buffer->IsFinished()) << "the check confirmed every block";
  EXPECT_LE(buffer->GetDownloadedSize(), seed_.total);
}

TEST_F(GameBufferTest, AFailedWriteStopsTheTaskOnlyWhenTheDiskIsFull) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = SeededBuffer(task);
  // A directory in the file's place makes every write of its blocks fail.
  fs::create_directories(save_ + "/data/file0.pak/in-the-way");
  const uint32_t block = BlocksOf(seed_, "\\data\\file0.pak").begin;
  std::vector<uint8_t> bytes = BlockBytes(seed_, source_, block);

  EXPECT_EQ(buffer->CompleteBlock(block, bytes.data(), static_cast<uint32_t>(bytes.size())),
            Result::kWriteFailed);
  // A write failure counts as a full disk only when the free-space check also fails. Here it
  // passes, so maintenance carries on.
  EXPECT_FALSE(buffer->IsDiskFull()) << "there is room on the drive";
  EXPECT_EQ(buffer->Maintain(), 0);
  EXPECT_EQ(buffer->Statistics().DiscardedBytes(), bytes.size());
  EXPECT_TRUE(Held(buffer).empty());

  // Ask for more room than any drive has: now the failure means a full disk.
  buffer->SetDiskFullLimitMb(uint64_t{1} << 40);
  EXPECT_EQ(buffer->CompleteBlock(block, bytes.data(), static_cast<uint32_t>(bytes.size())),
            Result::kWriteFailed);
  EXPECT_TRUE(buffer->IsDiskFull());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buffer->Maintain(), MivoroDownLoadTask::kStopThread);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("77 : Disk Full....\n"), std::string::npos) << out;
  // The full-disk flag is cleared once maintenance reports it, so the next pass returns 0.
  EXPECT_FALSE(buffer->IsDiskFull()) << "reported once";
  EXPECT_EQ(buffer->Maintain(), 0);
}

TEST(GameBufferFreeSpace, TheFileSystemHoldingThePathIsAsked) {
  TempDir dir;
  struct Case {
    std::string path;
    uint64_t megabytes;
    bool expected;
  };
  // A path not yet made, an empty path and a bare relative name are all still answered: each
  // succeeds for 1 MB. Only the 2^40 MB requests fail.
  const Case cases[] = {
      {dir.path(), 1, true},
      {dir.path(), uint64_t{1} << 40, false},
      {dir.path() + "/not/made/yet", 1, true},
      {dir.path() + "/not/made/yet", uint64_t{1} << 40, false},
      {"", 1, true},
      {"relative-name-only", 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GameBufferManager::HasFreeSpace(c.path, c.megabytes), c.expected)
        << c.path << " " << c.megabytes;
  }
}

TEST_F(GameBufferTest, TheDownloadedSizeNeverPassesTheTotal) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  // Before a seed there is nothing to report, whatever arrived.
  buffer->Statistics().AddReceived(5000, true);
  EXPECT_EQ(buffer->GetDownloadedSize(), 0u);
  EXPECT_EQ(manager_.TaskDownloadedSize(task), 0u);

  WriteBytes(save_ + "/.mivoro_seed_info", seed_.bytes);
  WriteBitmapFile(save_, seed_.blocks, {0, 3});
  ASSERT_EQ(buffer->RestoreState(), 0);
  // The 5000 received earlier is kept, and the lengths of the two blocks trusted from the bitmap
  // file are added to it.
  EXPECT_EQ(buffer->GetDownloadedSize(), 5000 + LengthOf({0, 3}));
  // Blocks fetched twice push the count past the total while blocks are
  // missing: half a block short per missing block.
  buffer->Statistics().AddReceived(static_cast<uint32_t>(seed_.total), true);
  const uint64_t missing = seed_.blocks - 2;
  EXPECT_EQ(buffer->GetDownloadedSize(), seed_.total - 4096 * missing / 2);
  EXPECT_EQ(manager_.TaskDownloadedSize(task), seed_.total - 4096 * missing / 2);
  EXPECT_LT(buffer->GetDownloadedSize(), buffer->GetTotalSize());
}

TEST_F(GameBufferTest, TheBitmapFileIsReplacedWholeOrNotAtAll) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = SeededBuffer(task);
  const std::vector<uint8_t> before = ReadBytes(save_ + "/.mivoro_bitmap_info");
  ASSERT_FALSE(before.empty());
  // The new bitmap cannot be written beside the old one: the old one stays.
  fs::create_directories(save_ + "/.mivoro_bitmap_info.part/blocked");
  std::vector<uint8_t> bytes = BlockBytes(seed_, source_, 0);
  // The block is still written and reported as written, even though saving the bitmap after it
  // fails.
  EXPECT_EQ(buffer->CompleteBlock(0, bytes.data(), static_cast<uint32_t>(bytes.size())),
            Result::kWritten);
  EXPECT_EQ(buffer->SaveState(), -1);
  EXPECT_EQ(ReadBytes(save_ + "/.mivoro_bitmap_info"), before);
  fs::remove_all(save_ + "/.mivoro_bitmap_info.part");
  // Once the way is clear, the save succeeds and leaves no ".part" file behind.
  EXPECT_EQ(buffer->SaveState(), 0);
  CBufferSnapshot map;
  ASSERT_TRUE(ReadBitmapFile(save_, &map));
  EXPECT_EQ(SetBits(map), std::vector<uint32_t>{0});
  EXPECT_FALSE(FileExists(save_ + "/.mivoro_bitmap_info.part"));
}

TEST_F(GameBufferTest, PacketsAreTakenOnlyWhileABlockCanBeFilled) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  // Sixteen payload bytes, only the first three non-zero, for block 0 at offset 0.
  const uint8_t payload[16] = {1, 2, 3};
  auto data_packet = [&] {
    return new CDataPacket(TEE_TASK_GAME, seed_.game, 0, 0, sizeof payload, payload);
  };
  const CInetAddr from(0x7F000001u, 4000, false);
  ::testing::internal::CaptureStdout();
  // Refused packets are released (the leak check would notice otherwise).
  EXPECT_EQ(buffer->HandlePacket(data_packet(), from), -1);
  EXPECT_EQ(buffer->HandlePacket(new CPacketBase(TEE_PACKET_HEADER_LEN, 0, TEE_PEER_BUFF_BM_REQ,
                                                 TEE_TASK_GAME, &seed_.game),
                                 from),
            -1);
  EXPECT_EQ(buffer->HandlePacket(nullptr, from), -1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("XXXXXXXXXXXXXXXXXXXXXXXXXX !m_bInited\n"), std::string::npos) << out;

  // Seeded, the packet reaches the scheduler, which has no slot for its
  // block: it is refused (and released) all the same.
  SeededBuffer(task);
  EXPECT_EQ(buffer->HandlePacket(data_packet(), from), -1);
  EXPECT_EQ(task->GetScheduler()->SlotCount(), 0u);
}

// ---- through the real task on its runtime task --------------------------------------------

class GameBufferTaskTest : public GameBufferTest {
 protected:
  // Posts the seed the way the HTTP side does, with the claimed length equal to the byte count. If
  // the send fails, the message and buffer have no other owner, so both are freed here.
  bool PostSeed(int task_id, const std::vector<uint8_t>& bytes) {
    RingBuffer* buffer = Buffer(bytes);
    tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
    msg->type = TEE_NET_SOCKET_MSG;
    msg->kind = 3;
    msg->extra = static_cast<uint32_t>(bytes.size());
    NetPacketMessage body{};
    body.type = TEE_PEER_SEED_DATA;
    body.seed = buffer;
    std::memcpy(tee_msg_data(msg), &body, sizeof body);
    if (tee_task_send_msg(msg, static_cast<uint32_t>(task_id)) == 0) return true;
    tee_msg_free(msg);
    buffer->Release();
    return false;
  }
};

TEST_F(GameBufferTaskTest, ACompleteDirectoryIsDownloadedAtTheFirstPass) {
  // All three files, the seed and a bitmap with every block set make the directory complete before
  // the task starts.
  CopyFiles(source_, save_, {"data/file0.pak", "data/file1.pak", "data/file2.pak"});
  WriteBytes(save_ + "/.mivoro_seed_info", seed_.bytes);
  std::vector<uint32_t> all;
  for (uint32_t b = 0; b < seed_.blocks; ++b) all.push_back(b);
  WriteBitmapFile(save_, seed_.blocks, all);
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(manager_.StartTask(task), 0);
  // The first pass finds nothing to fetch, marks the game downloaded and ends the runtime task
  // itself. The downloaded size then equals the total.
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ED; }));
  EXPECT_TRUE(WaitFor([&] { return !task->IsRunning(); })) << "the task ends itself";
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ED);
  EXPECT_EQ(manager_.TaskTotalSize(task), seed_.total);
  EXPECT_EQ(manager_.TaskDownloadedSize(task), seed_.total);
}

TEST_F(GameBufferTaskTest, TheTaskRestoresTakesTheSeedAndReportsThroughItsBuffer) {
  MivoroDownLoadTask* task = NewTask(seed_.game);
  ASSERT_NE(task, nullptr);
  // The task's statistics are the buffer's own, and the base class returns the same buffer, so
  // host queries see the buffer's numbers.
  EXPECT_EQ(task->GetStatistics(), &task->GetBufferManager()->Statistics());
  EXPECT_EQ(static_cast<DownLoadTask*>(task)->GetBufferManager(), task->GetBufferManager());
  ASSERT_EQ(manager_.StartTask(task), 0);
  ASSERT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ING; }));
  // Running without a seed, the task reports a total of 0, and its seed dump says there is none
  // yet.
  EXPECT_EQ(manager_.TaskTotalSize(task), 0u);
  ::testing::internal::CaptureStdout();
  task->DumpSeed();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("77 : no seed yet"), std::string::npos);

  // The seed arrives through the task's queue. The total appears once it is taken, and the bitmap
  // file follows.
  ASSERT_TRUE(PostSeed(task->GetTaskId(), seed_.bytes));
  ASSERT_TRUE(WaitFor([&] { return manager_.TaskTotalSize(task) == seed_.total; }));
  EXPECT_TRUE(WaitFor([&] { return FileExists(save_ + "/.mivoro_bitmap_info"); }));
  ::testing::internal::CaptureStdout();
  task->DumpSeed();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Game ID:77\n"), std::string::npos);

  // Stopped before the game is complete: paused, and the next start
  // carries on with what the buffer holds.
  ASSERT_EQ(task->Halt(), 0);
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_PAUSE; }));
  ASSERT_EQ(manager_.StartTask(task), 0);
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ING; }));
  EXPECT_EQ(manager_.TaskTotalSize(task), seed_.total);
}

}  // namespace
