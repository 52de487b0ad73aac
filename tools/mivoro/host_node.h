// What the commands that run a node of the swarm ("get", "share") have in
// common: their node options, the start of the library with its servers,
// and the stop signals. SIGINT and SIGTERM are blocked in every thread (the
// library's threads inherit the mask) and taken only by WaitForStop.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mivoro/mivoro.h"

namespace mivoro_cli {

using HostPort = std::pair<std::string, int>;

// "HOST:PORT" with a port from 1 to 65535.
bool ParseHostPort(const std::string& text, HostPort* out);

struct NodeSettings {
  std::vector<HostPort> trackers;
  std::vector<HostPort> name_servers;
  uint32_t client_type = 1;
  uint32_t port = 0;  // UDP port (TCP is port + 10); 0 picks a free pair
};

// Takes the node option at args[*i] ("--tracker", "--client-type", "--port"
// and, with `name_servers`, "--name-server") with its value, moving *i to
// the value. 1 when taken, 0 when args[*i] is no such option, -1 when its
// value is missing or bad (`why` says which).
int TakeNodeOption(const std::vector<std::string>& args, size_t* i, bool name_servers,
                   NodeSettings* settings, std::string* why);

// The first UDP port from `from` on (in steps of 20, below 60000) whose UDP
// port and TCP port + 10 are both free; 0 when none is.
uint16_t PickFreePortPair(uint16_t from);

// Starts the library as `name` with `client_id` and `callback` (may be
// null) on the settings' port, or on a free pair from `first_port` on (the
// port chosen is written back), then sets their client type and servers.
// *running tells whether the library runs (P2PClose is then the caller's),
// also when a server does not resolve; false with the reason on any failure.
bool StartLibrary(const char* name, uint64_t client_id, MivoroHostCallback callback,
                  uint16_t first_port, NodeSettings* settings, bool* running, std::string* why);

class HostNode {
 public:
  // Blocks the stop signals for this and every later thread.
  HostNode();
  // Closes the library if Start succeeded and Close was not called.
  ~HostNode();
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;

  // Starts the library as `name` with the settings' port (or a free one),
  // client type and servers. False with the reason when it does not run or
  // a server does not resolve.
  bool Start(const char* name, NodeSettings* settings, std::string* why);
  // P2PClose: true when the shutdown finished in time.
  bool Close();
  // Waits up to timeout_ms for SIGINT or SIGTERM: the signal, or 0.
  int WaitForStop(int timeout_ms);

 private:
  bool running_ = false;
};

}  // namespace mivoro_cli
