#include "tools/tracker_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace test_support {

std::vector<uint8_t> PacketBytes(CPacketBase& packet) {
  std::vector<uint8_t> out(packet.GetLength());
  EXPECT_EQ(packet.Encode(out.data(), out.size()), static_cast<int>(out.size()));
  return out;
}

std::string ReadAll(int fd, int timeout_ms) {
  std::string data;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the loop recheck the deadline when nothing arrives; a poll
    // timeout or error just goes round again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    const ssize_t n = read(fd, buf, sizeof buf);
    // Zero means the peer closed; a read error ends the read the same way.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

TrackerDaemon::TrackerDaemon(const std::vector<std::string>& options, int timeout_ms)
    : process_(Args(options)), timeout_ms_(timeout_ms) {
  const std::string line = process_.WaitForLine("mivoro-tracker: ready", timeout_ms);
  unsigned udp = 0, http = 0;
  const size_t at = line.find("udp/tcp=127.0.0.1:");
  // If the ready line never came or lacks this text, both ports stay 0 and Ready() reports false.
  if (at != std::string::npos &&
      std::sscanf(line.c_str() + at, "udp/tcp=127.0.0.1:%u http=127.0.0.1:%u", &udp, &http) ==
          2) {
    port_ = static_cast<uint16_t>(udp);
    http_port_ = static_cast<uint16_t>(http);
  }
}

std::vector<std::string> TrackerDaemon::Args(const std::vector<std::string>& options) {
  std::vector<std::string> args = {std::string(MIVORO_BIN_DIR) + "/mivoro-tracker", "--bind",
                                    "127.0.0.1", "--port", "0", "--http-port", "0"};
  // The default seed directory is added only when the caller names none, so a test's own
  // --seed-dir is not given twice.
  if (std::find(options.begin(), options.end(), "--seed-dir") == options.end()) {
    args.insert(args.end(), {"--seed-dir", "/nonexistent"});
  }
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

}  // namespace test_support
