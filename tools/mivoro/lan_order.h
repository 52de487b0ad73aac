// What the orderer's commands ("push", "deploy", "delete") have in common:
// a node of their own whose host callback collects the events of the one
// order they send, told apart from others by the order's key, and a
// progress line for the transfers the target reports.
//
// One session per process: the library has one host callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host_node.h"
#include "progress_bar.h"

namespace mivoro_cli {

// An option of an order command that takes a value, beside the node
// options: `take` checks and keeps the value, false when it is bad; `why`
// is the usage message for a missing or bad value.
struct OrderOption {
  const char* name;
  const char* why;
  std::function<bool(const std::string& value)> take;
};

// Splits an order command's arguments into the node options (trackers,
// client type, port), the command's own `options` and the positional
// words. 0, or -1 with the usage message in *why.
int ParseOrderArguments(const std::vector<std::string>& args,
                        const std::vector<OrderOption>& options, NodeSettings* settings,
                        std::vector<std::string>* positional, std::string* why);

struct OrderEvent {
  int command = 0;
  std::vector<unsigned char> data;
  int key = 0;
  const unsigned char* bytes() const { return data.data(); }
  int length() const { return static_cast<int>(data.size()); }
};

class OrderSession {
 public:
  // `verb` starts every line ("push"). Blocks the stop signals.
  explicit OrderSession(const char* verb);
  // Closes the library when it runs.
  ~OrderSession();
  OrderSession(const OrderSession&) = delete;
  OrderSession& operator=(const OrderSession&) = delete;

  // Starts the node on the settings' port (or a free pair). With trackers
  // the node registers with them (a deploy's target finds this node
  // through them); without, it registers nowhere. False with the reason.
  bool Start(NodeSettings* settings, std::string* why);
  // Start, then shares the complete game of `dir` under `url` (the target
  // fetches from this node). False with the reason printed.
  bool StartSharing(NodeSettings* settings, const std::string& url, const std::string& dir);
  // The key of this session's order: positive, different from run to run.
  int key() const { return key_; }
  // Events of other keys are shown as they come; CMD_GAME_NEED_FIX of
  // `game` is taken whatever its key (a game found damaged while serving
  // it ends a push).
  void WatchGame(uint32_t game) { game_ = game; }

  enum class Wait { kEvent, kStopped };
  // The next event of this order; kStopped after SIGINT or SIGTERM.
  Wait Next(OrderEvent* out);
  // P2PClose: true when the shutdown finished in time.
  bool Close();

  const char* verb() const { return verb_; }

 private:
  const char* verb_;
  HostNode signals_;  // only its signal mask and WaitForStop
  bool running_ = false;
  int key_;
  uint32_t game_ = 0;
};

// Progress of a transfer from the target's reports: a redrawn bar on a
// terminal, otherwise a line at most every few seconds and one at the end.
class TransferProgress {
 public:
  // Create it when the order is sent.
  TransferProgress(FILE* out, const char* verb);
  // `rate` in bytes/s, or a negative value for the average since the order
  // was sent.
  void Update(uint64_t done, uint64_t total, double rate);
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  FILE* out_;
  const char* verb_;
  ProgressBar bar_;
  Clock::time_point first_at_;
  Clock::time_point last_line_{};
  uint64_t last_done_ = UINT64_MAX;
};

}  // namespace mivoro_cli
