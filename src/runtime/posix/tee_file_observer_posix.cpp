// The file-call watcher: a handle's path is looked up only while one is
// installed.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdlib>
#include <string>

#include "runtime/posix/tee_file_observer_posix.h"
#include "runtime/tee_file.h"
#include "runtime/tee_file.h"
#include "runtime/tee_file_observer.h"

namespace {

// Set as a pair by tee_file_set_observer, context first, so a reader that sees a new function also
// finds its context stored.
std::atomic<tee_file_observer_fn> g_observer{nullptr};
std::atomic<void*> g_context{nullptr};

// Reads the descriptor's /proc link. Returns an empty string when the link cannot be read, and at
// most 4095 bytes of path otherwise.
std::string PathOfHandle(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void tee_file_set_observer(tee_file_observer_fn fn, void* context) {
  g_context.store(context);
  g_observer.store(fn);
}

// A relaxed load only. Writers call it before each notify to skip the path look-up when nobody
// watches.
bool tee_file_observed() { return g_observer.load(std::memory_order_relaxed) != nullptr; }

void tee_file_notify_handle(TeeFileEvent event, int fd, uint64_t offset, uint64_t count) {
  tee_file_observer_fn fn = g_observer.load();
  if (!fn) return;
  const std::string path = PathOfHandle(fd);
  fn(TeeFileCall{event, path.c_str(), nullptr, offset, count}, g_context.load());
}

// `from` is passed as the caller gave it. Only `to` is resolved, and it falls back to its
// unresolved native form when realpath fails.
void tee_file_notify_rename(const char* from, const char* to) {
  tee_file_observer_fn fn = g_observer.load();
  if (!fn) return;
  char resolved[4096];
  // The renamed file's path as a handle to it would report it.
  const std::string path = ::realpath(tee_native_path(to).c_str(), resolved) ? std::string(resolved)
                                                                    : tee_native_path(to);
  fn(TeeFileCall{TeeFileEvent::kRename, path.c_str(), from, 0, 0}, g_context.load());
}
