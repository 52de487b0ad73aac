// GameBufferManager: construction, the figures other threads read, the
// bitmap file and the free-space test.
#include "download/game_buffer_manager.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "content/seed_info.h"
#include "download/mivoro_download_task.h"
#include "download/replace_file.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_time.h"

namespace {
constexpr const char* kTag = "BUFF_MNG";
}  // namespace

GameBufferManager::GameBufferManager(MivoroDownLoadTask* task) : BufferManager(task) {}

GameBufferManager::~GameBufferManager() { InstallSeed(nullptr); }

std::string GameBufferManager::GamePath(const char* name) const {
  return m_pTask ? m_pTask->GetSaveDir() + "/" + name : std::string();
}

// ---- figures ---------------------------------------------------------------------------------

uint64_t GameBufferManager::GetTotalSize() const { return m_nPubTotal.load(); }

uint64_t GameBufferManager::GetDownloadedSize() const {
  const uint64_t counted = BufferManager::GetDownloadedSize();
  const uint64_t total = GetTotalSize();
  if (counted < total) return counted;
  if (m_bPubFinished.load()) return total;
  if (!m_bPubHasMap.load() || total == 0) return 0;
  // Bytes were counted twice somewhere (blocks fetched again, a check's
  // progress): stay below the total by half a block per missing block.
  const uint64_t short_by = uint64_t{m_nPubBlockSize.load()} * m_nPubMissing.load() / 2;
  return short_by < total ? total - short_by : total - 1;
}

bool GameBufferManager::IsFinished() const {
  if (!m_pBitmap || !m_pSeedInfo) return false;
  uint32_t full = 0;
  return m_pBitmap->CountFull(&full) == 0 && full == m_pSeedInfo->GetBlockCount();
}

int GameBufferManager::GetBitmapText(std::string* text) const {
  if (!text || !m_pBitmap) return -1;
  text->append(m_pBitmap->ToText());
  return 0;
}

void GameBufferManager::PublishProgress() {
  uint32_t full = 0;
  const bool has_map = m_pBitmap && m_pSeedInfo && m_pBitmap->CountFull(&full) == 0;
  const uint32_t blocks = m_pSeedInfo ? m_pSeedInfo->GetBlockCount() : 0;
  m_nPubTotal.store(m_pSeedInfo ? m_pSeedInfo->GetTotalSize() : 0);
  m_nPubBlockSize.store(m_pSeedInfo ? m_pSeedInfo->GetBlockSize() : 0);
  m_nPubMissing.store(has_map && blocks > full ? blocks - full : 0);
  m_bPubHasSeed.store(m_pSeedInfo != nullptr);
  m_bPubHasMap.store(has_map);
  m_bPubFinished.store(has_map && full == blocks);
}

// ---- the seed -------------------------------------------------------------------------------

CSeedInfo* GameBufferManager::AcquireSeed() const {
  std::lock_guard<std::mutex> guard(m_SeedLock);
  if (m_pSeedInfo) m_pSeedInfo->AddRef();
  return m_pSeedInfo;
}

void GameBufferManager::InstallSeed(CSeedInfo* seed) {
  CSeedInfo* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_SeedLock);
    old = m_pSeedInfo;
    m_pSeedInfo = seed;
  }
  if (old) old->Release();
}

CSeedInfo* GameBufferManager::ParseSeedBytes(const uint8_t* bytes, size_t length) {
  auto* seed = new CSeedInfo();
  if (!bytes || seed->ParseSeed(bytes, length, true) != 0 || seed->GetBlockCount() == 0 ||
      !seed->GetSeedHash()) {
    // A seed without blocks has nothing to download or to keep a bitmap of.
    seed->Release();
    return nullptr;
  }
  return seed;
}

bool GameBufferManager::RefuseUntransferable(const CSeedInfo& seed) {
  if (seed.GetBlockSize() <= kMaxSwarmBlockSize) return false;
  const uint32_t number = m_pTask ? m_pTask->GetGameNumber() : seed.GetGameNumber();
  SYSLOG(LOG_ERR, kTag,
         "Game:%u %s refused: blocks of %u bytes are larger than a download can move "
         "(at most %u bytes, 65535 packets of 1024 bytes)\n",
         number, seed.GetSeedHashText().c_str(), seed.GetBlockSize(), kMaxSwarmBlockSize);
  tee_console_printf("Game:%u seed refused: block size %u bytes is above the largest a download can "
              "move (%u bytes)\n",
              number, seed.GetBlockSize(), kMaxSwarmBlockSize);
  m_bSeedRefused.store(true);
  if (m_pTask) m_pTask->SetState(TASK_STATUS_ERROR);
  return true;
}

void GameBufferManager::CreateSeedFiles(const CSeedInfo& seed, const std::string& dir) const {
  if (seed.CreateAllDir(dir) != 0) {
    SYSLOG(LOG_ERR, kTag, "Create All Dir :%s Error\n", dir.c_str());
  }
  if (seed.CreateEmptyFile(dir) != 0) {
    SYSLOG(LOG_ERR, kTag, "Create EmptyFile :%s Error\n", dir.c_str());
  }
}

int GameBufferManager::InitFileSystem() {
  if (!m_pTask) return -1;
  return m_FileSystem.Init(m_pTask->GetSaveDir(), m_pSeedInfo, m_pTask->TmpDownload(),
                           m_pTask->TmpDir());
}

int GameBufferManager::ReplaceSeedFile(const uint8_t* bytes, size_t length) {
  return ReplaceFileWith(GamePath(kSeedFileName), bytes, length);
}

// ---- counting ---------------------------------------------------------------------------------

void GameBufferManager::AddReceived(uint64_t bytes, bool count_as_speed) {
  // The statistics take 32-bit steps; a game's size does not fit one.
  while (bytes > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(bytes, 0x40000000u));
    m_Statistics.AddReceived(step, count_as_speed);
    bytes -= step;
  }
}

uint64_t GameBufferManager::HeldBytes() const {
  if (!m_pBitmap || !m_pSeedInfo) return 0;
  uint64_t bytes = 0;
  const uint32_t blocks = std::min(m_pBitmap->GetWinSize(), m_pSeedInfo->GetBlockCount());
  for (uint32_t b = 0; b < blocks; ++b) {
    if (m_pBitmap->TestSlotBit(b)) bytes += m_pSeedInfo->GetBlockLen(b);
  }
  return bytes;
}

void GameBufferManager::CountHeldBlocks(bool reset) {
  if (reset) m_Statistics.ResetReceived();
  // Blocks found on disk were not transferred: they count as held, never
  // as speed, or the first sample would report the whole game in a second.
  AddReceived(HeldBytes(), false);
}

// ---- the bitmap file ---------------------------------------------------------------------------

int GameBufferManager::SaveState() {
  if (!m_pBitmap || !m_pTask) return -1;
  const std::string dir = m_pTask->GetSaveDir();
  if (tee_is_dir(dir.c_str()) != 1 && tee_mkdir(dir.c_str()) != 0) {
    SYSLOG(LOG_ERR, kTag, "SaveState :Create Download Dir:%s Error\n", dir.c_str());
    return -1;
  }
  // Data first: the bitmap file must never name a block whose bytes a
  // power cut could still take, or a restart would trust lost bytes. When
  // they cannot be flushed the older bitmap file stays: it claims less.
  if (m_FileSystem.SyncWritten() != 0) {
    SYSLOG(LOG_ERR, kTag, "SaveState :block data of %s not on the disk, bitmap kept\n",
           dir.c_str());
    return -1;
  }
  m_bStateDirty = false;
  m_bStateSaved = true;
  m_nLastStateSave = tee_get_tick();
  std::vector<uint8_t> form;
  if (m_pBitmap->ToBuffer(&form) != 0) return -1;
  if (ReplaceFileWith(GamePath(kBitmapFileName), form.data(), form.size()) != 0) {
    SYSLOG(LOG_ERR, kTag, "SaveState :Write %s Error:%d\n", GamePath(kBitmapFileName).c_str(),
           tee_get_last_error());
    return -1;
  }
  return 0;
}

bool GameBufferManager::HasFreeSpace(const std::string& path, uint64_t megabytes) {
  // The nearest existing directory names the file system.
  std::string probe = path;
  while (!probe.empty() && tee_file_exists(probe.c_str()) != 1) {
    const size_t cut = probe.find_last_of("\\/");
    if (cut == std::string::npos) {
      probe.clear();
    } else {
      probe.resize(cut == 0 ? 1 : cut);
      if (cut == 0 && tee_file_exists(probe.c_str()) != 1) probe.clear();
    }
  }
  if (probe.empty()) return true;
  const uint64_t free_bytes = tee_disk_free_space(probe.c_str());
  if (free_bytes == TEE_FILE_FAIL64) return true;
  return (free_bytes >> 20) >= megabytes;
}

bool GameBufferManager::TaskIsDeploy() const { return m_pTask && m_pTask->IsDeploy(); }
