// mivoro-tracker run as a process for the tests: on free ports of
// 127.0.0.1, its ports read from its ready line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet_base.h"
#include "tools/process_support.h"

namespace test_support {

// The packet encoded as it goes on the wire (a failed encode fails the test).
std::vector<uint8_t> PacketBytes(CPacketBase& packet);

// Reads a socket until the peer closes or `timeout_ms` have passed.
std::string ReadAll(int fd, int timeout_ms);

// The daemon started with "--bind 127.0.0.1 --port 0 --http-port 0", no
// seed directory unless `options` name one, then `options`; the start
// waits up to `timeout_ms` for its ready line. Killed (SIGKILL) when the
// object goes and it still runs.
class TrackerDaemon {
 public:
  TrackerDaemon(const std::vector<std::string>& options, int timeout_ms);
  TrackerDaemon(const TrackerDaemon&) = delete;
  TrackerDaemon& operator=(const TrackerDaemon&) = delete;

  // Both ports were read from the ready line.
  bool Ready() const { return port_ != 0 && http_port_ != 0; }
  uint16_t Port() const { return port_; }  // UDP and TCP
  uint16_t HttpPort() const { return http_port_; }
  // Everything it printed so far.
  std::string Output() { return process_.Output(); }
  bool Alive() { return process_.WaitExit(0) == ChildProcess::kStillRunning; }
  // Sends the signal and waits for the exit: the exit status, or -1.
  int Stop(int signal) { return process_.Stop(signal, timeout_ms_); }

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& options);

  ChildProcess process_;
  int timeout_ms_;
  uint16_t port_ = 0;
  uint16_t http_port_ = 0;
};

}  // namespace test_support
