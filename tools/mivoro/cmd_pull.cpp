// "mivoro pull HOST:PORT GAME_NUMBER GAME_ID DIR": brings DIR up to date with
// a game that the node at HOST:PORT shares, fetching only the blocks that
// differ (the library's LAN pull), with a progress bar on a terminal and a
// line for every event the library reports.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "arguments.h"
#include "command.h"
#include "host_event_text.h"
#include "host_node.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_pull.h"
#include "progress_bar.h"

namespace mivoro_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Usage prints this with every refusal; the limits it states match the parser below: --rate below
// 2^32, and --port from 1 to 65525 so that port + 10 stays within 65535.
constexpr const char* kPullHelp =
    "usage: mivoro pull HOST:PORT GAME_NUMBER GAME_ID DIR [--rate BYTES_PER_S] [--port UDP_PORT]\n"
    "  HOST:PORT   the sharing node's TCP port (its UDP port + 10)\n"
    "  GAME_ID     the game version: 40 hexadecimal digits (the seed's SHA-1)\n"
    "  DIR         made equal to the game: differing blocks fetched, extra files\n"
    "              removed; files are replaced whole, never left half-written\n"
    "  --rate      at most this many bytes per second (default: no limit)\n"
    "  --port      this node's UDP port (TCP port + 10); default: a free pair\n"
    "  Ctrl-C cancels at the next progress report; a second Ctrl-C ends at once.\n"
    "  Exit status 0 when DIR equals the game, 1 otherwise (with the reason).\n";

// An odd client id: this node registers nowhere and adds no default servers.
constexpr uint64_t kClientId = 1;
// Passed to PickFreePortPair when --port is absent; a result of 0 means no pair was found, and the
// pull stops before the library starts.
constexpr uint16_t kFirstPort = 7300;
// Progress of a plain (not terminal) output: a line at most this often.
constexpr auto kPlainEvery = std::chrono::seconds(2);

int Usage(const std::string& why) { return BadUsage("pull", kPullHelp, why); }

// Each byte comes from two hex digits, high digit first, in either case: "a0" gives 10 * 16 + 0 =
// 160. A length other than 40 or any other character fails, and out may then be partly written.
bool ParseGameId(const std::string& text, unsigned char out[20]) {
  if (text.size() != 40) return false;
  for (size_t i = 0; i < 20; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      value = value * 16 + digit;
    }
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

// Copies a T from the event payload at byte offset at, in host byte order; a null payload or one
// too short for the whole value gives a zero T instead of reading past length.
template <typename T>
T HostValue(const unsigned char* data, int length, size_t at) {
  T v{};
  if (data && at + sizeof v <= static_cast<size_t>(length)) std::memcpy(&v, data + at, sizeof v);
  return v;
}

// What the event callback shows. It runs on this program's main thread (the
// pull runs there), so no lock is needed.
struct PullView {
  // Points at RunPull's bar, which lives until the pull returns; Progress and the callback use it
  // without a null check.
  ProgressBar* bar = nullptr;
  // Moves from hashing to deleting to fetching as the events arrive, and heads every progress
  // text.
  const char* phase = "comparing";
  Clock::time_point last_plain{};
  // Set by the first transfer report; the byte rate is the average since then.
  Clock::time_point fetch_start{};
  uint64_t last_done = 0;
};
PullView g_view;
// The signal thread sets this and the pull's thread reads it in the callback, hence atomic.
std::atomic<bool> g_cancel{false};

// Remaining time as minutes:seconds: 1500 bytes left at 10 B/s gives 150 s, " ETA 2:30". It is
// empty when the rate is 0 or nothing is left, so hashing reports, which pass rate 0, never show
// one.
std::string Eta(uint64_t done, uint64_t total, double rate) {
  if (rate <= 0 || done >= total) return "";
  const uint64_t s = static_cast<uint64_t>(static_cast<double>(total - done) / rate);
  char buf[32];
  std::snprintf(buf, sizeof buf, " ETA %llu:%02llu", static_cast<unsigned long long>(s / 60),
                static_cast<unsigned long long>(s % 60));
  return buf;
}

// On a terminal every report redraws the bar; otherwise a line is written at most every
// kPlainEvery, except that a report with done equal to total always prints, so the final count is
// never dropped.
void Progress(uint64_t done, uint64_t total, double rate, const char* unit) {
  const std::string text = std::string(g_view.phase) + Eta(done, total, rate);
  if (g_view.bar->enabled()) {
    g_view.bar->Update(done, total, rate, text);
    return;
  }
  const auto now = Clock::now();
  if (now - g_view.last_plain < kPlainEvery && done != total) return;
  g_view.last_plain = now;
  std::fprintf(Ui(), "pull: %s %llu of %llu %s%s\n", g_view.phase,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), unit,
               Eta(done, total, rate).c_str());
}

int OnHostEvent(int command, const unsigned char* data, int length, int key) {
  if (command == MIVORO_CMD_GAME_SYNC_HASHING) {
    // The hashed and total block counts are 32-bit values at byte offsets 24 and 28.
    const uint32_t hashed = HostValue<uint32_t>(data, length, 24);
    const uint32_t total = HostValue<uint32_t>(data, length, 28);
    // The last hashing report comes when hashing is done: what follows until
    // blocks arrive is deleting extras and making directories.
    g_view.phase = hashed == total ? "deleting" : "hashing";
    Progress(hashed, total, 0, "blocks");
  } else if (command == MIVORO_CMD_GAME_SYNC_STATE) {
    // Bytes received and the total are 64-bit values at offsets 24 and 32.
    const uint64_t received = HostValue<uint64_t>(data, length, 24);
    const uint64_t total = HostValue<uint64_t>(data, length, 32);
    const auto now = Clock::now();
    // Only the first transfer report switches the phase and starts the rate clock.
    if (std::strcmp(g_view.phase, "fetching") != 0) {
      g_view.phase = "fetching";
      g_view.fetch_start = now;
    }
    const double seconds = std::chrono::duration<double>(now - g_view.fetch_start).count();
    // The first report has no elapsed time yet, so its rate is 0 and shows no ETA.
    const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
    Progress(received, total, rate, "bytes");
  } else {
    // Ends the bar's line first, so the event line does not land in the middle of it.
    g_view.bar->Finish();
    std::fprintf(Ui(), "pull: %s (%s), key %d\n", HostEventName(command),
                 DescribeHostEvent(command, data, length).c_str(), key);
  }
  // A nonzero answer here is how the first Ctrl-C cancels the pull at the next report.
  return g_cancel.load() ? -1 : 0;
}

// Parses the arguments, blocks the stop signals, starts the library on a local port pair, then
// runs the pull on this thread with OnHostEvent reporting, and exits 0 only when the pull returns
// 0.
int RunPull(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  uint64_t rate = 0;
  uint64_t port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    // Options may come before, between or after the positional arguments; a rate of 0 means no
    // limit.
    if (a == "--rate") {
      if (!has_value || !ParseUnsigned(args[++i], 0xFFFFFFFFu, &rate))
        return Usage("--rate needs a number of bytes per second below 4 GiB");
    } else if (a == "--port") {
      // 0 is refused because a port of 0 below means "pick a free pair".
      if (!has_value || !ParseUnsigned(args[++i], 65525, &port) || port == 0)
        return Usage("--port needs a UDP port from 1 to 65525");
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 4) return Usage("HOST:PORT, GAME_NUMBER, GAME_ID and DIR are needed");
  HostPort server;
  if (!ParseHostPort(positional[0], &server)) return Usage("bad HOST:PORT " + positional[0]);
  uint64_t game = 0;
  if (!ParseUnsigned(positional[1], 0xFFFFFFFFu, &game))
    return Usage("bad GAME_NUMBER " + positional[1]);
  unsigned char id[20];
  if (!ParseGameId(positional[2], id))
    return Usage("GAME_ID needs 40 hexadecimal digits, not " + positional[2]);
  const std::string& dir = positional[3];

  // Ctrl-C: cancel at the next report; again: end at once (the pull leaves
  // no half-written file either way).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so every thread started later inherits the mask and the
  // sigwait thread below is the only one that takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The first signal only sets g_cancel; the second calls _exit, which ends the process without
  // running destructors or P2PClose.
  std::thread([stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    g_cancel = true;
    sigwait(&stop, &sig);
    _exit(1);
  }).detach();

  if (port == 0) port = PickFreePortPair(kFirstPort);
  if (port == 0) {
    std::fprintf(UiErr(), "mivoro pull: no free pair of ports (UDP P, TCP P + 10); give --port\n");
    return 1;
  }
  if (!P2PInit("mivoro-pull", static_cast<uint32_t>(port), kClientId, 0, 0, &OnHostEvent, 0)) {
    std::fprintf(UiErr(), "mivoro pull: the library did not start (UDP port %u or TCP port %u in use?)\n",
                 static_cast<unsigned>(port), static_cast<unsigned>(port + 10));
    return 1;
  }
  ProgressBar bar(Ui());
  // Set before the pull starts, since the callback dereferences it.
  g_view.bar = &bar;
  std::fprintf(Ui(), "pull: game %llu from %s:%d into %s%s\n",
               static_cast<unsigned long long>(game), server.first.c_str(), server.second,
               dir.c_str(),
               rate ? (", at most " + HumanBytes(static_cast<double>(rate)) + "/s").c_str() : "");
  // Holds the library's message when the pull fails; it is printed with the returned code.
  char error[1024];
  const int32_t code =
      mivoro_sync_game_from(server.first.c_str(), server.second, static_cast<uint32_t>(game), id,
                            dir.c_str(), static_cast<uint32_t>(rate), 0, error, sizeof error);
  // Ends the bar's line before the result line is printed and before the library closes.
  bar.Finish();
  P2PClose();
  if (code != 0) {
    std::fprintf(UiErr(), "mivoro pull: %s (code %d)\n", error, code);
    return 1;
  }
  std::fprintf(Ui(), "pull: %s equals the game\n", dir.c_str());
  return 0;
}

}  // namespace

MIVORO_COMMAND(pull, "pull", "pull HOST:PORT GAME_NUMBER GAME_ID DIR [--rate B/s]",
               "make DIR equal to a game a node of this network shares", &RunPull, kPullHelp);

}  // namespace mivoro_cli
