// mivoro-tracker: the tracker (UDP and TCP) and the name server (HTTP) of a
// Mivoro swarm, in one single-threaded libevent process.
//
// Once both are listening it prints one line,
//   "mivoro-tracker: ready udp/tcp=<ip>:<port> http=<ip>:<port> seeds=<dir> keepalive=<s>s"
// (scripts and tests read the ports from it when they asked for port 0),
// and runs until SIGINT or SIGTERM.
#include <event2/event.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "name_server.h"
#include "redis_store.h"
#include "runtime/tee_time.h"
#include "status_json.h"
#include "tracker_options.h"
#include "tracker_server.h"
#include "tracker_state.h"
#include "tracker_store.h"

namespace {

void OnStopSignal(evutil_socket_t, short, void* arg) {
  event_base_loopexit(static_cast<event_base*>(arg), nullptr);
}

int Run(tracker::TrackerOptions& options) {
  using namespace tracker;
  // Client ids stay unique across restarts of the tracker.
  options.tracker.clientIdBase = static_cast<uint64_t>(std::time(nullptr)) << 20;
  // Trackers sharing a swarm may start in the same second.
  if (!options.storeHost.empty()) {
    options.tracker.clientIdBase ^= uint64_t{std::random_device{}()} << 40;
    options.tracker.randomInstances = true;
  }
  const std::string httpBind = options.httpBind.empty() ? options.bind : options.httpBind;

  struct stat st {};
  if (stat(options.seedDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr,
                 "mivoro-tracker: warning: seed directory %s does not exist; every seed "
                 "request will be answered 404\n",
                 options.seedDir.c_str());
  }

  event_base* base = event_base_new();
  if (base == nullptr) {
    std::fprintf(stderr, "mivoro-tracker: cannot create the event loop\n");
    return 1;
  }
  int rc = 0;
  {
    TrackerState state(options.tracker);
    TrackerServer server(base, state, [] { return tee_get_tick64(); });
    MemoryStore memory;
    std::unique_ptr<RedisStore> redis;
    std::string storeName = "memory";
    if (options.storeHost.empty()) {
      state.SetStore(&memory);
    } else {
      redis = std::make_unique<RedisStore>(base, state, options.storeHost, options.storePort,
                                           [] { return tee_get_tick64(); });
      state.SetStore(redis.get());
      storeName = "redis://" + options.storeHost + ":" + std::to_string(options.storePort);
    }
    server.SetVerbose(options.verbose);
    server.SetReceiveBuffer(options.udpReceiveBuffer);
    NameServer* names = nullptr;
    NameServer nameServer(
        base, options.seedDir,
        [&](StatusPage page) {
          return StatusJson(state, names->Counters(), tee_get_tick64(), page);
        },
        options.statusAllowed);
    names = &nameServer;
    event* sigint = evsignal_new(base, SIGINT, OnStopSignal, base);
    event* sigterm = evsignal_new(base, SIGTERM, OnStopSignal, base);
    std::string error;
    if (sigint == nullptr || sigterm == nullptr || evsignal_add(sigint, nullptr) != 0 ||
        evsignal_add(sigterm, nullptr) != 0) {
      std::fprintf(stderr, "mivoro-tracker: cannot watch SIGINT and SIGTERM\n");
      rc = 1;
    } else if (server.Start(options.bind, options.port, &error) != 0 ||
               nameServer.Start(httpBind, options.httpPort, &error) != 0) {
      std::fprintf(stderr, "mivoro-tracker: %s\n", error.c_str());
      rc = 1;
    } else if (redis && redis->Start() != 0) {
      std::fprintf(stderr, "mivoro-tracker: cannot start the store's timer\n");
      rc = 1;
    } else {
      if (server.ReceiveBuffer() < options.udpReceiveBuffer) {
        std::printf(
            "mivoro-tracker: udp receive buffer %zu bytes, %zu asked: the system allows no more "
            "(raise net.core.rmem_max for bursts)\n",
            server.ReceiveBuffer(), options.udpReceiveBuffer);
      }
      // The store connects in the background: a tracker answers from what
      // it knows until then, and the status says whether it is connected.
      std::printf(
          "mivoro-tracker: ready udp/tcp=%s:%u http=%s:%u seeds=%s keepalive=%us store=%s\n",
          options.bind.c_str(), server.Port(), httpBind.c_str(), nameServer.Port(),
          options.seedDir.c_str(), options.tracker.keepAliveSeconds, storeName.c_str());
      std::fflush(stdout);
      event_base_dispatch(base);
      std::printf("mivoro-tracker: stopped (%zu nodes, %zu games)\n", state.Nodes().size(),
                  state.Games().size());
    }
    state.SetStore(nullptr);
    if (sigint != nullptr) event_free(sigint);
    if (sigterm != nullptr) event_free(sigterm);
  }
  event_base_free(base);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  tracker::TrackerOptions options;
  std::string error;
  const int parsed = tracker::ParseTrackerOptions(argc, argv, &options, &error);
  if (parsed == 1) {
    std::fputs(tracker::TrackerUsage(), stdout);
    return 0;
  }
  if (parsed != 0) {
    std::fprintf(stderr, "mivoro-tracker: %s\n%s", error.c_str(), tracker::TrackerUsage());
    return 2;
  }
  // A node that closes its connection while an answer is written must not
  // end the process.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(options);
}
