// The "mivoro sync-path" command as a process: a mirror copy that diff finds
// identical, the idle second run, usage errors, failure texts in UTF-8 and
// the progress bar on a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "process_support.h"
#include "sync/sync_tree_fixture.h"

namespace {

using sync_test::TreeTest;
namespace fs = std::filesystem;

using Result = test_support::ProcessResult;
using test_support::RunCapture;

// stderr joins stdout so usage and failure texts land in r.out.
Result RunMivoro(const std::string& args) {
  return RunCapture(std::string(MIVORO_BIN_DIR) + "/mivoro " + args + " 2>&1");
}

class SyncPathCommandTest : public TreeTest {
 protected:
  std::string Cmd(const std::string& rest) {
    // The library's lines go to a file under base_, which keeps them out of the output the tests
    // search.
    return "--log '" + base_ + "/library.log' sync-path " + rest;
  }
};

TEST_F(SyncPathCommandTest, MirrorsATreeAndThenLeavesItAlone) {
  // The source mixes a 3 MiB file, non-ASCII names, an empty directory and a relative symlink. The
  // destination holds stale entries that the sync must remove before diff -r can agree.
  Write(src_ + "/game.exe", std::string(3u << 20, 'g'));
  Write(src_ + "/data/levels/1.dat", "level one");
  Write(src_ + "/data/存档/名字.sav", "save");
  fs::create_directories(src_ + "/empty");
  fs::create_symlink("data/levels/1.dat", src_ + "/first_level");
  Write(dst_ + "/stale.txt", "stale");
  Write(dst_ + "/old_dir/x/y.txt", "old");

  Result r = RunMivoro(Cmd("'" + src_ + "' '" + dst_ + "'"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("synced"), std::string::npos) << r.out;
  const std::string diff =
      "diff -r --no-dereference '" + src_ + "' '" + dst_ + "' > '" + base_ + "/diff.txt' 2>&1";
  EXPECT_EQ(std::system(diff.c_str()), 0) << Read(base_ + "/diff.txt");
  EXPECT_EQ(Listing(dst_), Listing(src_));

  // A new inode counts as a fresh copy, so an unchanged inode shows that the second run left
  // game.exe alone.
  const ino_t inode = Inode(dst_ + "/game.exe");
  r = RunMivoro(Cmd("'" + src_ + "' '" + dst_ + "' --mode 4"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Inode(dst_ + "/game.exe"), inode);  // not copied again
  // Mode 6 always copies .EXE files.
  r = RunMivoro(Cmd("'" + src_ + "' '" + dst_ + "' --mode 6 --rate 100000000 --min-free 1"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(Inode(dst_ + "/game.exe"), inode);
}

TEST_F(SyncPathCommandTest, BadUsageIsStatusTwo) {
  const std::string pair = "'" + src_ + "' '" + dst_ + "'";
  // Each set is malformed: no paths, one path, an extra path, --mode with no value, a word for a
  // number, a negative rate, a rate of 2^32 that is one past 32 bits, a size with trailing text,
  // and an unknown option.
  for (const std::string& args : {std::string(), "'" + src_ + "'", pair + " extra",
                                  pair + " --mode", pair + " --mode four", pair + " --rate -1",
                                  pair + " --rate 4294967296", pair + " --min-free 1x",
                                  pair + " --fast"}) {
    SCOPED_TRACE(args);
    Result r = RunMivoro(Cmd(args));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("usage: mivoro sync-path"), std::string::npos) << r.out;
  }
  // No usage error may create the destination.
  EXPECT_FALSE(fs::exists(dst_));
}

TEST_F(SyncPathCommandTest, FailuresPrintTheReasonInUtf8) {
  Result r = RunMivoro(Cmd("'" + base_ + "/none' '" + dst_ + "'"));
  EXPECT_EQ(r.status, 1);
  // The missing source is named in brackets with a trailing slash added.
  EXPECT_NE(r.out.find("源目录不存在:[" + base_ + "/none/]"), std::string::npos) << r.out;

  Write(src_ + "/f", "f");
  // A free-space demand of 2^64 − 1 bytes can never be met, so the run fails before f is copied.
  r = RunMivoro(Cmd("'" + src_ + "' '" + dst_ + "' --min-free 18446744073709551615"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("所在磁盘空间不足"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dst_ + "/f"));
}

TEST_F(SyncPathCommandTest, ShowsProgressOnATerminal) {
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  Write(src_ + "/big.bin", std::string(4u << 20, 'b'));
  // script(1) gives the command a terminal; the rate limit keeps it running
  // long enough for the bar to be drawn more than once.
  const std::string inner = std::string(MIVORO_BIN_DIR) + "/mivoro " +
                            Cmd("'" + src_ + "' '" + dst_ + "' --rate 8000000");
  // script runs the command on a terminal. -q silences its own messages, -e passes on the
  // command's exit status, and /dev/null discards the transcript.
  Result r = RunCapture("script -qec \"" + inner + "\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1 files  big.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("100.0%"), std::string::npos) << r.out;
}

}  // namespace
