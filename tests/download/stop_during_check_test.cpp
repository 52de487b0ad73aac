// Stopping a download while its runtime task checks a large game directory
// (one big file, or many files) cancels the check and waits for it: the stop
// returns long before the check could have finished, and the task's buffer
// and engines are destroyed only once its thread has left them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "peer/client_peer.h"
#include "runtime/tee_sha1.h"

namespace {

namespace fs = std::filesystem;
using namespace download_test;

constexpr uint32_t kBlockSize = 1u << 20;
constexpr int kFullCheck = GameBufferManager::kStartModeFullCheck;

void PutLe(std::vector<uint8_t>* out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct GameFile {
  std::string name;  // "\dir\file"
  uint64_t length;
};

// A seed for files too large to hash in a test's setup: every block hash is
// zero, so a full check reads and hashes every block and keeps none.
std::vector<uint8_t> UnhashedSeed(uint32_t number, const std::vector<GameFile>& files) {
  uint64_t blocks = 0;
  std::set<std::string> dirs;
  for (const GameFile& f : files) {
    blocks += (f.length + kBlockSize - 1) / kBlockSize;
    for (size_t cut = f.name.find('\\', 1); cut != std::string::npos;
         cut = f.name.find('\\', cut + 1)) {
      dirs.insert(f.name.substr(0, cut));
    }
  }
  std::vector<uint8_t> seed;
  PutLe(&seed, 0, 4);  // header word
  PutLe(&seed, blocks, 4);
  PutLe(&seed, number, 4);
  PutLe(&seed, kBlockSize, 4);
  PutLe(&seed, dirs.size() + files.size(), 4);
  for (int i = 0; i < 5; ++i) seed.push_back(0);  // short texts
  for (int i = 0; i < 5; ++i) PutLe(&seed, 0, 4);  // long texts
  for (const std::string& dir : dirs) {
    seed.insert(seed.end(), {0, 0, 0, static_cast<uint8_t>(dir.size())});
    seed.insert(seed.end(), dir.begin(), dir.end());
    seed.insert(seed.end(), 8 + 1 + 1, 0);  // time, length and first block of a directory
  }
  uint64_t begin = 0;
  for (const GameFile& f : files) {
    seed.push_back(static_cast<uint8_t>(0x80 | (3 << 3) | (3 << 5)));  // file, 8-byte fields
    seed.push_back(0);  // nothing shared with the previous name
    seed.push_back(0);
    seed.push_back(static_cast<uint8_t>(f.name.size()));
    seed.insert(seed.end(), f.name.begin(), f.name.end());
    PutLe(&seed, 1, 8);  // a time no file on disk has
    PutLe(&seed, f.length, 8);
    PutLe(&seed, begin, 8);
    begin += (f.length + kBlockSize - 1) / kBlockSize;
  }
  PutLe(&seed, blocks, 4);
  seed.insert(seed.end(), blocks * 20, 0);
  uint8_t hash[TEE_SHA1_LEN];
  tee_sha1(seed.data(), seed.size(), hash);
  PutLe(&seed, 0, 4);  // tail word
  seed.insert(seed.end(), hash, hash + TEE_SHA1_LEN);
  return seed;
}

class StopDuringCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true)); }

  // A game directory of sparse files (nothing to write, all to read) and
  // its seed; the task URL for it.
  std::string MakeGame(const std::string& dir, uint32_t number, const std::vector<GameFile>& files) {
    for (const GameFile& f : files) {
      std::string path = dir;
      for (char c : f.name) path += c == '\\' ? '/' : c;
      fs::create_directories(fs::path(path).parent_path());
      { std::ofstream touch(path, std::ios::binary); }
      fs::resize_file(path, f.length);
    }
    const std::vector<uint8_t> seed = UnhashedSeed(number, files);
    WriteBytes(dir + "/.mivoro_seed_info", seed);
    uint8_t id[TEE_SHA1_LEN];
    tee_sha1(seed.data(), seed.size() - 24, id);
    return TaskUrl("Big", 0, CGameId(id), number);
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
};

TEST_F(StopDuringCheckTest, EveryStopPathCancelsARunningCheckAndWaitsForIt) {
  struct Layout {
    const char* what;
    std::vector<GameFile> files;
  };
  std::vector<GameFile> many;
  for (int i = 0; i < 1024; ++i) {
    many.push_back({"\\data\\part" + std::to_string(i / 64) + "\\f" + std::to_string(i) + ".pak",
                    3u * kBlockSize});
  }
  const Layout layouts[] = {
      {"one big file", {{"\\big.pak", uint64_t{3} << 30}}},
      {"many files", many},
  };
  enum class Path { kStopThenDelete, kDelete, kStopAll };
  const struct {
    const char* what;
    Path path;
  } paths[] = {
      {"shell stop, then delete", Path::kStopThenDelete},
      {"delete", Path::kDelete},
      {"stop of every task (close), then delete", Path::kStopAll},
  };
  uint32_t number = 500;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const std::string game = dir_.path() + "/game" + std::to_string(number);
    const std::string url = MakeGame(game, number, layout.files);
    for (const auto& p : paths) {
      SCOPED_TRACE(p.what);
      DownLoadTask* handle = manager_.CreateTask(url.c_str(), game.c_str());
      ASSERT_NE(handle, nullptr);
      auto task = std::static_pointer_cast<MivoroDownLoadTask>(manager_.FindTask(handle));
      task->SetStartMode(kFullCheck);
      ASSERT_EQ(manager_.StartTask(handle), 0);
      ASSERT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_CALC_HASH; }, 60));

      switch (p.path) {
        case Path::kStopThenDelete:
          EXPECT_EQ(task->Halt(), 0);
          break;
        case Path::kDelete:
          ASSERT_EQ(manager_.DeleteTask(handle, false), 0);
          break;
        case Path::kStopAll:
          manager_.StopAllTasks();
          break;
      }
      // The check was cut short: it never got to record what it found.
      EXPECT_FALSE(task->IsRunning());
      EXPECT_FALSE(FileExists(game + "/.mivoro_bitmap_info"));
      EXPECT_NE(task->GetState(), TASK_STATUS_DOWNLOAD_ING);
      EXPECT_NE(task->GetState(), TASK_STATUS_CALC_HASH);
      if (p.path != Path::kDelete) {
        EXPECT_EQ(manager_.DeleteTask(handle, false), 0);
      }
      // The last reference: the buffer goes with no thread inside it.
      task.reset();
    }
    ++number;
  }
}

TEST_F(StopDuringCheckTest, AStoppedTaskChecksItsDirectoryWholeWhenStartedAgain) {
  // A small game whose check ends: the cancel of an earlier stop does not
  // cut the next run's check short.
  const std::string game = dir_.path() + "/small";
  const std::string url = MakeGame(game, 600, {{"\\a.pak", 3 * kBlockSize}});
  DownLoadTask* handle = manager_.CreateTask(url.c_str(), game.c_str());
  ASSERT_NE(handle, nullptr);
  std::shared_ptr<DownLoadTask> task = manager_.FindTask(handle);
  task->SetStartMode(kFullCheck);
  ASSERT_EQ(manager_.StartTask(handle), 0);
  ASSERT_EQ(task->Halt(), 0);
  ASSERT_EQ(manager_.StartTask(handle), 0);
  ASSERT_TRUE(WaitFor([&] { return FileExists(game + "/.mivoro_bitmap_info"); }, 60));
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ING; }, 60));
  EXPECT_EQ(manager_.DeleteTask(handle, false), 0);
}

}  // namespace
