/*
 * Keeps a process-wide count of cached block bytes next to the block buffers. The constructors
 * only record the block and its timestamps, and each destructor subtracts the buffer's current
 * length from the count.
 */
#include "net/bt_blk_cache.h"

#include <algorithm>
#include <atomic>

#include "runtime/tee_time.h"

namespace {
std::atomic<uint32_t> g_nCachedBlockBytes{0};
}  // namespace

CBtBlkCache::CBtBlkCache(uint32_t block)
    : m_nBlock(block), m_nCreateTime(tee_get_tick()), m_nLastUseTime(m_nCreateTime) {}

CBtBlkCache::CBtBlkCache(uint32_t block, void* memory, uint32_t size, bool owns)
    : RingBuffer(memory, size, owns),
      m_nBlock(block),
      m_nCreateTime(tee_get_tick()),
      m_nLastUseTime(m_nCreateTime) {}

CBtBlkCache::CBtBlkCache(uint32_t block, const RingBuffer& source, size_t offset, size_t length)
    : CBtBlkCache(block) {
  // An offset at or past the source's end leaves the buffer empty; otherwise the copy is cut to
  // what remains, e.g. source length 10, offset 4, default length copies 6 bytes.
  if (offset < source.Length()) {
    Add(source.Data() + offset, std::min<size_t>(length, source.Length() - offset));
  }
}

CBtBlkCache::~CBtBlkCache() { SubTotalBytes(Length()); }

uint32_t CBtBlkCache::TotalBytes() { return g_nCachedBlockBytes.load(std::memory_order_relaxed); }

void CBtBlkCache::AddTotalBytes(uint32_t n) {
  g_nCachedBlockBytes.fetch_add(n, std::memory_order_relaxed);
}

void CBtBlkCache::SubTotalBytes(uint32_t n) {
  uint32_t cur = g_nCachedBlockBytes.load(std::memory_order_relaxed);
  uint32_t next;
  // A failed exchange reloads cur, so the clamped value is computed again; cur 100 minus n 150
  // stores 0.
  do {
    next = cur > n ? cur - n : 0;
  } while (!g_nCachedBlockBytes.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}
