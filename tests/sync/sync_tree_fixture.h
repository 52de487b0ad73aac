// Temporary directory trees for the directory-sync tests: a fresh mkdtemp
// directory per test, removed afterwards, and small helpers to build and
// inspect files in it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "runtime/tee_codepage.h"

namespace sync_test {

namespace fs = std::filesystem;

class TreeTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/mivoro-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    src_ = base_ + "/src";
    dst_ = base_ + "/dst";
    fs::create_directories(src_);
  }
  void TearDown() override {
    std::error_code ec;
    // Read-only directories would stop remove_all for a non-root user.
    for (auto it = fs::recursive_directory_iterator(base_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  static void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets the last-write (and access) time to `seconds` since the epoch.
  static void SetTime(const std::string& path, int64_t seconds) {
    struct timespec ts[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static int64_t MTime(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  }
  // Relative paths of every entry under root ("dir/" for directories).
  static std::set<std::string> Listing(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = it->path().lexically_relative(root).string();
      out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return out;
  }
  static std::string Utf8(const char* gbk) { return tee_gbk_to_utf8(gbk); }

  std::string base_, src_, dst_;
};

}  // namespace sync_test
