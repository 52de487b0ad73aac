/*
 * Applies the block rule to file lengths: the block count, each block's length (logged on a bad
 * index), and the local-time text of the write time.
 */
#include "content/bt_file_info.h"

#include <cstdio>

#include "runtime/tee_console.h"
#include "runtime/tee_filetime_text.h"

uint64_t CBtFileInfo::BlockCountFor(uint64_t length, uint32_t block_size) {
  if (length == 0 || block_size == 0) return 0;
  uint64_t q = length / block_size;
  uint64_t r = length % block_size;
  // Example with S = 4: L = 10 gives q = 2 and r = 2 >= 1, so 3 blocks, the last of 2 bytes.
  if (r >= block_size / 3) return q + 1;
  return q > 0 ? q : 1;
}

uint64_t CBtFileInfo::BlockLenFor(uint64_t length, uint32_t block_size, uint64_t index,
                                  bool* ok) {
  if (ok) *ok = true;
  uint64_t n = BlockCountFor(length, block_size);
  if (n == 0) return 0;
  if (index >= n) {
    if (ok) *ok = false;
    return 0;
  }
  if (index + 1 < n) return block_size;
  uint64_t r = length % block_size;
  if (length < block_size) return length;
  if (r == 0) return block_size;
  // Example with S = 6 and L = 13: q = 2 and r = 1 < 2, so 2 blocks, and the last is 6 + 1 = 7
  // bytes.
  if (r < block_size / 3) return uint64_t{block_size} + r;
  return r;
}

uint32_t CBtFileInfo::GetBlockLen(uint32_t index, uint32_t block_size) const {
  bool ok = true;
  uint64_t len = BlockLenFor(m_nLength, block_size, index, &ok);
  if (!ok) {
    tee_console_printf("%s GetBlockLen nBlkID:%u err[%u:%u]\n", m_strName.c_str(), index, m_nBlockCount,
                block_size);
    return 0;
  }
  return static_cast<uint32_t>(len);
}

std::string CBtFileInfo::LastWriteText() const { return tee_filetime_local_text(m_nLastWriteTime); }
