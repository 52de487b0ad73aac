#include "library_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace mivoro_cli {

LibraryConsole::LibraryConsole(LineHandler handler) : handler_(std::move(handler)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = dup(STDOUT_FILENO);
  saved_err_ = dup(STDERR_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  read_fd_ = fds[0];
  ok_ = true;
  pump_ = std::thread(&LibraryConsole::Pump, this);
}

LibraryConsole::~LibraryConsole() {
  if (!ok_) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the old streams back closes the pipe's last write end, which
  // ends the pump after the last line. The pump still writes what is left
  // in the pipe to saved_out_, so that stays open until the pump is done.
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  pump_.join();
  close(saved_out_);
  close(saved_err_);
  close(read_fd_);
}

void LibraryConsole::Pump() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n <= 0) break;
    (void)!write(saved_out_, buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (handler_) handler_(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    // A library line without its newline still counts once it is long.
    if (pending.size() > 8192) {
      if (handler_) handler_(pending);
      pending.clear();
    }
  }
  if (!pending.empty() && handler_) handler_(pending);
}

}  // namespace mivoro_cli
