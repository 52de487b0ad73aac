// Helpers for the HTTP seed tests: the runtime libraries set up once per
// program, polling waits, a buffer that counts its live instances, a
// loopback TCP connection and a name server played by the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ring_buffer.h"
#include "base/inet_addr.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"
#include "support/wait_for.h"

namespace http_seed_test {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kHex = "0123456789ABCDEF0123456789ABCDEF01234567";

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tee_net_init();
    tee_task_lib_init();
    tee_init_timer(200);
  }
  void TearDown() override {
    tee_deinit_timer();
    tee_task_lib_deinit();
  }
};

inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 15000) {
  return test_support::WaitFor(pred, std::chrono::milliseconds(timeoutMs));
}

// A buffer whose live instances are counted, to see that every seed buffer
// is released exactly once whatever path it takes.
class CountedBuffer : public RingBuffer {
 public:
  explicit CountedBuffer(const std::string& bytes = std::string()) {
    live.fetch_add(1);
    if (!bytes.empty()) Add(bytes.data(), bytes.size());
  }
  ~CountedBuffer() override { live.fetch_sub(1); }
  static inline std::atomic<int> live{0};
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry below `dir`, as paths relative to it, sorted.
inline std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A listening TCP socket on 127.0.0.1, port chosen by the system.
class Listener {
 public:
  Listener() {
    fd_ = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    const CInetAddr any(kLoopback, 0);
    EXPECT_EQ(tee_bind(fd_, &any.SockAddr()), 0);
    EXPECT_EQ(tee_listen(fd_, 8), 0);
    tee_sockaddr_in got{};
    EXPECT_EQ(tee_getsockname(fd_, &got), 0);
    port_ = CInetAddr(got).GetPort();
  }
  ~Listener() { tee_closesocket(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  // The next connection within the timeout, or TEE_INVALID_SOCKET.
  tee_socket_t Accept(uint32_t timeoutMs = 15000) {
    if (tee_socket_have_data_ex(fd_, timeoutMs) != 1) return TEE_INVALID_SOCKET;
    return tee_accept(fd_, nullptr);
  }

 private:
  tee_socket_t fd_;
  uint16_t port_ = 0;
};

// A connected pair over loopback: `near` is non-blocking (for the code
// under test), `far` blocking (the test's end).
struct LoopbackPair {
  LoopbackPair() {
    Listener l;
    far = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    const CInetAddr to(kLoopback, l.Port());
    EXPECT_EQ(tee_connect(far, &to.SockAddr()), 0);
    near = l.Accept();
    EXPECT_NE(near, TEE_INVALID_SOCKET);
    uint32_t on = 1;
    EXPECT_EQ(tee_ioctl(near, TEE_FIONBIO, &on), 0);
  }
  tee_socket_t near = TEE_INVALID_SOCKET;
  tee_socket_t far = TEE_INVALID_SOCKET;
};

inline bool SendAll(tee_socket_t s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t n = tee_send(s, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the text holds `until` or the peer closes; what was read.
inline std::string ReadUntil(tee_socket_t s, const std::string& until, uint32_t timeoutMs = 15000) {
  std::string got;
  while (got.find(until) == std::string::npos && tee_socket_have_data_ex(s, timeoutMs) == 1) {
    char buf[1024];
    const int32_t n = tee_recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closes the connection (reading and dropping anything
// it still sends) within the timeout.
inline bool WaitClosed(tee_socket_t s, uint32_t timeoutMs = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (tee_socket_have_data_ex(s, 50) != 1) continue;
    char buf[1024];
    if (tee_recv(s, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

}  // namespace http_seed_test
