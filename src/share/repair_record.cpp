/*
 * Appends game numbers, one a line, to repair-id.task in the state directory. A process-wide mutex
 * keeps this process's seek-and-write pairs apart, and a failing open is retried with pauses
 * between attempts.
 */
#include "share/repair_record.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "runtime/tee_file.h"
#include "runtime/tee_state_dir.h"
#include "runtime/tee_task.h"

namespace {

constexpr const char* kRepairFileName = "/repair-id.task";

// Seek-to-end and write are two steps: writers of this process must not
// interleave them and overwrite each other's line.
std::mutex& AppendLock() {
  // Allocated and never destroyed, so the lock stays usable however late a write happens.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

std::string RepairRecordPath() {
  const char* dir = tee_get_state_dir();
  return dir ? std::string(dir) + kRepairFileName : std::string();
}

int WriteRepairRecord(uint32_t game_number) {
  const std::string path = RepairRecordPath();
  if (path.empty()) return -1;
  char line[16];
  const int length = std::snprintf(line, sizeof line, "%" PRIu32 "\n", game_number);
  std::lock_guard<std::mutex> guard(AppendLock());
  for (int attempt = 0; attempt < kRepairOpenAttempts; ++attempt) {
    if (attempt > 0) tee_sleep(kRepairRetryMs);
    tee_file_t fd = tee_file_open_ex(path.c_str(), TEE_O_WRONLY | TEE_O_CREAT, 0);
    // Only a failed open is retried. After a successful open, a failed seek or write gives -1 at
    // once.
    if (fd == TEE_INVALID_FILE) continue;
    int rc = -1;
    if (tee_seek(fd, 0, TEE_SEEK_END) != TEE_FILE_FAIL64 &&
        tee_write(fd, line, static_cast<uint32_t>(length)) == length) {
      rc = 0;
    }
    tee_close_file(fd);
    return rc;
  }
  return -1;
}
