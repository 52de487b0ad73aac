// CBtBlkCache: a RingBuffer holding the bytes of one block of a game, with
// the block's index, when it was loaded and last used, and a use counter.
// Upload serving adds a block's length to the process-wide count of cached
// block bytes when it loads one; the cache's destructor subtracts its length
// again, never below zero.
//
// Thread safety: as RingBuffer (one owner at a time, atomic reference
// counts). The process-wide count may be read and changed from any thread.
#pragma once

#include <cstdint>

#include "base/ring_buffer.h"

class CBtBlkCache : public RingBuffer {
 public:
  // Empty buffer for block `block`.
  explicit CBtBlkCache(uint32_t block);
  // Wraps `size` bytes at `memory` (from malloc when `owns` is set).
  CBtBlkCache(uint32_t block, void* memory, uint32_t size, bool owns);
  // Copies `length` bytes of `source` starting `offset` bytes after its
  // first valid byte (fewer when the source holds fewer).
  CBtBlkCache(uint32_t block, const RingBuffer& source, size_t offset = 0,
              size_t length = SIZE_MAX);
  ~CBtBlkCache() override;

  uint32_t m_nBlock;
  uint32_t m_nCreateTime;   // tick (ms) when created or loaded
  uint32_t m_nLastUseTime;  // tick (ms) of the last use
  uint32_t m_nUseCount = 0;
  uint8_t m_Id[20] = {};

  // Process-wide count of cached block bytes ("Total UPLoad Cache Size").
  static uint32_t TotalBytes();
  static void AddTotalBytes(uint32_t n);
  // Subtracts n, stopping at zero.
  static void SubTotalBytes(uint32_t n);
};
