// "mivoro delete TARGET_HOST:PORT GAME_NUMBER GAME_ID PATH": orders the
// target node to remove a game directory, and shows its answer. The target
// removes only a directory holding that game's seed file.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "host_event_text.h"
#include "lan_order.h"
#include "mivoro/mivoro.h"

namespace mivoro_cli {
namespace {

constexpr const char* kDeleteHelp =
    "usage: mivoro delete TARGET_HOST:PORT GAME_NUMBER GAME_ID PATH [--port UDP_PORT]\n"
    "  TARGET_HOST:PORT  the target node's TCP port (its UDP port + 10); the\n"
    "                    target must trust this machine (mivoro node --orderer)\n"
    "  GAME_ID           the game version: 40 hexadecimal digits (the seed's SHA-1)\n"
    "  PATH              the game's directory on the target; it is removed only\n"
    "                    when it holds that game's seed file\n"
    "  Exit status 0 when the target removed it, 1 with the reason otherwise,\n"
    "  2 bad usage.\n";

// Every usage error here shows the delete help text with the reason.
int Usage(const std::string& why) { return BadUsage("delete", kDeleteHelp, why); }

int RunDelete(const std::vector<std::string>& args) {
  NodeSettings settings;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string why;
    // TakeNodeOption may move i past an option's value; a negative result carries its reason in
    // why, and a positive one means the argument was a node option.
    const int taken = TakeNodeOption(args, &i, false, &settings, &why);
    if (taken < 0) return Usage(why);
    if (taken > 0) continue;
    // A lone "-" is longer than nothing but not than one character, so it falls through as a
    // positional argument.
    if (args[i].size() > 1 && args[i][0] == '-') return Usage("unknown option " + args[i]);
    positional.push_back(args[i]);
  }
  if (positional.size() != 4)
    return Usage("TARGET_HOST:PORT, GAME_NUMBER, GAME_ID and PATH are needed");
  HostPort target;
  if (!ParseHostPort(positional[0], &target)) return Usage("bad TARGET_HOST:PORT " + positional[0]);
  uint64_t game = 0;
  // The limit of 0xFFFFFFFF keeps the later cast to uint32_t lossless.
  if (!ParseUnsigned(positional[1], 0xFFFFFFFFu, &game))
    return Usage("bad GAME_NUMBER " + positional[1]);
  // The 40 hexadecimal digits become the 20 bytes the order carries.
  unsigned char id[20];
  if (!ParseGameIdText(positional[2], id))
    return Usage("GAME_ID needs 40 hexadecimal digits, not " + positional[2]);
  const std::string& path = positional[3];
  if (path.empty()) return Usage("PATH is empty");

  // The session is started before the order is sent, so its key goes with the order and its events
  // can be waited for below.
  OrderSession session("delete");
  std::string why;
  if (!session.Start(&settings, &why)) {
    std::fprintf(UiErr(), "mivoro delete: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(Ui(), "delete: game %llu at %s on %s:%d\n", static_cast<unsigned long long>(game),
               path.c_str(), target.first.c_str(), target.second);
  const int32_t sent =
      P2PDeleteNodeGame(target.first.c_str(), target.second, static_cast<uint32_t>(game), id,
                        path.c_str(), session.key());
  // A nonzero result means the order never left; OrderSendErrorText turns the code into the
  // reason.
  if (sent != 0) {
    std::fprintf(UiErr(), "mivoro delete: the order was not sent: %s\n",
                 OrderSendErrorText(sent).c_str());
    return 1;
  }
  std::fprintf(Ui(), "delete: order sent (key %d)\n", session.key());
  OrderEvent e;
  // Only CMD_GAME_DELETE_OK (exit 0), CMD_GAME_DELETE_ERR (exit 1) or a stopped wait end this
  // loop; any other event is printed and the wait goes on.
  for (;;) {
    if (session.Next(&e) == OrderSession::Wait::kStopped) {
      std::fprintf(UiErr(), "mivoro delete: interrupted; the target may still carry it out\n");
      return 1;
    }
    // The first four payload bytes, read big-endian, are the reason code; it is read for every
    // event but used only for CMD_GAME_DELETE_ERR.
    const uint32_t code = PayloadBe32(e.bytes(), e.length(), 0);
    if (e.command == MIVORO_CMD_GAME_DELETE_OK) {
      std::fprintf(Ui(), "delete: done: %s removed on %s:%d (CMD_GAME_DELETE_OK, key %d)\n",
                   path.c_str(), target.first.c_str(), target.second, e.key);
      return 0;
    }
    if (e.command == MIVORO_CMD_GAME_DELETE_ERR) {
      std::fprintf(UiErr(), "mivoro delete: %s (CMD_GAME_DELETE_ERR, code %u)\n",
                   DeleteErrorText(code).c_str(), code);
      return 1;
    }
    std::fprintf(Ui(), "delete: event %s: %s\n", HostEventName(e.command),
                 DescribeHostEvent(e.command, e.bytes(), e.length()).c_str());
  }
}

}  // namespace

// The identifier is delete_ because delete is a C++ keyword; the command's name stays "delete".
MIVORO_COMMAND(delete_, "delete", "delete TARGET_HOST:PORT GAME_NUMBER GAME_ID PATH",
               "have another node remove a game directory", &RunDelete, kDeleteHelp);

}  // namespace mivoro_cli
