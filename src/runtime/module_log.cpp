// Module logs: named, unfiltered trace files appended under
// "<base>/DownCoreLog/" as "yyyy-mm-dd---<name>". Files there that were last
// written more than two days ago are deleted, at most every 10 minutes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "runtime/system_log.h"
#include "runtime/tee_file.h"
#include "runtime/tee_format.h"
#include "runtime/tee_log_os.h"
#include "runtime/tee_time.h"

namespace {

constexpr size_t kFlushAt = 0x40000;          // a write finding more flushes first
constexpr uint32_t kCleanUpEveryMs = 600000;  // 10 minutes
constexpr uint64_t kMaxAgeFiletime = 172800ull * 10000000ull;  // two days in 100 ns

std::string ModuleLogDir() { return tee_log_base_dir() + "/DownCoreLog/"; }

}  // namespace

struct CModuleLog::State {
  std::string name;
  bool locked = false;
  std::mutex mutex;  // used only when locked
  std::string buffer;
  uint32_t last_clean_up = 0;

  // Locks when the log was created with a lock; one-thread logs skip it.
  std::unique_lock<std::mutex> Lock() {
    return locked ? std::unique_lock<std::mutex>(mutex) : std::unique_lock<std::mutex>();
  }
  int FlushLocked();
};

CModuleLog::CModuleLog(const char* name, bool locked) : state_(std::make_unique<State>()) {
  state_->name = name != nullptr ? name : "";
  state_->locked = locked;
  state_->last_clean_up = tee_get_tick();
}

CModuleLog::~CModuleLog() { Flush(); }

int CModuleLog::Write(const char* format, ...) {
  if (format == nullptr) return -1;
  auto lock = state_->Lock();
  // The size check runs under the lock too: another writer may be growing
  // the buffer at the same moment.
  if (state_->buffer.size() > kFlushAt) state_->FlushLocked();
  va_list args;
  va_start(args, format);
  // Out of memory: the text is dropped.
  const int result = tee_append_vformat(&state_->buffer, format, args);
  va_end(args);
  return result;
}

int CModuleLog::Flush() {
  auto lock = state_->Lock();
  return state_->FlushLocked();
}

size_t CModuleLog::Buffered() const {
  auto lock = state_->Lock();
  return state_->buffer.size();
}

int CModuleLog::State::FlushLocked() {
  if (buffer.empty()) return 0;
  const std::string dir = ModuleLogDir();
  if (tee_mkdir(dir.c_str()) != 0) return -1;
  const std::string path = dir + tee_date_text() + "---" + name;
  tee_file_t f = tee_file_exists(path.c_str()) == 1 ? tee_file_open_ex(path.c_str(), TEE_O_RDWR, 0)
                                                  : tee_file_create_path(path.c_str());
  if (f == TEE_INVALID_FILE) return -1;
  int result = 0;
  size_t written = 0;
  if (tee_seek(f, 0, TEE_SEEK_END) == TEE_FILE_FAIL64) {
    result = -1;
  } else {
    while (written < buffer.size()) {
      const size_t chunk = std::min<size_t>(buffer.size() - written, 0x40000000);
      const int32_t w = tee_write(f, buffer.data() + written, static_cast<uint32_t>(chunk));
      if (w <= 0) {
        result = -1;  // the rest stays buffered for the next flush
        break;
      }
      written += static_cast<size_t>(w);
    }
  }
  tee_close_file(f);
  buffer.erase(0, written);

  const uint32_t now = tee_get_tick();
  if (now - last_clean_up > kCleanUpEveryMs) {
    last_clean_up = now;
    CModuleLog::CleanUpDir(dir);
  }
  return result;
}

namespace {

struct CleanUpWalk {
  uint64_t now;
  std::string dir;
  int deleted = 0;
};

int DeleteIfOld(const tee_dir_entry* entry, const char* /*dir*/, void* user) {
  auto* walk = static_cast<CleanUpWalk*>(user);
  if ((entry->attributes & TEE_ATTR_DIRECTORY) != 0) return 0;
  if (entry->last_write_time + kMaxAgeFiletime < walk->now) {
    const std::string path = walk->dir + entry->name;
    if (tee_delete_file(path.c_str()) == 0) ++walk->deleted;
  }
  return 0;
}

}  // namespace

int CModuleLog::CleanUpDir(const std::string& dir) {
  CleanUpWalk walk{tee_filetime_now(), dir};
  if (tee_each_file_in_dir(dir.c_str(), DeleteIfOld, &walk) != 0) return -1;
  return walk.deleted;
}

int CModuleLog::CleanUp() {
  auto lock = state_->Lock();
  state_->last_clean_up = tee_get_tick();
  return CleanUpDir(ModuleLogDir());
}
