/*
 * Prints a node's serving status from the library's process-wide counters, throttled by the time
 * since the last print. The constructor's reading of served bytes is the baseline for the first
 * rate. On a terminal the line is redrawn in place and Finish ends it.
 */
#include "share_status.h"

#include <unistd.h>

#include "mivoro/mivoro_host.h"

namespace mivoro_cli {

namespace {
// A terminal line follows the rate closely; a log gets a line every few
// seconds, enough to follow a long run without flooding it.
constexpr std::chrono::milliseconds kTerminalEvery{1000};
constexpr std::chrono::milliseconds kPlainEvery{5000};
}  // namespace

ShareStatus::ShareStatus(FILE* out, std::string prefix)
    : out_(out),
      prefix_(std::move(prefix)),
      terminal_(isatty(fileno(out)) != 0),
      last_served_(mivoro_served_data_bytes()) {}

void ShareStatus::Tick() {
  const Clock::time_point now = Clock::now();
  const auto every = terminal_ ? kTerminalEvery : kPlainEvery;
  // last_ starts at construction, so the first print comes only after a full interval.
  if (now - last_ < every) return;
  const uint64_t served = mivoro_served_data_bytes();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  // 5,000,000 more bytes over 5.0 s gives 1,000,000 B/s, shown as "976.6 KiB/s".
  rate_ = seconds > 0 ? static_cast<double>(served - last_served_) / seconds : 0;
  last_ = now;
  last_served_ = served;
  const unsigned partners = mivoro_served_peer_count(kPartnerWindowMs);
  if (terminal_) {
    // The trailing spaces cover what is left of a longer earlier line.
    std::fprintf(out_, "\r%s: partners %u, upload %s/s, served %s   ", prefix_.c_str(), partners,
                 HumanBytes(rate_).c_str(), HumanBytes(static_cast<double>(served)).c_str());
    std::fflush(out_);
    drawn_ = true;
  } else {
    // Log lines give the exact byte count rather than a scaled unit.
    std::fprintf(out_, "%s: partners %u, upload %s/s, served %llu bytes\n", prefix_.c_str(),
                 partners, HumanBytes(rate_).c_str(), static_cast<unsigned long long>(served));
  }
}

void ShareStatus::Finish() {
  if (drawn_) std::fprintf(out_, "\n");
  drawn_ = false;
}

}  // namespace mivoro_cli
