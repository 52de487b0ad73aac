/*
 * Draws one progress line on a terminal stream, rewritten in place with a carriage return and
 * throttled by a steady-clock millisecond timer; HumanBytes turns the byte counts and the rate
 * into binary units. Update does all the drawing, and Finish ends the line and clears drawn_, so
 * the next Update draws at once.
 */
#include "progress_bar.h"

#include <chrono>
#include <unistd.h>

namespace mivoro_cli {

static uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Scaling stops at TiB, so larger values show as thousands of TiB; 1536 becomes 1.5 KiB.
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  // Plain bytes print with no decimal ("512 B"); scaled units print with one.
  std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, kUnits[u]);
  return buf;
}

ProgressBar::ProgressBar(FILE* out) : out_(out), enabled_(isatty(fileno(out)) != 0) {}

void ProgressBar::Update(uint64_t done, uint64_t total, double rate, const std::string& text) {
  if (!enabled_) return;
  uint64_t now = NowMs();
  // Redraws less than 100 ms apart are skipped, except the first one and any where done equals
  // total, so the final state is always shown.
  if (drawn_ && now - last_draw_ms_ < 100 && done != total) return;
  last_draw_ms_ = now;
  drawn_ = true;
  constexpr int kWidth = 30;
  // A zero total counts as complete, which avoids dividing by zero.
  double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  if (frac > 1.0) frac = 1.0;
  int filled = static_cast<int>(frac * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::string shown = text.size() > 40 ? "..." + text.substr(text.size() - 37) : text;
  std::fprintf(out_, "\r[%s] %5.1f%% %s/%s %s/s %-40s", bar.c_str(), frac * 100.0,
               HumanBytes(static_cast<double>(done)).c_str(),
               HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str(),
               shown.c_str());
  std::fflush(out_);
}

void ProgressBar::Finish() {
  if (drawn_) std::fprintf(out_, "\n");
  drawn_ = false;
}

}  // namespace mivoro_cli
