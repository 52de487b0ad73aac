// Process-wide speed limiter: a download and an upload limit (bytes per
// second, 0 = unlimited) turned into per-tick budgets every 200 ms tick.
//
// Thread safety: every method may be called from any thread. The limits are
// set by host threads, Tick() runs on the owner of the limiter timer, the
// budget is consumed by sending threads.
#pragma once

#include <atomic>
#include <cstdint>

class CSpeedLimiter {
 public:
  static constexpr uint32_t kTicksPerSecond = 5;  // 200 ms ticks
  static constexpr uint32_t kMaxBoostTasks = 5;

  void SetLimits(uint32_t download, uint32_t upload);
  uint32_t DownloadLimit() const { return download_limit_.load(std::memory_order_relaxed); }
  uint32_t UploadLimit() const { return upload_limit_.load(std::memory_order_relaxed); }

  // The limit in force with `active_tasks` downloads running: each running
  // download beyond the first adds a tenth, up to five downloads.
  static uint32_t EffectiveLimit(uint32_t limit, uint32_t active_tasks);

  // Refills both per-tick budgets.
  void Tick(uint32_t active_tasks);

  // Whether `bytes` may be sent now; *budget gets the remaining upload budget
  // (0 and permission when no upload limit is set).
  bool QueryUpload(uint32_t* budget) const;
  // Lowers the upload budget by n, not below 0.
  void ConsumeUpload(uint32_t n);
  uint32_t DownloadBudget() const { return download_budget_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> download_limit_{0};
  std::atomic<uint32_t> upload_limit_{0};
  std::atomic<uint32_t> upload_budget_{0};
  std::atomic<uint32_t> download_budget_{0};
};
