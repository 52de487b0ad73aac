// CRawFileSystem: blocks stored directly in the game's own files.
#include <cstdio>
#include <cstring>

#include "content/block_file_read.h"
#include "content/buffer_snapshot.h"
#include "content/file_system.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "content/tmp_file_system.h"
#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"

namespace {

constexpr const char* kTag = "FILESYSTEM";

// Process-wide temporary download settings; every read and write takes g_tmp_mutex, since the host
// may set them from any thread.
std::mutex g_tmp_mutex;
std::string g_tmp_root;
uint64_t g_tmp_min_free_mb = 0;

// Free megabytes of the file system that holds `path` (or its nearest
// existing parent); 0 for paths of two characters or fewer.
uint64_t FreeMb(std::string path) {
  // A result of 0 makes TmpHasRoom report no room, so short paths such as "/" or "C:" never take
  // temporary blocks.
  if (path.size() <= 2) return 0;
  // Climbs to the nearest existing ancestor: for "/tmp/a/b" with only "/tmp" present, "/tmp" is
  // measured. The loop stops rather than cut down to the root.
  while (tee_file_exists(path.c_str()) != 1) {
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) break;
    path.resize(cut);
  }
  uint64_t bytes = tee_disk_free_space(path.c_str());
  // A failed query counts as 0 MB; shifting by 20 turns bytes into whole MiB, rounding down.
  return bytes == TEE_FILE_FAIL64 ? 0 : bytes >> 20;
}

}  // namespace

void SetTmpDownloadConfig(const std::string& root, uint64_t min_free_mb) {
  std::lock_guard<std::mutex> lock(g_tmp_mutex);
  g_tmp_root = root;
  g_tmp_min_free_mb = min_free_mb;
}

std::string GetTmpDownloadRoot() {
  std::lock_guard<std::mutex> lock(g_tmp_mutex);
  return g_tmp_root;
}

uint64_t GetTmpDownloadMinFreeMb() {
  std::lock_guard<std::mutex> lock(g_tmp_mutex);
  return g_tmp_min_free_mb;
}

FileSystemLayer::~FileSystemLayer() {
  // Drops the counted reference that SetSeedInfo took.
  if (m_pSeedInfo) m_pSeedInfo->Release();
}

// The base layer has no storage, so its reads always fail.
int FileSystemLayer::ReadFullBlk(uint32_t, RingBuffer*) { return -1; }

CRawFileSystem::CRawFileSystem() = default;
CRawFileSystem::~CRawFileSystem() = default;

int CRawFileSystem::Init(const std::string& game_dir, CSeedInfo* seed, bool use_tmp,
                         const std::string& tmp_dir) {
  m_strGameDir = game_path::StripTrailingSeparator(game_dir);
  SetSeedInfo(seed);
  // The log is named after the game number of the first seed seen; later Init calls keep that log.
  if (!m_pLog && m_pSeedInfo) {
    char name[64];
    std::snprintf(name, sizeof name, "CRawFileSystem-%d.txt",
                  static_cast<int>(m_pSeedInfo->GetGameNumber()));
    m_pLog = std::make_unique<CModuleLog>(name, true);
  }
  if (use_tmp) {
    m_bUseTmp = true;
    // A repeated Init with use_tmp keeps the existing temporary storage and does not run its Init
    // again.
    if (!m_pTmpFs) {
      m_pTmpFs = std::make_unique<CTmpFileSystem>(this, game_path::StripTrailingSeparator(tmp_dir));
      if (m_pTmpFs->Init() != 0) return -1;
    }
  }
  return 0;
}

void CRawFileSystem::SetSeedInfo(CSeedInfo* seed) {
  // AddRef before Release keeps the seed alive when the same seed is set again.
  if (seed) seed->AddRef();
  if (m_pSeedInfo) m_pSeedInfo->Release();
  m_pSeedInfo = seed;
  // Cached paths were resolved for the old seed's names, so both caches are emptied.
  std::lock_guard<std::mutex> lock(m_PathMutex);
  m_ReadPaths.clear();
  m_WritePaths.clear();
}

int CRawFileSystem::GamePath(const std::string& name, bool for_write, std::string* path) {
  {
    // A cache hit is used only while its path still exists, so a deleted file is resolved afresh.
    // The lock is released before resolving, which reads the disk.
    std::lock_guard<std::mutex> lock(m_PathMutex);
    auto& cache = for_write ? m_WritePaths : m_ReadPaths;
    auto it = cache.find(name);
    if (it != cache.end() && tee_file_exists(it->second.c_str()) == 1) {
      *path = it->second;
      return 0;
    }
  }
  int rc = for_write ? game_path::ResolveForWrite(m_strGameDir, name, path)
                     : game_path::Resolve(m_strGameDir, name, path);
  if (rc != 0) {
    SYSLOG(LOG_ERR, kTag, "refused path %s under %s\n", name.c_str(), m_strGameDir.c_str());
    return -1;
  }
  // Only existing paths are cached, which matches the existence check made on a hit.
  if (tee_file_exists(path->c_str()) == 1) {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    (for_write ? m_WritePaths : m_ReadPaths)[name] = *path;
  }
  return 0;
}

int CRawFileSystem::ReadFullBlk(uint32_t block, RingBuffer* buffer) {
  // A block held by the temporary storage is read from there; any other block is read from its
  // game file.
  if (m_bUseTmp && m_pTmpFs && m_pTmpFs->HasBlock(block)) {
    if (m_pTmpFs->ReadFullBlk(block, buffer) != 0) {
      SYSLOG(LOG_ERR, kTag, "ReadFullBlk Tmp Error[%u],All[%u]\n", block,
             m_pTmpFs->GetWinSize());
      return -1;
    }
    return 0;
  }
  CBtFileInfo* file = FileOfBlock(block);
  if (!file) return -1;
  uint32_t length = m_pSeedInfo->GetBlockLen(block);
  // Block i of a file starts at (i - beginBlock) * blockSize, computed in 64 bits: with beginBlock
  // 100 and a 4 MiB block size, block 103 starts at 12 MiB.
  uint64_t offset = uint64_t{block - file->m_nBeginBlock} * m_pSeedInfo->GetBlockSize();
  uint8_t* room = buffer->Reserve(length);
  if (!room) {
    SYSLOG(LOG_ERR, kTag, "buffer.Expand :%d Error\n", static_cast<int>(length));
    return -1;
  }
  std::string path;
  // A refused name leaves the path empty, and that empty path is what ReadBlockFromFile receives.
  if (GamePath(file->m_strName, false, &path) != 0) path.clear();
  if (ReadBlockFromFile(path, offset, room, length) != 0) return -1;
  // Space is reserved before the read and committed only after the read succeeds.
  return buffer->Commit(length);
}

CBtFileInfo* CRawFileSystem::FileOfBlock(uint32_t block) {
  if (!m_pSeedInfo) {
    SYSLOG(LOG_ERR, kTag, "m_pSeedInfo NULL Error\n");
    return nullptr;
  }
  m_pSeedInfo->Touch();
  CBtFileInfo* file = m_pSeedInfo->GetBtFile(block);
  if (!file) SYSLOG(LOG_ERR, kTag, "pFile NULL Error By Blk:%u\n", block);
  return file;
}

bool CRawFileSystem::TmpHasRoom() {
  uint64_t min_mb = GetTmpDownloadMinFreeMb();
  const std::string& dir = m_pTmpFs->GetDir();
  if (FreeMb(dir) <= min_mb) {
    SYSLOG(LOG_WARNING, kTag, "%s less than %llu\n", dir.c_str(),
           static_cast<unsigned long long>(min_mb));
    return false;
  }
  return true;
}

int CRawFileSystem::WriteFullBlk(uint32_t block, const uint8_t* bytes, uint32_t length,
                                 const CBufferSnapshot* finished, bool* file_done) {
  // Temporary storage takes the block only outside a merge and while its disk keeps more free
  // space than the configured minimum; a failed temporary write falls through to the game file.
  if (m_bUseTmp && m_pTmpFs && !m_bMerging && TmpHasRoom()) {
    if (m_pTmpFs->WriteFullBlk(block, bytes, length) == 0) return 0;
    SYSLOG(LOG_ERR, kTag, "WriteFullBlk tmp[%s][%u] Error\n", m_pTmpFs->GetDir().c_str(), block);
  }
  return WriteToGame(block, bytes, length, finished, file_done);
}

int CRawFileSystem::WriteToGame(uint32_t block, const uint8_t* bytes, uint32_t length,
                                const CBufferSnapshot* finished, bool* file_done) {
  if (file_done) *file_done = false;
  CBtFileInfo* file = FileOfBlock(block);
  if (!file) return -1;
  // Only the block's own bytes: a longer write would run into the next block
  // or past the file's seed length.
  if (!bytes || length != m_pSeedInfo->GetBlockLen(block)) {
    SYSLOG(LOG_ERR, kTag, "WriteFullBlk Blk:%u length %u is not the block length %u\n", block,
           length, m_pSeedInfo->GetBlockLen(block));
    return -1;
  }
  std::string path;
  tee_file_t fd = TEE_INVALID_FILE;
  if (GamePath(file->m_strName, true, &path) == 0) {
    // An existing file is opened in place; only a missing one is created along its path.
    fd = tee_file_open_ex(path.c_str(), TEE_O_RDWR, 0);
    if (fd == TEE_INVALID_FILE) fd = tee_file_create_path(path.c_str());
  }
  if (fd == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "tee_file_open_ex :%s Error:%u\n", path.c_str(),
           static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  uint64_t offset = uint64_t{block - file->m_nBeginBlock} * m_pSeedInfo->GetBlockSize();
  int result = 0;
  uint32_t wrote = tee_write_file_offset(fd, offset, bytes, length);
  if (wrote != length) {
    SYSLOG(LOG_ERR, kTag, "tee_write_file_offset[%s] Error Want:%u But:%u Error:%u\n",
           path.c_str(), length, wrote, static_cast<unsigned>(tee_get_last_error()));
    result = -1;
  }
  // Only successful writes are queued for SyncWritten.
  if (result == 0) m_Unsynced.insert(path);
  // Completion needs the file on disk at its seed length and every other block of it set in
  // `finished`, with the current block counted as done. Example: a 3-block file beginning at 10,
  // writing block 11 with bits 10 and 12 set, is complete.
  if (result == 0 && finished && tee_file_get_fd_size(fd) == file->m_nLength) {
    bool complete = true;
    for (uint32_t j = 0; j < file->m_nBlockCount && complete; ++j) {
      uint32_t b = file->m_nBeginBlock + j;
      complete = b == block || finished->TestSlotBit(b);
    }
    if (complete) {
      SYSLOG(LOG_INFO, kTag, "File [%s] Is Finished\n", path.c_str());
      // The seed's time makes the fast check trust the whole file, so it
      // is set only once the bytes are on the disk (SyncWritten).
      m_PendingTimes[path] = file->m_nLastWriteTime;
      if (file_done) *file_done = true;
    }
  }
  tee_close_file(fd);
  return result;
}

int CRawFileSystem::SyncWritten() {
  int result = 0;
  for (auto it = m_Unsynced.begin(); it != m_Unsynced.end();) {
    tee_file_t fd = tee_file_open_ex(it->c_str(), TEE_O_RDWR, 0);
    const bool synced = fd != TEE_INVALID_FILE && tee_file_datasync(fd) == 0;
    tee_close_file(fd);
    // A file that is gone leaves both sets; a file that exists but cannot be flushed stays queued,
    // and so does its pending time.
    if (synced || tee_file_exists(it->c_str()) != 1) {
      // A file deleted meanwhile (an update dropped it) has nothing left to
      // vouch for.
      if (!synced) m_PendingTimes.erase(*it);
      it = m_Unsynced.erase(it);
      continue;
    }
    SYSLOG(LOG_ERR, kTag, "cannot flush %s to the disk: Error:%u\n", it->c_str(),
           static_cast<unsigned>(tee_get_last_error()));
    result = -1;
    ++it;
  }
  for (auto it = m_PendingTimes.begin(); it != m_PendingTimes.end();) {
    // A time waits while its file is still unsynced, so no file gets the seed's time before its
    // data is flushed.
    if (m_Unsynced.count(it->first) != 0) {
      ++it;
      continue;
    }
    tee_file_t fd = tee_file_open_ex(it->first.c_str(), TEE_O_RDWR, 0);
    if (fd == TEE_INVALID_FILE || tee_set_file_lastwrite_time_fd(fd, it->second) != 0) {
      // Without the time the next fast check hashes the file instead.
      SYSLOG(LOG_ERR, kTag, "SetFileTime[%s] Error:%u\n", it->first.c_str(),
             static_cast<unsigned>(tee_get_last_error()));
    }
    tee_close_file(fd);
    // A time that cannot be set is dropped, not tried again.
    it = m_PendingTimes.erase(it);
  }
  return result;
}

int CRawFileSystem::EraseDirtyData(std::set<uint32_t>* removed,
                                   std::map<uint32_t, std::set<uint32_t>>*) {
  // Without a seed nothing is erased and `removed` is left as it is.
  if (!m_pSeedInfo) return 0;
  for (uint32_t begin : *removed) {
    auto it = m_pSeedInfo->GetFileMap().find(begin);
    if (it == m_pSeedInfo->GetFileMap().end()) continue;
    std::string path;
    // A name refused for writing, for example one through a symbolic link, is skipped and does not
    // fail the call.
    if (GamePath(it->second->m_strName, true, &path) != 0) continue;
    if (tee_delete_file(path.c_str()) == 0) {
      SYSLOG(LOG_INFO, kTag, "GAME [%u] DEL [%s]\n", m_pSeedInfo->GetGameNumber(), path.c_str());
    }
  }
  removed->clear();
  return 0;
}

int CRawFileSystem::ResizeFile(const CSeedInfo& new_seed,
                               std::map<uint32_t, std::set<uint32_t>>* changed) {
  for (const auto& entry : *changed) {
    auto it = new_seed.GetFileMap().find(entry.first);
    if (it == new_seed.GetFileMap().end()) continue;
    const CBtFileInfo& file = *it->second;
    std::string path;
    // Resolved directly rather than through GamePath, so the path caches are neither read nor
    // filled for the new seed's names.
    if (game_path::ResolveForWrite(m_strGameDir, file.m_strName, &path) != 0) continue;
    uint64_t size = 0;
    // A file that is not on disk is skipped; only existing files whose length differs are set to
    // the new seed's length.
    if (tee_get_file_len(path.c_str(), &size) != 0) {
      tee_console_printf("ResizeFile :mis File:%s\n", path.c_str());
      continue;
    }
    if (size == file.m_nLength) continue;
    tee_file_t fd = tee_file_open_ex(path.c_str(), TEE_O_RDWR, 0);
    if (fd == TEE_INVALID_FILE) {
      SYSLOG(LOG_ERR, kTag, "tee_file_open_ex Error\n");
      continue;
    }
    tee_file_set_size(fd, file.m_nLength);
    tee_close_file(fd);
  }
  changed->clear();
  return 0;
}

int CRawFileSystem::CreateAllDir() {
  if (!m_pSeedInfo) {
    SYSLOG(LOG_ERR, kTag, "m_pSeedInfo NULL \n");
    return -1;
  }
  return m_pSeedInfo->CreateAllDir(m_strGameDir);
}

int CRawFileSystem::RunPendingMerge(CBufferSnapshot* finished) {
  std::string marker = m_strGameDir + "/" + kBitmapTmpFileName;
  if (tee_is_file(marker.c_str()) != 1) return 0;
  RingBuffer text;
  int result = 0;
  if (text.LoadFile(marker.c_str()) >= 0) {
    // The marker holds the temporary directory's path as raw bytes, cut to at most 259 characters.
    std::string dir(reinterpret_cast<const char*>(text.Data()),
                    std::min<uint32_t>(text.Length(), 259));
    // A merge runs only when that directory still exists and this system has temporary storage.
    if (tee_is_dir(dir.c_str()) == 1 && m_pTmpFs) {
      result = m_pTmpFs->MergeToGameDir(finished);
    }
  }
  // The marker is deleted whether or not the merge ran or succeeded, so a later run does not try
  // this merge again.
  tee_delete_file(marker.c_str());
  return result;
}
