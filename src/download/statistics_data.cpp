#include "download/statistics_data.h"

#include "runtime/tee_time.h"

namespace {

// A sample may come this much early: the 1 s maintenance timer runs on a
// 200 ms tick and can fire a little before a full period has passed.
constexpr uint32_t kSampleSlackMs = 50;

}  // namespace

void StatisticsData::AddReceived(uint32_t bytes, bool count_as_speed) {
  received_.fetch_add(bytes, kRelaxed);
  if (count_as_speed) download_pending_ += bytes;
}

void StatisticsData::AddUploaded(uint32_t bytes) { upload_pending_ += bytes; }

void StatisticsData::AddDiscarded(uint32_t bytes) { discarded_.fetch_add(bytes, kRelaxed); }

void StatisticsData::ResetReceived() {
  received_.store(0, kRelaxed);
  download_pending_ = 0;
}

void StatisticsData::UpdateSpeed() { UpdateSpeed(tee_get_tick()); }

void StatisticsData::UpdateSpeed(uint32_t now_ms) {
  if (period_ms_ == 0) return;
  if (last_sample_ms_ != 0 && now_ms >= last_sample_ms_ &&
      now_ms - last_sample_ms_ + kSampleSlackMs < period_ms_) {
    return;
  }
  last_sample_ms_ = now_ms;
  const uint32_t i = sample_count_ % kSamples;
  download_[i].store(static_cast<uint32_t>(uint64_t{download_pending_} * 1000 / period_ms_),
                     kRelaxed);
  upload_[i].store(static_cast<uint32_t>(uint64_t{upload_pending_} * 1000 / period_ms_), kRelaxed);
  ++sample_count_;

  const uint32_t taken = sample_count_ > 3 ? kSamples : sample_count_;
  uint64_t down = 0;
  uint64_t up = 0;
  for (int k = 0; k < kSamples; ++k) {
    down += download_[k].load(kRelaxed);
    up += upload_[k].load(kRelaxed);
  }
  average_download_.store(static_cast<uint32_t>(down / taken), kRelaxed);
  average_upload_.store(static_cast<uint32_t>(up / taken), kRelaxed);
  download_pending_ = 0;
  upload_pending_ = 0;
}

uint32_t StatisticsData::NonZeroAverage(const Samples& samples) {
  uint64_t sum = 0;
  uint32_t n = 0;
  for (const auto& s : samples) {
    uint32_t v = s.load(kRelaxed);
    if (v == 0) continue;
    sum += v;
    ++n;
  }
  return n == 0 ? 0 : static_cast<uint32_t>(sum / n);
}

uint64_t StatisticsData::GetDownloaded() const {
  // Discards counted before a ResetReceived can exceed what is left; the
  // figure then stops at 0 instead of wrapping to a huge size.
  uint64_t received = received_.load(kRelaxed);
  uint64_t discarded = discarded_.load(kRelaxed);
  return received > discarded ? received - discarded : 0;
}
