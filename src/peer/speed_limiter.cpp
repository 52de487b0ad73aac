/*
 * Turns the byte-per-second limits into per-tick budgets, raised by the number of running
 * downloads, and lets senders check and draw down the upload budget atomically.
 */
#include "peer/speed_limiter.h"

#include <algorithm>

void CSpeedLimiter::SetLimits(uint32_t download, uint32_t upload) {
  download_limit_.store(download, std::memory_order_relaxed);
  upload_limit_.store(upload, std::memory_order_relaxed);
}

uint32_t CSpeedLimiter::EffectiveLimit(uint32_t limit, uint32_t active_tasks) {
  if (limit == 0) return 0;
  uint32_t n = std::min(active_tasks, kMaxBoostTasks);
  if (n < 2) return limit;
  // Example: limit 1000 with 3 tasks gives 1000 + 2 * 100 = 1200; the sum is done in 64 bits and
  // clamped to UINT32_MAX.
  uint64_t boosted = static_cast<uint64_t>(limit) + (n - 1) * static_cast<uint64_t>(limit / 10);
  return static_cast<uint32_t>(std::min<uint64_t>(boosted, UINT32_MAX));
}

void CSpeedLimiter::Tick(uint32_t active_tasks) {
  upload_budget_.store(EffectiveLimit(UploadLimit(), active_tasks) / kTicksPerSecond,
                       std::memory_order_relaxed);
  download_budget_.store(EffectiveLimit(DownloadLimit(), active_tasks) / kTicksPerSecond,
                         std::memory_order_relaxed);
}

bool CSpeedLimiter::QueryUpload(uint32_t* budget) const {
  if (UploadLimit() == 0) {
    if (budget) *budget = 0;
    return true;
  }
  uint32_t left = upload_budget_.load(std::memory_order_relaxed);
  if (budget) *budget = left;
  return left != 0;
}

void CSpeedLimiter::ConsumeUpload(uint32_t n) {
  uint32_t cur = upload_budget_.load(std::memory_order_relaxed);
  // Compare-and-swap loop so concurrent senders never push the budget below zero; on failure
  // compare_exchange_weak reloads cur and the new value is recomputed.
  while (!upload_budget_.compare_exchange_weak(cur, cur > n ? cur - n : 0,
                                               std::memory_order_relaxed)) {
  }
}
