// Sending from a file on Windows goes through the caller's own read and send:
// TransmitFile wants the socket's overlapped I/O and moves the file's shared
// position, and the blocks served are read into the upload cache anyway.
#include "runtime/tee_send_file.h"

int64_t tee_send_file(tee_socket_t s, tee_file_t file, uint64_t offset, uint32_t length) {
  (void)s;
  (void)file;
  (void)offset;
  (void)length;
  return -1;
}

// A hint only; the system's read-ahead serves the sequential reads.
void tee_file_prefetch(tee_file_t file, uint64_t offset, uint64_t length) {
  (void)file;
  (void)offset;
  (void)length;
}
