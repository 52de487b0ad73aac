// The system log (one process-wide, level-filtered, buffered log written to a
// daily file under "<state dir>/log/"), module logs (named, unfiltered
// trace files under "<state dir>/DownCoreLog/"; the state directory is the
// program directory or its fallback, runtime/tee_state_dir.h) and coloured console
// prints. Every log call passes its function and line, see SYSLOG/MODLOG.
//
// Thread safety: CSystemLog and ColorPrintf may be called from any thread.
// A CModuleLog created with locked=true may be written from any thread; one
// created unlocked belongs to one thread.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/tee_time.h"

// Levels. Messages above the current level are dropped.
enum TeeLogLevel : int {
  LOG_EMERG = 0,
  LOG_ALERT = 1,
  LOG_CRIT = 2,
  LOG_ERR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
};

class CSystemLog {
 public:
  // threshold 0 keeps the current flush threshold.
  static void Init(uint32_t flush_threshold, int level, int echo);
  static int Log(int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // End-of-file position before the write, or -1. Takes the log's lock.
  static int64_t Flush();
  static void Uninit();
};

class CModuleLog {
 public:
  CModuleLog(const char* name, bool locked);
  ~CModuleLog();  // flushes
  CModuleLog(const CModuleLog&) = delete;
  CModuleLog& operator=(const CModuleLog&) = delete;
  // Bytes appended, or -1. The format supplies its own prefix and newline.
  int Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int Flush();  // 0, or -1
  // Deletes the files (never folders) in the module-log folder whose last
  // write lies more than two days back. Flush runs it every 10 minutes.
  // Number of files deleted, or -1 when the folder cannot be listed.
  int CleanUp();
  size_t Buffered() const;  // bytes not yet written

 private:
  static int CleanUpDir(const std::string& dir);
  struct State;
  std::unique_ptr<State> state_;
};

// colour: 1 red, 2 green, 3 yellow, other: plain. Always 0. Colours are
// ANSI escapes, written only when standard output is a terminal.
int ColorPrintf(int color, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The folder that holds "log" and "DownCoreLog": the state directory, or
// the MIVORO_LOG_DIR environment variable when set, or the directory given
// here (tests; null drops the override).
void tee_log_set_base_dir_for_test(const char* dir);
std::string tee_log_base_dir();

namespace system_log_detail {
// Serialises system-log appends and flushes and every coloured console
// print, so coloured text never interleaves with other console lines.
std::recursive_mutex& ConsoleMutex();
// Writes len bytes to standard output in the colour (codes of ColorPrintf);
// call with ConsoleMutex held.
void WriteColored(int color, const char* text, size_t len);
}  // namespace system_log_detail

// Call-site helpers: SYSLOG(LOG_ERR, "REG", "Register fail %d", n) writes
// "(Func:line )Register fail 5"; MODLOG(log, "RECV %d\n", n) writes
// "hh:mm:ss.mmm-[Func:(line:N)]RECV 5\n".
#define SYSLOG(level, tag, fmt, ...) \
  CSystemLog::Log((level), (tag), "(%s:%d )" fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define MODLOG(log, fmt, ...)                                                        \
  (log).Write("%s-[%s:(line:%d)]" fmt, tee_time_text(), __func__, __LINE__ __VA_OPT__(, ) \
              __VA_ARGS__)
