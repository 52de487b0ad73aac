// "mivoro push TARGET_HOST:PORT GAME_DIR DEST_PATH": makes DEST_PATH on the
// target node equal to the game in GAME_DIR. This program shares the game
// on a node of its own and orders the target to pull from it only the
// blocks its copy lacks; it shows the target's progress and its result.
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

// Shown by Usage with every usage error and registered as the push command's help text at the end
// of the file.
constexpr const char* kPushHelp =
    "usage: mivoro push TARGET_HOST:PORT GAME_DIR DEST_PATH [--rate BYTES_PER_S] [--port "
    "UDP_PORT]\n"
    "  TARGET_HOST:PORT  the target node's TCP port (its UDP port + 10); the\n"
    "                    target must trust this machine (mivoro node --orderer)\n"
    "  GAME_DIR          a complete game with its .mivoro_seed_info, shared here\n"
    "  DEST_PATH         an absolute directory on the target, made equal to the\n"
    "                    game: only differing blocks travel, extra files go\n"
    "  --rate            the target pulls at most this many bytes per second\n"
    "  --port            this node's UDP port (TCP port + 10); default: a free pair\n"
    "  Exit status 0 when the target reports the game complete, 1 with the\n"
    "  reason otherwise, 2 bad usage.\n";

// BadUsage prints the reason and kPushHelp on UiErr() and returns 2, so every caller exits with
// the bad-usage status.
int Usage(const std::string& why) { return BadUsage("push", kPushHelp, why); }

int RunPush(const std::vector<std::string>& args) {
  NodeSettings settings;
  std::vector<std::string> positional;
  // Stays 0 when --rate is not given, and then the summary line prints no limit.
  uint64_t rate = 0;
  // The ceiling of 0x7FFFFFFF keeps the rate within int32_t, so the cast when the order is sent
  // can never turn it negative.
  const std::vector<OrderOption> options = {
      {"--rate", "--rate needs a number of bytes per second below 2 GiB",
       [&](const std::string& v) { return ParseUnsigned(v, 0x7FFFFFFF, &rate); }}};
  std::string why;
  // Besides the positional words, ParseOrderArguments fills settings with the node options this
  // program's own sharing node starts with.
  if (ParseOrderArguments(args, options, &settings, &positional, &why) != 0) return Usage(why);
  if (positional.size() != 3) return Usage("TARGET_HOST:PORT, GAME_DIR and DEST_PATH are needed");
  HostPort target;
  // target.first is the host text and target.second the port, printed with %d in each message
  // below.
  if (!ParseHostPort(positional[0], &target)) return Usage("bad TARGET_HOST:PORT " + positional[0]);
  const std::string& game_dir = positional[1];
  const std::string& dest = positional[2];
  // The target takes only absolute paths; saying so here saves a round trip.
  if (dest.empty() || dest[0] != '/') return Usage("DEST_PATH must be absolute, not " + dest);

  GameUrl url;
  // The seed is read before any node starts, so a wrong GAME_DIR fails at once with exit status 1.
  if (ReadGameUrlOfDir(game_dir, &url, &why) != 0) {
    std::fprintf(UiErr(), "mivoro push: %s\n", why.c_str());
    return 1;
  }
  // Binary form of url.hash: 20 bytes, which is what its 40 hexadecimal digits encode.
  unsigned char id[20];
  ParseGameIdText(url.hash, id);

  OrderSession session("push");
  // A false return exits with status 1 and prints nothing further here.
  if (!session.StartSharing(&settings, FormatGameUrl(url), game_dir)) return 1;
  session.WatchGame(url.game);
  // The temporary string behind the rate clause lives until the end of this full expression, so
  // its c_str() stays valid while fprintf runs.
  std::fprintf(Ui(), "push: game %u (%s, %s) from %s to %s:%d %s%s\n", url.game, url.name.c_str(),
               HumanBytes(static_cast<double>(url.size)).c_str(), game_dir.c_str(),
               target.first.c_str(), target.second, dest.c_str(),
               rate ? (", at most " + HumanBytes(static_cast<double>(rate)) + "/s").c_str() : "");
  // Its return value is not checked; the outcome comes back as events read in the loop below.
  P2PSyncGameTo(target.first.c_str(), target.second, url.game, id, dest.c_str(),
                static_cast<int32_t>(rate), session.key());

  TransferProgress progress(Ui(), "push");
  OrderEvent e;
  // Leaves only by a return: when the session stops or when an event settles the push.
  for (;;) {
    if (session.Next(&e) == OrderSession::Wait::kStopped) {
      progress.Finish();
      std::fprintf(UiErr(), "mivoro push: interrupted; the target may still finish the push\n");
      return 1;
    }
    // Only the send-error case uses this value, the first four payload bytes read big-endian.
    const uint32_t value = PayloadBe32(e.bytes(), e.length(), 0);
    switch (e.command) {
      case MIVORO_CMD_GAME_SYNC_SEND_OK:
        std::fprintf(Ui(), "push: order sent (key %d); the target compares its copy\n",
                     session.key());
        break;
      case MIVORO_CMD_GAME_SYNC_SEND_ERR:
        std::fprintf(UiErr(), "mivoro push: the order was not sent: %s\n",
                     OrderSendErrorText(static_cast<int32_t>(value)).c_str());
        return 1;
      // Redraws progress from two 64-bit big-endian payload fields, at offsets 12 and 4, and keeps
      // waiting.
      case MIVORO_CMD_GAME_SYNC_TO_SPEED:
        progress.Update(PayloadBe64(e.bytes(), e.length(), 12),
                        PayloadBe64(e.bytes(), e.length(), 4), -1);
        break;
      // The only way to exit with status 0.
      case MIVORO_CMD_SYNC_TO_OK:
        progress.Finish();
        std::fprintf(Ui(), "push: done: %s on %s:%d equals the game (CMD_SYNC_TO_OK, key %d)\n",
                     dest.c_str(), target.first.c_str(), target.second, e.key);
        return 0;
      // Each terminal case calls progress.Finish() before printing its message.
      case MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR:
        progress.Finish();
        std::fprintf(UiErr(),
                     "mivoro push: the target has too little free disk space for %s "
                     "(CMD_SYNC_TO_DISK_AVALID_ERR)\n",
                     dest.c_str());
        return 1;
      case MIVORO_CMD_SYNC_TO_NORMAL_ERR:
        progress.Finish();
        std::fprintf(UiErr(), "mivoro push: %s (CMD_SYNC_TO_NORMAL_ERR)\n",
                     SyncErrorText(PayloadBe16(e.bytes(), e.length(), 4)).c_str());
        return 1;
      case MIVORO_CMD_GAME_NEED_FIX:
        progress.Finish();
        std::fprintf(UiErr(),
                     "mivoro push: blocks of %s here fail their check; the game must "
                     "be repaired before it is pushed (CMD_GAME_NEED_FIX)\n",
                     game_dir.c_str());
        return 1;
      // Events with no case of their own are printed by name and do not end the wait.
      default:
        std::fprintf(Ui(), "push: event %s: %s\n", HostEventName(e.command),
                     DescribeHostEvent(e.command, e.bytes(), e.length()).c_str());
        break;
    }
  }
}

}  // namespace

// Registers "push" during static initialisation so that main() can dispatch to RunPush.
MIVORO_COMMAND(push, "push", "push TARGET_HOST:PORT GAME_DIR DEST_PATH [--rate B/s]",
               "make a directory on another node equal to a game shared from here", &RunPush,
               kPushHelp);

}  // namespace mivoro_cli
