// GameBufferManager: a seed arriving from the name server, and the update
// of an installed game to a newer seed.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "content/game_bitmap.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "content/tmp_file_system.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_file.h"

namespace {

constexpr const char* kTag = "BUFF_MNG";

void ReleaseBuffer(RingBuffer* buffer) {
  if (buffer) buffer->Release();
}

// Blocks of `old_seed` held in `old_map` stay held under `new_seed` when the
// new seed keeps their file (by name, in any letter case) and the block at
// the same index of that file has the same hash.
void CarryOverHeldBlocks(const CSeedInfo& old_seed, const CBufferSnapshot& old_map,
                         const CSeedInfo& new_seed, CBufferSnapshot* new_map) {
  std::map<std::string, const CBtFileInfo*> new_files;
  for (const auto& entry : new_seed.GetFileMap()) {
    new_files.emplace(game_path::NameKey(entry.second->m_strName), entry.second.get());
  }
  uint8_t old_hash[20];
  uint8_t new_hash[20];
  for (const auto& entry : old_seed.GetFileMap()) {
    const CBtFileInfo& old_file = *entry.second;
    auto found = new_files.find(game_path::NameKey(old_file.m_strName));
    if (found == new_files.end()) continue;
    const CBtFileInfo& new_file = *found->second;
    const uint32_t common = std::min(old_file.m_nBlockCount, new_file.m_nBlockCount);
    for (uint32_t i = 0; i < common; ++i) {
      const uint32_t old_block = old_file.m_nBeginBlock + i;
      const uint32_t new_block = new_file.m_nBeginBlock + i;
      if (!old_map.TestSlotBit(old_block)) continue;
      if (old_seed.GetBlkHash(old_block, old_hash) != 0 ||
          new_seed.GetBlkHash(new_block, new_hash) != 0 ||
          std::memcmp(old_hash, new_hash, sizeof old_hash) != 0) {
        continue;
      }
      new_map->SetSlotBit(new_block);
    }
  }
}

}  // namespace

int GameBufferManager::ProcessGameSeed(RingBuffer* seed, uint32_t length) {
  if (!seed) return -1;
  SYSLOG(LOG_WARNING, kTag, "----------------------I recev seed file !!!!!----------------------\n");
  if (m_pSeedInfo || m_pBitmap) return UpdateGameSeed(seed, length);
  if (m_bOtherGame) {
    SYSLOG(LOG_ERR, kTag, "Dir :%s holds another game: seed not taken\n",
           m_pTask ? m_pTask->GetSaveDir().c_str() : "");
    ReleaseBuffer(seed);
    return -1;
  }
  if (!m_pTask) {
    ReleaseBuffer(seed);
    return -1;
  }
  CSeedInfo* fresh = length == seed->Length() ? ParseSeedBytes(seed->Data(), length) : nullptr;
  if (!fresh) {
    ReleaseBuffer(seed);
    SYSLOG(LOG_WARNING, kTag, "Parse Seed error\n");
    return -1;
  }
  // The name server may answer with any seed: only the version the request
  // named is taken.
  const CGameId wanted = m_pTask->GetGameId();
  if (CGameId(fresh->GetSeedHash()) != wanted ||
      fresh->GetGameNumber() != m_pTask->GetGameNumber()) {
    SYSLOG(LOG_ERR, kTag, "Seed refused: game:%u %s is not the asked game:%u %s\n",
           fresh->GetGameNumber(), fresh->GetSeedHashText().c_str(), m_pTask->GetGameNumber(),
           wanted.ToString().c_str());
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  if (RefuseUntransferable(*fresh)) {
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  m_pTask->SetBlockCount(static_cast<int>(fresh->GetBlockCount()));
  const std::string dir = m_pTask->GetSaveDir();
  if (tee_is_dir(dir.c_str()) != 1 && tee_mkdir(dir.c_str()) != 0) {
    SYSLOG(LOG_ERR, kTag, "Create Download Dir:%s Error\n", dir.c_str());
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  CreateSeedFiles(*fresh, dir);
  if (ReplaceSeedFile(seed->Data(), length) != 0) {
    SYSLOG(LOG_ERR, kTag, "Write Seed File :%s Error\n", GamePath(kSeedFileName).c_str());
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  ReleaseBuffer(seed);

  InstallSeed(fresh);
  m_pBitmap = std::make_unique<CBufferSnapshot>();
  m_pBitmap->Set(0, fresh->GetBlockCount());
  InitFileSystem();
  m_pTask->SetState(TASK_STATUS_CALC_HASH);
  if (CheckDirectory(m_pTask->GetStartMode() == kStartModeFullCheck) != 0) {
    PublishProgress();
    return -1;
  }
  SaveState();
  m_bInited = true;
  m_pTask->SetState(TASK_STATUS_DOWNLOAD_ING);
  CountHeldBlocks(true);
  PublishProgress();
  return 0;
}

int GameBufferManager::UpdateGameSeed(RingBuffer* seed, uint32_t length) {
  if (!m_pTask || !seed || !m_pSeedInfo || !m_pBitmap || !m_pTask->Peer()) {
    ReleaseBuffer(seed);
    return -1;
  }
  const uint32_t game_number = m_pTask->GetGameNumber();
  CSeedInfo* fresh = length == seed->Length() ? ParseSeedBytes(seed->Data(), length) : nullptr;
  if (!fresh) {
    ReleaseBuffer(seed);
    SYSLOG(LOG_ERR, kTag, "ParseSeedError:GameId :%u Err", game_number);
    return -1;
  }
  // Only the version the task asks for replaces the installed one.
  const CGameId wanted = m_pTask->GetGameId();
  if (CGameId(fresh->GetSeedHash()) != wanted || fresh->GetGameNumber() != game_number) {
    SYSLOG(LOG_ERR, kTag, "Update refused: game:%u %s is not the asked game:%u %s\n",
           fresh->GetGameNumber(), fresh->GetSeedHashText().c_str(), game_number,
           wanted.ToString().c_str());
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  // The installed game stays as it is; its download cannot go on.
  if (RefuseUntransferable(*fresh)) {
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  if (CGameId(fresh->GetSeedHash()) == CGameId(m_pSeedInfo->GetSeedHash())) {
    SYSLOG(LOG_ERR, kTag, "Same Game:%u-%s\n", game_number, fresh->GetSeedHashText().c_str());
    fresh->Release();
    ReleaseBuffer(seed);
    return 0;
  }
  if (fresh->GetBlockSize() != m_pSeedInfo->GetBlockSize()) {
    return UpdateWithOtherBlockSize(seed, length, fresh);
  }

  std::set<uint32_t> removed;
  std::set<uint32_t> added;
  std::map<uint32_t, std::set<uint32_t>> changed;
  if (m_pSeedInfo->CompareSeed(*fresh, &removed, &added, &changed) != 0) {
    SYSLOG(LOG_EMERG, kTag, "Compare Error:%u\n", game_number);
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  std::vector<uint32_t> fetch;
  fresh->GenEmptyBlk(added, changed, &fetch);
  if (SwitchSeedFiles(seed, length, fresh) != 0) return -1;
  CGameBitMap to_fetch;
  if (fresh->MakeBitMap(fetch, &to_fetch) != 0) {
    SYSLOG(LOG_EMERG, kTag, "GenBitMap Error:%u\n", game_number);
    fresh->Release();
    return -1;
  }
  to_fetch.Dump();

  const std::string dir = m_pTask->GetSaveDir();
  if (m_FileSystem.EraseDirtyData(&removed, &changed) != 0) {
    SYSLOG(LOG_WARNING, kTag, "EraseDirtyData :%u\n", game_number);
  }
  if (m_FileSystem.ResizeFile(*fresh, &changed) != 0) {
    SYSLOG(LOG_WARNING, kTag, "ResizeFile :%u\n", game_number);
  }
  if (fresh->CreateAllDir(dir) != 0) SYSLOG(LOG_WARNING, kTag, "CreateAllDir :%u\n", game_number);
  if (!added.empty() && fresh->CreateEmptyFile(dir) != 0) {
    SYSLOG(LOG_ERR, kTag, "CreateEmptyFile :%s Error\n", dir.c_str());
  }
  // The task's game id already names this seed (nothing else is taken), so
  // it is left alone: other threads look tasks up by it without a lock.
  m_pTask->SetBlockCount(static_cast<int>(fresh->GetBlockCount()));

  auto held = std::make_unique<CBufferSnapshot>();
  held->Set(0, fresh->GetBlockCount());
  CarryOverHeldBlocks(*m_pSeedInfo, *m_pBitmap, *fresh, held.get());

  m_pBitmap = std::move(held);
  InstallSeed(fresh);
  SaveState();
  m_bInited = true;
  m_FileSystem.SetSeedInfo(fresh);
  if (CTmpFileSystem* tmp = m_FileSystem.GetTmpFileSystem()) tmp->ReSetTmpBitmap(m_pBitmap.get());
  // The received count restarts from what is held under the new seed; the
  // check that ran before the update had counted the old game's files.
  CountHeldBlocks(true);
  PublishProgress();
  return 0;
}

int GameBufferManager::SwitchSeedFiles(RingBuffer* seed, uint32_t length, CSeedInfo* fresh) {
  // The old bitmap goes before the new seed is written: a crash between the
  // two must not leave old bits trusted for the new seed's blocks.
  const std::string bitmap_path = GamePath(kBitmapFileName);
  if (tee_is_file(bitmap_path.c_str()) == 1 && tee_delete_file(bitmap_path.c_str()) != 0) {
    SYSLOG(LOG_DEBUG, kTag, "tee_delete_file %s err,code=%d\n", bitmap_path.c_str(),
           tee_get_last_error());
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  if (ReplaceSeedFile(seed->Data(), length) != 0) {
    SYSLOG(LOG_ERR, kTag, "seed WriteToDisk\n");
    fresh->Release();
    ReleaseBuffer(seed);
    return -1;
  }
  ReleaseBuffer(seed);
  return 0;
}

int GameBufferManager::UpdateWithOtherBlockSize(RingBuffer* seed, uint32_t length,
                                                CSeedInfo* fresh) {
  if (SwitchSeedFiles(seed, length, fresh) != 0) return -1;
  // Blocks of another size share nothing with what is held: everything in
  // memory goes, and the directory is checked afresh under the new seed.
  // Blocks parked in the temporary storage were cut to the old size; they
  // are forgotten rather than merged.
  if (CTmpFileSystem* tmp = m_FileSystem.GetTmpFileSystem()) {
    CBufferSnapshot empty;
    empty.Set(0, fresh->GetBlockCount());
    tmp->ReSetTmpBitmap(&empty);
  }
  fresh->Release();
  m_bInited = false;
  m_pBitmap.reset();
  InstallSeed(nullptr);
  m_FileSystem.SetSeedInfo(nullptr);
  PublishProgress();
  return RestoreState();
}
