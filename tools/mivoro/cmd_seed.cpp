// "mivoro seed DIR --game N ...": builds DIR/.mivoro_seed_info from the tree
// and prints the game's task URL; with --publish it also puts the seed where
// a name server hands it out. "mivoro check DIR": hashes every block of
// DIR against its seed file (the full check) and reports what is intact.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arguments.h"
#include "command.h"
#include "content/buffer_snapshot.h"
#include "content/file_system.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "game_url.h"
#include "progress_bar.h"

namespace mivoro_cli {
namespace {

// 1 << 20, that is 1048576 bytes per block when --block-size is not given.
constexpr uint32_t kDefaultBlockSize = 1u << 20;

// Accepts 0 to 4294967295 and leaves *out unchanged on failure; RunSeed rejects 0 itself.
bool ParseU32(const std::string& s, uint32_t* out) {
  uint64_t v = 0;
  if (!ParseUnsigned(s, 0xFFFFFFFFu, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

constexpr const char* kSeedHelp =
    "usage: mivoro seed DIR --game N [--block-size BYTES] [--name NAME] [--exe PROGRAM] "
    "[--params TEXT]\n"
    "                   [--publish SEED_DIR]\n"
    "  --publish also writes the seed to SEED_DIR/<game number>-<40 HEX>, the\n"
    "  name server's file name (mivoro-tracker --seed-dir SEED_DIR).\n";

int SeedUsage(const std::string& why) { return BadUsage("seed", kSeedHelp, why); }

// Seconds elapsed since `since`, used for the rate and the closing summary.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int RunSeed(const std::vector<std::string>& args) {
  std::string dir, name, exe, params, publish_dir;
  uint32_t game = 0, block_size = kDefaultBlockSize;
  bool have_game = false;
  // has_value tells whether a following argument exists, and args[++i] consumes it as the option's
  // value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--game") {
      // Game 0 is refused, so a valid game number runs from 1 to 4294967295.
      if (!has_value || !ParseU32(args[++i], &game) || game == 0) {
        return SeedUsage("--game needs a number from 1 to 4294967295");
      }
      have_game = true;
    } else if (a == "--block-size") {
      uint64_t asked = 0;
      // The value is parsed against UINT64_MAX, so an oversized block size reaches the specific
      // message below instead of a generic usage error.
      if (!has_value || !ParseUnsigned(args[++i], UINT64_MAX, &asked) || asked == 0) {
        return SeedUsage("--block-size needs a number of bytes from 1 to " +
                         std::to_string(kMaxSwarmBlockSize));
      }
      if (asked > kMaxSwarmBlockSize) {
        // A seed with such blocks could be made, but no download of it
        // could ever complete a block.
        std::fprintf(UiErr(),
                     "mivoro seed: a block size of %llu bytes is too large: a block travels as "
                     "at most 65535 packets of 1024 bytes, so at most %u bytes\n",
                     static_cast<unsigned long long>(asked), kMaxSwarmBlockSize);
        // Unlike the usage errors, which exit with 2, this exits with status 1.
        return 1;
      }
      block_size = static_cast<uint32_t>(asked);
    } else if (a == "--publish") {
      // An empty SEED_DIR is refused here and never reaches PublishSeed.
      if (!has_value || args[i + 1].empty()) return SeedUsage("--publish needs a directory");
      publish_dir = args[++i];
    } else if (a == "--name" || a == "--exe" || a == "--params") {
      // The conditional picks which string takes the value; repeating an option keeps its last
      // value.
      if (!has_value) return SeedUsage(a + " needs a value");
      (a == "--name" ? name : a == "--exe" ? exe : params) = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return SeedUsage("unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return SeedUsage("only one directory");
    }
  }
  if (dir.empty()) return SeedUsage("missing DIR");
  if (!have_game) return SeedUsage("missing --game N");
  // Stripping the trailing separator first makes the default name work: "/games/Foo/" becomes
  // "/games/Foo", and the name becomes "Foo".
  dir = game_path::StripTrailingSeparator(dir);
  if (name.empty()) {
    // Both '\\' and '/' count as separators; with neither, the whole of DIR is the name.
    size_t cut = dir.find_last_of("\\/");
    name = cut == std::string::npos ? dir : dir.substr(cut + 1);
  }
  // The task URL separates its fields with '&': a name holding one could
  // not be read back.
  if (name.empty() || name.size() > 255 || name.find('&') != std::string::npos) {
    return SeedUsage("the game name must be 1 to 255 bytes without '&'");
  }
  // Both --exe and --params may be empty, but neither may be longer than 255 bytes.
  if (exe.size() > 255 || params.size() > 255) {
    return SeedUsage("--exe and --params take at most 255 bytes");
  }
  if (tee_is_dir(dir.c_str()) != 1) {
    std::fprintf(UiErr(), "mivoro seed: %s is not a directory\n", dir.c_str());
    return 1;
  }

  // The seed object is released through Release() on every path after this, never deleted
  // directly.
  CSeedInfo* seed = new CSeedInfo;
  seed->SetGameNumber(game);
  ProgressBar bar(Ui());
  auto start = std::chrono::steady_clock::now();
  // A run that has taken no measurable time yet gets a rate of 0 instead of a division by zero.
  int rc = seed->GenerateFromDir(
      dir, block_size, exe, params, name,
      [&](uint64_t done, uint64_t total, const std::string& file) {
        double secs = Seconds(start);
        bar.Update(done, total, secs > 0 ? static_cast<double>(done) / secs : 0.0, file);
      });
  // Finishing the bar before any message keeps the messages off the progress line.
  bar.Finish();
  std::string seed_path = dir + "/" + kSeedFileName;
  if (rc != 0) {
    std::fprintf(UiErr(), "mivoro seed: cannot read the tree under %s\n", dir.c_str());
    seed->Release();
    return 1;
  }
  if (seed->SaveSeedFile(seed_path.c_str()) != 0) {
    std::fprintf(UiErr(), "mivoro seed: cannot write %s\n", seed_path.c_str());
    seed->Release();
    return 1;
  }
  // The file count adds the two file lists the seed keeps.
  std::fprintf(Ui(), "%u files, %u directories, %u blocks of %u bytes, %s in %.2f s\n",
               static_cast<unsigned>(seed->GetFileMap().size() + seed->GetZeroFiles().size()),
               static_cast<unsigned>(seed->GetDirList().size()), seed->GetBlockCount(),
               seed->GetBlockSize(), HumanBytes(static_cast<double>(seed->GetTotalSize())).c_str(),
               Seconds(start));
  std::fprintf(Ui(), "seed: %s\n", seed_path.c_str());
  // The URL fields are copied out before Release(), because the seed is not touched again
  // afterwards.
  GameUrl url;
  url.name = seed->GetName();
  url.size = seed->GetTotalSize();
  url.hash = seed->GetSeedHashText();
  url.game = seed->GetGameNumber();
  seed->Release();
  // Publishing runs only after the seed file is saved; a failed publish still exits 1, leaving the
  // seed file in DIR.
  if (!publish_dir.empty()) {
    std::string why;
    if (PublishSeed(dir, url, publish_dir, &why) != 0) {
      std::fprintf(UiErr(), "mivoro seed: cannot publish the seed: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(Ui(), "published: %s/%s\n", game_path::StripTrailingSeparator(publish_dir).c_str(),
                 PublishedSeedName(url.game, url.hash).c_str());
  }
  // The task URL is printed last, and only when everything before it succeeded.
  std::fprintf(Ui(), "%s\n", FormatGameUrl(url).c_str());
  return 0;
}

constexpr const char* kCheckHelp = "usage: mivoro check DIR [--repair]\n";

int CheckUsage(const std::string& why) { return BadUsage("check", kCheckHelp, why); }

int RunCheck(const std::vector<std::string>& args) {
  std::string dir;
  bool repair = false;
  // --repair is taken wherever it appears among the arguments.
  for (const std::string& a : args) {
    if (a == "--repair") {
      repair = true;
    } else if (!a.empty() && a[0] == '-') {
      return CheckUsage("unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return CheckUsage("only one directory");
    }
  }
  if (dir.empty()) return CheckUsage("missing DIR");
  dir = game_path::StripTrailingSeparator(dir);
  std::string seed_path = dir + "/" + kSeedFileName;
  CSeedInfo* seed = new CSeedInfo;
  // A missing or unreadable seed file gives exit status 1, not the bad-usage status.
  if (seed->ParseSeedFromFile(seed_path.c_str()) != 0) {
    std::fprintf(UiErr(), "mivoro check: %s is missing or not a valid seed\n", seed_path.c_str());
    seed->Release();
    return 1;
  }
  CRawFileSystem storage;
  storage.Init(dir, seed);
  seed->Release();  // the storage holds its own reference
  CBufferSnapshot intact;
  uint64_t progress = 0;
  auto start = std::chrono::steady_clock::now();
  // Still safe to call after the Release() above, through the reference the storage holds; for a
  // game of zero blocks the snapshot is left unset.
  if (seed->GetBlockCount() != 0 && intact.Set(0, seed->GetBlockCount()) != 0) return 1;
  // Fills `intact` with the blocks that pass and `progress` with the bytes checked, and repairs
  // them when --repair was given.
  if (storage.FullSanityCheck(&intact, &progress, repair) != 0) {
    std::fprintf(UiErr(), "mivoro check: cannot check %s\n", dir.c_str());
    return 1;
  }
  uint32_t full = 0;
  // With zero blocks, full stays 0 and equals the block count, so an empty game checks as intact.
  if (seed->GetBlockCount() != 0) intact.CountFull(&full);
  std::fprintf(Ui(), "%u of %u blocks intact (%s checked in %.2f s)\n", full,
               seed->GetBlockCount(), HumanBytes(static_cast<double>(progress)).c_str(),
               Seconds(start));
  // Exit status 0 only when every block is intact; 98 of 100 gives 1.
  return full == seed->GetBlockCount() ? 0 : 1;
}

}  // namespace
}  // namespace mivoro_cli

// Registered outside the namespace, so the functions and help texts are named with their
// namespace.
MIVORO_COMMAND(seed, "seed", "seed DIR --game N [--block-size BYTES] [--publish SEED_DIR] ...",
               "write DIR/.mivoro_seed_info and print the game's task URL",
               mivoro_cli::RunSeed, mivoro_cli::kSeedHelp);
MIVORO_COMMAND(check, "check", "check DIR [--repair]",
               "hash every block of DIR against its seed file", mivoro_cli::RunCheck,
               mivoro_cli::kCheckHelp);
