// mivoro_unheld_block_count (include/mivoro/mivoro_host.h): what a stalled
// download lacks that none of its partners can give, counted on the task's
// own thread.
#include "api/library_state.h"
#include "download/unheld_blocks.h"
#include "mivoro/mivoro_host.h"
#include "peer/client_peer.h"

namespace {

// The task thread answers within a timer tick or two; one busy checking
// its directory may not answer for minutes, and the caller hears -2.
constexpr uint32_t kTaskAnswerWaitMs = 1000;

}  // namespace

int32_t MIVORO_CALL mivoro_unheld_block_count(MivoroTaskHandle handle) {
  CClientPeer* peer = ClientPeer();
  DownLoadManager* manager = peer ? peer->GetDownLoadManager() : nullptr;
  if (!manager) return kUnheldUnknownTask;
  // Held for the whole question where the manager hands out references.
  const auto task = manager->FindTask(handle);
  if (!task) return kUnheldUnknownTask;
  return QueryUnheldBlocks(manager, &*task, kTaskAnswerWaitMs);
}
