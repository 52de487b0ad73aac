/*
 * Creates a RingBuffer and copies bytes into it, dropping it when allocation or the add fails.
 */
#include "protocol/buffer_ref.h"

#include <new>

RingBufferRef CopyToBuffer(const uint8_t* bytes, size_t n) {
  RingBufferRef buffer(new (std::nothrow) RingBuffer());
  if (!buffer) return nullptr;
  if (n != 0 && buffer->Add(bytes, n) != 0) return nullptr;
  return buffer;
}
