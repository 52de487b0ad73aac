// Command-line options and the optional configuration file of
// mivoro-tracker.
//
// The configuration file holds "key = value" lines with the long option
// names as keys ("port = 7000", "seed-dir = /srv/seeds"); '#' starts a
// comment. Options on the command line override the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "name_server.h"
#include "tracker_state.h"

namespace tracker {

struct TrackerOptions {
  std::string bind = "0.0.0.0";
  uint16_t port = 7000;
  std::string httpBind;  // empty: the same address as `bind`
  uint16_t httpPort = 8080;
  std::string seedDir = "seeds";
  bool verbose = false;
  // UDP receive buffer asked of the system, bytes: room for bursts of
  // datagrams while the loop is busy (the system may grant less).
  size_t udpReceiveBuffer = 8 * 1024 * 1024;
  // Where the swarm is kept: empty for this process's memory, else a Redis
  // server shared with other trackers ("--store redis://HOST:PORT").
  std::string storeHost;
  uint16_t storePort = 0;
  // Who may read the status: loopback unless configured.
  std::vector<AddressRange> statusAllowed = {{0x7F000000, 0xFF000000}};
  TrackerConfig tracker;
};

// The usage text.
const char* TrackerUsage();

// 0 parsed; 1 help was asked for; -1 bad options (message in *error).
int ParseTrackerOptions(int argc, const char* const* argv, TrackerOptions* options,
                        std::string* error);

// Applies one option by its long name (without "--"); 0, or -1 with *error.
int ApplyTrackerOption(const std::string& key, const std::string& value,
                       TrackerOptions* options, std::string* error);

// Applies every line of a configuration text; 0, or -1 with *error naming
// the line.
int ApplyTrackerConfigText(const std::string& text, TrackerOptions* options, std::string* error);

}  // namespace tracker
