// Helpers for tests of the debug console and shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// What one debug-shell line returned and printed.
struct ShellRun {
  int32_t rc = 0;
  std::string out;
  std::string err;
};

// Executes a copy of `line` in the debug shell, capturing both streams.
ShellRun RunShellLine(const std::string& line);

// Polls `done` every 10 ms until it holds or timeout_ms passes: its last value.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000);

// Standard input replaced by a pipe for the life of the object, so the
// console and the shell read what the test types, never the test's own
// input. On destruction the input ends, a console reader still waiting
// finishes, and the old standard input comes back.
class PipedStdin {
 public:
  PipedStdin();
  ~PipedStdin();
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;
  void Type(const std::string& text);
  // Ends the input: a reader gets the end of input.
  void CloseInput();
  // Bytes typed but not read yet.
  int Pending() const;

 private:
  int saved_ = -1;
  int write_fd_ = -1;
};

}  // namespace test_support
