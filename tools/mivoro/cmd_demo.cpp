// "mivoro demo": a short tour of what the library does on this machine.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "arguments.h"
#include "command.h"
#include "mivoro/mivoro.h"

namespace mivoro_cli {
namespace {

constexpr const char* kDemoHelp =
    "usage: mivoro demo [UDP_PORT]\n"
    "  UDP_PORT from 1 to 65525, default 17000; the TCP port is UDP_PORT + 10.\n";

// With no argument the demo uses UDP port 17000 and TCP port 17010.
int RunDemo(const std::vector<std::string>& args) {
  FILE* ui = Ui();
  uint64_t wanted = 17000;
  if (args.size() > 1) return BadUsage("demo", kDemoHelp, "one UDP port at most");
  // The cap of 65525 keeps the TCP port in range: 65525 + 10 = 65535; zero is refused too.
  if (!args.empty() && (!ParseUnsigned(args[0], 65525, &wanted) || wanted == 0))
    return BadUsage("demo", kDemoHelp, "bad UDP port " + args[0]);
  const uint32_t port = static_cast<uint32_t>(wanted);

  std::fprintf(ui, "== Game URL parsing\n");
  const char* url = "MVR://Demo Game&1073741824&0123456789ABCDEF0123456789ABCDEF01234567=42";
  char name[64];
  uint64_t size = 0;
  // A parse failure skips the printout and the demo goes on to start the node.
  if (PPParseUrl(url, name, sizeof name, &size) == 0) {
    std::fprintf(ui, "   %s\n   name \"%s\", %llu bytes\n", url, name,
                 static_cast<unsigned long long>(size));
  }

  std::fprintf(ui, "== Start a node (UDP port %u, TCP port %u, odd client id: no servers)\n",
               port, port + 10);
  auto t0 = std::chrono::steady_clock::now();
  // The odd client ID 1001 runs the node without servers, as the heading above says; no callback
  // is given.
  if (!P2PInit("mivoro-demo", port, 1001, 0, 0, nullptr, 0)) {
    std::fprintf(ui, "   P2PInit failed\n");
    return 1;
  }
  P2PSetSpeedLimit(10 * 1024 * 1024, 4 * 1024 * 1024);
  P2PSetClientType(4);
  std::fprintf(ui, "   running; client type %u; speed limits set\n", P2PGetClientType());
  // The node runs half a second before it is closed, so the time printed below includes this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::fprintf(ui, "== Stop the node\n");
  int rc = P2PClose();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  std::fprintf(ui, "   P2PClose returned %d after %lld ms of running\n", rc,
               static_cast<long long>(ms));
  // Exit status 0 only when P2PClose returns 0.
  return rc == 0 ? 0 : 1;
}

}  // namespace

MIVORO_COMMAND(demo, "demo", "demo [UDP_PORT]", "start and stop a node, show what the library does",
               &RunDemo, kDemoHelp);

}  // namespace mivoro_cli
