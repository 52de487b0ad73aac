// Helpers for tests that run the programs as processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Polls `done` every 100 ms until it holds (true) or timeout_ms have passed
// (false).
bool WaitFor(const std::function<bool()>& done, int timeout_ms);

// The whole content of a file; empty when it cannot be read.
std::vector<char> ReadFile(const std::string& path);

// Shell-quotes a word.
std::string Quote(const std::string& word);

// A small tmpfs mounted at `path` (made when missing) for the object's life.
// The tests run as root; where mounting is not permitted, mounted() is
// false and why() says why, so the test can skip.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path, const std::string& size = "3m");
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Remounts it with another size ("8m"); false when that fails.
  bool Grow(const std::string& size);

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// A program running beside the test, its standard output and standard
// error collected through a pipe. Killed (SIGKILL) when the object goes and
// it still runs.
class ChildProcess {
 public:
  // With `typed_input` the program's standard input is a pipe the test
  // writes with Type(); otherwise it inherits the test's.
  explicit ChildProcess(const std::vector<std::string>& argv, bool typed_input = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until a line containing `text` has arrived (searching from
  // `*from`, which is moved past the match): the whole line, or "" after
  // timeout_ms.
  std::string WaitForLine(const std::string& text, int timeout_ms, size_t* from = nullptr);
  // Everything received so far.
  std::string Output();
  // Sends a signal and waits for the exit: the exit status, or -1 when it
  // did not end within timeout_ms (it is killed then).
  int Stop(int signal, int timeout_ms);
  // Waits for the program to end by itself: its exit status (-1 when a
  // signal ended it), or kStillRunning after timeout_ms (it keeps running).
  int WaitExit(int timeout_ms);
  static constexpr int kStillRunning = -2;
  // Lines received so far that contain `text`.
  int CountLines(const std::string& text);
  // Writes `line` and a newline to the program's standard input (a typed
  // input process only).
  void Type(const std::string& line);
  // Ends the program's standard input.
  void CloseInput();

 private:
  void Drain(int timeout_ms);

  int pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
};

// A port p whose UDP side and p + 10 on the TCP side are free (a node's
// pair of ports); the search starts at a point derived from `salt` and the
// process id, so test programs running side by side pick different ports.
// 0 when none was found.
uint16_t FreeNodePort(uint16_t salt);

// A UDP socket bound to a free port of 127.0.0.1.
class LoopbackUdp {
 public:
  LoopbackUdp();
  ~LoopbackUdp();
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
  uint16_t port() const { return port_; }
  void Send(uint16_t to_port, const std::vector<uint8_t>& bytes);
  // The next datagram within timeout_ms, or empty.
  std::vector<uint8_t> Receive(int timeout_ms);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace test_support
