// Shared ownership of a RingBuffer through its own reference count: the
// packets that carry a seed, a path or a blob hold one reference.
#pragma once

#include <memory>

#include "base/ring_buffer.h"

struct RingBufferReleaser {
  void operator()(RingBuffer* buffer) const {
    if (buffer != nullptr) buffer->Release();
  }
};
using RingBufferRef = std::unique_ptr<RingBuffer, RingBufferReleaser>;

// Takes a reference to `buffer` (null stays null).
inline RingBufferRef ShareBuffer(RingBuffer* buffer) {
  if (buffer != nullptr) buffer->AddRef();
  return RingBufferRef(buffer);
}

// A new buffer holding a copy of n bytes; null when memory runs out.
RingBufferRef CopyToBuffer(const uint8_t* bytes, size_t n);
