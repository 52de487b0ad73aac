// RingBuffer's socket and file transfers, all through the tee_ wrappers.
#include <algorithm>
#include <cstdio>

#include "base/ring_buffer.h"

int RingBuffer::Write(tee_socket_t s, int count) {
  if (IsFrozen()) return -1;
  // A count of 0 or less, or above the buffered length, means all. Example: length 100 and count
  // 40 send 40; if tee_send reports 30, only 30 are drained and 70 remain.
  const uint32_t n =
      (count <= 0 || static_cast<uint32_t>(count) > m_nLength) ? m_nLength : static_cast<uint32_t>(count);
  if (n == 0) return 0;
  const int32_t sent = tee_send(s, m_pData, n, 0);
  if (sent > 0) Drain(static_cast<size_t>(sent));
  return sent;
}

int RingBuffer::Read(tee_socket_t s, int count) {
  if (!CanModify()) return -1;
  uint32_t readable = 0;
  uint64_t amount;
  // When the pending amount is unknown or zero, a 512 KiB read is tried.
  if (tee_ioctl(s, TEE_FIONREAD, &readable) != 0 || readable == 0) {
    amount = kSocketReadSize;
  } else {
    amount = readable;
    if (readable > kSocketReadSize && (count < 0 || readable > static_cast<uint32_t>(count))) {
      // A large backlog is taken in steps that grow with the buffer, so one
      // call never allocates far beyond what the buffer already holds.
      const uint64_t cap = std::max<uint64_t>(uint64_t{m_nCapacity} * 4, kSocketReadSize);
      // Example: 3 MiB pending with capacity 256 KiB gives a cap of max(1 MiB, 512 KiB) = 1 MiB.
      amount = std::min<uint64_t>(amount, cap);
    }
  }
  uint64_t n = (count < 0 || static_cast<uint64_t>(count) > amount) ? amount : static_cast<uint64_t>(count);
  if (n == 0) return 0;
  if (Expand(n) != 0) return -1;
  // A successful Expand leaves at least n bytes of tail; the min keeps the receive inside the
  // block either way.
  n = std::min<uint64_t>(n, Tail());
  const int32_t got = tee_recv(s, m_pData + m_nLength, static_cast<uint32_t>(n), 0);
  if (got < 0) return -1;
  // Orderly close: nothing is appended.
  if (got == 0) return 0;
  m_nLength += static_cast<uint32_t>(got);
  return got;
}

int RingBuffer::WriteFile(tee_file_t f, int64_t count) {
  if (IsFrozen() || f == TEE_INVALID_FILE) return -1;
  const uint32_t n = (count <= 0 || static_cast<uint64_t>(count) > m_nLength)
                         ? m_nLength
                         : static_cast<uint32_t>(count);
  uint32_t done = 0;
  // Partial writes are continued until all n bytes are written or a write returns 0 or less.
  while (done < n) {
    const int32_t w = tee_write(f, m_pData + done, n - done);
    if (w <= 0) {
      // What reached the file leaves the buffer; the rest stays for a retry.
      Drain(done);
      return -1;
    }
    done += static_cast<uint32_t>(w);
  }
  Drain(done);
  return static_cast<int>(done);
}

int RingBuffer::ReadFile(tee_file_t f, int64_t count) {
  if (!CanModify() || f == TEE_INVALID_FILE) return -1;
  const uint64_t size = tee_file_get_fd_size(f);
  const uint64_t pos = tee_tell(f);
  if (size == TEE_FILE_FAIL64 || pos == TEE_FILE_FAIL64) return -1;
  // A position past the end leaves 0 remaining, and the call returns 0 as at the end of the file.
  const uint64_t remaining = size > pos ? size - pos : 0;
  uint64_t n = (count < 0 || static_cast<uint64_t>(count) > remaining) ? remaining
                                                                       : static_cast<uint64_t>(count);
  if (n == 0) return 0;
  // One call reads at most kMaxCapacity - 1 bytes.
  if (n > kMaxCapacity - 1 || Expand(n) != 0) return -1;
  uint64_t got = 0;
  while (got < n) {
    const uint32_t r = tee_read(f, m_pData + m_nLength + got, static_cast<uint32_t>(n - got));
    if (r == 0) break;  // failure, or the file shrank under us
    got += r;
  }
  // A read that returns nothing counts as failure. A short read appends what arrived and returns
  // that count.
  if (got == 0) return -1;
  m_nLength += static_cast<uint32_t>(got);
  return static_cast<int>(got);
}

int RingBuffer::LoadFile(const char* path) {
  if (path == nullptr || !CanModify()) return -1;
  tee_file_t f = tee_file_open(path);
  if (f == TEE_INVALID_FILE) return -1;
  const int r = ReadFile(f, -1);
  // The file is closed whatever ReadFile returned.
  tee_close_file(f);
  return r;
}

int RingBuffer::SaveFile(const char* path, int64_t count) {
  if (path == nullptr || IsFrozen()) return -1;
  // Existing content is truncated first, so a failed write can leave a short or empty file.
  tee_file_t f = tee_file_open_ex(path, TEE_O_RDWR | TEE_O_CREAT | TEE_O_TRUNC, TEE_ATTR_NORMAL);
  if (f == TEE_INVALID_FILE) return -1;
  const int r = WriteFile(f, count);
  tee_close_file(f);
  return r;
}
