// A fresh temporary directory per test, removed (with everything in it) at
// the end. Uses the system directly so the wrappers under test do not clean
// up after themselves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cstring>

// mkdtemp for tests that name their directory below "/tmp": that folder is
// made on the current drive when it is missing.
inline char* mkdtemp(char* tmpl) {
  const std::string t(tmpl);
  const size_t sep = t.find_last_of("/\\");
  std::error_code ec;
  if (sep != std::string::npos && sep > 0) std::filesystem::create_directories(t.substr(0, sep), ec);
  if (_mktemp_s(tmpl, std::strlen(tmpl) + 1) != 0) return nullptr;
  return _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
#endif

class OsTempDir {
 public:
  OsTempDir() {
#ifdef _WIN32
    // No mkdtemp on Windows: a random name below the user's temporary
    // folder, made exclusively (create_directory fails for an existing one).
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
      const std::filesystem::path p = base / ("mivoro_os_" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
    EXPECT_FALSE(path_.empty());
#else
    char tmpl[] = "/tmp/mivoro_os_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
#endif
  }
  ~OsTempDir() {
    std::error_code ec;
#ifndef _WIN32
    // Give back write permission first so nothing below is left behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
#endif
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
