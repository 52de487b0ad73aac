/*
 * Generates seeds from real game directories and reads them back to answer what the buffer tests
 * check: a file's block range, a block's length and the bytes a block should hold. Each query
 * reparses the seed bytes through Parse and releases the CSeedInfo before returning. A failure
 * gives an empty or zero result, not an error. The same file holds raw file I/O, a copy helper
 * that keeps modification times, and the bitmap state file in snapshot form.
 */
#include "game_dir_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "content/seed_info.h"

namespace download_test {

namespace fs = std::filesystem;

namespace {

// The third argument to ParseSeed is passed as true here. On a nonzero parse result the info is
// released and null is returned, so callers only Release what they actually got back.
CSeedInfo* Parse(const SeedBytes& seed) {
  auto* info = new CSeedInfo();
  if (info->ParseSeed(seed.bytes.data(), seed.bytes.size(), true) != 0) {
    info->Release();
    return nullptr;
  }
  return info;
}

}  // namespace

SeedBytes GenerateSeed(const std::string& game_dir, uint32_t number, uint32_t block_size) {
  SeedBytes result;
  CSeedInfo seed;
  // Any generation or encoding failure returns the default SeedBytes: empty bytes, a default game
  // id, and zero blocks and total.
  if (seed.GenerateFromDir(game_dir, block_size, "run.exe", "", "Demo") != 0) return result;
  seed.SetGameNumber(number);
  if (seed.GenSeed(&result.bytes, true) != 0) return result;
  if (const uint8_t* hash = seed.GetSeedHash()) result.game = CGameId(hash);
  result.blocks = seed.GetBlockCount();
  result.total = seed.GetTotalSize();
  return result;
}

FileBlocks BlocksOf(const SeedBytes& seed, const std::string& name) {
  FileBlocks blocks;
  if (CSeedInfo* info = Parse(seed)) {
    if (CBtFileInfo* file = info->FindFileByName(name)) {
      blocks.begin = file->m_nBeginBlock;
      blocks.count = file->m_nBlockCount;
    }
    info->Release();
  }
  return blocks;
}

uint32_t BlockLength(const SeedBytes& seed, uint32_t block) {
  uint32_t length = 0;
  if (CSeedInfo* info = Parse(seed)) {
    length = info->GetBlockLen(block);
    info->Release();
  }
  return length;
}

std::vector<uint8_t> BlockBytes(const SeedBytes& seed, const std::string& game_dir,
                                uint32_t block) {
  std::vector<uint8_t> bytes;
  CSeedInfo* info = Parse(seed);
  if (!info) return bytes;
  if (CBtFileInfo* file = info->GetBtFile(block)) {
    std::string name = file->m_strName;
    // Seed names begin with a backslash, as in "\data\file1.pak". Converting the separators gives
    // "/data/file1.pak", which appends directly to game_dir.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    std::vector<uint8_t> whole = ReadBytes(game_dir + name);
    // Example: block 12 of a file that begins at block 10, with 4096-byte blocks, starts at byte
    // 8192. The widening to size_t happens before the multiply.
    const size_t offset = size_t{block - file->m_nBeginBlock} * info->GetBlockSize();
    const size_t length = info->GetBlockLen(block);
    // A file on disk shorter than the seed expects yields empty bytes instead of reading past its
    // end.
    if (offset + length <= whole.size()) {
      bytes.assign(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                   whole.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
  }
  info->Release();
  return bytes;
}

void CopyFiles(const std::string& from, const std::string& to,
               const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const fs::path target = fs::path(to) / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(from) / name, target, fs::copy_options::overwrite_existing);
    // The modification time is set explicitly, so the copy matches the source in time as well as
    // in content.
    fs::last_write_time(target, fs::last_write_time(fs::path(from) / name));
  }
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

void WriteBitmapFile(const std::string& dir, uint32_t blocks, const std::vector<uint32_t>& held) {
  CBufferSnapshot map;
  // The window starts at slot 0 and spans `blocks` slots, so block numbers and slot numbers
  // coincide.
  map.Set(0, blocks);
  for (uint32_t b : held) map.SetSlotBit(b);
  std::vector<uint8_t> form;
  map.ToBuffer(&form);
  WriteBytes(dir + "/.mivoro_bitmap_info", form);
}

bool ReadBitmapFile(const std::string& dir, CBufferSnapshot* out) {
  std::vector<uint8_t> form = ReadBytes(dir + "/.mivoro_bitmap_info");
  // A missing file reads back as empty, so the function returns false without calling FromBuffer.
  return !form.empty() && out->FromBuffer(form.data(), form.size()) == 0;
}

std::vector<uint32_t> SetBits(const CBufferSnapshot& map) {
  std::vector<uint32_t> bits;
  // Walks every slot from the first slot to the window's end, so the result comes out in ascending
  // order.
  for (uint32_t b = map.GetFirstSlot(); b < map.GetFirstSlot() + map.GetWinSize(); ++b) {
    if (map.TestSlotBit(b)) bits.push_back(b);
  }
  return bits;
}

}  // namespace download_test
