// "mivoro get URL DIR": downloads a game from the swarm into DIR and ends
// once the library has verified it whole; run again on the same DIR it
// resumes. With --share the node then serves the game until Ctrl-C.
//
// The library cannot say why a download makes no progress, so this command
// tells the common causes apart itself: no seed arriving (a plain HTTP GET
// of the seed path asks each name server why) and a download stopped for a
// full disk (the task falls back to PAUSE while nobody paused it, and the
// file system of DIR has no room left). A download that has not moved for
// --give-up seconds while some of the blocks it lacks are held by none of
// its partners (the only sharer's copy is damaged, say) cannot end: it stops
// with what it holds, and a rerun resumes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "game_dir.h"
#include "game_url.h"
#include "host_node.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_host.h"
#include "progress_bar.h"
#include "seed_probe.h"
#include "share_status.h"

namespace mivoro_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Task states as P2PGetStatus reports them.
constexpr uint8_t kStatePaused = 5;
constexpr uint8_t kStateDone = 6;
constexpr uint8_t kStateChecking = 9;

// Start mode 1 runs the task at once and trusts the bitmap file of DIR.
// That is what makes a rerun after any stop, even SIGKILL, a resume: a
// block's bit reaches the bitmap file only after the block's bytes are
// written, and the file is replaced whole, so it never claims a block the
// files lack. Blocks it does not list (written just before a kill) are
// fetched again; a missing or unusable bitmap makes the library check the
// files instead. Modes 2 and 3 would hash DIR on every rerun.
constexpr int32_t kResumeStartMode = 1;

constexpr int kTickMs = 200;
// A plain progress line (output not a terminal) every few seconds.
constexpr auto kPlainProgressEvery = std::chrono::seconds(2);
// The download asks a name server for the seed within seconds of its start
// and again every few seconds; with none after this long, the name servers
// are asked why.
constexpr auto kSeedWait = std::chrono::seconds(20);
// A name server that has the seed while none reaches the download (a seed
// for another version under that name) is given this long in all.
constexpr auto kSeedGiveUp = std::chrono::seconds(90);
constexpr int kProbeTimeoutMs = 5000;
// Long enough for partners to be found, bitmaps exchanged and a slow or
// damaged partner's slots to time out and move elsewhere.
constexpr uint32_t kDefaultGiveUpSeconds = 120;
// Once stalled that long, how often the library is asked which blocks no
// partner holds (each question waits on the task's thread).
constexpr auto kUnheldCheckEvery = std::chrono::seconds(2);
// A download stops for a full disk when a block write fails with less than
// 1 MiB free; twice that leaves room for what was freed since.
constexpr uint64_t kDiskFullFreeBytes = 2u << 20;

constexpr const char* kGetHelp =
    "usage: mivoro get URL DIR [--tracker HOST:PORT]... [--name-server HOST:PORT]...\n"
    "                  [--client-type T] [--port UDP_PORT] [--give-up SECONDS] [--share]\n"
    "  Downloads the game of URL (MVR://name&size&HASH=N, as \"mivoro seed\" prints\n"
    "  it) into DIR; run again on the same DIR it resumes, fetching only the blocks\n"
    "  DIR lacks. The TCP port is UDP_PORT + 10 (default: the first free pair from\n"
    "  7100). Client type 1 unless given. --share keeps serving the game once it is\n"
    "  complete, until Ctrl-C. When nothing has arrived for SECONDS (default 120;\n"
    "  0 waits for ever) while blocks are missing that no partner holds, the game\n"
    "  cannot be completed from the nodes at hand: get stops, keeping what it has.\n"
    "  Exit status: 0 complete and verified (with --share: and sharing stopped by\n"
    "  SIGINT or SIGTERM), 1 failed, 2 bad usage, 130 stopped by SIGINT or SIGTERM\n"
    "  before the end.\n";

int Usage(const std::string& why) { return BadUsage("get", kGetHelp, why); }

struct GetOptions {
  std::string url_text;
  GameUrl url;
  std::string dir;
  NodeSettings node;
  bool share = false;
  uint32_t give_up_seconds = kDefaultGiveUpSeconds;
};

int ParseOptions(const std::vector<std::string>& args, GetOptions* o) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string why;
    const int taken = TakeNodeOption(args, &i, true, &o->node, &why);
    if (taken < 0) return Usage(why);
    if (taken > 0) continue;
    const std::string& a = args[i];
    if (a == "--share") {
      o->share = true;
    } else if (a == "--give-up") {
      uint64_t n = 0;
      if (i + 1 >= args.size() || !ParseUnsigned(args[i + 1], UINT32_MAX, &n)) {
        return Usage("--give-up needs a number of seconds (0: never)");
      }
      o->give_up_seconds = static_cast<uint32_t>(n);
      ++i;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return Usage("URL and DIR are needed");
  o->url_text = positional[0];
  o->dir = positional[1];
  std::string why;
  if (!ParseGameUrl(o->url_text, &o->url, &why)) return Usage(why);
  if (o->dir.empty()) return Usage("DIR is empty");
  return 0;
}

std::string Eta(uint64_t left, uint32_t rate) {
  if (rate == 0) return "--";
  uint64_t s = left / rate;
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  } else {
    std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

// One download: its progress display and its end.
class Download {
 public:
  Download(const GetOptions& o, HostNode* node) : o_(o), node_(node), bar_(Ui()) {}

  // The exit status.
  int Run();

 private:
  struct Snapshot {
    uint8_t state = 0;
    uint64_t total = 0;
    uint64_t held = 0;
    uint32_t rate = 0;
    int partners = 0;
    int members = 0;
  };

  Snapshot Read() const;
  void ShowProgress(const Snapshot& s);
  // Why no seed has come: 0 to keep waiting, else the exit status.
  int DiagnoseMissingSeed();
  int Fail(const std::string& why);
  // 0 to keep waiting, else the exit status: a download that has not moved
  // for the give-up time while blocks are missing that no partner holds.
  int CheckCompletable(const Snapshot& s);
  void Summary(const char* outcome, const Snapshot& s);
  int Share();

  const GetOptions& o_;
  HostNode* node_;
  MivoroTaskHandle task_ = nullptr;
  ProgressBar bar_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point next_plain_ = Clock::now();
  Clock::time_point next_probe_ = Clock::now() + kSeedWait;
  bool said_checking_ = false;
  bool said_seed_ = false;
  bool said_waiting_ = false;
  uint64_t last_held_ = 0;
  Clock::time_point last_move_ = Clock::now();
  Clock::time_point next_unheld_check_ = Clock::now();
};

Download::Snapshot Download::Read() const {
  Snapshot s;
  s.state = P2PGetStatus(task_);
  s.total = P2PGetFileSize(task_);
  s.held = P2PGetCapability(task_);
  s.rate = P2PGetSpeed(task_);
  s.partners = P2PGetPartnerNum(task_);
  s.members = P2PGetMemberNum(task_);
  return s;
}

void Download::ShowProgress(const Snapshot& s) {
  if (s.state == kStateChecking && !said_checking_) {
    said_checking_ = true;
    bar_.Finish();
    std::fprintf(Ui(), "get: checking the files already in %s\n", o_.dir.c_str());
  }
  if (s.total > 0 && !said_seed_) {
    said_seed_ = true;
    bar_.Finish();
    std::fprintf(Ui(), "get: seed of %s: %llu bytes\n", o_.url.name.c_str(),
                 static_cast<unsigned long long>(s.total));
  }
  const uint64_t left = s.total > s.held ? s.total - s.held : 0;
  if (bar_.enabled()) {
    // Without a seed there is no total, and the bar would read 100%.
    if (s.total == 0) {
      if (!said_waiting_) std::fprintf(Ui(), "get: waiting for the seed\n");
      said_waiting_ = true;
      return;
    }
    const std::string text = std::to_string(s.partners) + " partners " +
                             std::to_string(s.members) + " members ETA " + Eta(left, s.rate);
    bar_.Update(s.held, s.total, s.rate, text);
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now < next_plain_) return;
  next_plain_ = now + kPlainProgressEvery;
  if (s.total == 0) {
    std::fprintf(Ui(), "get: waiting for the seed; partners %d, members %d\n", s.partners,
                 s.members);
    return;
  }
  std::fprintf(Ui(),
               "get: %.1f%% held %llu of %llu bytes, %s/s, partners %d, members %d, ETA %s, "
               "received %llu bytes\n",
               100.0 * static_cast<double>(s.held) / static_cast<double>(s.total),
               static_cast<unsigned long long>(s.held), static_cast<unsigned long long>(s.total),
               HumanBytes(s.rate).c_str(), s.partners, s.members, Eta(left, s.rate).c_str(),
               static_cast<unsigned long long>(mivoro_received_data_bytes()));
}

int Download::Fail(const std::string& why) {
  bar_.Finish();
  std::fprintf(UiErr(), "mivoro get: %s\n", why.c_str());
  Summary("failed", Read());
  return 1;
}

void Download::Summary(const char* outcome, const Snapshot& s) {
  bar_.Finish();
  std::fprintf(Ui(), "get: %s; held %llu of %llu bytes; received %llu bytes\n", outcome,
               static_cast<unsigned long long>(s.held), static_cast<unsigned long long>(s.total),
               static_cast<unsigned long long>(mivoro_received_data_bytes()));
}

int Download::DiagnoseMissingSeed() {
  const Clock::time_point now = Clock::now();
  if (now < next_probe_) return 0;
  next_probe_ = now + kSeedWait;
  if (FreeBytes(o_.dir) < kDiskFullFreeBytes) {
    return Fail("disk full: " + HumanBytes(static_cast<double>(FreeBytes(o_.dir))) +
                " free on the file system of " + o_.dir + ", no room for the seed");
  }
  if (o_.node.name_servers.empty()) {
    return Fail("no seed arrived from the default name servers; name one with --name-server");
  }
  // The library asks for "/seed/%d-%s": a game number above 2^31 - 1 goes
  // out negative, and name servers take it so.
  const std::string path =
      "/seed/" + std::to_string(static_cast<int32_t>(o_.url.game)) + "-" + o_.url.hash;
  std::string unreachable, no_seed, other;
  bool has_seed = false;
  for (const HostPort& server : o_.node.name_servers) {
    const SeedProbe probe = ProbeSeed(server, path, kProbeTimeoutMs);
    const std::string where = server.first + ":" + std::to_string(server.second);
    std::string& list = probe.outcome == SeedProbe::kUnreachable ? unreachable
                        : probe.outcome == SeedProbe::kNoSeed    ? no_seed
                                                                 : other;
    if (probe.outcome == SeedProbe::kHasSeed) has_seed = true;
    list += (list.empty() ? "" : ", ") + where;
    if (probe.outcome != SeedProbe::kNoSeed) list += " (" + probe.detail + ")";
  }
  if (has_seed) {
    if (now - start_ < kSeedGiveUp) return 0;
    return Fail("the name server has a seed under that name (" + other +
                "), but none usable reached the download: does its hash match the URL?");
  }
  if (!no_seed.empty()) {
    return Fail("no seed for that game: the name server (" + no_seed + ") answers GET " + path +
                " with 404 Not Found");
  }
  if (!other.empty()) return Fail("the name server refuses the seed: " + other);
  return Fail("name server unreachable: " + unreachable);
}

int Download::CheckCompletable(const Snapshot& s) {
  const Clock::time_point now = Clock::now();
  if (s.held != last_held_ || s.total == 0) {
    last_held_ = s.held;
    last_move_ = now;
    return 0;
  }
  if (o_.give_up_seconds == 0 || now - last_move_ < std::chrono::seconds(o_.give_up_seconds) ||
      now < next_unheld_check_) {
    return 0;
  }
  next_unheld_check_ = now + kUnheldCheckEvery;
  const int32_t unheld = mivoro_unheld_block_count(task_);
  if (unheld <= 0) return 0;
  return Fail("game not completable: " + std::to_string(unheld) +
              (unheld == 1 ? " block is" : " blocks are") +
              " held by no partner; run again to resume");
}

int Download::Share() {
  // The finished task is handed to the share side; asking to share the
  // same URL again then tells whether that worked (0: shared).
  P2PDelete(task_, 0);
  task_ = nullptr;
  if (P2PAddShareFile(o_.url_text.c_str(), o_.dir.c_str()) != 0) {
    std::fprintf(UiErr(), "mivoro get: the game is complete but cannot be shared\n");
    return 1;
  }
  std::fprintf(Ui(), "get: sharing %s (Ctrl-C stops)\n", o_.dir.c_str());
  ShareStatus status(Ui(), "get");
  while (node_->WaitForStop(kTickMs) == 0) status.Tick();
  status.Finish();
  std::fprintf(Ui(), "get: stopped sharing; served %llu bytes; received %llu bytes\n",
               static_cast<unsigned long long>(mivoro_served_data_bytes()),
               static_cast<unsigned long long>(mivoro_received_data_bytes()));
  return 0;
}

int Download::Run() {
  task_ = P2PNewTask(o_.url_text.c_str(), o_.dir.c_str(), kResumeStartMode);
  if (!task_) return Fail("the library refused the download of " + o_.url_text + " into " + o_.dir);
  std::fprintf(Ui(), "get: downloading %s into %s\n", o_.url.name.c_str(), o_.dir.c_str());
  for (;;) {
    const Snapshot s = Read();
    ShowProgress(s);
    if (s.state == kStateDone) {
      Summary("complete and verified", s);
      return o_.share ? Share() : 0;
    }
    if (s.state == kStatePaused) {
      // Nothing here pauses the task: its thread stopped early, which only
      // a full disk does.
      const uint64_t free_bytes = FreeBytes(o_.dir);
      if (free_bytes < kDiskFullFreeBytes) {
        return Fail("disk full: " + HumanBytes(static_cast<double>(free_bytes)) +
                    " free on the file system of " + o_.dir +
                    "; what is held is kept: make room and run again to resume");
      }
      return Fail("the download stopped before the end (" +
                  HumanBytes(static_cast<double>(free_bytes)) + " free); run again to resume");
    }
    if (s.total == 0 && s.state != kStateChecking) {
      if (const int rc = DiagnoseMissingSeed()) return rc;
    }
    if (const int rc = CheckCompletable(s)) return rc;
    if (const int sig = node_->WaitForStop(kTickMs)) {
      bar_.Finish();
      std::fprintf(Ui(), "get: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      const Snapshot last = Read();
      if (!node_->Close()) std::fprintf(UiErr(), "mivoro get: the library's shutdown timed out\n");
      Summary("interrupted", last);
      return 130;
    }
  }
}

int RunGet(const std::vector<std::string>& args) {
  GetOptions o;
  if (const int rc = ParseOptions(args, &o)) return rc;
  // A directory holding another game is never downloaded into; say so
  // rather than wait for a seed that will not be taken.
  GameUrl held;
  std::string why;
  if (ReadGameUrlOfDir(o.dir, &held, &why) == 0 && held.game != o.url.game) {
    std::fprintf(UiErr(), "mivoro get: %s holds another game (%s, number %u)\n", o.dir.c_str(),
                 held.name.c_str(), held.game);
    return 1;
  }
  std::error_code ec;
  const bool dir_was_there = std::filesystem::exists(o.dir, ec);
  if (!PrepareGameDir(o.dir, &why)) {
    std::fprintf(UiErr(), "mivoro get: %s\n", why.c_str());
    return 1;
  }
  HostNode node;
  if (!node.Start("mivoro-get", &o.node, &why)) {
    std::fprintf(UiErr(), "mivoro get: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(Ui(), "get: node on UDP %u / TCP %u, client type %u\n", o.node.port,
               o.node.port + 10, o.node.client_type);
  Download download(o, &node);
  const int rc = download.Run();
  if (!node.Close()) std::fprintf(UiErr(), "mivoro get: the library's shutdown timed out\n");
  // A failed first attempt leaves no empty directory behind (remove takes
  // only an empty one).
  if (rc == 1 && !dir_was_there) std::filesystem::remove(o.dir, ec);
  return rc;
}

}  // namespace

MIVORO_COMMAND(get, "get",
               "get URL DIR [--tracker H:P]... [--name-server H:P]... [--give-up S] [--share]",
               "download a game into DIR (resumes), optionally sharing it afterwards", &RunGet,
               kGetHelp);

}  // namespace mivoro_cli
