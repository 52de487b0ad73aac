// RingBuffer: the growable byte queue that carries every packet, socket
// input, log line and file block. Bytes are appended at the back and drained
// from the front; drained room at the front is reused before memory grows,
// and memory grows by doubling from 256 bytes.
//
// A buffer can also be a read-only view of another buffer's bytes
// (assign_part, operator=): the view shares the memory and holds one
// reference on its parent. A buffer whose reference count is 2 or more is
// shared and therefore frozen: everything that would change its content or
// memory (appends, assign, Align, Reset, Expand, Drain, Read, socket and file
// reads) is refused. A view can be drained and read, but never appended to
// or grown. Creating a view adds a reference to the source, so the source
// stays frozen until every view is destroyed or re-pointed.
//
// Thread safety: AddRef and Release are atomic and may be called from any
// thread. Everything else is called by one thread at a time (the buffer's
// owner); a frozen buffer does not change, so its bytes may be read by
// several threads through views.
//
// Results: 0 or a byte count on success, -1 (or null) when refused; a
// refusal never changes the buffer. Lengths above kMaxCapacity (which covers
// negative values passed through a size_t) are refused.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_socket.h"

class RingBuffer {
 public:
  // Largest memory block a buffer may hold (2 GiB); sizes are 32-bit.
  static constexpr uint32_t kMaxCapacity = 0x80000000u;
  // Smallest memory block a growing buffer allocates.
  static constexpr uint32_t kMinCapacity = 256;
  // Default receive size of a socket read (512 KiB).
  static constexpr uint32_t kSocketReadSize = 0x80000;

  // Empty: no memory, capacity 0, one reference, owning.
  RingBuffer();
  // Wraps `memory` holding `size` valid bytes; with `owns` set the memory
  // (from malloc) is freed on destruction. A buffer over memory it does not
  // own copies the bytes into memory of its own before it grows.
  RingBuffer(void* memory, uint32_t size, bool owns);
  // A view releases its parent; an owning buffer frees its memory.
  virtual ~RingBuffer();

  RingBuffer(const RingBuffer&) = delete;

  // ---- reference counting (any thread) ----------------------------------
  // New count. A count of 2 or more freezes the buffer.
  int32_t AddRef();
  // New count; at 0 or less the buffer is deleted (it must come from new).
  virtual int32_t Release();
  int32_t RefCount() const { return m_nRef.load(std::memory_order_acquire); }

  // ---- state ---------------------------------------------------------------
  const uint8_t* Data() const { return m_pData; }
  uint8_t* Data() { return m_pData; }
  uint32_t Length() const { return m_nLength; }
  uint32_t Capacity() const { return m_nCapacity; }
  uint32_t Misalign() const { return m_nMisalign; }
  const RingBuffer* Parent() const { return m_pParent; }
  bool IsView() const { return m_pParent != nullptr; }
  bool IsFrozen() const { return RefCount() >= 2; }
  bool OwnsMemory() const { return m_bOwns; }
  bool Empty() const { return m_nLength == 0; }
  // Free bytes after the valid bytes (0 for views).
  uint32_t Tail() const;

  // ---- becoming a wrapper or a view ------------------------------------------
  // Makes an empty buffer wrap `memory` with `size` valid bytes. -1 when
  // frozen ("RingBuffer assign_buffer error\n") or when the buffer has
  // memory, data or a parent ("RingBuffer assign_buffer not emtpy \n").
  int assign_buffer(void* memory, uint32_t size, bool owns);
  // Makes this buffer a view of `length` bytes of `source`, starting
  // `offset` bytes after the source's first valid byte, and adds a
  // reference to the source. 0 on success or for length 0 (no change); -1
  // when source is this buffer, this buffer is frozen, or the part passes
  // the source's valid bytes.
  int assign_part(RingBuffer& source, size_t offset, size_t length);
  // A view of the whole source. When this buffer already holds valid bytes
  // of its own, the source's bytes are appended instead (a copy).
  RingBuffer& operator=(RingBuffer& source);
  // Appends a copy of the source's valid bytes; refused (printed) on a view
  // or a frozen buffer.
  RingBuffer& operator+=(const RingBuffer& source);

  // ---- appending -------------------------------------------------------------
  // 0, or -1 when refused (view, frozen, too large) or growing fails.
  int Add(const void* bytes, size_t count);
  // Formatted text without a terminating zero: bytes appended, or -1.
  int AddPrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int AddVPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Host byte order. 0 or -1.
  int AddU8(uint8_t v);
  int AddU16(uint16_t v);
  int AddU32(uint32_t v);
  int AddU64(uint64_t v);
  // Network byte order (most significant byte first). 0 or -1.
  int PutU8(uint8_t v);
  int PutU16(uint16_t v);
  int PutU32(uint32_t v);
  int PutU64(uint64_t v);
  // 16-bit length (network order for Put, host order for Add), then the
  // bytes without a zero. -1 for texts longer than 65535 bytes.
  int PutString(const std::string& text);
  int AddString(const std::string& text);
  // 8-bit length, then the bytes without a zero; a null text appends
  // nothing (0). -1 for texts longer than 255 bytes.
  int AddShortText(const char* text);
  // Room for direct writes: Expand(count) and return the first free byte,
  // or null when refused. Commit(count) then adds count written bytes to the
  // length (-1 when count passes the free room).
  uint8_t* Reserve(size_t count);
  int Commit(size_t count);

  // ---- reading and draining ---------------------------------------------------
  // Copies min(count, length) bytes into dst and drains them: that number,
  // or -1 when frozen ("RingBuffer::Read:%d\n").
  int Read(void* dst, size_t count);
  // Fixed-size reads in host byte order: the size, or -1 (nothing consumed)
  // when fewer bytes are buffered or the buffer is frozen.
  int GetU8(uint8_t* v);
  int GetU16(uint16_t* v);
  int GetU32(uint32_t* v);
  int GetU64(uint64_t* v);
  // 16-bit host-order length, then the bytes: bytes consumed, or -1 with
  // nothing consumed when the record is incomplete.
  int GetString(std::string* text);
  // 8-bit length, then the bytes: bytes consumed, or -1 as above.
  int GetShortText(std::string* text);
  // The first line, without its line end (LF, CR, CRLF or LFCR), drained
  // with its line end. Nothing when no line end is buffered or the buffer is
  // frozen; then nothing is consumed.
  std::optional<std::string> Readline();
  // Removes count bytes from the front (all when count >= length). Frozen:
  // prints "RingBuffer::Drain return Error\n" and does nothing.
  void Drain(size_t count);
  // Moves the valid bytes to the start of the memory. Not for views or
  // frozen buffers (no effect).
  void Align();
  // Length 0, misalign 0. Not for views or frozen buffers (no effect).
  void Reset();
  // Makes room for count more bytes after the valid bytes: reuses the room
  // at the front when it is enough, else doubles from 256. 0 (also for
  // views and frozen buffers, which are left alone), or -1 when the memory
  // cannot grow (the content is unchanged).
  int Expand(size_t count);
  // First occurrence of the pattern in the valid bytes, or null.
  const uint8_t* Search(const void* pattern, size_t pattern_len) const;

  // ---- sockets and files --------------------------------------------------------
  // Sends min(count, length) bytes (all when count <= 0) with one send and
  // drains what was sent: the send result (-1 on error), -1 when frozen.
  virtual int Write(tee_socket_t s, int count = -1);
  // Writes min(count, length) bytes (all when count <= 0) at the file's
  // position and drains what was written: bytes written, -1 on failure or
  // when frozen. After a partial failure the unwritten bytes stay buffered.
  virtual int WriteFile(tee_file_t f, int64_t count = -1);
  // Receives at most count bytes (count < 0: what the socket holds, by
  // default 512 KiB) after the valid bytes: bytes received, 0 at orderly
  // close, -1 on error or when a view or frozen.
  virtual int Read(tee_socket_t s, int count);
  // Appends up to count bytes from the file's position (count < 0 or beyond
  // the end: the rest of the file): bytes read, 0 at the end, -1 on failure
  // or when a view or frozen.
  virtual int ReadFile(tee_file_t f, int64_t count);
  // Appends the whole file: bytes read, or -1.
  int LoadFile(const char* path);
  // Creates or truncates the file and writes min(count, length) bytes (all
  // when count <= 0), draining them: bytes written, or -1.
  int SaveFile(const char* path, int64_t count = -1);

  // ---- digest ----------------------------------------------------------------------
  // SHA-1 of the valid bytes: 0, or -1 for a null output.
  int Sha1(uint8_t out[TEE_SHA1_LEN]) const;
  // The same digest as 40 upper-case hexadecimal digits.
  std::string Sha1Hex() const;

 protected:
  // True (and prints nothing) when the content may change: no parent and
  // not frozen.
  bool CanModify() const { return m_pParent == nullptr && !IsFrozen(); }
  // Drops memory and parent: back to an empty owning buffer.
  void Detach();

 private:
  uint8_t* m_pData = nullptr;   // first valid byte
  uint8_t* m_pBase = nullptr;   // start of the memory block
  uint32_t m_nMisalign = 0;     // m_pData - m_pBase
  uint32_t m_nCapacity = 0;     // size of the memory block
  uint32_t m_nLength = 0;       // valid bytes from m_pData
  RingBuffer* m_pParent = nullptr;  // set for views; holds one reference
  std::atomic<int32_t> m_nRef{1};
  bool m_bOwns = true;          // free m_pBase on destruction
};
