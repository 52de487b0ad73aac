// "mivoro deploy TARGET_HOST:PORT URL --share DIR": has the target node
// download a game from the swarm into a directory its host chooses. This
// program shares the game (the target fetches it from this node, among
// others) and shows the target's progress until the game is complete there.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "game_url.h"
#include "host_event_text.h"
#include "lan_order.h"
#include "mivoro/mivoro.h"

namespace mivoro_cli {
namespace {

constexpr const char* kDeployHelp =
    "usage: mivoro deploy TARGET_HOST:PORT URL --share DIR [--tracker HOST:PORT]...\n"
    "                     [--client-type T] [--port UDP_PORT]\n"
    "  TARGET_HOST:PORT  the target node's TCP port (its UDP port + 10); the\n"
    "                    target must trust this machine (mivoro node --orderer)\n"
    "                    and its host names the directory (mivoro node --save-dir)\n"
    "  URL               the game's URL, MVR://name&size&GAMEID=N\n"
    "  --share DIR       the complete game here, served to the swarm meanwhile\n"
    "  --tracker         the swarm's trackers, where the target finds this node\n"
    "  Exit status 0 when the target reports the game complete, 1 with the\n"
    "  reason otherwise, 2 bad usage.\n";

int Usage(const std::string& why) { return BadUsage("deploy", kDeployHelp, why); }

int RunDeploy(const std::vector<std::string>& args) {
  NodeSettings settings;
  std::vector<std::string> positional;
  std::string share_dir;
  // The --share handler stores the directory and returns false for an empty one.
  const std::vector<OrderOption> options = {{"--share", "--share needs a DIR",
                                             [&](const std::string& v) {
                                               share_dir = v;
                                               return !v.empty();
                                             }}};
  std::string why;
  // A nonzero result leaves the reason in why.
  if (ParseOrderArguments(args, options, &settings, &positional, &why) != 0) return Usage(why);
  if (positional.size() != 2) return Usage("TARGET_HOST:PORT and URL are needed");
  HostPort target;
  if (!ParseHostPort(positional[0], &target)) return Usage("bad TARGET_HOST:PORT " + positional[0]);
  GameUrl url;
  if (!ParseGameUrl(positional[1], &url, &why)) return Usage("bad URL: " + why);
  // The library sends a deploy only for a game its node shares: without it
  // the target could find no copy in this node's swarm.
  if (share_dir.empty()) return Usage("--share DIR is needed: the game must be shared here");

  // The URL is read from the shared directory itself, so the game sent is the one actually held
  // there.
  GameUrl shared;
  if (ReadGameUrlOfDir(share_dir, &shared, &why) != 0) {
    std::fprintf(UiErr(), "mivoro deploy: %s\n", why.c_str());
    return 1;
  }
  // Only the hash and the game number must match; a URL naming the same game with a different name
  // or size still passes.
  if (shared.hash != url.hash || shared.game != url.game) {
    std::fprintf(UiErr(), "mivoro deploy: %s holds %s, not the game of the URL\n",
                 share_dir.c_str(), FormatGameUrl(shared).c_str());
    return 1;
  }
  unsigned char id[20];
  ParseGameIdText(url.hash, id);

  OrderSession session("deploy");
  // StartSharing starts the node and shares the game from share_dir; on failure this command adds
  // no message of its own.
  if (!session.StartSharing(&settings, FormatGameUrl(shared), share_dir)) return 1;
  std::fprintf(Ui(), "deploy: game %u (%s, %s) to %s:%d, shared from %s\n", url.game,
               url.name.c_str(), HumanBytes(static_cast<double>(url.size)).c_str(),
               target.first.c_str(), target.second, share_dir.c_str());
  // The call's result is not looked at: whether the order left comes back as
  // CMD_GAME_DEPLOY_SEND_OK or CMD_GAME_DEPLOY_SEND_ERR.
  P2PDeployGameTo(target.first.c_str(), target.second, url.game, id, positional[1].c_str(),
                  session.key());

  TransferProgress progress(Ui(), "deploy");
  OrderEvent e;
  for (;;) {
    // A stopped wait ends only this program; the target's download goes on.
    if (session.Next(&e) == OrderSession::Wait::kStopped) {
      progress.Finish();
      std::fprintf(UiErr(), "mivoro deploy: interrupted; the target's download goes on\n");
      return 1;
    }
    // CMD_GAME_DEPLOY_FINISH ends with 0, the three error events with 1; the other events only
    // print and the wait goes on.
    switch (e.command) {
      case MIVORO_CMD_GAME_DEPLOY_SEND_OK:
        std::fprintf(Ui(), "deploy: order sent (key %d)\n", session.key());
        break;
      case MIVORO_CMD_GAME_DEPLOY_SEND_ERR:
        std::fprintf(UiErr(), "mivoro deploy: the order was not sent: %s\n",
                     OrderSendErrorText(static_cast<int32_t>(PayloadBe32(e.bytes(), e.length(), 0)))
                         .c_str());
        return 1;
      case MIVORO_CMD_GAME_DEPLOY_PROC:
        std::fprintf(Ui(), "deploy: the target downloads the game (CMD_GAME_DEPLOY_PROC)\n");
        break;
      case MIVORO_CMD_GAME_DEPLOY_SPEED:
        // The speed payload gives two big-endian 64-bit values at bytes 12 and 4 and a 32-bit one
        // at byte 20, passed on in the order Update takes them.
        progress.Update(PayloadBe64(e.bytes(), e.length(), 12),
                        PayloadBe64(e.bytes(), e.length(), 4),
                        PayloadBe32(e.bytes(), e.length(), 20));
        break;
      case MIVORO_CMD_GAME_DEPLOY_FINISH:
        // The bar is finished before every final message, so the message gets a line of its own.
        progress.Finish();
        std::fprintf(Ui(),
                     "deploy: done: the game is complete on %s:%d "
                     "(CMD_GAME_DEPLOY_FINISH, key %d)\n",
                     target.first.c_str(), target.second, e.key);
        return 0;
      case MIVORO_CMD_GAME_DEPLOY_ERR:
        progress.Finish();
        std::fprintf(UiErr(),
                     "mivoro deploy: the target refused the deploy: its host gave no "
                     "directory, the URL was unusable there, or this machine is not "
                     "a trusted orderer (CMD_GAME_DEPLOY_ERR)\n");
        return 1;
      case MIVORO_CMD_GAME_DEPLOY_DISK_ERR:
        progress.Finish();
        std::fprintf(UiErr(),
                     "mivoro deploy: the target has too little free disk space "
                     "(CMD_GAME_DEPLOY_DISK_ERR)\n");
        return 1;
      default:
        std::fprintf(Ui(), "deploy: event %s: %s\n", HostEventName(e.command),
                     DescribeHostEvent(e.command, e.bytes(), e.length()).c_str());
        break;
    }
  }
}

}  // namespace

// The command is registered under "deploy" with its short usage, summary, handler and help text.
MIVORO_COMMAND(deploy, "deploy", "deploy TARGET_HOST:PORT URL --share DIR [--tracker H:P]...",
               "have another node download a game from the swarm", &RunDeploy, kDeployHelp);

}  // namespace mivoro_cli
