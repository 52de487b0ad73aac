// Part files and link-safe entry changes: a file is either its old self or
// its whole new self, a link is replaced and never written through, and no
// name leaves the directory it is given below.
#include "runtime/tee_tree_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "runtime/os_test_tmpdir.h"

namespace {

namespace fs = std::filesystem;

// Seconds since 1970 of the last write, as the system reports them.
int64_t WriteTimeSeconds(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_mtime);
}

constexpr int64_t FiletimeSeconds(uint64_t filetime) {
  return static_cast<int64_t>((filetime - 116444736000000000ull) / 10000000);
}

// Makes a symbolic link; false where the system (or Wine) cannot.
bool MakeLink(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code ec;
  if (directory) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec && fs::is_symlink(link, ec);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TreeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    dir_ = tee_dir_open(tmp_.path().c_str(), &error);
    ASSERT_NE(dir_, TEE_NO_DIR) << error;
  }
  void TearDown() override { tee_dir_close(dir_); }
  // Names in the directory (a part file may show under a temporary name).
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.insert(e.path().filename().string());
    return out;
  }

  OsTempDir tmp_;
  tee_dir_t dir_ = TEE_NO_DIR;
};

TEST_F(TreeWrite, CommitReplacesTheOldFileWholeWithTimeAndMode) {
  tmp_.Write("f", "old content");
#ifdef _WIN32
  // Windows keeps of a file's permissions only the read-only attribute.
  ASSERT_TRUE(SetFileAttributesA((tmp_ / "f").c_str(), FILE_ATTRIBUTE_READONLY));
#else
  ASSERT_EQ(::chmod((tmp_ / "f").c_str(), 0750), 0);
#endif
  int error = 0;
  tee_part_file* part = tee_part_create(dir_, "f", &error);
  ASSERT_NE(part, nullptr) << error;
  ASSERT_EQ(tee_part_set_size(part, 10, &error), 0);
  ASSERT_EQ(tee_part_write(part, 4, "XY", 2, &error), 0);
  // Until the commit the name shows the old file, and only it.
  EXPECT_EQ(Read(tmp_ / "f"), "old content");
  // Unchanged bytes come from the old file.
  ASSERT_EQ(tee_part_copy_ranges(part, dir_, "f", {{0, 4}, {6, 4}}, &error), 0) << error;
  const uint64_t filetime = 130000000000000000ull;  // 2012
  ASSERT_EQ(tee_part_commit(part, filetime, &error), 0) << error;
  EXPECT_EQ(Read(tmp_ / "f"), "old XYnten");
#ifdef _WIN32
  EXPECT_NE(GetFileAttributesA((tmp_ / "f").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesA((tmp_ / "f").c_str(), FILE_ATTRIBUTE_NORMAL);
#else
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
#endif
  EXPECT_EQ(WriteTimeSeconds(tmp_ / "f"), FiletimeSeconds(filetime));
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

TEST_F(TreeWrite, DiscardAndFailedCopiesLeaveTheOldFile) {
  tmp_.Write("f", "old");
  int error = 0;
  tee_part_file* part = tee_part_create(dir_, "f", &error);
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(tee_part_write(part, 0, "new data", 8, &error), 0);
  tee_part_discard(part);
  EXPECT_EQ(Read(tmp_ / "f"), "old");
  EXPECT_EQ(Names(), std::set<std::string>{"f"});

  // A range beyond the source's end: the copy fails, nothing is named.
  part = tee_part_create(dir_, "f", &error);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(tee_part_copy_ranges(part, dir_, "f", {{0, 10}}, &error), -1);
  EXPECT_EQ(error, EIO);
  tee_part_discard(part);
  EXPECT_EQ(Read(tmp_ / "f"), "old");
}

TEST_F(TreeWrite, LinksAreReplacedOrRefusedNeverFollowed) {
  tmp_.Write("outside/target", "keep");
  fs::create_directories(tmp_ / "in");
  if (!MakeLink(tmp_ / "outside/target", tmp_ / "in/link", false) ||
      !MakeLink(tmp_ / "outside", tmp_ / "in/dirlink", true)) {
    GTEST_SKIP() << "no symbolic links here";
  }
  int error = 0;
  tee_dir_t in = tee_dir_open_below(dir_, "in", &error);
  ASSERT_NE(in, TEE_NO_DIR);
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"truncating through a link", tee_truncate_at(in, "link", 0, &error)},
      {"copying from a link", [&] {
         tee_part_file* p = tee_part_create(in, "x", &error);
         const int r = tee_part_copy_ranges(p, in, "link", {{0, 4}}, &error);
         tee_part_discard(p);
         return r;
       }()},
      {"a directory where a link is", tee_make_dir_at(in, "dirlink", &error)},
      {"a name that leaves the directory", tee_remove_entry_at(in, "../outside/target", &error)},
      {"a parent name", tee_make_dir_at(in, "..", &error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, -1);
  }
  EXPECT_EQ(tee_dir_open_below(in, "dirlink", &error), TEE_NO_DIR);
  // A new file takes the link's place; the target is untouched.
  tee_part_file* part = tee_part_create(in, "link", &error);
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(tee_part_write(part, 0, "new", 3, &error), 0);
  ASSERT_EQ(tee_part_commit(part, 0, &error), 0);
  EXPECT_FALSE(fs::is_symlink(tmp_ / "in/link"));
  EXPECT_EQ(Read(tmp_ / "in/link"), "new");
  // Removing a link removes the link.
  EXPECT_EQ(tee_remove_entry_at(in, "dirlink", &error), 0);
  EXPECT_EQ(Read(tmp_ / "outside/target"), "keep");
  EXPECT_EQ(tee_entry_kind_at(in, "dirlink"), tee_entry_kind::none);
  tee_dir_close(in);
}

TEST_F(TreeWrite, DirectoriesAndTimes) {
  int error = 0;
  EXPECT_EQ(tee_make_dir_at(dir_, "d", &error), 0);
  EXPECT_EQ(tee_make_dir_at(dir_, "d", &error), 0);  // there already
  tmp_.Write("file", "x");
  EXPECT_EQ(tee_make_dir_at(dir_, "file", &error), -1);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(tee_set_times_at(dir_, "file", 0, 130000000000000000ull, &error), 0);
  EXPECT_EQ(WriteTimeSeconds(tmp_ / "file"), FiletimeSeconds(130000000000000000ull));
  tmp_.Write("d/inner", "y");
  EXPECT_EQ(tee_remove_dir_at(dir_, "d", &error), -1);
  EXPECT_EQ(error, ENOTEMPTY);
  tee_dir_t d = tee_dir_open_below(dir_, "d", &error);
  EXPECT_EQ(tee_remove_entry_at(d, "inner", &error), 0);
  tee_dir_close(d);
  EXPECT_EQ(tee_remove_dir_at(dir_, "d", &error), 0);
  EXPECT_EQ(tee_truncate_at(dir_, "file", 5, &error), 0);
  EXPECT_EQ(fs::file_size(tmp_ / "file"), 5u);
}

}  // namespace
