// GameBufferManager: restoring a download from its game directory.
#include <cstdio>

#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_file.h"

namespace {

constexpr const char* kTag = "BUFF_MNG";

}  // namespace

// Returns 0 once a seed is installed, or when no seed file exists yet, and returns -1 on every
// failure. It may only run while no seed and no bitmap are installed, so it sets up a manager
// once.
int GameBufferManager::RestoreState() {
  if (!m_pTask || m_pSeedInfo || m_pBitmap) return -1;
  const std::string dir = m_pTask->GetSaveDir();
  const uint32_t game_number = m_pTask->GetGameNumber();
  const std::string seed_path = GamePath(kSeedFileName);

  uint64_t seed_size = 0;
  // A missing or empty seed file is not an error: the task is put in the wait state and keeps its
  // directory until a seed arrives.
  if (tee_get_file_len(seed_path.c_str(), &seed_size) != 0 || seed_size == 0) {
    m_pTask->SetState(TASK_STATUS_WAIT);
    return 0;
  }
  RingBuffer bytes;
  if (bytes.LoadFile(seed_path.c_str()) <= 0) {
    SYSLOG(LOG_ERR, kTag, "Read Seed File :%s Error\n", seed_path.c_str());
    return -1;
  }
  CSeedInfo* seed = ParseSeedBytes(bytes.Data(), bytes.Length());
  if (!seed) {
    SYSLOG(LOG_ERR, kTag, "Dir :%s Parse Seed File Error\n", dir.c_str());
    return -1;
  }
  if (seed->GetGameNumber() != game_number) {
    SYSLOG(LOG_EMERG, kTag, "Dir :%s allready download other game:%u\n", dir.c_str(),
           game_number);
    // The flag makes ProcessGameSeed refuse any seed later offered for this directory.
    m_bOtherGame = true;
    seed->Release();
    return -1;
  }
  // A serve-only manager skips the transfer check, so a shared directory is restored whatever that
  // check would say.
  if (!m_bServeOnly && RefuseUntransferable(*seed)) {
    seed->Release();
    return -1;
  }
  m_pTask->SetBlockCount(static_cast<int>(seed->GetBlockCount()));
  // A seed older than the version the task asks for: the directory is
  // brought to a known state, and the newer seed fetched then updates it.
  const CGameId wanted = m_pTask->GetGameId();
  const bool update = CGameId(seed->GetSeedHash()) != wanted;
  if (update) {
    SYSLOG(LOG_INFO, kTag, "Dir :%s Update gaem:%u from:%s To %s\n\n", dir.c_str(), game_number,
           seed->GetSeedHashText().c_str(), wanted.ToString().c_str());
  }
  InstallSeed(seed);
  m_pBitmap = std::make_unique<CBufferSnapshot>();
  if (!m_bServeOnly) CreateSeedFiles(*seed, dir);

  // Fast restore: the bitmap file is trusted in start mode 0 when it fits
  // this seed; a complete one is checked all the same before finishing.
  const uint32_t blocks = seed->GetBlockCount();
  RingBuffer saved;
  // All four must hold for the fast path: trust-bitmap start mode, a readable bitmap file, a
  // bitmap that parses, and a window starting at slot 0 whose size equals the seed's block count.
  if (m_pTask->GetStartMode() == kStartModeTrustBitmap &&
      saved.LoadFile(GamePath(kBitmapFileName).c_str()) > 0 &&
      m_pBitmap->FromBuffer(saved.Data(), saved.Length()) == 0 &&
      m_pBitmap->GetFirstSlot() == 0 && m_pBitmap->GetWinSize() == blocks) {
    InitFileSystem();
    m_pTask->SetState(TASK_STATUS_DOWNLOAD_ING);
    // During an update, held blocks are not counted and m_bInited stays false; UpdateGameSeed
    // counts them under the newer seed.
    if (update) {
      ResolvePendingMerge();
      PublishProgress();
      return 0;
    }
    uint32_t full = 0;
    // A bitmap whose count fails, or that already holds every block (full == blocks), leaves this
    // branch and takes the checking path below.
    if (m_pBitmap->CountFull(&full) == 0 && full < blocks) {
      m_bInited = true;
      CountHeldBlocks(false);
      ResolvePendingMerge();
      SYSLOG(LOG_ERR, kTag, "Dir :%s FAST RESTORE GAME game:%u :%s FastSanityCheck\n",
             dir.c_str(), game_number, wanted.ToString().c_str());
      PublishProgress();
      return 0;
    }
  }

  // The slow path starts from an empty bitmap over all blocks, so only what the directory check
  // confirms ends up held.
  m_pBitmap->Set(0, blocks);
  InitFileSystem();
  m_pTask->SetState(TASK_STATUS_CALC_HASH);
  ResolvePendingMerge();
  // Only the full-check start mode runs the full check, and any other mode runs the fast one. A
  // cancelled check returns -1 before the state is saved.
  if (CheckDirectory(m_pTask->GetStartMode() == kStartModeFullCheck) != 0) {
    PublishProgress();
    return -1;
  }
  SaveState();
  m_pTask->SetState(TASK_STATUS_DOWNLOAD_ING);
  if (!update) {
    m_bInited = true;
    CountHeldBlocks(true);
  }
  PublishProgress();
  return 0;
}

int GameBufferManager::CheckDirectory(bool full) {
  if (!m_pBitmap || !m_pSeedInfo || !m_pTask) return -1;
  // The bitmap is emptied again here, so a check never keeps bits it did not confirm itself.
  m_pBitmap->Set(0, m_pSeedInfo->GetBlockCount());
  uint64_t progress = 0;
  const bool repair = !m_bServeOnly;
  if (full) {
    m_FileSystem.FullSanityCheck(m_pBitmap.get(), &progress, repair);
  } else {
    m_FileSystem.FastSanityCheck(m_pBitmap.get(), &progress, repair);
  }
  // What the check covered counts as progress until the held blocks
  // replace it.
  AddReceived(progress, false);
  if (m_FileSystem.IsCancelled()) {
    SYSLOG(LOG_ERR, kTag, "Dir :%s User cancel game:%u :%s FastSanityCheck\n",
           m_pTask->GetSaveDir().c_str(), m_pTask->GetGameNumber(),
           m_pTask->GetGameId().ToString().c_str());
    return -1;
  }
  return 0;
}

int GameBufferManager::ResolvePendingMerge() {
  if (!m_pTask) return -1;
  // A merge needs a non-empty bitmap to know which blocks are held, so an empty one skips it.
  if (m_pBitmap && !m_pBitmap->Empty()) m_FileSystem.RunPendingMerge(m_pBitmap.get());
  return 0;
}
