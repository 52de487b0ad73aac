// GameBufferManager: the periodic pass and the end of a download.
#include <memory>
#include <vector>

#include "content/seed_info.h"
#include "content/tmp_file_system.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "peer/client_peer.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "share/share_file_mng.h"

namespace {
constexpr const char* kTag = "BUFF_MNG";
constexpr int kRed = 1;
}  // namespace

int GameBufferManager::Maintain() {
  if (!m_pTask) return 0;
  if (!m_bInited) {
    if (!m_bOtherGame) m_pTask->DownLoadGameSeed();
    return 0;
  }
  if (m_pBitmap && m_pBitmap->IsFull()) {
    // Normally done when the last block was written; this pass is the
    // retry (after a failed merge, a check that found blocks missing, a
    // pause, or a game found complete by a check).
    const int rc = FinishIfComplete();
    if (rc == MivoroDownLoadTask::kStopThread) return rc;
    if (rc == 0) m_Statistics.UpdateSpeed();
    return 0;
  }
  m_Statistics.UpdateSpeed();
  if (m_bStateDirty) SaveState();
  if (m_bDiskFull) {
    const uint32_t game_number = m_pTask->GetGameNumber();
    SYSLOG(LOG_ERR, kTag, "GameID%u : Disk Full....\n", game_number);
    ColorPrintf(kRed, "%u : Disk Full....\n", game_number);
    m_bDiskFull = false;
    return MivoroDownLoadTask::kStopThread;
  }
  return 0;
}

int GameBufferManager::FinishIfComplete() {
  if (!m_pTask || !m_bInited || !m_pBitmap || !m_pBitmap->IsFull()) return 0;
  const uint32_t game_number = m_pTask->GetGameNumber();
  CTmpFileSystem* tmp = m_pTask->TmpDownload() ? m_FileSystem.GetTmpFileSystem() : nullptr;
  if (tmp && tmp->MergeToGameDir(m_pBitmap.get()) != 0) {
    // The blocks the merge could not move were cleared and are fetched
    // again; the merge is retried when the bitmap is full again.
    uint32_t full = 0;
    m_pBitmap->CountFull(&full);
    SYSLOG(LOG_ERR, kTag, "Merge Err [%u ][TOTAL:%u,FULL:%u]\n", game_number,
           m_pBitmap->GetWinSize(), full);
    SaveState();
    PublishProgress();
    return 0;
  }
  if (CheckDirectory(false) != 0) {
    // The task is going away: the bitmap file keeps what it said.
    PublishProgress();
    return -1;
  }
  if (m_pBitmap->IsFull()) {
    SYSLOG(LOG_ERR, kTag, "GameID:%u : BitMap is Finished :WIN:%u\n", game_number,
           m_pBitmap->GetWinSize());
    ResolvePendingMerge();
    PublishProgress();
    FinishDownload();
    m_pTask->SetState(TASK_STATUS_DOWNLOAD_ED);
    return MivoroDownLoadTask::kStopThread;
  }
  // Blocks the check found missing or damaged are fetched again.
  SaveState();
  PublishProgress();
  return 0;
}

int GameBufferManager::FinishDownload() {
  CClientPeer* peer = m_pTask ? m_pTask->Peer() : nullptr;
  if (!peer) return -1;
  if (m_pTask->IsDeploy()) {
    m_pTask->ReportDeployProgress();
    m_pTask->SendDeployFinish(m_pSeedInfo ? m_pSeedInfo->GetGameNumber()
                                          : m_pTask->GetGameNumber());
  }
  CPartnerManager* partners = m_pTask->GetPartnerManager();
  if (!partners) return MivoroDownLoadTask::kStopThread;
  CShareFileMng* share = peer->GetShareFileMng();
  if (!share) return -1;
  // The nodes fetching from this one (passive partners) go on being served
  // by the share side; the partners this download fetched from are done.
  std::vector<std::unique_ptr<CPeerPartner>> passive;
  partners->HandOverPassivePartners(&passive);
  share->AddPartners(std::move(passive), m_pTask->GetGameId());
  return MivoroDownLoadTask::kStopThread;
}
