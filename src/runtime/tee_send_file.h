// Sending a file's bytes on a connection without copying them through the
// program: the system hands the cached file pages to the socket itself.
// Threads: any; one call per socket at a time.
#pragma once

#include <cstdint>

#include "runtime/tee_file.h"
#include "runtime/tee_socket.h"

// Sends `length` bytes of `file` from `offset` on the blocking socket `s`.
// Returns the bytes sent: `length`, or fewer when the file ended first or
// the socket failed (then tee_get_socket_error() tells why; 0 when the file
// ended). -1 when nothing was sent because this system or file cannot be
// sent so (the caller reads and sends the bytes itself).
int64_t tee_send_file(tee_socket_t s, tee_file_t file, uint64_t offset, uint32_t length);
// Asks the system to start reading a range of `file` into its cache, so a
// later send or read of it does not wait for the disk. A hint: no result.
void tee_file_prefetch(tee_file_t file, uint64_t offset, uint64_t length);
