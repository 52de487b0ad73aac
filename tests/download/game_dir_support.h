// Game directories for the buffer tests: seeds generated from real files,
// copies of a game's files with their times, and the state files a game
// directory keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "content/buffer_snapshot.h"
#include "base/game_id.h"

namespace download_test {

// A seed generated from the files under a directory.
struct SeedBytes {
  std::vector<uint8_t> bytes;
  CGameId game;
  uint32_t blocks = 0;
  uint64_t total = 0;
};
SeedBytes GenerateSeed(const std::string& game_dir, uint32_t number, uint32_t block_size = 4096);

// First block and block count of a file the seed lists ("\data\file1.pak").
struct FileBlocks {
  uint32_t begin = 0;
  uint32_t count = 0;
};
FileBlocks BlocksOf(const SeedBytes& seed, const std::string& name);
// Length of one block of the seed.
uint32_t BlockLength(const SeedBytes& seed, uint32_t block);
// The bytes of one block as the game under `game_dir` holds them.
std::vector<uint8_t> BlockBytes(const SeedBytes& seed, const std::string& game_dir,
                                uint32_t block);

// Copies files (relative names such as "data/file0.pak") with their
// modification times, creating directories as needed.
void CopyFiles(const std::string& from, const std::string& to,
               const std::vector<std::string>& names);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);

// ".mivoro_bitmap_info" of `dir` in snapshot form: a window over `blocks`
// blocks with `held` set.
void WriteBitmapFile(const std::string& dir, uint32_t blocks, const std::vector<uint32_t>& held);
// Decodes ".mivoro_bitmap_info" of `dir`; false when missing or undecodable.
bool ReadBitmapFile(const std::string& dir, CBufferSnapshot* out);

// Set bits of a snapshot, in order.
std::vector<uint32_t> SetBits(const CBufferSnapshot& map);

}  // namespace download_test
