// "mivoro share DIR...": serves complete games to the swarm until SIGINT or
// SIGTERM. Each DIR holds a game with its seed file; the game's URL comes
// from the seed, as "mivoro seed" prints it.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "game_url.h"
#include "host_node.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_host.h"
#include "share_status.h"

namespace mivoro_cli {
namespace {

constexpr int kTickMs = 200;

constexpr const char* kShareHelp =
    "usage: mivoro share DIR... [--tracker HOST:PORT]... [--client-type T] [--port UDP_PORT]\n"
    "  Serves the complete games in the DIRs (each with its .mivoro_seed_info, as\n"
    "  \"mivoro seed\" or a finished \"mivoro get\" leaves it) until Ctrl-C, showing\n"
    "  the nodes served and the upload rate. The TCP port is UDP_PORT + 10 (default:\n"
    "  the first free pair from 7100). Client type 1 unless given.\n"
    "  Exit status: 0 after SIGINT or SIGTERM, 1 when a game cannot be shared,\n"
    "  2 bad usage.\n";

int Usage(const std::string& why) { return BadUsage("share", kShareHelp, why); }

struct SharedGame {
  std::string dir;
  std::string url;
};

int RunShare(const std::vector<std::string>& args) {
  NodeSettings settings;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string why;
    const int taken = TakeNodeOption(args, &i, false, &settings, &why);
    if (taken < 0) return Usage(why);
    if (taken > 0) continue;
    if (args[i].size() > 1 && args[i][0] == '-') return Usage("unknown option " + args[i]);
    if (args[i].empty()) return Usage("a DIR is empty");
    dirs.push_back(args[i]);
  }
  if (dirs.empty()) return Usage("at least one DIR is needed");

  // Every seed is read before the node starts: a typo costs no start-up.
  std::vector<SharedGame> games;
  for (const std::string& dir : dirs) {
    GameUrl url;
    std::string why;
    if (ReadGameUrlOfDir(dir, &url, &why) != 0) {
      std::fprintf(UiErr(), "mivoro share: %s\n", why.c_str());
      return 1;
    }
    games.push_back({dir, FormatGameUrl(url)});
  }

  HostNode node;
  std::string why;
  if (!node.Start("mivoro-share", &settings, &why)) {
    std::fprintf(UiErr(), "mivoro share: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(Ui(), "share: node on UDP %u / TCP %u, client type %u\n", settings.port,
               settings.port + 10, settings.client_type);
  for (const SharedGame& game : games) {
    const int32_t rc = P2PAddShareFile(game.url.c_str(), game.dir.c_str());
    if (rc != 0) {
      std::fprintf(UiErr(), "mivoro share: cannot share %s (%s): the library answers %d\n",
                   game.dir.c_str(), game.url.c_str(), rc);
      node.Close();
      return 1;
    }
    std::fprintf(Ui(), "share: sharing %s as %s\n", game.dir.c_str(), game.url.c_str());
  }
  std::fprintf(Ui(), "share: running (Ctrl-C stops)\n");
  ShareStatus status(Ui(), "share");
  int sig = 0;
  while ((sig = node.WaitForStop(kTickMs)) == 0) status.Tick();
  status.Finish();
  const bool clean = node.Close();
  if (!clean) std::fprintf(UiErr(), "mivoro share: the library's shutdown timed out\n");
  std::fprintf(Ui(), "share: stopped; served %llu bytes\n",
               static_cast<unsigned long long>(mivoro_served_data_bytes()));
  return 0;
}

}  // namespace

MIVORO_COMMAND(share, "share", "share DIR... [--tracker H:P]... [--port P]",
               "serve complete games to the swarm until SIGINT/SIGTERM", &RunShare, kShareHelp);

}  // namespace mivoro_cli
