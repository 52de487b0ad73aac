// Asks a name server, the way a download does, whether it has a game's
// seed: one plain HTTP GET of the seed path. The host program uses it to
// tell why no seed reached a download, which the library cannot report.
#pragma once

#include <string>

#include "host_node.h"

namespace mivoro_cli {

struct SeedProbe {
  enum Outcome { kUnreachable, kNoSeed, kHasSeed, kOtherAnswer } outcome = kUnreachable;
  std::string detail;  // the reason or the answer's status line
};

// GET `path` (for example "/seed/17-<40 HEX>") from `server` within
// timeout_ms: kHasSeed for a 200 answer, kNoSeed for 404, kOtherAnswer for
// any other status, kUnreachable when no answer came.
SeedProbe ProbeSeed(const HostPort& server, const std::string& path, int timeout_ms);

}  // namespace mivoro_cli
