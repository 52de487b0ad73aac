// GameBufferManager: block data arriving from partners.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "download/scheduler.h"
#include "download/transfer_counters.h"
#include "base/ring_buffer.h"
#include "overlay/member_manager.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_time.h"

namespace {
constexpr const char* kTag = "BUFF_MNG";
// Least time between two saves of the bitmap file while blocks arrive.
// Each save flushes the written game files and replaces the file (about
// 7 ms on this machine's disk); saved after every block it bound a game of
// small files to about 80 blocks per second on the task's thread. Blocks
// written since the last save are only fetched again after a crash; the
// file still never names a block whose bytes are not on the disk.
constexpr uint32_t kStateSaveGapMs = 200;
}  // namespace

int GameBufferManager::HandlePacket(CPacketBase* packet, const CInetAddr& from) {
  if (!packet) return -1;
  int rc = -1;
  switch (packet->GetType()) {
    case TEE_PEER_DATA_MSG:
      rc = HandleDataPacket(dynamic_cast<CDataPacket*>(packet), from);
      break;
    case TEE_PEER_DATA_REQ_SLOT:
      rc = HandleDataSlotReqPacket(dynamic_cast<CDataSlotReqPacket*>(packet), from, nullptr);
      break;
    case TEE_PEER_DATA_REQ_PKT:
      rc = HandleDataPktReqPacket(dynamic_cast<CDataPktReqPacket*>(packet), from, nullptr);
      break;
    case TEE_PEER_BUFF_BM_REQ:
      rc = AnswerBitMapRequest(dynamic_cast<CBMReqPacket*>(packet), from);
      break;
    default:
      break;
  }
  if (rc == -1) packet->Release();
  return rc;
}

namespace {
void FinishSlot(GameBufferManager* buffer, CScheduler* scheduler, CSlot* slot,
                CPeerPartner* partner);
}  // namespace

int GameBufferManager::HandleDataPacket(CDataPacket* packet, const CInetAddr& from) {
  if (!packet) {
    tee_console_printf("XXXXXXXXXXXXXXXXXXXXXXXXXX NULL == pPacket!\n");
    return -1;
  }
  if (!m_bInited) {
    tee_console_printf("XXXXXXXXXXXXXXXXXXXXXXXXXX !m_bInited\n");
    return -1;
  }
  if (!m_pSeedInfo) {
    tee_console_printf("XXXXXXXXXXXXXXXXXXXXXXXXXX m_pSeedInfo == NULL\n");
    return -1;
  }
  CScheduler* scheduler = m_pTask ? m_pTask->GetScheduler() : nullptr;
  if (!scheduler) {
    tee_console_printf("XXXXXXXXXXXXXXXXXXXXXXXXXX pSchdule == NULL\n");
    return -1;
  }
  // Block and index come from the network: only a block in transfer is
  // taken, and the slot checks the index and the payload size.
  const uint32_t block = packet->GetSlot();
  const unsigned index = packet->GetPacketIndex();
  const uint32_t length = packet->GetPayloadLen();
  CSlot* slot = scheduler->FindSlot(block);
  if (!slot) {
    SYSLOG(LOG_INFO, "PACK", "[Slot:%5u-%1u]From:%s No this schdule!\n", block, index,
           from.ToString().c_str());
    return -1;
  }
  if (slot->IsFull()) {
    tee_console_printf("XXXXXXXXXXXXXXXXXXXXXXpack 22222. %p\n", static_cast<void*>(slot));
    return -1;
  }

  CPartnerManager* partners = m_pTask->GetPartnerManager();
  CPeerPartner* partner = partners ? partners->AccountReceived(from, block, length) : nullptr;
  if (!partner) {
    if (CMemberManager* members = m_pTask->GetMemberManager()) {
      members->RemoveDeadAddress(from.GetIp());
    }
    SYSLOG(LOG_INFO, "N", "[N:%5u-%1u]From:%s:%d \n", block, index, from.ToString().c_str(),
           static_cast<int>(from.GetPort()));
    tee_console_printf("XXXXXXXXXXXXXXXXXXXXXXpack 11111.\n");
    m_Statistics.AddDiscarded(length);
    return -1;
  }
  m_Statistics.AddReceived(length, true);
  CountReceivedData(length);

  if (slot->PutPacket(packet) != 0) {
    tee_console_printf("PutPacket From[%s:%u]:%u:%u++++++++++++++++++++++++++++++++++++++++++++++++++++"
                "++++++++++++Curr:%u\n",
                from.ToString().c_str(), static_cast<unsigned>(from.GetPort()), block, index,
                static_cast<unsigned>(slot->GetReceived()));
    SYSLOG(LOG_INFO, "PACK", " PupPacker:[Slot:%5u-%1u]From:%s EROR\n", block, index,
           from.ToString().c_str());
    m_Statistics.AddDiscarded(length);
    return -1;
  }
  SYSLOG(LOG_INFO, "PACK", "[Slot:%5u-%1u]From:%s \n", block, index, from.ToString().c_str());
  if (!slot->IsFull()) return 0;
  FinishSlot(this, scheduler, slot, partner);
  return 0;
}

namespace {

// A full slot: its block is assembled, verified and written, and the slot
// dropped.
void FinishSlot(GameBufferManager* buffer, CScheduler* scheduler, CSlot* slot,
                CPeerPartner* partner) {
  using BlockResult = GameBufferManager::BlockResult;
  const uint32_t block = slot->GetBlock();
  RingBuffer assembled;
  if (slot->ToBuffer(&assembled) != 0) {
    tee_console_printf("xxxxxxxxxxxxxxxxxxxxxxxxxxxxpSlot->ToBufferxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    buffer->Statistics().AddDiscarded(slot->GetBlockLength());
  } else if (buffer->CompleteBlock(block, assembled.Data(), assembled.Length(), true) ==
             BlockResult::kHashMismatch) {
    // The sender does not hold the block it claims: it is not asked for it
    // again until its next bitmap says otherwise.
    partner->Bitmap().ClearSlotBit(block);
    partner->Bitmap().Print();
  }
  // Written or not, the slot is done; a block not written is fetched again
  // from scratch.
  scheduler->DelSchSlot(block, nullptr);
  // The partner that delivered it gets its next block now rather than at
  // the next pass.
  scheduler->OnBlockDone(partner);
}

}  // namespace

void GameBufferManager::SaveStateSoon() {
  m_bStateDirty = true;
  const uint32_t now = tee_get_tick();
  if (!m_bStateSaved || now - m_nLastStateSave >= kStateSaveGapMs ||
      (m_pBitmap && m_pBitmap->IsFull())) {
    SaveState();
  }
}

GameBufferManager::BlockResult GameBufferManager::CompleteBlock(uint32_t block,
                                                                const uint8_t* bytes,
                                                                uint32_t length, bool save_soon) {
  if (!m_bInited || !m_pSeedInfo || !m_pBitmap || !m_pTask || !bytes ||
      block >= m_pSeedInfo->GetBlockCount()) {
    m_Statistics.AddDiscarded(length);
    return BlockResult::kRefused;
  }
  const uint32_t game_number = m_pTask->GetGameNumber();
  uint8_t got[TEE_SHA1_LEN];
  uint8_t want[TEE_SHA1_LEN];
  tee_sha1(bytes, length, got);
  if (m_pSeedInfo->GetBlkHash(block, want) != 0) {
    SYSLOG(LOG_EMERG, kTag, "HandleDataPacket GenSHA1 :%d Error\n", static_cast<int>(block));
    tee_console_printf("xxxxxxxxxxxxxxxxxxxxxxxxxxxxpSlot->GenSha1xxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    m_Statistics.AddDiscarded(length);
    return BlockResult::kRefused;
  }
  if (std::memcmp(got, want, TEE_SHA1_LEN) != 0) {
    const std::string got_text = tee_sha1_hex(got);
    const std::string want_text = tee_sha1_hex(want);
    tee_console_printf("xxxxxxxxxxxx(CLERA PARTNER BIT IF HASH ERR GameId:%u BLkId:%u)xxxxxxxxxxxx\n",
                game_number, block);
    tee_console_printf("%s(Blk:%u Len:%u sha1 == sha2)%s\n", got_text.c_str(), block, length,
                want_text.c_str());
    SYSLOG(LOG_EMERG, kTag, "GameId:%u BLkId:%u Len:%u SHA1 Mismatch %s:%s \n", game_number,
           block, length, got_text.c_str(), want_text.c_str());
    m_Statistics.AddDiscarded(length);
    return BlockResult::kHashMismatch;
  }
  if (m_FileSystem.WriteFullBlk(block, bytes, length, m_pBitmap.get()) != 0) {
    const unsigned error = static_cast<unsigned>(tee_get_last_error());
    tee_console_printf("xxxxxxxxxxxxxxxxxxxxxxxxxxxx(WriteFullBlk)xxxxxxxxxxxxxxxxxxxxxxxxxxxxx%u\n", error);
    // Full when the block itself no longer fits: with blocks larger than
    // the fixed margin the write would fail for good while the margin is
    // still free, and the block would be fetched again and again.
    const uint64_t block_mb = (uint64_t{length} + (1u << 20) - 1) >> 20;
    if (!HasFreeSpace(m_pTask->GetSaveDir(), std::max(m_nDiskFullMb, block_mb + 1))) {
      m_bDiskFull = true;
    }
    SYSLOG(LOG_EMERG, kTag, "m_FileSystem.WriteFullBlk GameId:%u BLkId:%u Err:%u\n", game_number,
           block, error);
    m_Statistics.AddDiscarded(length);
    return BlockResult::kWriteFailed;
  }
  m_pBitmap->SetSlotBit(block);
  if (m_pBitmap->IsFull()) m_bCompletedByBlock = true;
  if (save_soon) {
    SaveStateSoon();
  } else {
    SaveState();
  }
  PublishProgress();
  if (TaskIsDeploy()) m_pTask->ReportDeployProgress();
  return BlockResult::kWritten;
}
