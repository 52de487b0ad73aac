// A fresh temporary directory per test, removed (with everything in it) at
// the end. Uses the system directly so the wrappers under test do not clean
// up after themselves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

class OsTempDir {
 public:
  OsTempDir() {
    char tmpl[] = "/tmp/mivoro_os_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~OsTempDir() {
    std::error_code ec;
    // Give back write permission first so nothing below is left behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  OsTempDir(const OsTempDir&) = delete;
  OsTempDir& operator=(const OsTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `content` to path()/rel, making parent directories.
  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string path_;
};
