// Shell commands on the client peer (its identity, registration and test
// packets) and the print and scheduling switches the shell owns.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/library_state.h"
#include "api/shell_commands.h"
#include "api/shell_line.h"
#include "settings/debug_switches.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "base/inet_addr.h"
#include "runtime/tee_console.h"

namespace {

// A target without a port goes to 5000 for the peer commands (open_peer_console, ping, nat_peer)
// and to 7000 for try_reg, which addresses a tracker.
constexpr uint16_t kDefaultPeerPort = 5000;
constexpr uint16_t kDefaultTrackerPort = 7000;

// Looks up the client peer. When there is none it prints the command's name with the reason and
// returns null, so callers need only return -1.
CClientPeer* RunningPeer(const char* command) {
  CClientPeer* peer = ClientPeer();
  if (peer == nullptr) tee_console_eprintf("%s: the library is not running\n", command);
  return peer;
}

// Runs `send` on the target of the argument: 0 for an empty argument, -1
// without a client peer, for a malformed target or a failed send.
template <typename Send>
int32_t TargetCommand(const char* command, const char* args, uint16_t default_port, Send send) {
  // An empty argument returns 0 before the peer is looked up, so nothing is printed even when the
  // library is not running.
  if (args == nullptr || *args == '\0') return 0;
  CClientPeer* peer = RunningPeer(command);
  if (peer == nullptr) return -1;
  uint32_t ip = 0;
  uint16_t port = 0;
  if (ParseShellTarget(args, default_port, &ip, &port) != kShellTargetOk) {
    tee_console_eprintf("%s: \"%s\" is not an IPv4 address with an optional port\n", command,
                 args);
    return -1;
  }
  // The parsed address is sent over UDP (the false flag), and the result of `send` becomes the
  // command's result.
  return send(peer, CInetAddr(ip, port, false));
}

int32_t ToggleUse(const char* name, std::atomic<bool>& flag) {
  int before = flag.load() ? 1 : 0;
  // Prints the old and new state, e.g. "use_bc CHANGE 0 --> 1." when the switch was off, then
  // stores the flipped value.
  tee_console_printf("%s CHANGE %d --> %d.\n", name, before, !before);
  flag.store(!before);
  return 0;
}

// Leading decimal digits of a kilobyte figure; false when there are none.
bool ParseKilobytes(const char* text, uint64_t* kb) {
  while (*text && IsShellSpace(*text)) ++text;
  // Leading blanks are skipped; the first other character must be a digit, so "" and "-5" fail.
  if (*text < '0' || *text > '9') return false;
  uint64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<uint64_t>(*text - '0');
    // Clamping at each step keeps n at most UINT32_MAX, so further digits cannot overflow n * 10.
    if (n > UINT32_MAX) n = UINT32_MAX;
  }
  while (*text && IsShellSpace(*text)) ++text;
  *kb = n;
  // Trailing blanks are accepted and anything else after the digits fails, but *kb has been set
  // either way.
  return *text == '\0';
}

uint32_t KilobytesToBytes(uint64_t kb) {
  // kb is at most UINT32_MAX here, so the product fits in 64 bits. For example, 100 KB gives
  // 102400 bytes, while 5000000 KB (5120000000 bytes) is clamped to UINT32_MAX.
  uint64_t bytes = kb * 1024;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

}  // namespace

int32_t ShellOpenPeerConsole(char* args) {
  return TargetCommand("open_peer_console", args, kDefaultPeerPort,
                       [](CClientPeer* peer, const CInetAddr& to) {
                         return peer->SendOpenConsoleTo(to);
                       });
}

int32_t ShellInfo(char*) {
  CClientPeer* peer = RunningPeer("info");
  if (peer == nullptr) return -1;
  // Prints this peer's own ISP field and its public and private UDP endpoints, then its client id
  // and the address of the host callback.
  CPeerBase self = peer->Self();
  tee_console_printf("ISP :%d(0:WT 1:DX)\n", self.GetId().isp);
  tee_console_printf("Public ip:%s:%d\n", CInetAddr::FormatIp(self.GetPublicIp()).c_str(),
              self.GetPublicUdpPort());
  tee_console_printf("Private ip:%s:%d\n", CInetAddr::FormatIp(self.GetPrivateIp()).c_str(),
              self.GetPrivateUdpPort());
  tee_console_printf("Client ID:%" PRIu64 "  callback:%p\n", peer->ClientId(),
              reinterpret_cast<void*>(peer->HostCallback()));
  return 0;
}

int32_t ShellNoReg(char*) {
  CClientPeer* peer = RunningPeer("no_reg");
  if (peer == nullptr) return -1;
  peer->ResetRegistration();
  tee_console_printf("Re register--->\n");
  return 0;
}

int32_t ShellTryReg(char* args) {
  return TargetCommand("try_reg", args, kDefaultTrackerPort,
                       [](CClientPeer* peer, const CInetAddr& to) {
                         return peer->SendRegisterTo(to);
                       });
}

int32_t ShellPing(char* args) {
  return TargetCommand("ping", args, kDefaultPeerPort,
                       [](CClientPeer* peer, const CInetAddr& to) { return peer->SendPingTo(to); });
}

int32_t ShellNatPeer(char* args) {
  return TargetCommand("nat_peer", args, kDefaultPeerPort,
                       [](CClientPeer* peer, const CInetAddr& to) {
                         int rc = peer->SendNatRequestFor(to);
                         // Any nonzero result is reported with this one message and returned as
                         // the command's result.
                         if (rc != 0) tee_console_eprintf("nat_peer: no tracker to relay it\n");
                         return rc;
                       });
}

int32_t ShellHitIp(char* args) {
  // A host name is looked up, as everywhere an address is given as text.
  g_hit_ip.store(args && *args ? CInetAddr(args, 0).GetIp() : 0);
  return 0;
}

int32_t ShellShowPush(char*) {
  // Flips the switch silently, unlike show_delay, which prints its new value.
  g_show_push.store(!g_show_push.load());
  return 0;
}

int32_t ShellShowDelay(char*) {
  bool now = !g_show_delay.load();
  g_show_delay.store(now);
  tee_console_printf("%d\n", now ? 1 : 0);
  return 0;
}

int32_t ShellUseBc(char*) { return ToggleUse("use_bc", use_bc); }
int32_t ShellUsePeer(char*) { return ToggleUse("use_peer", use_peer); }

int32_t ShellSetSpeed(char* args) {
  if (args == nullptr || *args == '\0') return 0;
  // The running peer is only checked here; the limits themselves go through P2PSetSpeedLimit.
  if (RunningPeer("set_speed") == nullptr) return -1;
  // Without a comma the command does nothing and returns 0.
  char* comma = std::strchr(args, ',');
  if (comma == nullptr) return 0;
  *comma = '\0';
  // The comma has been overwritten with a terminator, so the first parse sees only the download
  // figure; "100,50" sets 102400 and 51200 bytes.
  uint64_t down = 0, up = 0;
  if (!ParseKilobytes(args, &down) || !ParseKilobytes(comma + 1, &up)) {
    tee_console_eprintf("set_speed: give the download and upload limits in KB, as \"100,50\"\n");
    return -1;
  }
  return P2PSetSpeedLimit(KilobytesToBytes(down), KilobytesToBytes(up));
}
