/*
 * Reads return false without moving the position when bytes run short. Writes stage small fields
 * in a 256-byte buffer, pass them to the sink in batches, and keep any sink failure in a sticky
 * flag that Finish reports.
 */
#include "protocol/wire_io.h"

bool WireReader::U8(uint8_t& v) {
  if (!Has(1)) return false;
  v = data_[pos_++];
  return true;
}

bool WireReader::U16(uint16_t& v) {
  if (!Has(2)) return false;
  v = LoadBe16(data_ + pos_);
  pos_ += 2;
  return true;
}

bool WireReader::U32(uint32_t& v) {
  if (!Has(4)) return false;
  v = LoadBe32(data_ + pos_);
  pos_ += 4;
  return true;
}

bool WireReader::U64(uint64_t& v) {
  if (!Has(8)) return false;
  v = LoadBe64(data_ + pos_);
  pos_ += 8;
  return true;
}

bool WireReader::Bytes(void* dst, size_t n) {
  const uint8_t* p = Take(n);
  // Take returns null both for n == 0 and for missing bytes, so a zero-length read still counts as
  // success.
  if (p == nullptr) return n == 0;
  std::memcpy(dst, p, n);
  return true;
}

const uint8_t* WireReader::Take(size_t n) {
  if (n == 0 || !Has(n)) return nullptr;
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

void WireWriter::Flush() {
  if (staged_ == 0) return;
  // After a failed sink write, later staged bytes are dropped but still cleared, so staging can go
  // on.
  if (ok_ && !sink_.Write(stage_, staged_)) ok_ = false;
  staged_ = 0;
}

void WireWriter::U8(uint8_t v) {
  if (staged_ + 1 > sizeof(stage_)) Flush();
  stage_[staged_++] = v;
}

void WireWriter::U16(uint16_t v) {
  if (staged_ + 2 > sizeof(stage_)) Flush();
  StoreBe16(stage_ + staged_, v);
  staged_ += 2;
}

void WireWriter::U32(uint32_t v) {
  if (staged_ + 4 > sizeof(stage_)) Flush();
  StoreBe32(stage_ + staged_, v);
  staged_ += 4;
}

void WireWriter::U64(uint64_t v) {
  if (staged_ + 8 > sizeof(stage_)) Flush();
  StoreBe64(stage_ + staged_, v);
  staged_ += 8;
}

void WireWriter::Bytes(const void* src, size_t n) {
  if (n == 0) return;
  if (staged_ + n <= sizeof(stage_)) {
    std::memcpy(stage_ + staged_, src, n);
    staged_ += n;
    return;
  }
  // Large runs (payloads, seeds) go to the sink directly, without staging.
  Flush();
  // The flush just above puts the staged fields into the sink ahead of this run, keeping field
  // order.
  if (ok_ && !sink_.Write(src, n)) ok_ = false;
}

bool WireWriter::Finish() {
  Flush();
  return ok_;
}

bool MemorySink::Write(const void* data, size_t n) {
  // Comparing with capacity_ - size_ rather than size_ + n cannot overflow; with capacity 100 and
  // size 96, n = 5 is refused.
  if (n > capacity_ - size_) return false;
  if (n != 0) std::memcpy(data_ + size_, data, n);
  size_ += n;
  return true;
}
