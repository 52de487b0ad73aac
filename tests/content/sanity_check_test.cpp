/*
 * Checks CRawFileSystem's fast and full sanity checks on a game directory copied from a source
 * tree, with each file's time copied too, against a seed built from that source. Each test alters
 * the copy, runs a check that marks the intact blocks in snap_ and adds to progress_, then reads
 * the marks as a string with one character per block. The setup order matters: the files exist
 * before the seed is built and copied, times are copied after the copy, and storage and the
 * six-block snapshot are set up last. The closing tests cover names that climb out of the game and
 * CFileDirList's lower-case keys.
 */
#include <gtest/gtest.h>

#include "content/buffer_snapshot.h"
#include "content/file_dir_list.h"
#include "content/file_system.h"
#include "content/seed_info.h"
#include "content_test_util.h"
#include "runtime/tee_file.h"

using namespace content_test;

namespace {

// a.bin takes blocks 0 to 2; Level.pak's 2 * S + 600 bytes take blocks 3 to 5; empty.cfg takes
// none, so there are six blocks in all.
constexpr uint32_t S = 1024;

// A game copied from a source tree, with a seed built from the source.
class SanityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src_ / "a.bin", Pattern(3 * S, 1));               // blocks 0-2
    WriteFile(src_ / "Data/Level.pak", Pattern(2 * S + 600, 2));  // blocks 3-5
    WriteFile(src_ / "Data/empty.cfg", {});
    fs::create_directories(src_ / "Saves");
    seed_ = new CSeedInfo;
    seed_->SetGameNumber(5);
    ASSERT_EQ(seed_->GenerateFromDir(src_.path(), S, "", "", "Game"), 0);
    // The zero-length file is only known from a parsed seed.
    std::vector<uint8_t> form;
    ASSERT_EQ(seed_->GenSeed(&form, true), 0);
    // Entry by entry: MinGW's std::filesystem refuses to copy a directory
    // into one that exists.
    for (auto& entry : fs::directory_iterator(src_.path())) {
      fs::copy(entry.path(), fs::path(game_.path()) / entry.path().filename(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // Copies carry the source's times, as a finished download would.
    for (auto& entry : fs::recursive_directory_iterator(src_.path())) {
      if (!entry.is_regular_file()) continue;
      fs::path rel = fs::relative(entry.path(), src_.path());
      // Times are set after every copy is made, since copying can give the copies new times.
      CopyTime(entry.path().string(), (fs::path(game_.path()) / rel).string());
    }
    ASSERT_EQ(storage_.Init(game_.path(), seed_), 0);
    ASSERT_EQ(snap_.Set(0, seed_->GetBlockCount()), 0);
  }
  void TearDown() override { seed_->Release(); }

  // Whole file times, to the 100 ns (MinGW's std::filesystem sets whole
  // seconds only).
  static void CopyTime(const std::string& from, const std::string& to) {
    uint64_t t = 0;
    ASSERT_EQ(tee_get_file_time(from.c_str(), &t), 0);
    ASSERT_EQ(tee_set_file_times(to.c_str(), t, t), 0);
  }

  // Drops ToText's header line and keeps one character per slot, with '1' for a marked block.
  std::string Bits() const { return snap_.ToText().substr(snap_.ToText().find('\n') + 1); }

  TempDir src_, game_;
  CSeedInfo* seed_ = nullptr;
  CRawFileSystem storage_;
  CBufferSnapshot snap_;
  uint64_t progress_ = 0;
};

TEST_F(SanityTest, IntactCopyIsMarkedFullByBothChecks) {
  ASSERT_EQ(storage_.FastSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_TRUE(snap_.IsFull());
  // Progress totals every seed byte once the check completes.
  EXPECT_EQ(progress_, seed_->GetTotalSize());
  CBufferSnapshot again;
  again.Set(0, seed_->GetBlockCount());
  uint64_t progress = 0;
  ASSERT_EQ(storage_.FullSanityCheck(&again, &progress, true), 0);
  EXPECT_TRUE(again.IsFull());
  EXPECT_EQ(progress, seed_->GetTotalSize());
}

TEST_F(SanityTest, ExtrasAreDeletedAndOwnFilesKept) {
  WriteFile(game_ / "stray.txt", {1, 2});
  WriteFile(game_ / "Junk/deep/x.bin", {3});
  for (const char* own : {kSeedFileName, kBitmapFileName, kBitmapTmpFileName}) {
    WriteFile(game_ / own, {9});
  }
  // Seed files kept, extras removed, and the lost directory made again.
  fs::remove_all(game_ / "Saves");  // a seed directory that went missing
  ASSERT_EQ(storage_.FastSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_FALSE(fs::exists(game_ / "stray.txt"));
  EXPECT_FALSE(fs::exists(game_ / "Junk"));
  EXPECT_TRUE(fs::exists(game_ / kSeedFileName));
  EXPECT_TRUE(fs::exists(game_ / kBitmapFileName));
  EXPECT_TRUE(fs::exists(game_ / kBitmapTmpFileName));
  EXPECT_TRUE(fs::is_directory(game_ / "Saves"));
  EXPECT_TRUE(snap_.IsFull());
}

TEST_F(SanityTest, CaseOnlyDifferencesMatch) {
  fs::rename(game_ / "Data", game_ / "DATA");
  fs::rename(game_ / "DATA/Level.pak", game_ / "DATA/level.PAK");
  for (const auto& e : fs::directory_iterator(game_.path())) {
    // Wine keeps the old spelling through a rename that changes only case.
    if (e.path().filename().string() == "Data") GTEST_SKIP() << "case-only renames not done here";
  }
  ASSERT_EQ(storage_.FullSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_TRUE(fs::exists(game_ / "DATA/level.PAK"));
  // No second spelling was made.
  for (const auto& e : fs::directory_iterator(game_.path())) {
    EXPECT_NE(e.path().filename().string(), "Data");
  }
  EXPECT_TRUE(snap_.IsFull());
}

TEST_F(SanityTest, FastMatchTrustsSizeAndTimeTheFullCheckDoesNot) {
  // Same size and time, wrong bytes in the middle block of a.bin.
  uint64_t time = 0;
  ASSERT_EQ(tee_get_file_time((game_ / "a.bin").c_str(), &time), 0);
  std::vector<uint8_t> bytes = ReadFile(game_ / "a.bin");
  // Offset S + 5 lies in block 1; the saved time is then restored, so size and time still match
  // the seed.
  bytes[S + 5] ^= 0xFF;
  WriteFile(game_ / "a.bin", bytes);
  ASSERT_EQ(tee_set_file_times((game_ / "a.bin").c_str(), time, time), 0);

  ASSERT_EQ(storage_.FastSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_TRUE(snap_.IsFull());
  snap_.Set(0, seed_->GetBlockCount());
  progress_ = 0;
  ASSERT_EQ(storage_.FullSanityCheck(&snap_, &progress_, true), 0);
  // Only block 1 fails the byte check, yet progress still covers every byte.
  EXPECT_EQ(Bits(), "101111");
  EXPECT_EQ(progress_, seed_->GetTotalSize());
}

TEST_F(SanityTest, LongFileIsCutShortFileKeepsItsHeadBlocks) {
  std::vector<uint8_t> longer = ReadFile(game_ / "a.bin");
  longer.resize(longer.size() + 777, 0xEE);
  WriteFile(game_ / "a.bin", longer);
  std::vector<uint8_t> shorter = ReadFile(game_ / "Data/Level.pak");
  // S + 10 bytes hold block 3 whole but only 10 bytes of block 4.
  shorter.resize(S + 10);
  WriteFile(game_ / "Data/Level.pak", shorter);

  ASSERT_EQ(storage_.FastSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_EQ(fs::file_size(game_ / "a.bin"), 3 * S);
  EXPECT_EQ(fs::file_size(game_ / "Data/Level.pak"), S + 10);  // not changed
  // The long file is cut back to its seed length, while the short one is left as it is.
  EXPECT_EQ(Bits(), "111100");  // the tail blocks cannot be read
  EXPECT_EQ(progress_, seed_->GetTotalSize());
}

TEST_F(SanityTest, IntactFileWithAnotherTimeGetsTheSeedTime) {
  // The bytes stay intact, so the fast check marks the file and sets the seed's time again.
  fs::last_write_time(game_ / "a.bin", fs::file_time_type::clock::now() - std::chrono::hours(50));
  ASSERT_EQ(storage_.FastSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_TRUE(snap_.IsFull());
  uint64_t time = 0;
  ASSERT_EQ(tee_get_file_time((game_ / "a.bin").c_str(), &time), 0);
  EXPECT_EQ(time, seed_->GetBtFile(0)->m_nLastWriteTime);
}

TEST_F(SanityTest, MissingFilesCountButStayUnmarked) {
  fs::remove(game_ / "a.bin");
  ASSERT_EQ(storage_.FullSanityCheck(&snap_, &progress_, true), 0);
  // The missing file's blocks 0 to 2 stay unmarked, but their bytes still count toward progress.
  EXPECT_EQ(Bits(), "000111");
  EXPECT_EQ(progress_, seed_->GetTotalSize());
}

TEST_F(SanityTest, MissingGameDirectoryFails) {
  CRawFileSystem storage;
  // Init accepts a directory that does not exist; only the checks fail. A null snapshot or an
  // uninitialised storage also fails.
  ASSERT_EQ(storage.Init(game_ / "gone", seed_), 0);
  EXPECT_EQ(storage.FastSanityCheck(&snap_, &progress_, true), -1);
  EXPECT_EQ(storage.FullSanityCheck(&snap_, &progress_, true), -1);
  EXPECT_EQ(storage_.FullSanityCheck(nullptr, &progress_, true), -1);
  CRawFileSystem no_seed;
  EXPECT_EQ(no_seed.FastSanityCheck(&snap_, &progress_, true), -1);
}

TEST_F(SanityTest, CancelStopsWithSuccess) {
  storage_.SetCancel(true);
  // A cancelled check returns success but leaves blocks unmarked.
  EXPECT_EQ(storage_.FullSanityCheck(&snap_, &progress_, true), 0);
  EXPECT_FALSE(snap_.IsFull());
}

TEST(SanityCheckSafety, ARefusedSeedTouchesNothingOutside) {
  TempDir root;
  fs::create_directories(root / "game");
  WriteFile(root / "victim.dll", {1, 2, 3});
  RawSeed raw;
  raw.blocks = 1;
  // Parsing refuses the seed, and GamePath refuses the same name on its own with an empty seed.
  raw.File("..\\victim.dll", 3, 0);  // would be \..\victim.dll
  std::vector<uint8_t> bytes = raw.Bytes();
  CSeedInfo* seed = new CSeedInfo;
  EXPECT_EQ(seed->ParseSeed(bytes.data(), bytes.size(), true), -1);
  seed->Release();
  // Names are checked again where they reach the disk.
  CSeedInfo* empty = new CSeedInfo;
  CRawFileSystem storage;
  ASSERT_EQ(storage.Init(root / "game", empty), 0);
  std::string path;
  EXPECT_EQ(storage.GamePath("\\..\\victim.dll", true, &path), -1);
  empty->Release();
  EXPECT_EQ(ReadFile(root / "victim.dll"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(FileDirList, ListsFilesAndDirectoriesByLowerCaseKey) {
  TempDir dir;
  WriteFile(dir / "Top.TXT", {1, 2, 3});
  WriteFile(dir / "Sub/Inner/x.bin", {1});
  CFileDirList list(dir.path() + "/");
  ASSERT_EQ(list.LoadFromDir(), 0);
  // Root drops the trailing slash it was given.
  EXPECT_EQ(list.Root(), dir.path());
  ASSERT_EQ(list.Files().count("\\top.txt"), 1u);
  // Keys are lower case with a leading backslash, while the entry keeps the spelling on disk.
  EXPECT_EQ(list.Files()["\\top.txt"]->m_strName, "\\Top.TXT");
  EXPECT_EQ(list.Files().count("\\sub\\inner\\x.bin"), 1u);
  EXPECT_EQ(list.Dirs().count("\\sub\\inner"), 1u);
  // 3 bytes plus 1 byte across all files, at any depth.
  EXPECT_EQ(list.TotalSize(), 4u);
  CFileDirList empty("");
  EXPECT_EQ(empty.LoadFromDir(), -1);
}

}  // namespace
