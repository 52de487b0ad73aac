// The file-call watcher: a handle's path is looked up only while one is
// installed.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_file_observer.h"
#include "runtime/win32/tee_file_observer_win32.h"
#include "runtime/win32/tee_win32_util.h"

namespace {
std::atomic<tee_file_observer_fn> g_observer{nullptr};
std::atomic<void*> g_context{nullptr};

// "\\?\C:\dir\file" from the system, reported as "C:/dir/file" like every
// other path the library passes around.
std::string Normalised(const char* text) {
  if (std::strncmp(text, "\\\\?\\", 4) == 0) text += 4;
  return tee_native_path(text);
}
}  // namespace

std::string tee_win32_handle_path(HANDLE h) {
  char buf[MAX_PATH * 4];
  const DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= sizeof buf) return std::string();
  return Normalised(buf);
}

void tee_file_set_observer(tee_file_observer_fn fn, void* context) {
  g_context.store(context);
  g_observer.store(fn);
}

bool tee_file_observed() { return g_observer.load(std::memory_order_relaxed) != nullptr; }

void tee_file_notify_handle(TeeFileEvent event, int fd, uint64_t offset, uint64_t count) {
  tee_file_observer_fn fn = g_observer.load();
  if (!fn) return;
  const std::string path = tee_win32_handle_path(tee_win32_handle(fd));
  fn(TeeFileCall{event, path.c_str(), nullptr, offset, count}, g_context.load());
}

void tee_file_notify_rename(const char* from, const char* to) {
  tee_file_observer_fn fn = g_observer.load();
  if (!fn) return;
  // The renamed file's path as a handle to it would report it.
  std::string path = tee_native_path(to);
  HANDLE h = CreateFileA(tee_win32_path(to).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const std::string resolved = tee_win32_handle_path(h);
    if (!resolved.empty()) path = resolved;
    CloseHandle(h);
  }
  fn(TeeFileCall{TeeFileEvent::kRename, path.c_str(), from, 0, 0}, g_context.load());
}
