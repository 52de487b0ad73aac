// Helpers for tests that run a swarm of real processes on 127.0.0.1: the
// tracker (also the name server), games published with "mivoro seed
// --publish", "mivoro share" and "mivoro get" nodes, and comparisons of the
// trees they leave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/process_support.h"

namespace test_support {

std::string MivoroPath();
std::string TrackerPath();

// A running "mivoro-tracker" on 127.0.0.1 with ports of its own choosing.
struct TrackerProcess {
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;       // tracker, UDP and TCP; 0 when it did not start
  uint16_t http_port = 0;  // name server
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string HttpAddress() const { return "127.0.0.1:" + std::to_string(http_port); }
};

// Serves the seeds of `seed_dir`; keep-alives every `keepalive_s` seconds
// (nodes silent for three intervals are dropped).
TrackerProcess StartTracker(const std::string& seed_dir, int keepalive_s = 5);

// `size` pseudo-random bytes from `seed`, with the parent directories.
void WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed);

// "mivoro seed DIR --game N --block-size B --publish SEED_DIR": the game's
// URL, or "" (with the output in *output when given).
std::string PublishGame(const std::string& dir, uint32_t game, uint32_t block_size,
                        const std::string& seed_dir, std::string* output = nullptr);

// What differs between two game trees (missing, extra or different files
// and directories), "" when they agree. The bitmap file and the partial
// files of a replacement are a node's own and not compared.
std::string TreeDifference(const std::string& a, const std::string& b);

// A "mivoro" command line: the library's lines go to `log`.
std::vector<std::string> MivoroCommand(const std::string& log, const std::vector<std::string>& args);

// The decimal number that follows the last occurrence of `key` in `text`;
// -1 when there is none.
int64_t NumberAfterLast(const std::string& text, const std::string& key);

}  // namespace test_support
