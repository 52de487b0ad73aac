// A one-line progress bar for terminals; silent when the stream is not one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mivoro_cli {

class ProgressBar {
 public:
  explicit ProgressBar(FILE* out);
  // done/total in bytes; `text` is shown after the figures (a file name).
  // Redraws at most ten times a second.
  void Update(uint64_t done, uint64_t total, double rate_bytes_per_s, const std::string& text);
  void Finish();  // ends the line if one was drawn
  bool enabled() const { return enabled_; }

 private:
  FILE* out_;
  bool enabled_;
  bool drawn_ = false;
  uint64_t last_draw_ms_ = 0;
};

std::string HumanBytes(double bytes);

}  // namespace mivoro_cli
