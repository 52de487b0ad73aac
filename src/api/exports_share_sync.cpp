// Exports of sharing (the LAN orders are in exports_lan_orders.cpp).
#include <cstdio>

#include "api/library_state.h"
#include "download/mivoro_download_task.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "runtime/tee_console.h"
#include "share/share_file_mng.h"

// Returns -1 without a peer, share manager, url or dir, and AddShareFile's result otherwise. Null
// texts are logged as empty.
int32_t MIVORO_CALL P2PAddShareFile(const char* url, const char* dir) {
  tee_console_printf("P2PAddShareFile Url:%s,Dir:%s\n", url ? url : "", dir ? dir : "");
  CClientPeer* peer = ClientPeer();
  CShareFileMng* share = peer ? peer->GetShareFileMng() : nullptr;
  if (!share || !url || !dir) return -1;
  return share->AddShareFile(url, dir);
}

// dir is only logged. The url is parsed for its game number, and that number, not the url's game
// id, picks the share task. Returns -1 on a bad url or when no task has that number.
int32_t MIVORO_CALL P2PRemoveShareFile(const char* url, const char* dir) {
  tee_console_printf("P2PRemoveShareFile Url:%s,Dir:%s\n", url ? url : "", dir ? dir : "");
  CClientPeer* peer = ClientPeer();
  CShareFileMng* share = peer ? peer->GetShareFileMng() : nullptr;
  uint32_t number = 0;
  CGameId game;
  if (!share || !url ||
      DownLoadTask::ParseUrl(url, nullptr, 0, nullptr, &game, &number) != 0) {
    return -1;
  }
  // Whatever version of the game number is shared stops being shared.
  std::unique_lock<std::recursive_mutex> guard = share->ShareLock();
  // The lookup and the removal run under one hold of the share lock, which stays held until
  // return.
  MivoroDownLoadTask* task = share->FindShareTaskByGameNumber(number);
  if (!task) return -1;
  return share->RemoveShareTask(task->GetGameId());
}
