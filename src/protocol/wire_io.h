// Bounds-checked big-endian readers and writers for packet bodies.
//
// Every packet decoder reads through WireReader, which refuses (returns
// false) any read that passes the end of the bytes it was given, so a
// hostile length or count can never make a decoder read past its input.
// Encoders write through WireWriter, which stages small fields and hands
// them to a ByteSink in few, larger appends.
//
// Thread safety: none; a reader or writer belongs to the thread using it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Remaining() const { return size_ - pos_; }
  size_t Position() const { return pos_; }
  bool Has(size_t n) const { return n <= Remaining(); }

  // Each returns false, and leaves the position unchanged, when the bytes
  // are not all present.
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool U64(uint64_t& v);
  bool Bytes(void* dst, size_t n);
  // Points at the next n bytes and skips them; null when they are missing.
  const uint8_t* Take(size_t n);
  bool Skip(size_t n) { return Take(n) != nullptr || n == 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Where encoded bytes go. Write returns false when the bytes cannot all be
// stored (fixed buffer full, growable buffer refuses).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const void* data, size_t n) = 0;
};

class WireWriter {
 public:
  explicit WireWriter(ByteSink& sink) : sink_(sink) {}
  ~WireWriter() = default;
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Bytes(const void* src, size_t n);

  // Hands everything staged to the sink. False when any write so far failed.
  bool Finish();
  bool Ok() const { return ok_; }

 private:
  void Flush();
  ByteSink& sink_;
  uint8_t stage_[256];
  size_t staged_ = 0;
  bool ok_ = true;
};

// A sink over caller memory: refuses writes beyond its capacity.
class MemorySink : public ByteSink {
 public:
  MemorySink(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  bool Write(const void* data, size_t n) override;
  size_t Size() const { return size_; }

 private:
  uint8_t* data_;
  size_t capacity_;
  size_t size_ = 0;
};

// Plain helpers for fixed positions in a byte array.
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t LoadBe64(const uint8_t* p) {
  return (static_cast<uint64_t>(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, static_cast<uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t LoadLe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[0];
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
