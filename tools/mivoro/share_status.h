// The status of a node that serves games ("share", "get --share"): the
// nodes it sent data to lately and its upload rate, from the process-wide
// totals of mivoro_host.h. On a terminal one line is redrawn; otherwise a
// plain line is printed every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "progress_bar.h"

namespace mivoro_cli {

class ShareStatus {
 public:
  // `prefix` starts every line ("share", "get").
  ShareStatus(FILE* out, std::string prefix);
  // Call often (a few times a second); prints when it is time.
  void Tick();
  // Ends a redrawn line.
  void Finish();

  // Nodes sent data within this window count as partners being served.
  static constexpr uint32_t kPartnerWindowMs = 10000;

 private:
  using Clock = std::chrono::steady_clock;
  FILE* out_;
  std::string prefix_;
  bool terminal_;
  bool drawn_ = false;
  Clock::time_point last_ = Clock::now();
  uint64_t last_served_;
  double rate_ = 0;
};

}  // namespace mivoro_cli
