/*
 * Shared plumbing of the commands that run a swarm node. It covers parsing HOST:PORT and the node
 * options, probing for a free UDP/TCP port pair, starting the library with its servers, and taking
 * stop signals. StartLibrary is the common start path: HostNode::Start calls it with no callback
 * from port 7100 on, and running_ records whether P2PClose is still owed. HostNode's constructor
 * blocks SIGINT and SIGTERM so that WaitForStop can take them synchronously. Close and the
 * destructor share running_, so P2PClose runs at most once.
 */
#include "host_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "arguments.h"
#include "mivoro/mivoro.h"

namespace mivoro_cli {

namespace {

// Even: the library adds the configured default servers and registers with
// the trackers whatever the client type (an odd id registers only as a
// server machine, client type 5).
constexpr uint64_t kClientId = 2;
// The scan stops before the TCP port would reach 60000, trying every 20th UDP port.
constexpr uint16_t kHighestPort = 60000;
constexpr uint16_t kPortStep = 20;

// The one set used both to block and to wait, so the two always agree.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Binds to any address and closes at once; a failure to make the socket counts as the port being
// taken.
bool PortFree(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool ParseHostPort(const std::string& text, HostPort* out) {
  // Splits at the last colon, so "a:b:80" gives host "a:b"; a colon at 0 leaves the host empty and
  // is refused.
  const size_t colon = text.rfind(':');
  uint64_t port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !ParseUnsigned(text.substr(colon + 1), 65535, &port) || port == 0) {
    return false;
  }
  *out = {text.substr(0, colon), static_cast<int>(port)};
  return true;
}

int TakeNodeOption(const std::vector<std::string>& args, size_t* i, bool name_servers,
                   NodeSettings* settings, std::string* why) {
  const std::string& a = args[*i];
  // "--name-server" is recognised only when `name_servers` is set; otherwise 0 is returned and the
  // caller treats it as unknown.
  const bool known = a == "--tracker" || a == "--client-type" || a == "--port" ||
                     (name_servers && a == "--name-server");
  if (!known) return 0;
  if (*i + 1 >= args.size()) {
    *why = a + " needs a value";
    return -1;
  }
  // *i moves onto the value, so the caller's loop increment steps past it.
  const std::string& v = args[++*i];
  HostPort hp;
  uint64_t n = 0;
  if (a == "--tracker" || a == "--name-server") {
    if (!ParseHostPort(v, &hp)) {
      *why = a + " needs HOST:PORT, not " + v;
      return -1;
    }
    (a == "--tracker" ? settings->trackers : settings->name_servers).push_back(hp);
  } else if (a == "--client-type") {
    if (!ParseUnsigned(v, 65535, &n)) {
      *why = "--client-type needs a number from 0 to 65535";
      return -1;
    }
    settings->client_type = static_cast<uint32_t>(n);
  } else {
    // The TCP port is the UDP port plus 10.
    if (!ParseUnsigned(v, 65525, &n) || n == 0) {
      *why = "--port needs a UDP port from 1 to 65525";
      return -1;
    }
    settings->port = static_cast<uint32_t>(n);
  }
  return 1;
}

uint16_t PickFreePortPair(uint16_t from) {
  // A 32-bit counter avoids wrapping. From 7100 it tries 7100/7110, then 7120/7130, and so on; a
  // start of 59990 or more tries nothing and yields 0.
  for (uint32_t p = from; p + 10 < kHighestPort; p += kPortStep) {
    const uint16_t port = static_cast<uint16_t>(p);
    if (PortFree(SOCK_DGRAM, port) && PortFree(SOCK_STREAM, static_cast<uint16_t>(port + 10))) {
      return port;
    }
  }
  return 0;
}

HostNode::HostNode() {
  sigset_t set = StopSignals();
  // Blocks in the calling thread; threads created afterwards inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HostNode::~HostNode() {
  if (running_) Close();
}

bool StartLibrary(const char* name, uint64_t client_id, MivoroHostCallback callback,
                  uint16_t first_port, NodeSettings* s, bool* running, std::string* why) {
  *running = false;
  if (s->port == 0) s->port = PickFreePortPair(first_port);
  if (s->port == 0) {
    *why = "no free pair of ports (UDP P, TCP P + 10) was found; give one with --port";
    return false;
  }
  if (!P2PInit(name, s->port, client_id, 0, 0, callback, 0)) {
    *why = "the library did not start (is UDP port " + std::to_string(s->port) + " or TCP port " +
           std::to_string(s->port + 10) + " in use?)";
    return false;
  }
  *running = true;
  P2PSetClientType(s->client_type);
  for (const auto& [host, port] : s->trackers) {
    if (P2PSetTracker(host.c_str(), port) != 0) {
      *why = "tracker " + host + ":" + std::to_string(port) + " does not resolve";
      return false;
    }
  }
  for (const auto& [host, port] : s->name_servers) {
    if (P2PSetNameServer(host.c_str(), port) != 0) {
      *why = "name server " + host + ":" + std::to_string(port) + " does not resolve";
      return false;
    }
  }
  return true;
}

bool HostNode::Start(const char* name, NodeSettings* s, std::string* why) {
  constexpr uint16_t kFirstPort = 7100;
  return StartLibrary(name, kClientId, nullptr, kFirstPort, s, &running_, why);
}

bool HostNode::Close() {
  if (!running_) return true;
  // Cleared before P2PClose, so a later Close or the destructor does not close again.
  running_ = false;
  return P2PClose() == 0;
}

int HostNode::WaitForStop(int timeout_ms) {
  sigset_t set = StopSignals();
  timespec wait{};
  // 1500 ms becomes 1 s and 500000000 ns; 0 just polls once.
  wait.tv_sec = timeout_ms / 1000;
  wait.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    // A timeout (EAGAIN) returns 0; an interruption retries with the same full wait.
    if (errno != EINTR) return 0;
  }
}

}  // namespace mivoro_cli
