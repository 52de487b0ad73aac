// The checks of a game directory against its seed. Both make the directory
// look as the seed describes it (repair) and then mark in the caller's
// snapshot every block whose bytes on disk are intact. The fast check trusts
// a file whose size and time equal the seed's; the full check hashes every
// block. Blocks are hashed on all cores; results are consumed in block order.
#include <cstdio>
#include <cstring>

#include "content/block_hasher.h"
#include "content/buffer_snapshot.h"
#include "content/file_dir_list.h"
#include "content/file_system.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_sha1.h"

namespace {

// Brings a game directory in line with its seed and records in the caller's snapshot which seed
// blocks are intact on disk. CheckCommon loads the directory list and, when repair is asked, runs
// the seed's repair steps. It then walks the seed's files in begin-block order. Missing and
// unopenable files are settled at once, and so, in fast mode, are files whose size and time match;
// the rest have their blocks queued in one CBlockHasher, so hash job numbers follow block order.
// After Start, results are awaited file by file: each matching block sets a snapshot bit, and a
// fully good file whose time differed gets the seed's time written back.
constexpr const char* kTag = "FILESYSTEM";
constexpr const char* kRawTag = "CRawFileSystem";

// One seed file whose blocks are hashed.
struct FileCheck {
  // Points into the seed's file map and is only used inside CheckCommon, while the seed is held.
  const CBtFileInfo* file;
  std::string path;        // on-disk path the blocks are read from
  // The write time the directory list showed for the file when its blocks were planned.
  uint64_t listed_time;
  // Also set after a truncation in pass 1, so a file that then hashes fully good still gets the
  // seed's time written back.
  bool time_stale;         // the file's time no longer equals the seed's
  // Job number of the file's block 0. Blocks of one file are added back to back, so block j of the
  // file is job first_job + j.
  size_t first_job;
};

}  // namespace

// Fast mode trusts a file when its listed size is nonzero and equals the seed length and its write
// time equals the seed's; only the other files are read.
int CRawFileSystem::FastSanityCheck(CBufferSnapshot* snapshot, uint64_t* progress, bool repair) {
  return CheckCommon(snapshot, progress, repair, false);
}

// Full mode hashes every existing file block by block and draws a status line per block on the
// console.
int CRawFileSystem::FullSanityCheck(CBufferSnapshot* snapshot, uint64_t* progress, bool repair) {
  return CheckCommon(snapshot, progress, repair, true);
}

// Returns -1 on a null seed, snapshot or progress, on an unreadable directory or on a failed
// compare. Otherwise it returns 0, even when cancelled midway. progress is only ever added to, by
// a file's length or a block's length, so the caller sets its start value.
int CRawFileSystem::CheckCommon(CBufferSnapshot* snapshot, uint64_t* progress, bool repair,
                                bool full) {
  CSeedInfo* seed = m_pSeedInfo;
  if (!seed || !snapshot || !progress) return -1;
  const std::string& dir = m_strGameDir;
  CFileDirList list(dir);
  if (list.LoadFromDir() != 0) {
    SYSLOG(LOG_INFO, kTag, "CFileDirList LoadFromDir(%s) Error\n", dir.c_str());
    return -1;
  }
  // CompareWithDir runs first: it fills missing for CreateMissingDir and sets each listed file's
  // m_pSeedFile, which ResizeFileLen needs to find files longer than the seed.
  if (repair) {
    std::vector<std::string> missing;
    std::map<std::string, CBtFileInfo*> names;
    if (seed->CompareWithDir(&list, &missing, &names) != 0) {
      SYSLOG(LOG_ERR, kRawTag, "CompareWithDir[%s] Error\n", dir.c_str());
      return -1;
    }
    list.ClearUselessFile(true);
    list.ClearUselessFile(false);
    list.CreateMissingDir(missing);
    if (!full) {
      seed->CreateEmptyFile(dir);
      seed->ResizeFileLen(&list);
    }
  }
  // Full mode creates empty files whether or not repair is on; in fast repair mode this already
  // happened above.
  if (full) seed->CreateEmptyFile(dir);

  // Pass 1, in block order: settle what needs no reading, plan the rest.
  CBlockHasher hasher;
  std::vector<FileCheck> checks;
  const uint32_t block_size = seed->GetBlockSize();
  // The file map is keyed by begin block, so files are visited in block order and hash jobs are
  // queued in that order.
  for (const auto& [begin, file_ptr] : seed->GetFileMap()) {
    // A cancel returns 0 before any hashing starts; bits already set in the snapshot stay set.
    if (IsCancelled()) return 0;
    const CBtFileInfo* file = file_ptr.get();
    std::string shown = dir + file->m_strName;
    auto it = list.Files().find(game_path::NameKey(file->m_strName));
    // A file absent from disk still adds its whole length to progress, so the total reaches the
    // seed size; none of its blocks is marked.
    if (it == list.Files().end()) {
      *progress += file->m_nLength;
      SYSLOG(LOG_INFO, kTag, "sanity mis File:%s\n", shown.c_str());
      continue;
    }
    CFileInfo& listed = *it->second;
    std::string path = list.PathOf(listed);
    if (!full) {
      if (it->first.find("play.bat") != std::string::npos) tee_console_printf("Hit!\n");
      // Example: a seed file of 5000 bytes with time T is trusted only if the listing shows 5000
      // bytes and time T.
      if (listed.m_nSize != 0 && listed.m_nSize == file->m_nLength &&
          listed.m_nLastWriteTime == file->m_nLastWriteTime) {
        SYSLOG(LOG_INFO, kTag, "sanity FastMatch File:%s\n", path.c_str());
        // A cancel stops the marking early, but progress still advances by the full length.
        for (uint32_t j = 0; j < file->m_nBlockCount && !IsCancelled(); ++j) {
          snapshot->SetSlotBit(begin + j);
        }
        *progress += file->m_nLength;
        continue;
      }
    }
    // The open only proves the file can be read. The file is closed at once, and hashing later
    // goes through the path given to the hasher.
    if (listed.OpenForRead(path.c_str()) != 0) {
      SYSLOG(LOG_ERR, kTag, "Open File:%s Error:%u\n", path.c_str(),
             static_cast<unsigned>(tee_get_last_error()));
      *progress += file->m_nLength;
      continue;
    }
    listed.Close();
    if (!full) {
      tee_console_printf("NeedCheckFile:%s SeedTm:%llu  LocalTm:%llu \n", path.c_str(),
                  static_cast<unsigned long long>(file->m_nLastWriteTime),
                  static_cast<unsigned long long>(listed.m_nLastWriteTime));
    }
    bool resized = false;
    // Only a file longer than the seed is truncated here; a shorter one is left as it is.
    if (listed.m_nSize > file->m_nLength) {
      SYSLOG(LOG_WARNING, kTag, "File:%s DiskLen:%llu Seed Len:%llu MISMATCH resize it Error:%u\n",
             path.c_str(), static_cast<unsigned long long>(listed.m_nSize),
             static_cast<unsigned long long>(file->m_nLength),
             static_cast<unsigned>(tee_get_last_error()));
      std::string write_path;
      CFileInfo writer;
      // GamePath with true gives the write path. A failure at any step is only logged, resized
      // stays false, and the file is still hashed.
      if (GamePath(file->m_strName, true, &write_path) != 0 ||
          writer.OpenFile(write_path.c_str()) != 0 ||
          tee_file_set_size(writer.Handle(), file->m_nLength) != 0) {
        SYSLOG(LOG_ERR, kTag, "File:%s Resize To%llu Error:%u\n", path.c_str(),
               static_cast<unsigned long long>(file->m_nLength),
               static_cast<unsigned>(tee_get_last_error()));
      } else {
        resized = true;
      }
    }
    // first_job is read before AddFile and AddBlock, so it equals the job number of this file's
    // first block.
    FileCheck check{file, path, listed.m_nLastWriteTime,
                    resized || listed.m_nLastWriteTime != file->m_nLastWriteTime,
                    hasher.JobCount()};
    uint32_t index = hasher.AddFile(path);
    for (uint32_t j = 0; j < file->m_nBlockCount; ++j) {
      hasher.AddBlock(index, file->BlockOffset(j, block_size), file->GetBlockLen(j, block_size));
    }
    checks.push_back(std::move(check));
  }

  // Pass 2: hash on all cores, take the results in block order.
  hasher.Start();
  // Falls back to 1 so the progress ratio never divides by a zero total size.
  const double total = seed->GetTotalSize() ? static_cast<double>(seed->GetTotalSize()) : 1.0;
  for (const FileCheck& check : checks) {
    if (IsCancelled()) return 0;
    const CBtFileInfo* file = check.file;
    bool all_good = true;
    for (uint32_t j = 0; j < file->m_nBlockCount; ++j) {
      if (IsCancelled()) return 0;
      uint32_t block = file->m_nBeginBlock + j;
      uint32_t length = file->GetBlockLen(j, block_size);
      *progress += length;
      uint8_t expected[20], actual[20];
      // A block with no expected digest in the seed can't be proven intact, so the file is not
      // marked good.
      if (seed->GetBlkHash(block, expected) != 0) {
        if (!full) {
          SYSLOG(LOG_ERR, kTag, "sanity GetBlkHash :%u File:%s\n", block, check.path.c_str());
        }
        all_good = false;
        continue;
      }
      uint32_t ms = 0;
      // Wait blocks until job first_job + j is hashed; ms receives its time for the console line.
      if (hasher.Wait(check.first_job + j, actual, &ms) != 0) {
        SYSLOG(LOG_ERR, kTag, "sanity ReadFullBlk :%u[%u] File:%s\n", block, j,
               check.path.c_str());
        all_good = false;
        continue;
      }
      // Only an exact match of the 20-byte digests sets the block's snapshot bit.
      if (std::memcmp(expected, actual, 20) == 0) {
        snapshot->SetSlotBit(block);
      } else {
        all_good = false;
        if (full) {
          SYSLOG(LOG_ERR, kTag, "sanity ReadFullBlk :%u[%u]SHA ERROR File:%s\n", block, j,
                 check.path.c_str());
        } else {
          SYSLOG(LOG_ERR, kTag, "sanity ReadFullBlk SHA ERROR:%u[%u] File:%s BlkLen:%u[%s-%s]\n",
                 block, j, check.path.c_str(), length, tee_sha1_hex(expected).c_str(),
                 tee_sha1_hex(actual).c_str());
        }
      }
      if (full) {
        char line[128];
        // The leading \r returns to the start of the line, so each block overwrites the last
        // status. The ratio is progress over total: for example, 3 MB of 12 MB prints 0.25.
        std::snprintf(line, sizeof line, "\r%.2f->Blk:%05u[%04u] DataLen:%05uKB Use:%04u ms",
                      static_cast<double>(*progress) / total, block, j, length / 1024, ms);
        tee_console_printf("%s", line);
      }
    }
    // Only a file with every block matching and a stale time gets the seed's time; a file whose
    // time already matched needs no write.
    if (all_good && check.time_stale) {
      SYSLOG(LOG_INFO, full ? kRawTag : kTag, "%s SanityCheck File Is Ok:%s\n",
             full ? "Full" : "Fast", check.path.c_str());
      std::string write_path;
      CFileInfo writer;
      if (GamePath(file->m_strName, true, &write_path) != 0 ||
          writer.OpenFile(write_path.c_str()) != 0 ||
          // The hash may have read bytes an earlier run left in the
          // system's cache: the time that makes later fast checks trust
          // the file waits for them to be on the disk.
          tee_file_datasync(writer.Handle()) != 0 ||
          tee_set_file_lastwrite_time_fd(writer.Handle(), file->m_nLastWriteTime) != 0) {
        SYSLOG(LOG_ERR, kRawTag, "SetFileTime[%s] Error[%u]\n", check.path.c_str(),
               static_cast<unsigned>(tee_get_last_error()));
      } else if (!full) {
        tee_console_printf("SetFile:%s Time:%llu\n", check.path.c_str(),
                    static_cast<unsigned long long>(file->m_nLastWriteTime));
      }
    }
  }
  // Ends the \r status line.
  if (full) tee_console_printf("%s", "\n");
  return 0;
}
