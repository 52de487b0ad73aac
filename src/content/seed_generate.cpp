// Building a seed from a game directory.
#include <algorithm>
#include <cstdio>

#include "content/block_hasher.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"

namespace {

// Builds a seed from a directory tree. SeedGenerator walks the tree in sorted order, recording
// directories, empty files and block-bearing files, and queues each block as a hash job.
// GenerateFromDir then starts the hasher and copies the digests into the seed's hash table in
// block order. m_nNextBlock hands out block numbers one after another, so job k is block k. Any
// failure clears the seed and returns -1. The optional progress callback runs roughly every 8 MiB
// of hashed bytes and at the last block.
constexpr const char* kTag = "SEED_INFO";

// Parallel arrays: index i of names, sizes and times describes the same directory entry.
struct Listing {
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  std::vector<uint64_t> times;
};

// Callback for both directory iterators; it appends the entry and returns 0 for every entry.
int Collect(const tee_dir_entry* entry, const char*, void* user) {
  auto* listing = static_cast<Listing*>(user);
  listing->names.emplace_back(entry->name);
  listing->sizes.push_back(entry->size);
  listing->times.push_back(entry->last_write_time);
  return 0;
}

// Lists one directory, sorted by name so the same tree always gives the same
// seed.
int ListSorted(const std::string& dir, bool dirs, Listing* out) {
  Listing raw;
  int rc = dirs ? tee_each_dir_in_dir(dir.c_str(), Collect, &raw)
                : tee_each_file_in_dir(dir.c_str(), Collect, &raw);
  if (rc != 0) return -1;
  // Sorts an index array rather than the entries, so the three arrays stay aligned.
  std::vector<size_t> order(raw.names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return raw.names[a] < raw.names[b]; });
  for (size_t i : order) {
    out->names.push_back(raw.names[i]);
    out->sizes.push_back(raw.sizes[i]);
    out->times.push_back(raw.times[i]);
  }
  return 0;
}

}  // namespace

// Walks the tree and numbers the blocks; the hashing happens afterwards.
class SeedGenerator {
 public:
  SeedGenerator(CSeedInfo* seed, CBlockHasher* hasher) : seed_(seed), hasher_(hasher) {}

  // Files of `rel` first, then each subdirectory: its name, its files, its
  // subdirectories (depth first).
  int Walk(const std::string& rel) {
    // rel uses backslashes, as the seed stores names, for example \data\maps; DiskRel turns it
    // into /data/maps for the on-disk path.
    std::string disk = seed_->m_strRootDir + DiskRel(rel);
    Listing files;
    if (ListSorted(disk, false, &files) != 0) {
      SYSLOG(LOG_ERR, kTag, "GenSeed cannot list %s\n", disk.c_str());
      return -1;
    }
    for (size_t i = 0; i < files.names.size(); ++i) {
      const std::string& name = files.names[i];
      // Exact-name skip of the seed and bitmap files, applied at every level of the tree.
      if (name == kBitmapFileName || name == kSeedFileName) {
        tee_console_printf("Skip File:%s\n", name.c_str());
        continue;
      }
      if (AddFile(rel + "\\" + name, disk + "/" + name, files.sizes[i], files.times[i]) != 0) {
        return -1;
      }
    }
    Listing dirs;
    if (ListSorted(disk, true, &dirs) != 0) return -1;
    for (const std::string& name : dirs.names) {
      std::string sub = rel + "\\" + name;
      // A directory is recorded before its contents are walked, so a parent always precedes its
      // children in m_DirList.
      seed_->m_DirList.push_back(sub);
      if (Walk(sub) != 0) return -1;
    }
    return 0;
  }

 private:
  static std::string DiskRel(const std::string& rel) {
    std::string out = rel;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }

  int AddFile(const std::string& rel, const std::string& disk, uint64_t size, uint64_t time) {
    // Uses the same name test ParseSeed applies, so a seed written from this walk can be read
    // back.
    if (!game_path::IsSafeRelativeName(rel)) {
      SYSLOG(LOG_ERR, kTag, "GenSeed cannot store the name %s\n", rel.c_str());
      return -1;
    }
    if (size == 0) {
      // Recorded with no blocks, so a copy of the game has the empty file
      // too (a game may rely on an empty marker or settings file).
      auto empty = std::make_unique<CBtFileInfo>();
      empty->m_strName = rel;
      empty->m_nLastWriteTime = time;
      // Its begin block is the next free block. GenSeed uses this to place the empty file right
      // before the file that takes that block.
      empty->m_nBeginBlock = seed_->m_nNextBlock;
      empty->m_nFlags = CBtFileInfo::kFlagFile;
      seed_->m_ZeroFiles.push_back(std::move(empty));
      return 0;
    }
    uint32_t block_size = seed_->m_nBlockSize;
    uint64_t blocks = CBtFileInfo::BlockCountFor(size, block_size);
    // Block numbers are 32-bit: the sum is formed in 64 bits and refused if it would pass
    // 0xFFFFFFFF.
    if (uint64_t{seed_->m_nNextBlock} + blocks > 0xFFFFFFFFull) {
      SYSLOG(LOG_ERR, kTag, "GenSeed too many blocks at %s\n", rel.c_str());
      return -1;
    }
    auto file = std::make_unique<CBtFileInfo>();
    file->m_strName = rel;
    file->m_nLength = size;
    file->m_nLastWriteTime = time;
    file->m_nBeginBlock = seed_->m_nNextBlock;
    file->m_nBlockCount = static_cast<uint32_t>(blocks);
    // Blocks are queued as they are numbered, which keeps hash job numbers equal to global block
    // numbers.
    uint32_t index = hasher_->AddFile(disk);
    for (uint32_t j = 0; j < file->m_nBlockCount; ++j) {
      hasher_->AddBlock(index, file->BlockOffset(j, block_size),
                        file->GetBlockLen(j, block_size));
    }
    seed_->m_nNextBlock += file->m_nBlockCount;
    seed_->m_nTotalSize += size;
    uint32_t begin = file->m_nBeginBlock;
    seed_->m_FileMap.emplace(begin, std::move(file));
    return 0;
  }

  CSeedInfo* seed_;
  CBlockHasher* hasher_;
};

int CSeedInfo::GenerateFromDir(const std::string& dir, uint32_t block_size,
                               const std::string& exe_name, const std::string& exe_param,
                               const std::string& game_name, const GenProgress& progress) {
  std::string root = game_path::StripTrailingSeparator(dir);
  if (root.empty() || tee_is_dir(root.c_str()) != 1) {
    SYSLOG(LOG_ERR, kTag, "GenSeed directory %s does not exist\n", dir.c_str());
    return -1;
  }
  // Same upper bound ParseBody enforces, so a generated seed's block size is accepted when read
  // back; zero is refused too.
  if (block_size == 0 || block_size >= 0xC0000000u) return -1;
  // Each of these texts is stored with a one-byte length, hence the 255-byte limit.
  if (game_name.size() > 255 || exe_name.size() > 255 || exe_param.size() > 255) {
    SYSLOG(LOG_ERR, kTag, "GenSeed texts must be at most 255 bytes\n");
    return -1;
  }
  // Clear drops files, directories, hashes and counts. The header word, game number, long texts
  // and the other texts not set below keep their earlier values.
  Clear();
  m_strRootDir = root;
  m_nBlockSize = block_size;
  m_strExeName = exe_name;
  m_strExeParam = exe_param;
  m_strName = game_name;
  m_nNextBlock = 0;

  CBlockHasher hasher;
  SeedGenerator generator(this, &hasher);
  if (generator.Walk("") != 0) {
    Clear();
    return -1;
  }
  m_nBlockCount = m_nNextBlock;
  // 20 bytes per block, all zero until Wait fills each digest below.
  m_BlockHashes.assign(size_t{m_nBlockCount} * 20, 0);

  hasher.Start();
  // The blocks were added in global block order, so job k is block k.
  auto file = m_FileMap.begin();
  uint64_t next_report = 0;
  for (uint32_t block = 0; block < m_nBlockCount; ++block) {
    while (block >= file->first + file->second->m_nBlockCount) ++file;
    if (hasher.Wait(block, m_BlockHashes.data() + size_t{block} * 20) != 0) {
      tee_console_printf("GenFileSha1 %s Error\n", file->second->m_strName.c_str());
      tee_console_printf("Read File %s (%u*%u) Error-------------want:%u-return:%d\n",
                  file->second->m_strName.c_str(), block - file->first, m_nBlockSize,
                  GetBlockLen(block), -1);
      Clear();
      return -1;
    }
    // Reports when bytes done reach next_report or at the last block; next_report is then set 8
    // MiB (8u << 20) past the bytes done.
    if (progress && (hasher.BytesDone() >= next_report || block + 1 == m_nBlockCount)) {
      progress(hasher.BytesDone(), m_nTotalSize, file->second->m_strName);
      next_report = hasher.BytesDone() + (8u << 20);
    }
  }
  return 0;
}
