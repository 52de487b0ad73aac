// "mivoro share DIR...": serves complete games to the swarm until SIGINT or
// SIGTERM. Each DIR holds a game with its seed file; the game's URL comes
// from the seed, as "mivoro seed" prints it. With --commands, lines on
// standard input stop and resume the sharing of a game while the node runs.
#include <poll.h>
#include <unistd.h>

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

// Both the status line and the typed commands are handled once per 200 ms tick.
constexpr int kTickMs = 200;

constexpr const char* kShareHelp =
    "usage: mivoro share DIR... [--tracker HOST:PORT]... [--client-type T] [--port UDP_PORT]\n"
    "                    [--commands]\n"
    "  Serves the complete games in the DIRs (each with its .mivoro_seed_info, as\n"
    "  \"mivoro seed\" or a finished \"mivoro get\" leaves it) until Ctrl-C, showing\n"
    "  the nodes served and the upload rate. The TCP port is UDP_PORT + 10 (default:\n"
    "  the first free pair from 7100). Client type 1 unless given.\n"
    "  --commands reads lines on standard input: \"unshare DIR\" stops serving the\n"
    "  game of DIR, \"share DIR\" serves the complete game of DIR (again).\n"
    "  Exit status: 0 after SIGINT or SIGTERM, 1 when a game cannot be shared,\n"
    "  2 bad usage.\n";

int Usage(const std::string& why) { return BadUsage("share", kShareHelp, why); }

// One entry per directory text ever shared; "unshare" finds a game by dir and removes it with the
// url recorded here.
struct SharedGame {
  std::string dir;
  std::string url;
};

// Shares the game whose seed DIR holds: 0, or 1 with the reason printed.
int ShareDir(const std::string& dir, std::vector<SharedGame>* shared) {
  GameUrl game;
  std::string why;
  if (ReadGameUrlOfDir(dir, &game, &why) != 0) {
    std::fprintf(UiErr(), "mivoro share: %s\n", why.c_str());
    return 1;
  }
  const std::string url = FormatGameUrl(game);
  // The directory is shared under the URL built from its own seed.
  const int32_t rc = P2PAddShareFile(url.c_str(), dir.c_str());
  if (rc != 0) {
    std::fprintf(UiErr(), "mivoro share: cannot share %s (%s): the library answers %d\n",
                 dir.c_str(), url.c_str(), rc);
    return 1;
  }
  std::fprintf(Ui(), "share: sharing %s as %s\n", dir.c_str(), url.c_str());
  // Sharing a known directory again only refreshes its URL, so the list holds no duplicates; dirs
  // compare as text, so "g" and "g/" are two entries.
  for (SharedGame& known : *shared) {
    if (known.dir == dir) {
      known.url = url;
      return 0;
    }
  }
  shared->push_back({dir, url});
  return 0;
}

// The command lines typed on standard input, read without blocking the
// node's status ticks.
class CommandInput {
 public:
  // Complete lines that arrived since the last call; none once the input
  // has ended.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    while (open_) {
      // A timeout of 0 makes poll return at once, so reading never blocks the status ticks.
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (poll(&in, 1, 0) <= 0) break;
      char buffer[512];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      // End of file or a read error closes the input for good; later calls read nothing more.
      if (n <= 0) {
        open_ = false;
        break;
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
    // Only text up to a newline becomes a line, and a partial line waits in pending_ for its end;
    // a final line without a newline is never returned.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Dropping a trailing '\r' accepts CRLF input, and blank lines are skipped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

 private:
  bool open_ = true;
  std::string pending_;
};

void RunCommand(const std::string& line, std::vector<SharedGame>* shared) {
  // Splits at the first space only, so a dir may hold spaces: "unshare /g/My Game" gives the dir
  // "/g/My Game".
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string dir = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "share" && !dir.empty()) {
    // A failure here is reported by ShareDir but does not stop the node, unlike a failure at
    // start-up.
    ShareDir(dir, shared);
    return;
  }
  if (verb != "unshare" || dir.empty()) {
    std::fprintf(UiErr(), "mivoro share: unknown command \"%s\" (unshare DIR, share DIR)\n",
                 line.c_str());
    return;
  }
  // The entry stays in the list after "unshare", so a later "share DIR" updates it in place.
  for (const SharedGame& game : *shared) {
    if (game.dir != dir) continue;
    const int32_t rc = P2PRemoveShareFile(game.url.c_str(), game.dir.c_str());
    if (rc == 0) {
      std::fprintf(Ui(), "share: stopped sharing %s\n", dir.c_str());
    } else {
      std::fprintf(UiErr(), "mivoro share: %s is not shared now (the library answers %d)\n",
                   dir.c_str(), rc);
    }
    return;
  }
  std::fprintf(UiErr(), "mivoro share: %s was never shared here\n", dir.c_str());
}

int RunShare(const std::vector<std::string>& args) {
  NodeSettings settings;
  std::vector<std::string> dirs;
  bool commands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string why;
    // A negative result is a bad node option, a positive one means the option was taken, and 0
    // leaves args[i] to the checks below.
    const int taken = TakeNodeOption(args, &i, false, &settings, &why);
    if (taken < 0) return Usage(why);
    if (taken > 0) continue;
    if (args[i] == "--commands") {
      commands = true;
      continue;
    }
    // Requiring more than one character lets a lone "-" through as a DIR.
    if (args[i].size() > 1 && args[i][0] == '-') return Usage("unknown option " + args[i]);
    if (args[i].empty()) return Usage("a DIR is empty");
    dirs.push_back(args[i]);
  }
  if (dirs.empty()) return Usage("at least one DIR is needed");

  // Every seed is read before the node starts: a typo costs no start-up.
  for (const std::string& dir : dirs) {
    GameUrl url;
    std::string why;
    if (ReadGameUrlOfDir(dir, &url, &why) != 0) {
      std::fprintf(UiErr(), "mivoro share: %s\n", why.c_str());
      return 1;
    }
  }

  HostNode node;
  std::string why;
  if (!node.Start("mivoro-share", &settings, &why)) {
    std::fprintf(UiErr(), "mivoro share: %s\n", why.c_str());
    return 1;
  }
  // The TCP port is always the UDP port plus 10.
  std::fprintf(Ui(), "share: node on UDP %u / TCP %u, client type %u\n", settings.port,
               settings.port + 10, settings.client_type);
  std::vector<SharedGame> games;
  for (const std::string& dir : dirs) {
    // One game that cannot be shared at start closes the node and exits with status 1.
    if (ShareDir(dir, &games) != 0) {
      node.Close();
      return 1;
    }
  }
  std::fprintf(Ui(), "share: running (Ctrl-C stops)\n");
  ShareStatus status(Ui(), "share");
  CommandInput input;
  int sig = 0;
  // WaitForStop returns 0 after each tick without a stop, and the signal number once SIGINT or
  // SIGTERM arrives.
  while ((sig = node.WaitForStop(kTickMs)) == 0) {
    status.Tick();
    // Without --commands, standard input is never read.
    if (!commands) continue;
    for (const std::string& line : input.Lines()) RunCommand(line, &games);
  }
  status.Finish();
  // A timed-out shutdown is reported, but the exit status stays 0.
  const bool clean = node.Close();
  if (!clean) std::fprintf(UiErr(), "mivoro share: the library's shutdown timed out\n");
  std::fprintf(Ui(), "share: stopped; served %llu bytes\n",
               static_cast<unsigned long long>(mivoro_served_data_bytes()));
  return 0;
}

}  // namespace

MIVORO_COMMAND(share, "share", "share DIR... [--tracker H:P]... [--port P] [--commands]",
               "serve complete games to the swarm until SIGINT/SIGTERM", &RunShare, kShareHelp);

}  // namespace mivoro_cli
