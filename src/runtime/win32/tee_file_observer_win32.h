// Reports file calls to the watcher of tee_file_observer.h.
#pragma once

#include <cstdint>

#include "runtime/tee_file_observer.h"

// Whether a watcher is installed (a cheap test before building arguments).
bool tee_file_observed();
void tee_file_notify_handle(TeeFileEvent event, int fd, uint64_t offset, uint64_t count);
void tee_file_notify_rename(const char* from, const char* to);
