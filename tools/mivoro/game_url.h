// Game task URLs ("MVR://name&size&HASH=N") as the host program makes and
// reads them, and the seed file names of the name server. The seed side
// reads a game directory's ".mivoro_seed_info" through the library's content
// code; callers see plain texts only.
#pragma once

#include <cstdint>
#include <string>

namespace mivoro_cli {

// The fields of a game URL.
struct GameUrl {
  std::string name;  // 1 to 255 bytes, no '&'
  uint64_t size = 0;
  std::string hash;  // 40 upper-case hexadecimal digits: the seed's SHA-1
  uint32_t game = 0;
};

std::string FormatGameUrl(const GameUrl& url);

// Reads `text` the way a download task does, but strictly: "MVR://" in upper
// case, a name, a decimal size, exactly 40 hexadecimal digits (either case;
// stored in upper case), "=" and a game number from 1 to 4294967295,
// optionally followed by "," and any text. True, or false with the reason.
bool ParseGameUrl(const std::string& text, GameUrl* out, std::string* why);

// The name server's file name of a game's seed: "<game>-<HASH>".
std::string PublishedSeedName(uint32_t game, const std::string& hash);

// The URL of the game whose seed file DIR holds, the seed verified. 0, or
// -1 with the reason.
int ReadGameUrlOfDir(const std::string& dir, GameUrl* out, std::string* why);

// Copies DIR's seed file to `seed_dir`/PublishedSeedName(...), creating
// `seed_dir` when missing. The copy is written beside its final name and
// renamed into place once on disk, so a name server never hands out half
// a seed. 0, or -1 with the reason.
int PublishSeed(const std::string& dir, const GameUrl& url, const std::string& seed_dir,
                std::string* why);

}  // namespace mivoro_cli
