// TNetCopy: hashing the local blocks that may be kept, on all cores, with
// progress for the host every few seconds.
#include <algorithm>
#include <cstring>

#include "content/block_hasher.h"
#include "content/seed_info.h"
#include "peer/host_events.h"
#include "runtime/tee_format.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_time.h"
#include "sync/net_copy.h"

bool TNetCopy::BlockMatches(uint32_t block) const {
  return block < m_localMatch.size() && m_localMatch[block] != 0;
}

bool TNetCopy::CalcUpdateBlockHash() {
  MODLOG(m_log, "Start Calc Block Hash!!!\n");
  // Which local blocks are hashed: those of the shorter of the two sizes,
  // less a last block that is partial on one side only (its hash could not
  // match the seed's, which covers another length).
  CBlockHasher hasher;
  std::vector<uint32_t> job_block;  // job index -> block of the game
  std::vector<const TCopyItem*> job_item;
  for (const TCopyItem* item : m_filesToUpdate) {
    if (!item->exists || item->missing) continue;
    const uint64_t small = std::min(item->size, item->local_size);
    const uint64_t large = std::max(item->size, item->local_size);
    const BlockSpan span = BlockCount(small, m_nBlockSize);
    uint32_t count = (span.last == m_nBlockSize || small == large)
                         ? span.count
                         : (span.count > 0 ? span.count - 1 : 0);
    count = std::min(count, item->block_count);
    if (count == 0) continue;
    const uint32_t file = hasher.AddFile(m_strDestDir + item->disk_path);
    for (uint32_t k = 0; k < count; ++k) {
      const bool last = k + 1 == span.count && small == large;
      hasher.AddBlock(file, uint64_t{k} * m_nBlockSize, last ? span.last : m_nBlockSize);
      job_block.push_back(item->first_block + k);
      job_item.push_back(item);
    }
  }
  const uint32_t total = static_cast<uint32_t>(job_block.size());
  if (total == 0) {
    MODLOG(m_log, "Calc Block Hash End!!!\n");
    return true;
  }
  hasher.Start();
  uint64_t last_report = tee_get_tick64();
  auto report = [&](uint32_t done) {
    const int answer = Raise(CMD_GAME_SYNC_HASHING, SyncHashingPayload(m_nGame, m_gameId, done, total));
    if (answer == kHostEventCancel) {
      hasher.Cancel();
      MODLOG(m_log, "User cancel %s\n", m_strDestDir.c_str());
      m_nCode = kNetCopyCancelled;
      return false;
    }
    if (m_bConnecting && !NetReportSpeed(0, 0)) {
      CloseSocket();
      MODLOG(m_log, "NetReportSpeed failed [file=%s][last err = %d]!!\n",
             job_item[done > 0 ? done - 1 : 0]->path.c_str(), tee_get_socket_error());
      if (ConnectToServer() != 0) {
        hasher.Cancel();
        MODLOG(m_log, "Reconnect but failed![last err = %d]\n", m_nCode);
        return false;
      }
    }
    return true;
  };
  for (uint32_t k = 0; k < total; ++k) {
    uint8_t digest[TEE_SHA1_LEN];
    if (hasher.Wait(k, digest) != 0) {
      hasher.Cancel();
      return Fail(kNetCopyReadShort,
                  tee_format("ReadData [file:%s] Err[nRLen=%u,want=%u,err=%d]!!!",
                             job_item[k]->path.c_str(), 0u, m_nBlockSize, 0));
    }
    const uint32_t block = job_block[k];
    uint8_t seed_hash[TEE_SHA1_LEN];
    m_localMatch[block] =
        m_seed->GetBlkHash(block, seed_hash) == 0 && std::memcmp(seed_hash, digest, TEE_SHA1_LEN) == 0;
    MODLOG(m_log, "HASHING FILE:%s, BLOCK:%d\n", job_item[k]->path.c_str(), static_cast<int>(block));
    const uint64_t now = tee_get_tick64();
    if (m_pCallback && now - last_report > kHashReportMs && k + 1 < total) {
      last_report = now;
      if (!report(k + 1)) return false;
    }
  }
  // A last report when hashing is done, so a host's display moves on from
  // the hashing phase (the transfer's state reports end the same way).
  if (m_pCallback && !report(total)) return false;
  MODLOG(m_log, "Calc Block Hash End!!!\n");
  return true;
}
