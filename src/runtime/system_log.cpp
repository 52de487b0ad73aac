// The process-wide system log: level-filtered lines buffered in memory and
// appended to "<base>/log/yyyy-mm-dd.log" when the buffer passes its
// threshold, every 30 s, on an emergency message and on demand.
#include "runtime/system_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_format.h"
#include "runtime/tee_state_dir.h"
#include "runtime/tee_time.h"

namespace {

const char* const kLevelNames[8] = {"LOG_EMERG",   "LOG_ALERT",  "LOG_CRIT", "LOG_ERR",
                                    "LOG_WARNING", "LOG_NOTICE", "LOG_INFO", "LOG_DEBUG"};
constexpr uint32_t kTimedFlushMs = 30000;

// Everything below is guarded by ConsoleMutex().
struct SystemLogState {
  bool initialised = false;
  int level = LOG_WARNING;
  int echo = 0;
  uint32_t flush_threshold = 0x100000;
  bool flushing = false;  // a flush is writing (the "file slot")
  uint32_t last_timed_flush = 0;
  std::string buffer;  // lines not yet written
};

SystemLogState& State() {
  static SystemLogState state;
  return state;
}

std::mutex g_base_mutex;
std::string g_base_override;  // guarded by g_base_mutex

// Appends every byte of `data` at the end of the file; bytes written, or -1
// with `written` telling how many reached the file.
int64_t AppendToFile(const std::string& path, const std::string& data, size_t* written) {
  *written = 0;
  tee_file_t f = tee_file_exists(path.c_str()) == 1 ? tee_file_open_ex(path.c_str(), TEE_O_RDWR, 0)
                                                  : tee_file_create_path(path.c_str());
  if (f == TEE_INVALID_FILE) return -1;
  const uint64_t end = tee_seek(f, 0, TEE_SEEK_END);
  if (end == TEE_FILE_FAIL64) {
    tee_close_file(f);
    return -1;
  }
  while (*written < data.size()) {
    const size_t chunk = std::min<size_t>(data.size() - *written, 0x40000000);
    const int32_t w = tee_write(f, data.data() + *written, static_cast<uint32_t>(chunk));
    if (w <= 0) break;
    *written += static_cast<size_t>(w);
  }
  tee_close_file(f);
  return *written == data.size() ? static_cast<int64_t>(end) : -1;
}

// With the mutex held.
int64_t FlushLocked() {
  SystemLogState& s = State();
  if (s.flushing) return -1;
  s.flushing = true;
  int64_t result = -1;
  const std::string dir = tee_log_base_dir() + "/log/";
  if (tee_mkdir(dir.c_str()) == 0) {
    size_t written = 0;
    const int64_t end = AppendToFile(dir + tee_date_text() + ".log", s.buffer, &written);
    // Lines that reached the file leave the buffer; the rest is retried.
    s.buffer.erase(0, written);
    result = end;
  }
  s.flushing = false;
  return result;
}

void AppendLocked(int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace

// ---- log folder -----------------------------------------------------------------

void tee_log_set_base_dir_for_test(const char* dir) {
  std::lock_guard<std::mutex> lock(g_base_mutex);
  g_base_override = dir == nullptr ? "" : dir;
}

std::string tee_log_base_dir() {
  {
    std::lock_guard<std::mutex> lock(g_base_mutex);
    if (!g_base_override.empty()) return g_base_override;
  }
  const char* env = std::getenv("MIVORO_LOG_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  const char* state = tee_get_state_dir();
  return state != nullptr ? state : ".";
}

std::recursive_mutex& system_log_detail::ConsoleMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// ---- CSystemLog ---------------------------------------------------------------

void CSystemLog::Init(uint32_t flush_threshold, int level, int echo) {
  std::lock_guard<std::recursive_mutex> lock(system_log_detail::ConsoleMutex());
  SystemLogState& s = State();
  s.level = level;
  s.echo = echo;
  if (!s.initialised) {
    s.flushing = false;
    s.initialised = true;
  }
  if (flush_threshold != 0) s.flush_threshold = flush_threshold;
  // Room for a threshold's worth of lines, so logging does not reallocate.
  s.buffer.reserve(s.buffer.size() + s.flush_threshold);
}

int CSystemLog::Log(int level, const char* tag, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(system_log_detail::ConsoleMutex());
  SystemLogState& s = State();
  if (!s.initialised || format == nullptr) return 0;
  if (level < LOG_EMERG || level > LOG_DEBUG) level = LOG_DEBUG;
  if (level > s.level) return 0;
  if (s.buffer.size() > s.flush_threshold) FlushLocked();
  const size_t before = s.buffer.size();
  va_list args;
  va_start(args, format);
  try {
    AppendLocked(level, tag, format, args);
  } catch (const std::bad_alloc&) {
    // Out of memory: this line is lost (no half line stays), the process
    // goes on.
    if (s.buffer.size() > before) s.buffer.resize(before);
  }
  va_end(args);
  return 0;
}

namespace {

void AppendLocked(int level, const char* tag, const char* format, va_list args) {
  SystemLogState& s = State();
  const size_t start = s.buffer.size();
  s.buffer += tee_datetime_text();
  s.buffer += ' ';
  s.buffer += kLevelNames[level];
  s.buffer += ' ';
  s.buffer += tag != nullptr ? tag : "";
  s.buffer += ':';

  tee_append_vformat(&s.buffer, format, args);

  const size_t format_len = std::char_traits<char>::length(format);
  if (format_len == 0 || format[format_len - 1] != '\n') s.buffer += '\n';

  if (s.echo != 0) {
    system_log_detail::WriteColored(level <= LOG_ERR ? 1 : 0, s.buffer.data() + start,
                                    s.buffer.size() - start);
  }
  if (level == LOG_EMERG) FlushLocked();
  const uint32_t now = tee_get_tick();
  if (now - s.last_timed_flush >= kTimedFlushMs) {
    s.last_timed_flush = now;
    FlushLocked();
  }
}

}  // namespace

int64_t CSystemLog::Flush() {
  std::lock_guard<std::recursive_mutex> lock(system_log_detail::ConsoleMutex());
  if (!State().initialised) return -1;
  return FlushLocked();
}

void CSystemLog::Uninit() {
  std::lock_guard<std::recursive_mutex> lock(system_log_detail::ConsoleMutex());
  SystemLogState& s = State();
  if (!s.initialised) return;
  FlushLocked();
  s.initialised = false;
  s.buffer.clear();
  s.buffer.shrink_to_fit();
}
