// A watcher of the calls that decide what survives a power cut: data
// written to a file, data flushed to the disk, a file renamed into place and
// a file's modification time set. Tests install one to check the order in
// which the library makes state durable; nothing installs one in
// production, where each call costs one relaxed load.
//
// Thread safety: the watcher is called on the thread making the call, after
// the call succeeded; it must be safe from every thread that touches files.
// Install and remove it while no other thread is inside a file call.
#pragma once

#include <cstdint>

enum class TeeFileEvent {
  kWrite,    // `path` got `count` bytes at `offset` (tee_write_file_offset)
  kSync,     // `path`'s data is on the disk (tee_file_sync, tee_file_datasync)
  kRename,   // `path` now has the bytes of `from` (tee_rename)
  kSetTime,  // `path` got a modification time (tee_set_file_lastwrite_time_fd)
};

struct TeeFileCall {
  TeeFileEvent event;
  const char* path;  // the file's own path (for handles: as the system names it)
  const char* from;  // kRename only, else null
  uint64_t offset;
  uint64_t count;
};

using tee_file_observer_fn = void (*)(const TeeFileCall& call, void* context);

// Installs `fn` (null removes it).
void tee_file_set_observer(tee_file_observer_fn fn, void* context);
