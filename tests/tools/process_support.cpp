/*
 * Gives tests the means to run programs as processes: shell commands through popen, temporary
 * directories, tmpfs mounts, forked children whose output is collected, free port pairs and a
 * loopback UDP socket. A ChildProcess forks and execs in its constructor and keeps the read end of
 * one pipe that carries both standard output and standard error. Drain appends whatever has
 * arrived to out_, and WaitForLine, Output, CountLines, Stop and WaitExit all read that buffer
 * after draining. Once the child is reaped, pid_ becomes -1, so the destructor neither kills nor
 * waits again.
 */
#include "tools/process_support.h"
#include "support/wait_for.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace test_support {

ProcessResult RunCapture(const std::string& command) {
  ProcessResult r;
  // When popen fails, status stays -1 and out stays empty.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // This is the shell's status; a shell ended by a signal gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

TempDir::TempDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp overwrites the XXXXXX in place, which needs the writable buffer from data().
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  return test_support::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                               std::chrono::milliseconds(100));
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

std::string Quote(const std::string& word) {
  std::string q = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

SmallFileSystem::SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
  // The size is not quoted, and 2>&1 lets mount's complaint reach why_.
  const ProcessResult r = RunCapture("mkdir -p " + Quote(path) + " && mount -t tmpfs -o size=" +
                                     size + " tmpfs " + Quote(path) + " 2>&1");
  mounted_ = r.status == 0;
  why_ = r.out;
}

SmallFileSystem::~SmallFileSystem() {
  // A lazy unmount is the fallback when the plain one fails.
  if (mounted_) RunCapture("umount " + Quote(path_) + " 2>&1 || umount -l " + Quote(path_));
}

bool SmallFileSystem::Grow(const std::string& size) {
  return RunCapture("mount -o remount,size=" + size + " " + Quote(path_) + " 2>&1").status == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool typed_input) {
  int fds[2];
  // When a pipe fails, pid_ stays -1, so started() reports false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  int in[2] = {-1, -1};
  if (typed_input && pipe2(in, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 copies do not carry O_CLOEXEC, so they survive execv while the original pipe ends
    // close.
    if (typed_input) dup2(in[0], STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; _exit skips the parent's atexit
    // handlers.
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  out_fd_ = fds[0];
  // Without O_NONBLOCK, Drain's read loop would block on an empty pipe instead of stopping.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  if (typed_input) {
    close(in[0]);
    in_fd_ = in[1];
  }
}

void ChildProcess::Type(const std::string& line) {
  std::string text = line + "\n";
  if (in_fd_ < 0 || write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "could not type \"" << line << "\"";
  }
}

void ChildProcess::CloseInput() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::Drain(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  // Only the first wait is bounded by the timeout; after that, everything already buffered is
  // read.
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
}

std::string ChildProcess::WaitForLine(const std::string& text, int timeout_ms, size_t* from) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A match counts only once its newline has arrived; a partial line keeps the loop waiting.
  size_t start = from ? *from : 0;
  for (;;) {
    size_t at = out_.find(text, start);
    if (at != std::string::npos) {
      size_t end = out_.find('\n', at);
      if (end != std::string::npos) {
        size_t begin = out_.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        // For example, with out_ "a\nfetch 1\n", text "fetch" and *from 0: at=2, end=9, begin=2,
        // the result is "fetch 1" and *from becomes 10.
        if (from) *from = end + 1;
        return out_.substr(begin, end - begin);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    // Each round waits at most 100 ms, so the deadline is checked often.
    Drain(static_cast<int>(std::min<long long>(left, 100)));
  }
}

std::string ChildProcess::Output() {
  Drain(0);
  return out_;
}

int ChildProcess::CountLines(const std::string& text) {
  Drain(0);
  int n = 0;
  // This counts occurrences rather than lines, so two matches on one line count twice.
  for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
  return n;
}

int ChildProcess::Stop(int signal, int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      Drain(0);
      // A child ended by a signal gives -1, the same as a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    Drain(50);
  }
}

int ChildProcess::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      Drain(0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return kStillRunning;
    Drain(50);
  }
}

uint16_t FreeNodePort(uint16_t salt) {
  static uint16_t next = 0;
  // The start is fixed once per process: pid 1000 with salt 7 gives (97000 + 917) % 20000 = 17917,
  // so 47917. Later calls continue from next and ignore salt.
  if (next == 0) next = static_cast<uint16_t>(30000 + (getpid() * 97 + salt * 131) % 20000);
  for (int tries = 0; tries < 500; ++tries) {
    uint16_t p = next;
    // A step of 20 keeps each candidate's p and p + 10 apart from those of the next candidate.
    // Past 60000 the search wraps back to 30000.
    next = static_cast<uint16_t>(next + 20 > 60000 ? 30000 : next + 20);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    // A socket() failure makes its bind fail, so ok is false; both sockets close right away, so
    // the port is only known free at this moment.
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(static_cast<uint16_t>(p + 10));
    ok = ok && bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (ok) return p;
  }
  return 0;
}

LoopbackUdp::LoopbackUdp() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackUdp::~LoopbackUdp() { close(fd_); }

void LoopbackUdp::Send(uint16_t to_port, const std::vector<uint8_t>& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to_port);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::vector<uint8_t> LoopbackUdp::Receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  // 65536 bytes holds any UDP datagram; a recv error yields an empty vector.
  std::vector<uint8_t> buf(65536);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

}  // namespace test_support
