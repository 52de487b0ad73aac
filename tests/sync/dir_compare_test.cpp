// The directory compare and copy behind P2PSyncPath: the copy modes, mirror
// deletions, mode 7, free space, cancelling, failures and their texts.
#include "sync/dir_compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "sync/sync_path.h"
#include "sync_tree_fixture.h"

namespace {

using sync_test::TreeTest;
namespace fs = std::filesystem;

constexpr int64_t kT = 1600000000;  // a fixed last-write time

// The progress callback gets only a 32-bit user value, so what the tests
// observe through it lives here.
struct ProgressLog {
  int calls = 0;
  bool extras_present_at_first_call = false;
  std::string extras_probe;          // a path that a mirror deletes first
  int cancel_at_call = 0;            // set the cancel byte at this call (0: never)
  uint64_t last_total = 0, last_done = 0, last_file_size = 0, last_file_done = 0;
  std::vector<std::string> files;    // relative paths as received (GBK)
};
ProgressLog g_log;

void RecordProgress(uint32_t user_data, uint64_t total, uint64_t done, uint64_t file_size,
                    uint64_t file_done, const char* path, double rate, unsigned char* cancel) {
  EXPECT_EQ(user_data, 77u);
  EXPECT_GE(rate, 0.0);
  ProgressLog& log = g_log;
  if (log.calls++ == 0 && !log.extras_probe.empty())
    log.extras_present_at_first_call = fs::exists(fs::symlink_status(log.extras_probe));
  log.last_total = total;
  log.last_done = done;
  log.last_file_size = file_size;
  log.last_file_done = file_done;
  if (log.files.empty() || log.files.back() != path) log.files.push_back(path);
  if (log.cancel_at_call == log.calls) *cancel = 1;
}

int Sync(const std::string& src, const std::string& dst, int32_t mode, std::string* text,
         uint64_t min_free = 0, uint32_t rate = 0, MivoroSyncPathProgress progress = nullptr) {
  char buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  int rc = SyncPath(src.c_str(), dst.c_str(), mode, rate, 77, min_free, buffer, sizeof buffer,
                    progress);
  if (text) *text = tee_gbk_to_utf8(buffer);
  return rc;
}

class DirCompareTest : public TreeTest {};

// The four files that exist on both sides, each probing one rule.
const char* const kPairs[] = {"same.txt", "older_smaller.txt", "src_older.txt", "GAME.EXE"};

void BuildScenario(const std::string& src, const std::string& dst) {
  TreeTest::Write(src + "/same.txt", "same");
  TreeTest::Write(dst + "/same.txt", "same");
  // Destination older and smaller than the source.
  TreeTest::Write(src + "/older_smaller.txt", "new and longer content");
  TreeTest::Write(dst + "/older_smaller.txt", "old");
  // Source written 10 minutes before the destination, sizes differ.
  TreeTest::Write(src + "/src_older.txt", "xx");
  TreeTest::Write(dst + "/src_older.txt", "a longer destination");
  TreeTest::Write(src + "/GAME.EXE", "MZ");
  TreeTest::Write(dst + "/GAME.EXE", "MZ");
  TreeTest::Write(src + "/new/dir/file.txt", "fresh");
  fs::create_directories(src + "/emptydir");
  TreeTest::Write(dst + "/extra.txt", "x");
  TreeTest::Write(dst + "/extra_dir/sub/f.txt", "y");
  for (auto* side : {&src, &dst})
    for (const char* name : {"same.txt", "GAME.EXE", "new/dir/file.txt"})
      if (fs::exists(*side + "/" + name)) TreeTest::SetTime(*side + "/" + name, kT);
  TreeTest::SetTime(src + "/older_smaller.txt", kT + 600);
  TreeTest::SetTime(dst + "/older_smaller.txt", kT);
  TreeTest::SetTime(src + "/src_older.txt", kT - 600);
  TreeTest::SetTime(dst + "/src_older.txt", kT);
}

struct ModeCase {
  int32_t mode;
  std::set<std::string> copied;  // which of kPairs are copied again
  bool mirror;                   // extras deleted
};

TEST_F(DirCompareTest, ModeTable) {
  const std::vector<ModeCase> cases = {
      {0, {}, false},
      {1, {"older_smaller.txt", "src_older.txt"}, false},
      {2, {"older_smaller.txt"}, false},
      {3, {"same.txt", "older_smaller.txt", "src_older.txt", "GAME.EXE"}, false},
      {4, {"older_smaller.txt", "src_older.txt"}, true},
      {5, {"older_smaller.txt", "src_older.txt"}, true},
      {6, {"older_smaller.txt", "src_older.txt", "GAME.EXE"}, true},
      {9, {"older_smaller.txt", "src_older.txt"}, true},   // unknown modes act as 4
      {-1, {"older_smaller.txt", "src_older.txt"}, true},
  };
  // A root with and without a trailing separator (either kind) behaves the same.
  const std::vector<std::string> suffixes = {"", "/", "\\"};
  int n = 0;
  for (const ModeCase& c : cases) {
    for (const std::string& suffix : suffixes) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " suffix '" + suffix + "'");
      const std::string src = base_ + "/" + std::to_string(n) + "/src";
      const std::string dst = base_ + "/" + std::to_string(n++) + "/dst";
      BuildScenario(src, dst);
      std::map<std::string, ino_t> before;
      std::map<std::string, std::string> old_content;
      for (const char* name : kPairs) {
        before[name] = Inode(dst + "/" + name);
        old_content[name] = Read(dst + "/" + name);
      }
      g_log = ProgressLog();
      g_log.extras_probe = dst + "/extra.txt";
      std::string text;
      ASSERT_EQ(Sync(src + suffix, dst + suffix, c.mode, &text, 0, 0, RecordProgress), 0) << text;

      for (const char* name : kPairs) {
        const bool copied = c.copied.count(name) > 0;
        EXPECT_EQ(Inode(dst + "/" + name) != before[name], copied) << name;
        EXPECT_EQ(Read(dst + "/" + name), copied ? Read(src + "/" + name) : old_content[name])
            << name;
        if (copied) {
          EXPECT_EQ(MTime(dst + "/" + name), MTime(src + "/" + name)) << name;
        }
      }
      EXPECT_EQ(Read(dst + "/new/dir/file.txt"), "fresh");
      EXPECT_TRUE(fs::is_directory(dst + "/emptydir"));
      EXPECT_EQ(fs::exists(dst + "/extra.txt"), !c.mirror);
      EXPECT_EQ(fs::exists(dst + "/extra_dir"), !c.mirror);
      // Mirror deletions come before the first copy.
      ASSERT_GT(g_log.calls, 0);
      EXPECT_EQ(g_log.extras_present_at_first_call, !c.mirror);
      // The last notification is the end of the last file: everything counted.
      EXPECT_EQ(g_log.last_done + g_log.last_file_done, g_log.last_total);
      EXPECT_EQ(Read(src + "/new/dir/file.txt"), "fresh");  // the source is never touched
    }
  }
}

TEST_F(DirCompareTest, ModeSevenDeletesTheDestinationTreeOnly) {
  Write(dst_ + "/a/b/c.txt", "c");
  Write(dst_ + "/top.txt", "t");
  Write(base_ + "/outside.txt", "keep");
  chmod((base_ + "/outside.txt").c_str(), 0444);
  fs::create_symlink(base_ + "/outside.txt", dst_ + "/a/link");
  fs::create_directory_symlink(src_, dst_ + "/dirlink");
  Write(src_ + "/kept.txt", "k");
  chmod((dst_ + "/top.txt").c_str(), 0444);
  std::string text;
  EXPECT_EQ(Sync(src_, dst_, 7, &text), 0) << text;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_)));
  EXPECT_EQ(Read(base_ + "/outside.txt"), "keep");
  EXPECT_EQ(fs::status(base_ + "/outside.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Read(src_ + "/kept.txt"), "k");
  // Again: the root is missing now, which is success with nothing done.
  EXPECT_EQ(Sync(src_, dst_, 7, &text), 0) << text;
  // The source root need not exist for mode 7.
  EXPECT_EQ(Sync(base_ + "/nothing", dst_, 7, &text), 0) << text;
}

TEST_F(DirCompareTest, FailuresAndTheirTexts) {
  Write(src_ + "/f.txt", "f");
  const std::string missing = base_ + "/missing";
  struct Case {
    std::string src, dst;
    std::string text;
  } cases[] = {
      {"", dst_, "源目录参数为空!"},
      {src_, "", "目标目录参数为空!"},
      {missing, dst_, "源目录不存在:[" + missing + "/]"},
      {src_ + "/f.txt", dst_, "源目录不存在:[" + src_ + "/f.txt/]"},
      {src_, src_ + "/f.txt/below", "目的目录创建失败 [" + src_ + "/f.txt/below/]"},
      {src_, src_ + "/inner", "源目录与目标目录重叠:[" + src_ + "/] [" + src_ + "/inner/]"},
      {src_ + "/", src_, "源目录与目标目录重叠:[" + src_ + "/] [" + src_ + "/]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    EXPECT_EQ(Sync(c.src, c.dst, 4, &text), 1);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_EQ(Listing(src_), (std::set<std::string>{"f.txt", "inner/"}));
}

TEST_F(DirCompareTest, NullRootsAndSmallErrorBuffers) {
  char buf[8] = "unset";
  EXPECT_EQ(SyncPath(nullptr, dst_.c_str(), 4, 0, 0, 0, buf, 0, nullptr), 1);
  EXPECT_STREQ(buf, "unset");  // size 0: untouched
  EXPECT_EQ(SyncPath(src_.c_str(), nullptr, 4, 0, 0, 0, nullptr, 100, nullptr), 1);
  // Room for 3 bytes: one GBK character (2 bytes), never half of the next.
  EXPECT_EQ(SyncPath("", dst_.c_str(), 4, 0, 0, 0, buf, 4, nullptr), 1);
  EXPECT_EQ(std::strlen(buf), 2u);
  EXPECT_EQ(Utf8(buf), "源");
}

TEST_F(DirCompareTest, TooLittleFreeSpaceCopiesNothing) {
  Write(src_ + "/f.txt", "f");
  std::string text;
  EXPECT_EQ(Sync(src_, dst_, 4, &text, ~0ull), 1);
  const std::string prefix = "目录[" + dst_ + ":] 所在磁盘空间不足:[";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_NE(text.find(" GB]"), std::string::npos);
  EXPECT_TRUE(Listing(dst_).empty());
  // A minimum the disk meets is no obstacle.
  EXPECT_EQ(Sync(src_, dst_, 4, &text, 1), 0) << text;
  EXPECT_EQ(Read(dst_ + "/f.txt"), "f");
}

TEST(DirCompareFormat, FreeSpaceUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 BYTE"},
      {1023, "1023 BYTE"},
      {1024, "1.000000 KB"},
      {1048575, "1023.999023 KB"},
      {1048576, "1.000000 MB"},
      {1073741823, "1023.999999 MB"},
      {1073741824, "1.000000 GB"},
      {(1ull << 40) - 1, "1024.000000 GB"},
      {1ull << 40, "1.000000 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(TCompare::FormatSpace(bytes), text) << bytes;
}

TEST_F(DirCompareTest, CancelLeavesTheOldFileUnderItsName) {
  std::string big(20u << 20, 'n');  // more than one copy chunk
  Write(src_ + "/big.bin", big);
  Write(dst_ + "/big.bin", "old version");
  g_log = ProgressLog();
  g_log.cancel_at_call = 1;
  std::string text;
  EXPECT_EQ(Sync(src_, dst_, 3, &text, 0, 0, RecordProgress), 1);
  EXPECT_EQ(text, "拷贝文件:[" + src_ + "/big.bin] 失败, 错误码:[" + std::to_string(ECANCELED) + "]");
  EXPECT_EQ(g_log.calls, 1);
  EXPECT_EQ(Read(dst_ + "/big.bin"), "old version");
  EXPECT_EQ(Listing(dst_), (std::set<std::string>{"big.bin"}));  // no partial file left
}

TEST_F(DirCompareTest, RateLimitHoldsTheAverage) {
  Write(src_ + "/a.bin", std::string(192u << 10, 'a'));
  Write(src_ + "/b.bin", std::string(192u << 10, 'b'));
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  EXPECT_EQ(Sync(src_, dst_, 4, &text, 0, 512u << 10), 0) << text;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 384 KiB at 512 KiB/s, each file held to the limit after its first chunk.
  EXPECT_GE(seconds, 0.2);
  EXPECT_EQ(Read(dst_ + "/b.bin"), std::string(192u << 10, 'b'));
}

TEST_F(DirCompareTest, ProgressNamesAreInTheHostCodePage) {
  Write(src_ + "/游戏/存档.dat", "data");
  g_log = ProgressLog();
  std::string text;
  ASSERT_EQ(Sync(src_, dst_, 4, &text, 0, 0, RecordProgress), 0) << text;
  ASSERT_EQ(g_log.files.size(), 1u);
  EXPECT_EQ(g_log.files[0], tee_utf8_to_gbk("游戏/存档.dat"));
  EXPECT_EQ(Read(dst_ + "/游戏/存档.dat"), "data");
}

// Every copied file is reported at least once, in copy order, with the
// bytes of the files before it as done and its own bytes counting up to its
// size; empty files included.
struct Notice {
  std::string path;
  uint64_t total, done, file_size, file_done;
};
std::vector<Notice> g_notices;

void RecordNotice(uint32_t, uint64_t total, uint64_t done, uint64_t file_size, uint64_t file_done,
                  const char* path, double, unsigned char*) {
  g_notices.push_back({path, total, done, file_size, file_done});
}

TEST_F(DirCompareTest, ProgressOncePerFileInOrderWithRunningTotals) {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"a/empty.cfg", 0}, {"a/one.txt", 1}, {"b/big.pak", (9u << 20) + 5},
      {"b/c/small.dat", 4096}, {"z.exe", 70000}};
  uint64_t total = 0;
  for (const auto& [name, size] : files) {
    Write(src_ + "/" + name, std::string(size, 'p'));
    total += size;
  }
  g_notices.clear();
  std::string text;
  ASSERT_EQ(Sync(src_, dst_, 4, &text, 0, 0, RecordNotice), 0) << text;
  uint64_t before = 0;
  size_t at = 0;
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    ASSERT_LT(at, g_notices.size());
    uint64_t last = 0;
    bool first = true;
    for (; at < g_notices.size() && g_notices[at].path == name; ++at) {
      const Notice& n = g_notices[at];
      EXPECT_EQ(n.total, total);
      EXPECT_EQ(n.done, before);
      EXPECT_EQ(n.file_size, size);
      EXPECT_TRUE(first || n.file_done > last) << n.file_done;
      last = n.file_done;
      first = false;
    }
    EXPECT_FALSE(first) << "no notice";
    EXPECT_EQ(last, size);
    before += size;
    EXPECT_EQ(Read(dst_ + "/" + name).size(), size);
  }
  EXPECT_EQ(at, g_notices.size());
}

// Outside the mirror modes, names that differ only by letter case match, as
// on the systems the game trees come from; two source names that differ only
// by case stay two files.
TEST_F(DirCompareTest, LetterCaseMatching) {
  Write(src_ + "/Data/Game.exe", "exe");
  Write(dst_ + "/data/game.exe", "exe");
  SetTime(src_ + "/Data/Game.exe", kT);
  SetTime(dst_ + "/data/game.exe", kT);
  Write(src_ + "/Data/New.txt", "new");
  Write(src_ + "/a.txt", "lower");
  Write(src_ + "/A.TXT", "upper");
  Write(dst_ + "/a.txt", "old lower");
  Write(src_ + "/Readme.TXT", "readme, new");
  Write(dst_ + "/README.txt", "readme");
  std::string text;
  ASSERT_EQ(Sync(src_, dst_, 1, &text), 0) << text;
  EXPECT_EQ(Listing(dst_), (std::set<std::string>{"data/", "data/game.exe", "data/New.txt",
                                                  "a.txt", "A.TXT", "README.txt"}));
  EXPECT_EQ(Read(dst_ + "/a.txt"), "lower");
  EXPECT_EQ(Read(dst_ + "/A.TXT"), "upper");
  EXPECT_EQ(Read(dst_ + "/README.txt"), "readme, new");

  // A mirror matches exact names: the destination ends up spelled as the source.
  ASSERT_EQ(Sync(src_, dst_, 4, &text), 0) << text;
  EXPECT_EQ(Listing(dst_), Listing(src_));
}

// A wide and deep tree, listed by several threads at once: outside the
// mirror modes every file still lands in the directory the destination
// already spells in another case, however deep.
TEST_F(DirCompareTest, CaseMatchingHoldsThroughADeepTree) {
  std::map<std::string, std::string> want;  // destination path -> content
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      const std::string dir = "Lvl" + std::to_string(a) + "/Sub" + std::to_string(b) + "/Leaf";
      // Odd subdirectories exist in lower case, which also puts "lvlN" there.
      std::string dst_dir = "lvl" + dir.substr(3);
      if (b % 2) {
        for (char& c : dst_dir) c = static_cast<char>(std::tolower(c));
        fs::create_directories(dst_ + "/" + dst_dir);
      }
      for (int f = 0; f < 8; ++f) {
        const std::string name = "/f" + std::to_string(f) + ".dat";
        Write(src_ + "/" + dir + name, dir + name);
        want[dst_dir + name] = dir + name;
      }
    }
  }
  std::string text;
  ASSERT_EQ(Sync(src_, dst_, 1, &text), 0) << text;
  std::map<std::string, std::string> got;
  for (const std::string& entry : Listing(dst_))
    if (entry.back() != '/') got[entry] = Read(dst_ + "/" + entry);
  EXPECT_EQ(got, want);
}

// Where a directory cannot be read the job stops with its name, before
// anything changes. Only for a caller that permissions bind.
TEST_F(DirCompareTest, UnreadableDirectoryStopsTheJob) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Write(src_ + "/ok/a.txt", "a");
  Write(src_ + "/locked/b.txt", "b");
  Write(dst_ + "/extra.txt", "x");
  ASSERT_EQ(chmod((src_ + "/locked").c_str(), 0), 0);
  std::string text;
  EXPECT_EQ(Sync(src_, dst_, 4, &text), 1);
  EXPECT_EQ(text, "FindNextFile[" + src_ + "/locked/]失败,错误码:[" + std::to_string(EACCES) + "]");
  EXPECT_EQ(Listing(dst_), (std::set<std::string>{"extra.txt"}));
}

TEST_F(DirCompareTest, LinksAreRecreatedNotFollowed) {
  Write(src_ + "/target.txt", "t");
  fs::create_symlink("target.txt", src_ + "/lnk");
  fs::create_directory_symlink("/usr", src_ + "/usr_link");
  Write(base_ + "/outside.txt", "outside");
  chmod((base_ + "/outside.txt").c_str(), 0444);
  fs::create_directories(dst_);
  fs::create_symlink(base_ + "/outside.txt", dst_ + "/extra_link");
  Write(dst_ + "/lnk", "a plain file where the source has a link");
  std::string text;
  ASSERT_EQ(Sync(src_, dst_, 4, &text), 0) << text;
  EXPECT_EQ(fs::read_symlink(dst_ + "/lnk"), "target.txt");
  EXPECT_EQ(fs::read_symlink(dst_ + "/usr_link"), "/usr");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ + "/extra_link")));
  EXPECT_EQ(Read(base_ + "/outside.txt"), "outside");
  EXPECT_EQ(fs::status(base_ + "/outside.txt").permissions() & fs::perms::owner_write,
            fs::perms::none);
  EXPECT_EQ(Listing(dst_), Listing(src_));
}

// A link in the destination where the source has a directory, at the top of
// a copied directory or above one, is replaced by a real directory in every
// mode: the copy never writes through it into what it points at.
TEST_F(DirCompareTest, DestinationLinksAreReplacedNeverWrittenThrough) {
  for (int32_t mode : {0, 1, 2, 3, 4, 6}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string src = base_ + "/src" + std::to_string(mode);
    const std::string dst = base_ + "/dst" + std::to_string(mode);
    const std::string outside = base_ + "/outside" + std::to_string(mode);
    Write(src + "/sub/f.txt", "f");
    Write(src + "/deep/x/y.txt", "y");
    Write(outside + "/keep.txt", "keep");
    fs::create_directories(dst);
    fs::create_directory_symlink(outside, dst + "/sub");
    fs::create_directory_symlink(outside, dst + "/deep");
    std::string text;
    ASSERT_EQ(Sync(src, dst, mode, &text), 0) << text;
    EXPECT_EQ(Listing(outside), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(Read(outside + "/keep.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dst + "/sub"));
    EXPECT_EQ(Listing(dst), Listing(src));
    EXPECT_EQ(Read(dst + "/deep/x/y.txt"), "y");
  }
}

TEST_F(DirCompareTest, MirrorCopiesTimesAndReadOnlyAndThenHasNothingToDo) {
  Write(src_ + "/ro.txt", "read only");
  chmod((src_ + "/ro.txt").c_str(), 0444);
  Write(src_ + "/run.sh", "#!/bin/sh\n");
  chmod((src_ + "/run.sh").c_str(), 0755);
  Write(src_ + "/d/f.txt", "f");
  SetTime(src_ + "/d/f.txt", kT);
  SetTime(src_ + "/d", kT - 100);
  // A destination file with the same size and time but writable: only its
  // attributes and times are brought in line.
  Write(src_ + "/same.txt", "same");
  Write(dst_ + "/same.txt", "same");
  SetTime(src_ + "/same.txt", kT);
  SetTime(dst_ + "/same.txt", kT);
  chmod((src_ + "/same.txt").c_str(), 0444);
  const ino_t same_inode = Inode(dst_ + "/same.txt");

  TCompareParams params;
  params.source_root = src_;
  params.destination_root = dst_;
  params.mode = 4;
  TCompare first(params);
  std::string text;
  ASSERT_TRUE(first.Run(&text)) << text;
  EXPECT_EQ(first.files_copied(), 3u);
  EXPECT_EQ(Inode(dst_ + "/same.txt"), same_inode);
  EXPECT_EQ(fs::status(dst_ + "/same.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::status(dst_ + "/ro.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(fs::status(dst_ + "/run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(MTime(dst_ + "/d/f.txt"), kT);
  EXPECT_EQ(MTime(dst_ + "/d"), kT - 100);

  TCompare again(params);
  ASSERT_TRUE(again.Run(&text)) << text;
  EXPECT_EQ(again.files_copied(), 0u);
  EXPECT_EQ(again.total_bytes(), 0u);
}

TEST_F(DirCompareTest, MirrorReplacesEntriesOfTheOtherKind) {
  Write(src_ + "/was_dir", "now a file");
  Write(src_ + "/was_file/inside.txt", "now a directory");
  Write(dst_ + "/was_dir/old.txt", "old");
  Write(dst_ + "/was_file", "old");
  std::string text;
  ASSERT_EQ(Sync(src_, dst_, 4, &text), 0) << text;
  EXPECT_EQ(Read(dst_ + "/was_dir"), "now a file");
  EXPECT_EQ(Read(dst_ + "/was_file/inside.txt"), "now a directory");
}

TEST_F(DirCompareTest, CopyFailureStopsTheJobWithItsText) {
  Write(src_ + "/a.txt", "a");
  Write(dst_ + "/a.txt/blocking.txt", "a directory where the file goes");
  std::string text;
  EXPECT_EQ(Sync(src_, dst_, 1, &text), 1);
  EXPECT_EQ(text, "拷贝文件:[" + src_ + "/a.txt] 失败, 错误码:[" + std::to_string(EISDIR) + "]");
  EXPECT_EQ(Read(dst_ + "/a.txt/blocking.txt"), "a directory where the file goes");
}

}  // namespace
