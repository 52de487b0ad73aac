// "mivoro node": runs one node of the swarm until SIGINT or SIGTERM, showing
// its registration with the trackers and the events it raises.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "arguments.h"
#include "command.h"
#include "host_event_text.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_node.h"
#include "mivoro/mivoro_orders.h"

namespace mivoro_cli {
namespace {

struct NodeOptions {
  uint32_t port = 7100;
  uint64_t client_id = 2;
  uint32_t client_type = 1;
  std::string name = "mivoro-node";
  std::vector<std::pair<std::string, int>> trackers;
  std::vector<std::pair<std::string, int>> name_servers;
  double run_seconds = 0;  // 0: until a signal
  bool shell = false;      // run the debug shell on standard input
  std::vector<std::string> orderers;  // empty: the library's setting stands
  std::string save_dir;               // empty: deploy orders are refused
};

// The CMD_GET_GAME_SAVE_DIR buffer holds the directory and its zero byte.
constexpr size_t kSaveDirBuffer = 256;

constexpr const char* kNodeHelp =
    "usage: mivoro node [--port UDP_PORT] [--client-id N] [--client-type T]\n"
    "                   [--tracker HOST:PORT]... [--name-server HOST:PORT]...\n"
    "                   [--name TEXT] [--run-seconds S] [--shell]\n"
    "                   [--orderer IP[/BITS]]... [--save-dir DIR]\n"
    "  The TCP port is UDP_PORT + 10. An odd client id adds no default servers\n"
    "  and registers only with client type 5. --orderer trusts the push, deploy\n"
    "  and delete orders of an address or range (repeatable; instead of the\n"
    "  Config.ini [Sync] Orderers list, default 127.0.0.1). --save-dir is where\n"
    "  a deployed game goes (without it deploy orders are refused). Every host\n"
    "  event the node receives is printed. --shell reads debug shell commands\n"
    "  from standard input (\"help\" lists them; \"exit yes\" or the end of the\n"
    "  input stops the node); their output is the library's console, shown\n"
    "  with --verbose and written to the --log file otherwise.\n";

int Usage(const std::string& why) { return BadUsage("node", kNodeHelp, why); }

bool ParseHostPort(const std::string& s, std::pair<std::string, int>* out) {
  size_t colon = s.rfind(':');
  uint64_t port = 0;
  if (colon == std::string::npos || colon == 0 || !ParseUnsigned(s.substr(colon + 1), 65535, &port)) {
    return false;
  }
  *out = {s.substr(0, colon), static_cast<int>(port)};
  return true;
}

// "A.B.C.D" or "A.B.C.D/BITS" (0 to 32).
bool ValidOrderer(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string ip = text.substr(0, slash);
  uint64_t bits = 0;
  if (slash != std::string::npos && !ParseUnsigned(text.substr(slash + 1), 32, &bits)) return false;
  int parts = 0;
  size_t at = 0;
  while (at <= ip.size()) {
    const size_t dot = std::min(ip.find('.', at), ip.size());
    uint64_t part = 0;
    if (dot - at > 3 || !ParseUnsigned(ip.substr(at, dot - at), 255, &part)) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

int ParseOptions(const std::vector<std::string>& args, NodeOptions* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--shell") {
      o->shell = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage("missing value for " + a);
    const std::string& v = args[++i];
    uint64_t n = 0;
    std::pair<std::string, int> hp;
    if (a == "--port" && ParseUnsigned(v, 65525, &n)) {
      o->port = static_cast<uint32_t>(n);
    } else if (a == "--client-id" && ParseUnsigned(v, UINT64_MAX, &n)) {
      o->client_id = n;
    } else if (a == "--client-type" && ParseUnsigned(v, 65535, &n)) {
      o->client_type = static_cast<uint32_t>(n);
    } else if (a == "--tracker" && ParseHostPort(v, &hp)) {
      o->trackers.push_back(hp);
    } else if (a == "--name-server" && ParseHostPort(v, &hp)) {
      o->name_servers.push_back(hp);
    } else if (a == "--orderer" && ValidOrderer(v)) {
      o->orderers.push_back(v);
    } else if (a == "--save-dir" && !v.empty() && v.size() < kSaveDirBuffer &&
               v.find('\0') == std::string::npos) {
      o->save_dir = v;
    } else if (a == "--name") {
      o->name = v;
    } else if (a == "--run-seconds" && ParseUnsigned(v, 86400 * 365, &n)) {
      o->run_seconds = static_cast<double>(n);
    } else {
      return Usage("bad option " + a + " " + v);
    }
  }
  return 0;
}

std::string Ipv4Text(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                ip & 255);
  return text;
}

// Prints the node's status lines from the library's state: registration,
// tracker answers, pongs and refused orders, each as it changes. Polls on a
// thread of its own; stopped before P2PClose, which the state queries must
// not overlap.
class NodeStatus {
 public:
  NodeStatus() : thread_([this] { Run(); }) {}
  ~NodeStatus() { Stop(); }
  NodeStatus(const NodeStatus&) = delete;
  NodeStatus& operator=(const NodeStatus&) = delete;

  // Prints what changed since the last look and ends the polling.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      const bool last = stop_;
      guard.unlock();
      Poll();
      guard.lock();
      if (last) return;
      wake_.wait_for(guard, std::chrono::milliseconds(100), [this] { return stop_; });
    }
  }

  void Poll() {
    MivoroRegistration answer{};
    if (mivoro_last_registration(&answer) == 0 && answer.answers != answers_) {
      answers_ = answer.answers;
      std::fprintf(Ui(),
                   "node: tracker answer: from %s:%u, public %s UDP %u, private %s UDP %u, "
                   "keep-alive every %u ms, client id %llu\n",
                   Ipv4Text(answer.tracker_ip).c_str(), answer.tracker_port,
                   Ipv4Text(answer.public_ip).c_str(), answer.public_udp_port,
                   Ipv4Text(answer.private_ip).c_str(), answer.private_udp_port,
                   answer.keep_alive_ms, static_cast<unsigned long long>(answer.client_id));
    }
    const int32_t state = mivoro_registration_state();
    if (state >= 0 && state != state_) {
      state_ = state;
      const char* text = state == MIVORO_REGISTRATION_DONE        ? "registered"
                         : state == MIVORO_REGISTRATION_REQUESTED ? "registration requested"
                                                                  : "not registered";
      std::fprintf(Ui(), "node: registration state %d (%s)\n", state, text);
    }
    MivoroPongs pongs{};
    if (mivoro_pongs(&pongs) == 0 && pongs.count != pongs_) {
      const uint32_t fresh = pongs.count - pongs_;
      pongs_ = pongs.count;
      std::fprintf(Ui(), "node: pong from %s:%u over %s", Ipv4Text(pongs.last_ip).c_str(),
                   pongs.last_port, pongs.last_tcp ? "TCP" : "UDP");
      if (fresh > 1) std::fprintf(Ui(), " (%u new pongs, this the last)", fresh);
      std::fprintf(Ui(), "\n");
    }
    MivoroRefusedOrders refused{};
    if (mivoro_refused_orders(&refused) == 0 && refused.count != refused_) {
      const uint32_t fresh = refused.count - refused_;
      refused_ = refused.count;
      // An order from a machine this node does not obey.
      const char* order = refused.last_order == MIVORO_ORDER_SYNC     ? "sync"
                          : refused.last_order == MIVORO_ORDER_DEPLOY ? "deploy"
                          : refused.last_order == MIVORO_ORDER_DELETE ? "delete"
                                                                      : "an";
      std::fprintf(Ui(), "node: %s order from %s:%u refused: %s (%u new; the system log has each)\n",
                   order, Ipv4Text(refused.last_ip).c_str(), refused.last_port,
                   refused.last_tcp ? "not a trusted orderer" : "an order by datagram", fresh);
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Only the polling thread touches these.
  int32_t state_ = MIVORO_REGISTRATION_NONE;  // a node starts unregistered: not printed
  uint32_t answers_ = 0;
  uint32_t pongs_ = 0;
  uint32_t refused_ = 0;
  std::thread thread_;  // last: starts once the members above exist
};

// Set before the library starts, read only afterwards.
std::string g_save_dir;

int OnHostEvent(int command, const unsigned char* data, int length, int key) {
  std::fprintf(Ui(), "node: event %s (0x%x), key %d: %s\n", HostEventName(command),
               static_cast<unsigned>(command), key,
               DescribeHostEvent(command, data, length).c_str());
  if (command != MIVORO_CMD_GET_GAME_SAVE_DIR) return 0;
  if (g_save_dir.empty() || !data || length < static_cast<int>(g_save_dir.size()) + 1) {
    std::fprintf(Ui(), "node: deploy refused: no --save-dir\n");
    return -1;
  }
  // The library hands over a writable buffer of `length` bytes for the answer.
  auto* buffer = const_cast<unsigned char*>(data);
  std::memcpy(buffer, g_save_dir.c_str(), g_save_dir.size() + 1);
  std::fprintf(Ui(), "node: deploy goes to %s\n", g_save_dir.c_str());
  return 0;
}

// Waits for one of `signals`: the signal, or 0 once `run_seconds` (when
// above 0) have passed. A wait interrupted without one of them (EINTR: a
// debugger or strace attaching, a stop and continue, a handled signal) goes
// on for the time that is left: none of those asks the node to end.
int WaitForStopSignal(const sigset_t& signals, double run_seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(run_seconds > 0 ? run_seconds : 0));
  for (;;) {
    int sig;
    if (run_seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
      if (left.count() <= 0) return 0;
      timespec wait{};
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
      sig = sigtimedwait(&signals, nullptr, &wait);
    } else {
      sig = sigwaitinfo(&signals, nullptr);
    }
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

int RunNode(const std::vector<std::string>& args) {
  NodeOptions o;
  if (int rc = ParseOptions(args, &o)) return rc;

  // Signals are taken by this thread only; the library's threads inherit
  // the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The shell thread raises SIGUSR1 when the shell ends.
  if (o.shell) sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  g_save_dir = o.save_dir;
  std::string orderers;
  for (const std::string& entry : o.orderers) orderers += (orderers.empty() ? "" : ",") + entry;

  std::fprintf(Ui(), "node: starting \"%s\" on UDP %u / TCP %u, client id %llu, client type %u\n",
               o.name.c_str(), o.port, o.port + 10, static_cast<unsigned long long>(o.client_id),
               o.client_type);
  if (!P2PInit(o.name.c_str(), o.port, o.client_id, 0, 0, &OnHostEvent, 0)) {
    std::fprintf(UiErr(), "mivoro node: the library did not start (ports %u and %u in use?)\n",
                 o.port, o.port + 10);
    return 1;
  }
  std::fprintf(Ui(), "node: listening on UDP %d and TCP %d\n", mivoro_bound_port(MIVORO_PORT_UDP),
               mivoro_bound_port(MIVORO_PORT_TCP));
  P2PSetClientType(o.client_type);
  if (!o.orderers.empty()) {
    if (mivoro_set_orderers(orderers.c_str()) != 0) {
      std::fprintf(UiErr(), "mivoro node: the library refuses the orderers %s\n", orderers.c_str());
      P2PClose();
      return 1;
    }
    std::fprintf(Ui(), "node: trusted orderers %s\n", orderers.c_str());
  }
  for (const auto& [host, port] : o.trackers) {
    if (P2PSetTracker(host.c_str(), port) != 0) {
      std::fprintf(UiErr(), "mivoro node: tracker %s:%d does not resolve\n", host.c_str(), port);
    }
  }
  for (const auto& [host, port] : o.name_servers) {
    if (P2PSetNameServer(host.c_str(), port) != 0) {
      std::fprintf(UiErr(), "mivoro node: name server %s:%d does not resolve\n", host.c_str(), port);
    }
  }
  std::fprintf(Ui(), "node: running (Ctrl-C stops)\n");
  NodeStatus status;
  if (o.shell) {
    // Detached: a shell blocked reading the input must not hold up the end
    // of the program.
    std::thread([] {
      P2PBeginShell();
      kill(getpid(), SIGUSR1);
    }).detach();
  }

  const int sig = WaitForStopSignal(stop_signals, o.run_seconds);
  const char* why = sig == SIGINT ? " (SIGINT)" : sig == SIGTERM ? " (SIGTERM)"
                    : sig == SIGUSR1 ? " (shell ended)" : "";
  status.Stop();
  std::fprintf(Ui(), "node: stopping%s\n", why);
  int rc = P2PClose();
  std::fprintf(Ui(), "node: stopped (%s)\n", rc == 0 ? "clean" : "shutdown timed out");
  return rc == 0 ? 0 : 1;
}

}  // namespace

MIVORO_COMMAND(node, "node", "node [--port P] [--client-id N] [--tracker H:P]...",
               "run a node until SIGINT/SIGTERM, showing registration and events", &RunNode,
               kNodeHelp);

}  // namespace mivoro_cli
