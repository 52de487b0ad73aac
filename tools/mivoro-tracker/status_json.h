// The tracker's status as JSON, for "GET /status": the counts, one page of
// the nodes, the games with their members and holders, and the last speed
// reports, and the counters of handled and refused input.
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
  uint64_t statusRefused = 0;      // status asked from outside the allowed ranges
  uint64_t connectionsRefused = 0;  // HTTP connections beyond the connection caps
  uint64_t openConnections = 0;     // HTTP connections open now
};

// The lists of one status answer: the nodes, games and reports from
// position `from` on, at most `limit` of each. The status of a large swarm
// is read page by page ("GET /status?from=N"), so that one request can
// neither block the tracker's loop nor make it buffer an answer the size
// of its tables.
constexpr size_t kStatusPageSize = 100;
// Members and holders listed per game (their counts are always complete).
constexpr size_t kStatusEndpointsPerGame = 20;
struct StatusPage {
  size_t from = 0;
  size_t limit = kStatusPageSize;
};

// The text with JSON string escapes (quotes not included).
std::string JsonEscape(const std::string& text);

std::string StatusJson(const TrackerState& state, const SeedCounters& seeds, uint64_t nowMs,
                       StatusPage page = {});

}  // namespace tracker
