// What a power cut can leave of a download: every file call is watched, and
// each time the bitmap file is renamed into place (or a completed file gets
// the seed's time, which the fast check trusts) every block it vouches for
// must already be on the disk, in the game's files or in the temporary
// storage. Bytes written but not yet flushed are what a power cut takes; a
// simulated cut loses them, and the restart that trusts the bitmap file
// must find every block it claims intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "content/bt_file_info.h"
#include "content/seed_info.h"
#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "runtime/tee_file_observer.h"

namespace {

namespace fs = std::filesystem;
using namespace download_test;

constexpr uint32_t kNumber = 78;

// Byte ranges written to each file and not flushed since, and every
// promise made while some of them were still in the cache.
class DiskWatch {
 public:
  explicit DiskWatch(CSeedInfo* seed) : seed_(seed) {
    tee_file_set_observer(&DiskWatch::Observe, this);
  }
  ~DiskWatch() { tee_file_set_observer(nullptr, nullptr); }

  std::vector<std::string> Broken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
  }
  int BitmapRenames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bitmap_renames_;
  }
  int TimesSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_set_;
  }
  // A power cut: every byte written and not flushed since is lost (the
  // files were empty before, so it reads back as zeros). Returns how many
  // ranges were lost.
  int CutPower() {
    std::lock_guard<std::mutex> lock(mutex_);
    int lost = 0;
    for (const auto& [path, ranges] : unflushed_) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      for (const Range& r : ranges) {
        const std::string zeros(r.second - r.first, '\0');
        file.seekp(static_cast<std::streamoff>(r.first));
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ++lost;
      }
    }
    unflushed_.clear();
    return lost;
  }

 private:
  using Range = std::pair<uint64_t, uint64_t>;  // offset, end

  static void Observe(const TeeFileCall& call, void* context) {
    static_cast<DiskWatch*>(context)->Take(call);
  }

  static std::string SeedName(const CBtFileInfo& file) {
    std::string name = file.m_strName;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }

  static bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  // Whether some file named like the game's `name` (in the game directory
  // or the temporary storage) has unflushed bytes in [begin, end).
  bool Unflushed(const std::string& name, uint64_t begin, uint64_t end) const {
    for (const auto& [path, ranges] : unflushed_) {
      if (!EndsWith(path, name)) continue;
      for (const Range& r : ranges) {
        if (r.first < end && begin < r.second) return true;
      }
    }
    return false;
  }

  void Take(const TeeFileCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = call.path;
    switch (call.event) {
      case TeeFileEvent::kWrite:
        unflushed_[path].emplace_back(call.offset, call.offset + call.count);
        break;
      case TeeFileEvent::kSync:
        unflushed_.erase(path);
        break;
      case TeeFileEvent::kSetTime:
        ++times_set_;
        if (unflushed_.count(path) != 0) {
          broken_.push_back("the time of " + path + " was set before its data was flushed");
        }
        break;
      case TeeFileEvent::kRename:
        if (EndsWith(path, "/.mivoro_bitmap_info")) CheckBitmap(path);
        unflushed_.erase(path);
        break;
    }
  }

  void CheckBitmap(const std::string& path) {
    ++bitmap_renames_;
    RingBuffer saved;
    CBufferSnapshot map;
    if (saved.LoadFile(path.c_str()) <= 0 || map.FromBuffer(saved.Data(), saved.Length()) != 0) {
      broken_.push_back("unreadable bitmap file " + path);
      return;
    }
    const uint32_t block_size = seed_->GetBlockSize();
    for (uint32_t b = 0; b < map.GetWinSize(); ++b) {
      if (!map.TestSlotBit(b)) continue;
      CBtFileInfo* file = seed_->GetBtFile(b);
      if (!file) continue;
      const uint64_t begin = uint64_t{b - file->m_nBeginBlock} * block_size;
      if (Unflushed(SeedName(*file), begin, begin + seed_->GetBlockLen(b))) {
        broken_.push_back("bitmap file saved claiming block " + std::to_string(b) + " of " +
                          SeedName(*file) + " before its bytes were flushed");
      }
    }
  }

  CSeedInfo* seed_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Range>> unflushed_;
  std::vector<std::string> broken_;
  int bitmap_renames_ = 0;
  int times_set_ = 0;
};

RingBuffer* Buffer(const std::vector<uint8_t>& bytes) {
  auto* buffer = new RingBuffer();
  buffer->Add(bytes.data(), bytes.size());
  return buffer;
}

TEST(DurableBitmap, NoBitmapFileOrFileTimeVouchesForBytesStillInTheCache) {
  struct Case {
    const char* name;
    bool tmp_storage;
  };
  const Case cases[] = {
      {"blocks written into the game's files", false},
      {"blocks parked in the temporary storage, then merged", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string source = dir.path() + "/source";
    const std::string save = dir.path() + "/save";
    MakeSeed(source, kNumber);
    const SeedBytes seed = GenerateSeed(source, kNumber);
    ASSERT_GT(seed.blocks, 3u);

    CClientPeer peer;
    DownLoadManager& manager = *peer.GetDownLoadManager();
    manager.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    if (c.tmp_storage) peer.SetTmpDownload((dir.path() + "/tmp/").c_str(), true, 0);
    const std::string url = TaskUrl("Game", 4096, seed.game, kNumber);
    auto* task = static_cast<MivoroDownLoadTask*>(manager.CreateTask(url.c_str(), save.c_str()));
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->TmpDownload(), c.tmp_storage);
    task->SetStartMode(GameBufferManager::kStartModeTrustBitmap);
    GameBufferManager* buffer = task->GetBufferManager();
    ASSERT_EQ(buffer->RestoreState(), 0);
    ASSERT_EQ(buffer->ProcessGameSeed(Buffer(seed.bytes), seed.bytes.size()), 0);
    ASSERT_TRUE(buffer->IsInited());

    CSeedInfo* loaded = buffer->AcquireSeed();
    ASSERT_NE(loaded, nullptr);
    {
      DiskWatch watch(loaded);
      // Out of order, so files complete while others are half written.
      std::vector<uint32_t> order;
      for (uint32_t b = 0; b < seed.blocks; b += 2) order.push_back(b);
      for (uint32_t b = 1; b < seed.blocks; b += 2) order.push_back(b);
      for (uint32_t b : order) {
        const std::vector<uint8_t> bytes = BlockBytes(seed, source, b);
        ASSERT_EQ(buffer->CompleteBlock(b, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  GameBufferManager::BlockResult::kWritten)
            << b;
      }
      // The end: merged when parked, checked, finished.
      EXPECT_EQ(buffer->Maintain(), MivoroDownLoadTask::kStopThread);
      EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ED);

      EXPECT_GE(watch.BitmapRenames(), static_cast<int>(seed.blocks));
      EXPECT_GE(watch.TimesSet(), 3) << "every completed file gets the seed's time";
      const std::vector<std::string> broken = watch.Broken();
      EXPECT_TRUE(broken.empty()) << broken.size() << " promises ahead of the disk, first: "
                                  << (broken.empty() ? "" : broken.front());
    }
    loaded->Release();
    for (const char* name : {"/data/file0.pak", "/data/file1.pak", "/data/file2.pak"}) {
      EXPECT_EQ(ReadBytes(save + name), ReadBytes(source + name)) << name;
    }
    // The fast check of a restart trusts the files by their times alone.
    CBufferSnapshot map;
    ASSERT_TRUE(ReadBitmapFile(save, &map));
    EXPECT_EQ(SetBits(map).size(), seed.blocks);
    manager.DeleteTask(task, false);
  }
}

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    source_ = dir_.path() + "/source";
    save_ = dir_.path() + "/save";
    MakeSeed(source_, kNumber);
    seed_ = GenerateSeed(source_, kNumber);
    ASSERT_GT(seed_.blocks, 3u);
  }

  MivoroDownLoadTask* NewTask() {
    const std::string url = TaskUrl("Game", 4096, seed_.game, kNumber);
    auto* task =
        static_cast<MivoroDownLoadTask*>(manager_.CreateTask(url.c_str(), save_.c_str()));
    if (task) task->SetStartMode(GameBufferManager::kStartModeTrustBitmap);
    return task;
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
  std::string source_;
  std::string save_;
  SeedBytes seed_;
};

TEST_F(PowerCutTest, ARestartAfterACutTrustsOnlyBlocksWhoseBytesSurvivedAndCompletesTheGame) {
  MivoroDownLoadTask* task = NewTask();
  ASSERT_NE(task, nullptr);
  GameBufferManager* buffer = task->GetBufferManager();
  ASSERT_EQ(buffer->RestoreState(), 0);
  ASSERT_EQ(buffer->ProcessGameSeed(Buffer(seed_.bytes), seed_.bytes.size()), 0);
  CSeedInfo* loaded = buffer->AcquireSeed();
  ASSERT_NE(loaded, nullptr);
  int lost = 0;
  {
    DiskWatch watch(loaded);
    // Every other block arrives, files completing among them; one more is
    // written but the node dies before its bitmap is saved.
    uint32_t b = 0;
    for (; b + 2 < seed_.blocks; b += 2) {
      const std::vector<uint8_t> bytes = BlockBytes(seed_, source_, b);
      ASSERT_EQ(buffer->CompleteBlock(b, bytes.data(), static_cast<uint32_t>(bytes.size())),
                GameBufferManager::BlockResult::kWritten);
    }
    const std::vector<uint8_t> unsaved = BlockBytes(seed_, source_, b);
    ASSERT_EQ(buffer->FileSystem().WriteFullBlk(b, unsaved.data(),
                                                static_cast<uint32_t>(unsaved.size())),
              0);
    lost = watch.CutPower();
  }
  loaded->Release();
  EXPECT_GE(lost, 1) << "the block written after the last save is lost";
  ASSERT_EQ(manager_.DeleteTask(task, false), 0);

  // The restart trusts the bitmap file: each block it claims must read
  // back as the seed's.
  task = NewTask();
  ASSERT_NE(task, nullptr);
  buffer = task->GetBufferManager();
  ASSERT_EQ(buffer->RestoreState(), 0);
  ASSERT_TRUE(buffer->IsInited()) << "the bitmap file was trusted";
  ASSERT_NE(buffer->Bitmap(), nullptr);
  const std::vector<uint32_t> held = SetBits(*buffer->Bitmap());
  EXPECT_FALSE(held.empty());
  for (uint32_t b : held) {
    EXPECT_TRUE(BlockBytes(seed_, save_, b) == BlockBytes(seed_, source_, b))
        << "block " << b << " is claimed but its bytes did not survive";
  }
  for (uint32_t b = 0; b < seed_.blocks; ++b) {
    if (buffer->Bitmap()->TestSlotBit(b)) continue;
    const std::vector<uint8_t> bytes = BlockBytes(seed_, source_, b);
    ASSERT_EQ(buffer->CompleteBlock(b, bytes.data(), static_cast<uint32_t>(bytes.size())),
              GameBufferManager::BlockResult::kWritten);
  }
  EXPECT_EQ(buffer->Maintain(), MivoroDownLoadTask::kStopThread);
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ED);
  for (const char* name : {"/data/file0.pak", "/data/file1.pak", "/data/file2.pak"}) {
    EXPECT_EQ(ReadBytes(save_ + name), ReadBytes(source_ + name)) << name;
  }
}

}  // namespace
