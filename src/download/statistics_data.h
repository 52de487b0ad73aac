// StatisticsData: one game's transfer counters and speeds. Bytes are added as
// packets arrive and leave; once a second UpdateSpeed turns the bytes since
// the last sample into a rate and keeps the last four rates per direction.
//
// Threads: written only on the owning download task's thread. Readers on
// other threads (exports, console) read plain 32/64-bit values that may be
// one sample old; the fields are relaxed atomics so those reads are defined.
#pragma once

#include <atomic>
#include <cstdint>

class StatisticsData {
 public:
  static constexpr int kSamples = 4;

  StatisticsData() = default;
  virtual ~StatisticsData() = default;
  StatisticsData(const StatisticsData&) = delete;
  StatisticsData& operator=(const StatisticsData&) = delete;

  // Received data; only bytes that `count_as_speed` enter the download rate
  // (blocks found on disk count as received, not as speed).
  void AddReceived(uint32_t bytes, bool count_as_speed);
  void AddUploaded(uint32_t bytes);
  void AddDiscarded(uint32_t bytes);
  // Forgets the received bytes and the pending download bytes; the samples
  // and averages stay.
  void ResetReceived();

  // Takes a sample unless the last one is less than a period (minus 50 ms
  // of timer slack) old. `now_ms` is the millisecond tick.
  void UpdateSpeed(uint32_t now_ms);
  void UpdateSpeed();

  // Average of the non-zero samples, so one idle second does not lower it.
  uint32_t GetDownloadSpeed() const { return NonZeroAverage(download_); }
  uint32_t GetUploadSpeed() const { return NonZeroAverage(upload_); }
  // Running averages over the last (up to four) samples.
  uint32_t GetAverageDownload() const { return average_download_.load(kRelaxed); }
  uint32_t GetAverageUpload() const { return average_upload_.load(kRelaxed); }
  // Received minus discarded bytes.
  uint64_t GetDownloaded() const;

  uint64_t ReceivedBytes() const { return received_.load(kRelaxed); }
  uint32_t DiscardedBytes() const { return discarded_.load(kRelaxed); }
  void SetSamplePeriod(uint32_t ms) { period_ms_ = ms; }

 private:
  static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
  using Samples = std::atomic<uint32_t>[kSamples];
  static uint32_t NonZeroAverage(const Samples& samples);

  std::atomic<uint64_t> received_{0};
  Samples download_{};
  Samples upload_{};
  std::atomic<uint32_t> average_download_{0};
  std::atomic<uint32_t> average_upload_{0};
  std::atomic<uint32_t> discarded_{0};
  uint32_t download_pending_ = 0;
  uint32_t upload_pending_ = 0;
  uint32_t last_sample_ms_ = 0;
  uint32_t period_ms_ = 1000;
  uint32_t sample_count_ = 0;
};
