// A mirror of a real system tree (/usr/include) into a fresh directory is
// byte for byte the source, extras in the destination go, and a second run
// over the unchanged tree copies nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sync/dir_compare.h"
#include "sync/sync_path.h"
#include "sync_tree_fixture.h"

namespace {

using sync_test::TreeTest;
namespace fs = std::filesystem;

class SyncPathTreeTest : public TreeTest {};

TEST_F(SyncPathTreeTest, MirrorOfUsrIncludeIsIdenticalAndThenIdle) {
  const std::string real = "/usr/include";
  if (!fs::is_directory(real)) GTEST_SKIP() << "no " << real << " on this machine";
  // Extras that a mirror removes: a file, a nested tree, a link, and a name
  // that exists in the source as a directory.
  Write(dst_ + "/extra.txt", "extra");
  Write(dst_ + "/extra_dir/a/b/c.h", "x");
  fs::create_symlink("/etc/hostname", dst_ + "/extra_link");
  if (fs::is_directory(real + "/linux")) Write(dst_ + "/linux", "a file in place of a directory");

  char error[512] = {0};
  ASSERT_EQ(SyncPath(real.c_str(), dst_.c_str(), 4, 0, 0, 0, error, sizeof error, nullptr), 0)
      << Utf8(error);
  const std::string diff = "diff -r --no-dereference '" + real + "' '" + dst_ + "' > '" +
                           base_ + "/diff.txt' 2>&1";
  EXPECT_EQ(std::system(diff.c_str()), 0) << Read(base_ + "/diff.txt");
  EXPECT_EQ(Listing(dst_), Listing(real));

  TCompareParams params;
  params.source_root = real;
  params.destination_root = dst_;
  params.mode = 4;
  TCompare again(params);
  std::string text;
  ASSERT_TRUE(again.Run(&text)) << text;
  EXPECT_EQ(again.files_copied(), 0u);
  EXPECT_EQ(again.total_bytes(), 0u);
}

}  // namespace
