/*
 * Tests the directory walks and removals against a real tree built in an OsTempDir. Collect is the
 * callback every walk is given. It records each entry's name, attributes and size, along with the
 * directory text the walk passes, and it can return -1 at a chosen index to end the walk early.
 * TeeDirWalk lays out files, subdirectories, read-only modes and symbolic links. The tests check
 * which entries each walk reports, that a callback's -1 becomes the walk's result, and which
 * arguments are refused. They also check that tee_delete_dir and tee_rmdir remove what lies in the
 * tree, read-only parts included, and leave link targets alone. Some paths are written with
 * backslashes to show they work as separators.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/os_test_tmpdir.h"
#include "runtime/tee_file.h"

namespace {

struct Seen {
  std::string name;
  uint32_t attributes;
  uint64_t size;
};

struct Collector {
  std::vector<Seen> seen;
  std::string dir;
  int stop_after = -1;  // return -1 on this entry (0-based), or never
};

int Collect(const tee_dir_entry* e, const char* dir, void* user) {
  auto* c = static_cast<Collector*>(user);
  c->dir = dir;
  c->seen.push_back({e->name, e->attributes, e->size});
  // The count after the push, minus one, is the index of the entry just seen. With stop_after 0
  // the first entry returns -1; the default of -1 never matches, because the count is at least 1
  // here.
  return static_cast<int>(c->seen.size()) - 1 == c->stop_after ? -1 : 0;
}

// The names are sorted so the checks do not depend on the order in which the walk reports entries.
std::vector<std::string> Names(const Collector& c) {
  std::vector<std::string> n;
  for (const auto& s : c.seen) n.push_back(s.name);
  std::sort(n.begin(), n.end());
  return n;
}

// A small tree: two files (one read-only), two subdirectories, a link to a
// file and a link to a directory.
class TeeDirWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("top/a.txt", "aaa");
    tmp_.Write("top/ro.txt", "r");
    // Mode 0444 leaves no write bit, which the file walk reports as TEE_ATTR_READONLY rather than
    // TEE_ATTR_NORMAL.
    ASSERT_EQ(::chmod((tmp_ / "top/ro.txt").c_str(), 0444), 0);
    tmp_.Write("top/d1/inner.txt", "i");
    tmp_.Write("top/d2/.keep", "");
    // The link targets are relative, so they resolve inside top. file_link reaches a.txt and
    // dir_link reaches d1.
    ASSERT_EQ(::symlink("a.txt", (tmp_ / "top/file_link").c_str()), 0);
    ASSERT_EQ(::symlink("d1", (tmp_ / "top/dir_link").c_str()), 0);
  }
  OsTempDir tmp_;
};

TEST_F(TeeDirWalk, FilesOnlyWithLinksAsFiles) {
  Collector c;
  // The path is joined with a backslash, and the callback must still receive exactly this text as
  // its directory.
  const std::string top = tmp_.path() + "\\top";
  EXPECT_EQ(tee_each_file_in_dir(top.c_str(), Collect, &c), 0);
  EXPECT_EQ(Names(c), (std::vector<std::string>{"a.txt", "dir_link", "file_link", "ro.txt"}));
  EXPECT_EQ(c.dir, top);  // the directory text as given
  for (const auto& s : c.seen) {
    if (s.name == "a.txt") {
      EXPECT_EQ(s.attributes, TEE_ATTR_NORMAL);
      EXPECT_EQ(s.size, 3u);
    } else if (s.name == "ro.txt") {
      EXPECT_EQ(s.attributes, TEE_ATTR_READONLY);
    } else {
      EXPECT_EQ(s.attributes, TEE_ATTR_SYMLINK) << s.name;  // never followed
    }
  }
}

TEST_F(TeeDirWalk, DirsOnly) {
  Collector c;
  // A trailing separator is accepted; d2 is reported even though its only entry is a hidden file.
  EXPECT_EQ(tee_each_dir_in_dir((tmp_ / "top/").c_str(), Collect, &c), 0);
  EXPECT_EQ(Names(c), (std::vector<std::string>{"d1", "d2"}));
  // Only the directory bit is checked, so any other bits the walk sets do not fail the test.
  for (const auto& s : c.seen) EXPECT_EQ(s.attributes & TEE_ATTR_DIRECTORY, TEE_ATTR_DIRECTORY);
}

TEST_F(TeeDirWalk, CallbackStopsTheWalk) {
  Collector c;
  c.stop_after = 0;
  // The walk stops at the callback's first -1 and returns it; no entry after the stopping one is
  // reported. With stop_after 1, exactly two directories are seen.
  EXPECT_EQ(tee_each_file_in_dir((tmp_ / "top").c_str(), Collect, &c), -1);
  EXPECT_EQ(c.seen.size(), 1u);
  Collector d;
  d.stop_after = 1;
  EXPECT_EQ(tee_each_dir_in_dir((tmp_ / "top").c_str(), Collect, &d), -1);
  EXPECT_EQ(d.seen.size(), 2u);
}

TEST_F(TeeDirWalk, RefusedArguments) {
  Collector c;
  // This is a bare relative name of 511 characters, which the call must refuse like the other bad
  // arguments.
  const std::string long_path(511, 'a');
  EXPECT_EQ(tee_each_file_in_dir(nullptr, Collect, &c), -1);
  EXPECT_EQ(tee_each_file_in_dir((tmp_ / "top").c_str(), nullptr, &c), -1);
  EXPECT_EQ(tee_each_file_in_dir((tmp_ / "missing").c_str(), Collect, &c), -1);
  // A regular file is refused as the root of a walk.
  EXPECT_EQ(tee_each_file_in_dir((tmp_ / "top/a.txt").c_str(), Collect, &c), -1);
  EXPECT_EQ(tee_each_dir_in_dir(long_path.c_str(), Collect, &c), -1);
  // Every refused call fails before any callback runs.
  EXPECT_TRUE(c.seen.empty());
}

TEST_F(TeeDirWalk, DeleteDirKeepsLinkTargetsOutsideTheTree) {
  OsTempDir outside;
  outside.Write("precious/file", "keep");
  const std::string link = tmp_ / "top/d2/out_dir";
  // These links lead out of the tree, one to a directory and one to a file. Deleting the tree must
  // remove the links and leave their targets in place.
  ASSERT_EQ(::symlink((outside / "precious").c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((outside / "precious/file").c_str(), (tmp_ / "top/out_file").c_str()), 0);
  // A read-only subdirectory holding a read-only file.
  tmp_.Write("top/d1/deep/ro2", "r");
  ASSERT_EQ(::chmod((tmp_ / "top/d1/deep/ro2").c_str(), 0444), 0);
  // A read-only file inside a read-only directory, which removal has to get through.
  ASSERT_EQ(::chmod((tmp_ / "top/d1/deep").c_str(), 0555), 0);

  EXPECT_EQ(tee_delete_dir((tmp_.path() + "\\top").c_str()), 0);
  EXPECT_EQ(tee_file_exists((tmp_ / "top").c_str()), 0);
  EXPECT_EQ(tee_is_file((outside / "precious/file").c_str()), 1);
  // Once the tree is gone, a second delete fails.
  EXPECT_EQ(tee_delete_dir((tmp_ / "top").c_str()), -1);
}

TEST(TeeDir, DeleteDirOnALinkRemovesOnlyTheLink) {
  OsTempDir tmp;
  tmp.Write("real/file", "keep");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "alias").c_str()), 0);
  // Deleting a path that is a link to a directory removes only the link entry; the real directory
  // and its file stay.
  EXPECT_EQ(tee_delete_dir((tmp / "alias").c_str()), 0);
  EXPECT_EQ(tee_file_exists((tmp / "alias").c_str()), 0);
  EXPECT_EQ(tee_is_file((tmp / "real/file").c_str()), 1);
  tmp.Write("plain", "x");
  // A plain file is not a directory to delete.
  EXPECT_EQ(tee_delete_dir((tmp / "plain").c_str()), -1);
  EXPECT_EQ(tee_delete_dir(nullptr), -1);
}

TEST(TeeDir, Rmdir) {
  OsTempDir tmp;
  tmp.Write("full/f", "x");
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "locked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "locked/inner").c_str(), 0555), 0);
  // The parent is made read-only after inner is created, so removing inner has to succeed even
  // though the parent's mode would refuse it.
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0555), 0);
  EXPECT_EQ(tee_rmdir((tmp / "empty").c_str()), 0);
  // tee_rmdir removes only an empty directory; one that holds a file fails.
  EXPECT_EQ(tee_rmdir((tmp / "full").c_str()), -1);  // not empty
  EXPECT_EQ(tee_rmdir((tmp / "locked\\inner").c_str()), 0);
  EXPECT_EQ(tee_file_exists((tmp / "locked/inner").c_str()), 0);
  EXPECT_EQ(tee_rmdir(nullptr), -1);
}

}  // namespace
