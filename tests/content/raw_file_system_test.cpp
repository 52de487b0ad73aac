#include "content/file_system.h"

#include <gtest/gtest.h>

#include <cctype>

#include "content/buffer_snapshot.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "content/tmp_file_system.h"
#include "content_test_util.h"
#include "base/ring_buffer.h"

using namespace content_test;

namespace {

constexpr uint32_t S = 1024;

// A source tree, its seed, and an empty game directory to fill.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src_ / "Data/A.pak", Pattern(3 * S + 100, 1));  // 3 blocks, the last 1124 bytes
    WriteFile(src_ / "Data/b.pak", Pattern(2 * S + 500, 2));  // 3 blocks, the last 500 bytes
    WriteFile(src_ / "root.bin", Pattern(S, 3));
    seed_ = new CSeedInfo;
    seed_->SetGameNumber(9);
    ASSERT_EQ(seed_->GenerateFromDir(src_.path(), S, "", "", "Game"), 0);
  }
  void TearDown() override { seed_->Release(); }

  std::vector<uint8_t> SourceBlock(uint32_t block) {
    std::string name;
    uint32_t len = 0, index = 0;
    EXPECT_EQ(seed_->GetBlkInfo(block, &name, &len, &index), 0);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::vector<uint8_t> file = ReadFile(src_.path() + name);
    return std::vector<uint8_t>(file.begin() + size_t{index} * S,
                                file.begin() + size_t{index} * S + len);
  }

  TempDir src_, game_, tmp_;
  CSeedInfo* seed_ = nullptr;
};

TEST_F(StorageTest, BlocksLandAtTheirOffsetsAndReadBack) {
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_), 0);
  ASSERT_EQ(seed_->GetBlockCount(), 7u);
  // Write in a scrambled order; every file ends up equal to its source.
  for (uint32_t block : {5u, 0u, 3u, 6u, 2u, 1u, 4u}) {
    std::vector<uint8_t> bytes = SourceBlock(block);
    ASSERT_EQ(storage.WriteFullBlk(block, bytes.data(), static_cast<uint32_t>(bytes.size())), 0)
        << block;
  }
  EXPECT_EQ(ReadFile(game_ / "Data/A.pak"), ReadFile(src_ / "Data/A.pak"));
  EXPECT_EQ(ReadFile(game_ / "Data/b.pak"), ReadFile(src_ / "Data/b.pak"));
  EXPECT_EQ(ReadFile(game_ / "root.bin"), ReadFile(src_ / "root.bin"));

  RingBuffer buffer;
  // Walk order: root.bin is block 0, Data\A.pak blocks 1-3, Data\b.pak 4-6.
  ASSERT_EQ(storage.ReadFullBlk(2, &buffer), 0);  // a middle block: S bytes at S
  EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length()), SourceBlock(2));
  buffer.Reset();
  ASSERT_EQ(storage.ReadFullBlk(3, &buffer), 0);  // last block with the merged tail
  EXPECT_EQ(buffer.Length(), S + 100);
  buffer.Reset();
  EXPECT_EQ(storage.ReadFullBlk(7, &buffer), -1);  // no such block
  EXPECT_EQ(buffer.Length(), 0u);
  // A file shorter than the seed says, or gone: the read fails and adds
  // nothing to the buffer.
  fs::resize_file(game_ / "Data/b.pak", S);  // block 5 now lies past its end
  EXPECT_EQ(storage.ReadFullBlk(5, &buffer), -1);
  EXPECT_EQ(buffer.Length(), 0u);
  fs::remove(game_ / "root.bin");
  EXPECT_EQ(storage.ReadFullBlk(0, &buffer), -1);
  EXPECT_EQ(buffer.Length(), 0u);
}

TEST_F(StorageTest, WritesOfTheWrongLengthAreRefused) {
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_), 0);
  std::vector<uint8_t> bytes = SourceBlock(3);
  bytes.push_back(0);  // would spill past the file's seed length
  EXPECT_EQ(storage.WriteFullBlk(3, bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
  EXPECT_EQ(storage.WriteFullBlk(99, bytes.data(), S), -1);
  EXPECT_FALSE(fs::exists(game_ / "Data/A.pak"));
}

TEST_F(StorageTest, LastMissingBlockOfAFileSetsItsTimeOnceFlushed) {
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_), 0);
  CBufferSnapshot finished;
  ASSERT_EQ(finished.Set(0, seed_->GetBlockCount()), 0);
  bool done = true;
  for (uint32_t block : {1u, 2u}) {
    std::vector<uint8_t> bytes = SourceBlock(block);
    ASSERT_EQ(storage.WriteFullBlk(block, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   &finished, &done), 0);
    EXPECT_FALSE(done);  // the file is not complete yet
    finished.SetSlotBit(block);
  }
  std::vector<uint8_t> last = SourceBlock(3);
  ASSERT_EQ(storage.WriteFullBlk(3, last.data(), static_cast<uint32_t>(last.size()), &finished,
                                 &done), 0);
  EXPECT_TRUE(done);
  EXPECT_TRUE(storage.HasUnsyncedWrites());
  // The seed's time makes the fast check trust the file: not before its
  // bytes are on the disk.
  uint64_t time = 0;
  ASSERT_EQ(tee_get_file_time((game_ / "Data/A.pak").c_str(), &time), 0);
  EXPECT_NE(time, seed_->GetBtFile(1)->m_nLastWriteTime);
  ASSERT_EQ(storage.SyncWritten(), 0);
  EXPECT_FALSE(storage.HasUnsyncedWrites());
  ASSERT_EQ(tee_get_file_time((game_ / "Data/A.pak").c_str(), &time), 0);
  EXPECT_EQ(time, seed_->GetBtFile(1)->m_nLastWriteTime);
}

TEST_F(StorageTest, SeedNamesFindTheSpellingOnDisk) {
  // The disk spells the directory and file differently from the seed.
  WriteFile(game_ / "data/a.PAK", std::vector<uint8_t>(3 * S + 100, 0));
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_), 0);
  std::vector<uint8_t> bytes = SourceBlock(2);
  ASSERT_EQ(storage.WriteFullBlk(2, bytes.data(), S), 0);
  // No second spelling was created.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(game_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"data"});
  std::vector<uint8_t> disk = ReadFile(game_ / "data/a.PAK");
  EXPECT_EQ(std::vector<uint8_t>(disk.begin() + S, disk.begin() + 2 * S), bytes);
  // A new file inside the matched directory takes the seed's spelling.
  std::vector<uint8_t> b0 = SourceBlock(4);
  ASSERT_EQ(storage.WriteFullBlk(4, b0.data(), S), 0);
  EXPECT_TRUE(fs::exists(game_ / "data/b.pak"));

  std::string path;
  ASSERT_EQ(game_path::Resolve(game_.path(), "\\DATA\\A.pak", &path), 0);
#ifdef _WIN32
  // The file system finds every spelling itself: the path names the same
  // entries, in whichever spelling.
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(lower(path), lower(game_.path() + "/data/a.PAK"));
#else
  EXPECT_EQ(path, game_.path() + "/data/a.PAK");
#endif
  ASSERT_EQ(game_path::Resolve(game_.path(), "\\Data\\New\\X.bin", &path), 0);
#ifdef _WIN32
  EXPECT_EQ(lower(path), lower(game_.path() + "/data/New/X.bin"));
#else
  EXPECT_EQ(path, game_.path() + "/data/New/X.bin");
#endif
  EXPECT_EQ(game_path::Resolve(game_.path(), "\\..\\x", &path), -1);
}

TEST_F(StorageTest, WritesNeverFollowALinkOutOfTheGame) {
  TempDir outside;
  WriteFile(outside / "A.pak", std::vector<uint8_t>(3 * S + 100, 7));
  std::error_code made;
  fs::create_directory_symlink(outside.path(), game_ / "Data", made);
  if (made) GTEST_SKIP() << "this system makes no symbolic links";
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_), 0);
  std::vector<uint8_t> bytes = SourceBlock(1);
  EXPECT_EQ(storage.WriteFullBlk(1, bytes.data(), S), -1);
  EXPECT_EQ(ReadFile(outside / "A.pak"), std::vector<uint8_t>(3 * S + 100, 7));
}

TEST_F(StorageTest, TemporaryStorageHoldsBlocksUntilMerged) {
  SetTmpDownloadConfig(tmp_.path(), 0);
  std::string tmp_dir = tmp_ / "GAMEHASH";
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_, true, tmp_dir), 0);
  CBufferSnapshot finished;
  ASSERT_EQ(finished.Set(0, seed_->GetBlockCount()), 0);
  for (uint32_t block = 0; block < seed_->GetBlockCount(); ++block) {
    std::vector<uint8_t> bytes = SourceBlock(block);
    ASSERT_EQ(storage.WriteFullBlk(block, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   &finished), 0);
    finished.SetSlotBit(block);
  }
  // Everything went to the temporary directory, with its bitmap and marker.
  EXPECT_FALSE(fs::exists(game_ / "Data"));
  EXPECT_EQ(ReadFile(tmp_dir + "/Data/A.pak"), ReadFile(src_ / "Data/A.pak"));
  std::vector<uint8_t> marker = ReadFile(game_ / kBitmapTmpFileName);
  EXPECT_EQ(std::string(marker.begin(), marker.end()), tmp_dir);
  CBufferSnapshot held;
  std::vector<uint8_t> form = ReadFile(tmp_dir + "/" + kTmpFinBitmapFileName);
  ASSERT_EQ(held.FromBuffer(form.data(), form.size()), 0);
  EXPECT_TRUE(held.IsFull());

  RingBuffer buffer;  // reads come from the temporary copy
  ASSERT_EQ(storage.ReadFullBlk(4, &buffer), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length()), SourceBlock(4));

  ASSERT_EQ(storage.GetTmpFileSystem()->MergeToGameDir(&finished), 0);
  EXPECT_EQ(ReadFile(game_ / "Data/A.pak"), ReadFile(src_ / "Data/A.pak"));
  EXPECT_EQ(ReadFile(game_ / "Data/b.pak"), ReadFile(src_ / "Data/b.pak"));
  EXPECT_EQ(ReadFile(game_ / "root.bin"), ReadFile(src_ / "root.bin"));
  EXPECT_FALSE(fs::exists(tmp_dir));
  EXPECT_FALSE(storage.IsMerging());
  uint32_t full = 1;
  storage.GetTmpFileSystem()->GetSnapshot().CountFull(&full);
  EXPECT_EQ(full, 0u);
  EXPECT_TRUE(finished.IsFull());
}

TEST_F(StorageTest, NoRoomInTemporaryStorageWritesToTheGame) {
  SetTmpDownloadConfig(tmp_.path(), UINT64_MAX >> 21);  // more MB than any disk has
  std::string tmp_dir = tmp_ / "GAMEHASH";
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_, true, tmp_dir), 0);
  std::vector<uint8_t> bytes = SourceBlock(0);
  ASSERT_EQ(storage.WriteFullBlk(0, bytes.data(), S), 0);
  EXPECT_EQ(ReadFile(game_ / "root.bin"), bytes);
  EXPECT_FALSE(storage.GetTmpFileSystem()->HasBlock(0));
  SetTmpDownloadConfig("", 0);
}

TEST_F(StorageTest, UpdateErasesRemovedFilesAndResizesChangedOnes) {
  for (const char* rel : {"Data/A.pak", "Data/b.pak", "root.bin"}) {
    WriteFile(game_ / rel, ReadFile(src_ / rel));
  }
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(game_.path(), seed_), 0);
  std::set<uint32_t> removed{0};  // root.bin
  std::map<uint32_t, std::set<uint32_t>> changed{{1, {3}}};  // Data\A.pak
  ASSERT_EQ(storage.EraseDirtyData(&removed, &changed), 0);
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(fs::exists(game_ / "root.bin"));

  WriteFile(src_ / "Data/A.pak", Pattern(S, 9));  // the new version is shorter
  CSeedInfo* next = new CSeedInfo;
  ASSERT_EQ(next->GenerateFromDir(src_.path(), S, "", "", "Game"), 0);
  ASSERT_EQ(storage.ResizeFile(*next, &changed), 0);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(fs::file_size(game_ / "Data/A.pak"), S);
  next->Release();
}

}  // namespace
