// Helpers for tests that run the programs as processes.
#pragma once

#include <string>

namespace test_support {

struct ProcessResult {
  int status = -1;  // exit status, -1 when killed or not started
  std::string out;  // standard output (and standard error when merged)
};

// Runs a shell command line and collects its standard output.
ProcessResult RunCapture(const std::string& command);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* tag = "mivoro-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Shell-quotes a word.
std::string Quote(const std::string& word);

}  // namespace test_support
