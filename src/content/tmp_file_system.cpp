/*
 * Holds downloaded blocks in a temporary directory that mirrors the game's file names and tracks
 * them in the snapshot m_TmpMap, which is saved whole to a bitmap file inside that directory. Init
 * sizes the snapshot to the owner's seed and loads a matching saved bitmap; blocks can only be
 * marked once it has succeeded. WriteFullBlk puts a block at its offset in the mirrored file,
 * flushes it, sets its bit, saves the bitmap and then makes sure the pending-merge marker exists
 * in the game directory. MergeToGameDir reads each held block back, hands it to the owner's
 * WriteFullBlk and flushes the owner's writes. Only after that does it delete the directory and
 * the marker.
 */
#include "content/tmp_file_system.h"

#include <vector>

#include "content/block_file_read.h"
#include "content/file_system.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_file.h"

namespace {
constexpr const char* kTag = "FILESYSTEM";
}

CTmpFileSystem::CTmpFileSystem(CRawFileSystem* owner, std::string dir)
    : m_pOwner(owner), m_strDir(std::move(dir)) {
  m_strBitmapPath = m_strDir + "/" + kTmpFinBitmapFileName;
}

int CTmpFileSystem::TmpPath(const std::string& name, std::string* path) const {
  return game_path::ResolveForWrite(m_strDir, name, path);
}

// m_bInit is set before the saved bitmap is read, so a second call is refused even when loading
// failed. The loaded snapshot replaces the fresh one only if its window starts at slot 0 and
// covers exactly the seed's block count.
int CTmpFileSystem::Init() {
  if (m_bInit) {
    SYSLOG(LOG_ERR, kTag, "Tmp already init!![%s]\n", m_strDir.c_str());
    return -1;
  }
  CSeedInfo* seed = m_pOwner ? m_pOwner->GetSeedInfo() : nullptr;
  if (!seed || seed->GetBlockCount() == 0 ||
      m_TmpMap.Set(0, seed->GetBlockCount()) != 0) {
    SYSLOG(LOG_ERR, kTag, "Tmp init Err!![%s]\n", m_strDir.c_str());
    return -1;
  }
  m_bInit = true;
  uint32_t full = 0;
  m_TmpMap.CountFull(&full);
  SYSLOG(LOG_INFO, kTag, "Init Set tmp bit file[%s],blk[%u],full[%u]!!!\n", m_strDir.c_str(),
         m_TmpMap.GetWinSize(), full);
  if (tee_is_file(m_strBitmapPath.c_str()) == 1) {
    RingBuffer data;
    int got = data.LoadFile(m_strBitmapPath.c_str());
    CBufferSnapshot loaded;
    if (got < 0 || loaded.FromBuffer(data.Data(), data.Length()) != 0 ||
        loaded.GetFirstSlot() != 0 || loaded.GetWinSize() != seed->GetBlockCount()) {
      // A bitmap of another seed or a damaged one: nothing held counts.
      SYSLOG(LOG_ERR, kTag, "ReadAllFromDisk Err [%d]!!!\n", got);
    } else {
      m_TmpMap = loaded;
      m_TmpMap.CountFull(&full);
      SYSLOG(LOG_INFO, kTag, "Init tmp bit file[%s],blk[%u],full[%u]!!!\n", m_strDir.c_str(),
             m_TmpMap.GetWinSize(), full);
    }
  }
  return 0;
}

int CTmpFileSystem::SaveMarker(const std::string& marker) const {
  // Without the marker a restart never merges the blocks the game's bitmap
  // counts as held, so it is on the disk before the block is reported
  // written.
  tee_file_t fd = tee_file_create_path(marker.c_str());
  if (fd == TEE_INVALID_FILE) return -1;
  // The file is cut to zero first, then the marker gets the temporary directory's path as raw
  // bytes with no terminator.
  const uint32_t length = static_cast<uint32_t>(m_strDir.size());
  int rc = tee_file_set_size(fd, 0);
  if (rc == 0 && tee_write_file_offset(fd, 0, m_strDir.data(), length) != length) rc = -1;
  if (rc == 0) rc = tee_file_datasync(fd);
  tee_close_file(fd);
  return rc;
}

int CTmpFileSystem::SaveBitmap() {
  std::vector<uint8_t> form;
  if (m_TmpMap.ToBuffer(&form) != 0) return -1;
  // Replaced whole once on the disk: the game's bitmap counts the blocks
  // this one names, so a power cut must leave the old one or the new one.
  const std::string part = m_strBitmapPath + ".part";
  // The new form goes to a ".part" sibling, is flushed and is then renamed over the bitmap. Any
  // failure deletes the part file and leaves the previous bitmap in place.
  tee_file_t fd = tee_file_create_path(part.c_str());
  if (fd == TEE_INVALID_FILE) return -1;
  const uint32_t length = static_cast<uint32_t>(form.size());
  int rc = tee_file_set_size(fd, 0);
  if (rc == 0 && tee_write_file_offset(fd, 0, form.data(), length) != length) rc = -1;
  if (rc == 0) rc = tee_file_datasync(fd);
  tee_close_file(fd);
  if (rc != 0 || tee_rename(part.c_str(), m_strBitmapPath.c_str()) != 0) {
    tee_delete_file(part.c_str());
    return -1;
  }
  return 0;
}

int CTmpFileSystem::WriteFullBlk(uint32_t block, const uint8_t* bytes, uint32_t length) {
  CSeedInfo* seed = m_pOwner ? m_pOwner->GetSeedInfo() : nullptr;
  if (!seed) {
    SYSLOG(LOG_ERR, kTag, "Seed NULL\n");
    return -1;
  }
  CBtFileInfo* file = seed->GetBtFile(block);
  if (!file) {
    SYSLOG(LOG_ERR, kTag, "pFile NULL Error By Blk:%u\n", block);
    return -1;
  }
  seed->Touch();
  // The length must equal GetBlockLen(block) exactly. Touch has already recorded the use even when
  // this check refuses the block.
  if (!bytes || length != seed->GetBlockLen(block)) return -1;
  std::string path;
  tee_file_t fd = TEE_INVALID_FILE;
  if (TmpPath(file->m_strName, &path) == 0) {
    fd = tee_file_open_ex(path.c_str(), TEE_O_RDWR, 0);
    if (fd == TEE_INVALID_FILE) fd = tee_file_create_path(path.c_str());
  }
  if (fd == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "Open or create %s ,Error:%u\n", path.c_str(),
           static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  // The value is widened before the multiply. Block 42 of a file beginning at block 40 with
  // 1048576-byte blocks lands at 2 * 1048576 = 2097152 with no 32-bit overflow.
  uint64_t offset = uint64_t{block - file->m_nBeginBlock} * seed->GetBlockSize();
  uint32_t wrote = tee_write_file_offset(fd, offset, bytes, length);
  // The temporary bitmap saved next names the block, and the game's bitmap
  // trusts it: the bytes go to the disk first.
  const bool synced = wrote == length && tee_file_datasync(fd) == 0;
  tee_close_file(fd);
  if (wrote == length && !synced) {
    SYSLOG(LOG_ERR, kTag, "cannot flush %s to the disk: Error:%u\n", path.c_str(),
           static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  if (wrote != length) {
    SYSLOG(LOG_ERR, kTag, "tee_write_file_offset[%s] Error Want:%u But:%u Error:%u\n",
           path.c_str(), length, wrote, static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  // The bit is set only after the bytes are flushed. If saving the bitmap then fails, the bit is
  // cleared again so memory matches the saved file.
  if (m_TmpMap.SetSlotBit(block) != 0) {
    SYSLOG(LOG_ERR, kTag, "SetSlotBit[Game=%s][File=%s][blk=%u][All=%u]\n",
           seed->GetName().c_str(), file->m_strName.c_str(), block, m_TmpMap.GetWinSize());
    return -1;
  }
  if (SaveBitmap() != 0) {
    SYSLOG(LOG_ERR, kTag, "cannot save %s\n", m_strBitmapPath.c_str());
    m_TmpMap.ClearSlotBit(block);
    return -1;
  }
  std::string marker = m_pOwner->GetGameDir() + "/" + kBitmapTmpFileName;
  // The marker is written only when it is absent. If it cannot be written, the block is unmarked
  // and the bitmap is saved again, and the result of that second save is ignored.
  if (tee_file_exists(marker.c_str()) != 1 && SaveMarker(marker) != 0) {
    SYSLOG(LOG_ERR, kTag, "cannot save %s\n", marker.c_str());
    m_TmpMap.ClearSlotBit(block);
    SaveBitmap();
    return -1;
  }
  return 0;
}

// Reserves the seed's block length in the buffer and reads from the mirrored file at the block's
// offset. The bytes are committed only after a good read.
int CTmpFileSystem::ReadFullBlk(uint32_t block, RingBuffer* buffer) {
  CSeedInfo* seed = m_pOwner ? m_pOwner->GetSeedInfo() : nullptr;
  CBtFileInfo* file = seed ? seed->GetBtFile(block) : nullptr;
  if (!file) {
    SYSLOG(LOG_ERR, kTag, "GetBtFile [%u] NULL", block);
    return -1;
  }
  uint32_t length = seed->GetBlockLen(block);
  uint8_t* room = buffer->Reserve(length);
  if (!room) {
    SYSLOG(LOG_ERR, kTag, "buffer.Expand :%d Error\n", static_cast<int>(length));
    return -1;
  }
  std::string path;
  if (game_path::Resolve(m_strDir, file->m_strName, &path) != 0) path.clear();
  const uint64_t offset = uint64_t{block - file->m_nBeginBlock} * seed->GetBlockSize();
  if (ReadBlockFromFile(path, offset, room, length) != 0) return -1;
  return buffer->Commit(length);
}

// Only the window size of `like` is used; none of its bits are copied.
int CTmpFileSystem::ReSetTmpBitmap(const CBufferSnapshot* like) {
  if (!like) {
    SYSLOG(LOG_ERR, kTag, "ReSetTmpBitmap Err,pMap NULL!!!\n");
    return -1;
  }
  return m_TmpMap.Set(0, like->GetWinSize());
}

int CTmpFileSystem::MergeToGameDir(CBufferSnapshot* finished) {
  if (!m_pOwner || !finished || m_TmpMap.Empty()) {
    SYSLOG(LOG_ERR, kTag, "Merge Err [%s]", m_strDir.c_str());
    return -1;
  }
  m_pOwner->SetMerging(true);
  uint32_t n = finished->GetWinSize();
  uint32_t first = 0;
  int result = 0;
  // When no block is held, the start becomes n, so the loop does nothing and the merge goes
  // straight to the sync.
  if (m_TmpMap.GetFirstFullSlot(&first) != 0) {
    SYSLOG(LOG_INFO, kTag, "GetFirstFullSlot[ALL:%u][RES:%u] Err", n, first);
    first = n;
  }
  RingBuffer block_data;
  for (uint32_t block = first; block < n; ++block) {
    if (!HasBlock(block)) continue;
    block_data.Reset();
    // A block that cannot be read or written is cleared in both snapshots. It is then neither
    // merged again nor counted as finished, and the merge goes on with the next block.
    if (ReadFullBlk(block, &block_data) != 0) {
      m_TmpMap.ClearSlotBit(block);
      finished->ClearSlotBit(block);
      SYSLOG(LOG_ERR, kTag, "MergeToGameDir Err,Read %u Err[%u]", block, n);
      result = -1;
      continue;
    }
    if (m_pOwner->WriteFullBlk(block, block_data.Data(), block_data.Length(), finished) != 0) {
      m_TmpMap.ClearSlotBit(block);
      finished->ClearSlotBit(block);
      SYSLOG(LOG_ERR, kTag, "MergeToGameDir Err,WriteFullBlk %u Err[%u]", block, n);
      result = -1;
      continue;
    }
    m_TmpMap.ClearSlotBit(block);
  }
  // The merged blocks are only in the system's cache yet: the temporary
  // copies stay until they are on the disk.
  if (m_pOwner->SyncWritten() != 0) {
    // On a failed sync the directory, its bitmap file and the marker all stay, and merging is
    // switched off before returning.
    SYSLOG(LOG_ERR, kTag, "Merge of [%s] not on the disk, kept", m_strDir.c_str());
    m_pOwner->SetMerging(false);
    return -1;
  }
  // A directory that cannot be removed is only logged, and the result is not changed.
  if (tee_delete_dir(m_strDir.c_str()) != 0) {
    SYSLOG(LOG_ERR, kTag, "Can't remove[%s][%u]", m_strDir.c_str(),
           static_cast<unsigned>(tee_get_last_error()));
  }
  // The snapshot keeps its window of n slots but holds nothing.
  if (n) m_TmpMap.Set(0, n);
  // Nothing is pending any more.
  std::string marker = m_pOwner->GetGameDir() + "/" + kBitmapTmpFileName;
  tee_delete_file(marker.c_str());
  m_pOwner->SetMerging(false);
  return result;
}
