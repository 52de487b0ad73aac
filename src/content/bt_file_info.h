// CBtFileInfo: one file (or directory) entry of a seed, and the block rule
// that maps a file's bytes onto blocks.
//
// Blocks never span files. A file of length L with block size S owns n
// blocks: 0 when L or S is 0; else with q = L / S and r = L % S, n = q + 1
// when r >= S / 3, else q when q > 0, else 1. A tail shorter than a third of
// a block is merged into the file's last block, so the largest block is
// S + S / 3 - 1 bytes.
//
// Thread safety: read-only after the seed is built; the handle belongs to
// the storage thread that opened it.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/tee_file.h"

class CBtFileInfo {
 public:
  static constexpr uint8_t kFlagFile = 0x80;

  // The block count of a file of `length` bytes (may pass 32 bits for
  // hostile lengths; callers check it against the seed's block count).
  static uint64_t BlockCountFor(uint64_t length, uint32_t block_size);
  // The length of block `index` (from 0 within the file), or 0 when the
  // index is not below the file's block count (`*ok` false then).
  static uint64_t BlockLenFor(uint64_t length, uint32_t block_size, uint64_t index,
                              bool* ok = nullptr);

  // Length of block `index` of this file; logs and returns 0 when the index
  // is out of range.
  uint32_t GetBlockLen(uint32_t index, uint32_t block_size) const;
  // Byte offset of block `index` inside the file.
  uint64_t BlockOffset(uint32_t index, uint32_t block_size) const {
    return uint64_t{index} * block_size;
  }
  bool IsFile() const { return (m_nFlags & kFlagFile) != 0; }
  // "%02u/%02u/%u %02u:%02u:%02u.%u" in local time.
  std::string LastWriteText() const;

  uint64_t m_nLength = 0;
  uint64_t m_nLastWriteTime = 0;  // FILETIME; 0 for directories
  uint32_t m_nBlockCount = 0;
  uint32_t m_nBeginBlock = 0;
  std::string m_strName;  // "\dir\file", as in the seed
  uint8_t m_nFlags = kFlagFile;
  tee_file_t m_hFile = TEE_INVALID_FILE;
};
