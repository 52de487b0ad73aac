/*
 * Test helpers that run one shell line with both streams captured, poll a condition, and put a
 * pipe the test writes into in place of standard input until the reader has stopped.
 */
#include "api/console_support.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/debug_console.h"
#include "api/shell_line.h"
#include "support/wait_for.h"

namespace test_support {

ShellRun RunShellLine(const std::string& line) {
  std::vector<char> buf(line.begin(), line.end());  // the shell cuts the line in place
  buf.push_back('\0');
  ShellRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = ExecuteShellLine(buf.data());
  // Flushes text still buffered in stdout before the capture is taken, so it lands in r.out.
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  return test_support::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                               std::chrono::milliseconds(10));
}

PipedStdin::PipedStdin() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  saved_ = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  // Standard input now holds the only read end, so closing write_fd_ gives readers end of input.
  close(fds[0]);
  write_fd_ = fds[1];
}

PipedStdin::~PipedStdin() {
  CloseInput();
  WaitFor([] { return !DebugConsoleReaderRunning(); });
  dup2(saved_, STDIN_FILENO);
  close(saved_);
}

void PipedStdin::Type(const std::string& text) {
  ASSERT_EQ(write(write_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void PipedStdin::CloseInput() {
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
}

int PipedStdin::Pending() const {
  int n = 0;
  ioctl(STDIN_FILENO, FIONREAD, &n);
  return n;
}

}  // namespace test_support
