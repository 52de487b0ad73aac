// CShareFileMng: the console dump of the shared games and of the nodes
// fetching from this one (the shell's "all", P2PGetSpeed's task dump).
#include <cstdio>

#include "download/download_task.h"
#include "download/mivoro_download_task.h"
#include "download/peer_partner.h"
#include "download/statistics_data.h"
#include "net/bt_blk_cache.h"
#include "runtime/tee_console.h"
#include "share/share_file_mng.h"

namespace {

// Converts a partner's upload cache size in the given slot to whole kilobytes, rounding down (e.g.
// 5000 bytes >> 10 = 4), and gives 0 when that slot holds no cache.
unsigned CacheKB(const CPeerPartner& partner, int index) {
  const CBtBlkCache* cache = partner.GetCache(index);
  return cache ? cache->Length() >> 10 : 0u;
}

}  // namespace

void CShareFileMng::DumpShareTasks() const {
  // The share lock is held for the whole dump because share tasks and partners are not thread-safe
  // and another thread could remove one mid-loop.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  tee_console_printf("------------------SHARE TASK------------------\n");
  for (const auto& [game, task] : tasks_) {
    StatisticsData* stats = task->GetStatistics();
    // A task without statistics prints speed 0; the speed is shown in KB by shifting, so 3000
    // prints as 2k.
    const uint32_t speed = stats ? stats->GetDownloadSpeed() : 0;
    tee_console_printf("%u-%s:%12s|%2u/%2u:%5uk %s\n", task->GetGameNumber(), game.ToString().c_str(),
                "SHARED", static_cast<unsigned>(task->PartnerCount()),
                static_cast<unsigned>(task->MemberCount()), speed >> 10, task->GameName().c_str());
  }
  tee_console_printf("---------------------Total Up Client---------------------\n");
  for (const auto& [id, entry] : partners_) {
    const CPeerPartner& partner = *entry.partner;
    // Cache_A and Cache_B are cache slots 0 and 1.
    tee_console_printf("%s:%u Cache_A: %uKB Cache_B: %uKB\n",
                CInetAddr::FormatIp(partner.GetPublicIp()).c_str(), partner.GetPublicUdpPort(),
                CacheKB(partner, 0), CacheKB(partner, 1));
  }
}
