#include "lan_order.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "command.h"
#include "host_event_text.h"
#include "mivoro/mivoro.h"

namespace mivoro_cli {

namespace {

// Even ids register with the trackers a node is given; odd ones register
// nowhere (and add no default servers).
constexpr uint64_t kRegisteringClientId = 2;
constexpr uint64_t kSilentClientId = 1;
constexpr uint16_t kFirstPort = 7500;
// How long Next waits between looks at the stop signals.
constexpr int kSignalPollMs = 100;
// Progress lines of a plain (not terminal) output: at most this often.
constexpr auto kPlainEvery = std::chrono::seconds(2);

// The events reach the main thread through this queue: the callback runs on
// the library's threads and must not block.
struct EventQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<OrderEvent> events;
};
EventQueue g_queue;

int CollectEvent(int command, const unsigned char* data, int length, int key) {
  OrderEvent e;
  e.command = command;
  e.key = key;
  if (data && length > 0) e.data.assign(data, data + length);
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    g_queue.events.push_back(std::move(e));
  }
  g_queue.ready.notify_one();
  // An orderer is asked for no directory; a deploy this node did not order
  // is refused.
  return command == MIVORO_CMD_GET_GAME_SAVE_DIR ? -1 : 0;
}

int NewKey() {
  std::random_device random;
  const int key = static_cast<int>(random() & 0x7FFFFFFF);
  return key != 0 ? key : 1;
}

}  // namespace

int ParseOrderArguments(const std::vector<std::string>& args,
                        const std::vector<OrderOption>& options, NodeSettings* settings,
                        std::vector<std::string>* positional, std::string* why) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const OrderOption* option = nullptr;
    for (const OrderOption& o : options) {
      if (a == o.name) option = &o;
    }
    if (option) {
      if (i + 1 >= args.size() || !option->take(args[++i])) {
        *why = option->why;
        return -1;
      }
      continue;
    }
    const int taken = TakeNodeOption(args, &i, false, settings, why);
    if (taken < 0) return -1;
    if (taken > 0) continue;
    if (a.size() > 1 && a[0] == '-') {
      *why = "unknown option " + a;
      return -1;
    }
    positional->push_back(a);
  }
  return 0;
}

OrderSession::OrderSession(const char* verb) : verb_(verb), key_(NewKey()) {}

OrderSession::~OrderSession() { Close(); }

bool OrderSession::Start(NodeSettings* s, std::string* why) {
  const uint64_t id = s->trackers.empty() ? kSilentClientId : kRegisteringClientId;
  const std::string name = std::string("mivoro-") + verb_;
  return StartLibrary(name.c_str(), id, &CollectEvent, kFirstPort, s, &running_, why);
}

bool OrderSession::StartSharing(NodeSettings* settings, const std::string& url,
                                const std::string& dir) {
  std::string why;
  if (!Start(settings, &why)) {
    std::fprintf(UiErr(), "mivoro %s: %s\n", verb_, why.c_str());
    return false;
  }
  if (P2PAddShareFile(url.c_str(), dir.c_str()) != 0) {
    std::fprintf(UiErr(), "mivoro %s: cannot share %s (%s)\n", verb_, dir.c_str(), url.c_str());
    return false;
  }
  return true;
}

OrderSession::Wait OrderSession::Next(OrderEvent* out) {
  for (;;) {
    std::unique_lock<std::mutex> lock(g_queue.lock);
    g_queue.ready.wait_for(lock, std::chrono::milliseconds(kSignalPollMs),
                           [] { return !g_queue.events.empty(); });
    while (!g_queue.events.empty()) {
      OrderEvent e = std::move(g_queue.events.front());
      g_queue.events.pop_front();
      const bool damaged = e.command == MIVORO_CMD_GAME_NEED_FIX && game_ != 0 &&
                           PayloadBe32(e.bytes(), e.length(), 0) == game_;
      if (e.key == key_ || damaged) {
        *out = std::move(e);
        return Wait::kEvent;
      }
      std::fprintf(Ui(), "%s: event %s of another order (key %d): %s\n", verb_,
                   HostEventName(e.command), e.key,
                   DescribeHostEvent(e.command, e.bytes(), e.length()).c_str());
    }
    lock.unlock();
    if (signals_.WaitForStop(0) != 0) return Wait::kStopped;
  }
}

bool OrderSession::Close() {
  if (!running_) return true;
  running_ = false;
  return P2PClose() == 0;
}

TransferProgress::TransferProgress(FILE* out, const char* verb)
    : out_(out), verb_(verb), bar_(out), first_at_(Clock::now()) {}

void TransferProgress::Update(uint64_t done, uint64_t total, double rate) {
  // The first report may come before the target knows what it needs.
  if (total == 0) return;
  const auto now = Clock::now();
  if (rate < 0) {
    // The average since the order went: a small transfer may be reported
    // only once, whole.
    const double seconds = std::chrono::duration<double>(now - first_at_).count();
    rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  }
  if (bar_.enabled()) {
    bar_.Update(done, total, rate, "");
    return;
  }
  if (done == last_done_) return;
  if (now - last_line_ < kPlainEvery && done != total) return;
  last_line_ = now;
  last_done_ = done;
  std::fprintf(out_, "%s: %s of %s (%llu of %llu bytes), %s/s\n", verb_,
               HumanBytes(static_cast<double>(done)).c_str(),
               HumanBytes(static_cast<double>(total)).c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
               HumanBytes(rate).c_str());
}

void TransferProgress::Finish() { bar_.Finish(); }

}  // namespace mivoro_cli
