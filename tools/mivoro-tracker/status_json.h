// The tracker's status as JSON, for "GET /status": nodes, games with their
// members and holders, the last speed reports and the counters of handled
// and refused input.
//
// Thread safety: reads the TrackerState; call it on the thread that owns it.
#pragma once

#include <cstdint>
#include <string>

#include "tracker_state.h"

namespace tracker {

// What the name server counts.
struct SeedCounters {
  uint64_t served = 0;    // seeds sent
  uint64_t notFound = 0;  // well-formed names with no seed file
  uint64_t refused = 0;   // other paths and malformed names
};

// The text with JSON string escapes (quotes not included).
std::string JsonEscape(const std::string& text);

std::string StatusJson(const TrackerState& state, const SeedCounters& seeds, uint64_t nowMs);

}  // namespace tracker
