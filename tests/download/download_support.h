// Shared pieces of the download tests: scratch directories and real seeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/game_id.h"

namespace download_test {

// A directory under /tmp removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A game of a few files generated under `dir`, and its seed.
struct GeneratedSeed {
  std::vector<uint8_t> bytes;
  CGameId game;
  uint32_t blocks = 0;
};
GeneratedSeed MakeSeed(const std::string& dir, uint32_t game_number);

// "MVR://name&length&HEX=number".
std::string TaskUrl(const std::string& name, uint64_t length, const CGameId& game,
                    uint32_t number);
// A game id whose bytes are all `fill`.
CGameId FilledGameId(uint8_t fill);

bool IsDirectory(const std::string& path);

// Polls `condition` until it holds or `seconds` pass: generous, so a loaded
// machine passes, while the condition normally holds within milliseconds.
bool WaitFor(const std::function<bool()>& condition, int seconds = 20);

}  // namespace download_test
