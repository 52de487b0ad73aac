// CClientPeer::ProcessAllBlockRequest: a puller's MESSAGE_BLOCK_REQUEST_ALL,
// taken on the share manager's task. A request for a game this node shares,
// naming whole blocks of that game in ascending ranges that do not overlap,
// starts a block transfer (CFastSyncThread) on the request's connection;
// anything else gets no answer, and the connection closes when the caller
// lets it go.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "net/tcp_socket.h"
#include "peer/client_peer.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_io.h"
#include "runtime/tee_console.h"
#include "runtime/tee_format.h"
#include "runtime/tee_time.h"
#include "share/share_file_mng.h"
#include "sync/fast_sync_thread.h"

namespace {

// The event loop gives the connection up right after it queued the request;
// the transfer touches the connection only once the loop is done with it.
constexpr uint32_t kLoopHandOverMs = 2000;

// Pair i of a request body: begin (which 0) or end (which 1).
uint32_t LoadPair(const uint8_t* data, uint32_t i, uint32_t which) {
  return LoadBe32(data + 8 * size_t{i} + 4 * which);
}

}  // namespace

int CClientPeer::ProcessAllBlockRequest(CTcpSocket* connection, CPacketBase* packet,
                                        const CInetAddr& source) {
  auto* request = dynamic_cast<CRawDataPacket*>(packet);
  if (!request || !connection) return -1;
  const uint32_t game = request->GetParam0();
  const uint32_t pairs = request->GetParam1();
  CShareFileMng* share = GetShareFileMng();
  std::vector<CRawDataPacket::Range> ranges;
  if (!share || static_cast<uint64_t>(request->GetDataLength()) != uint64_t{pairs} * 8) {
    const std::string line =
        tee_format("Process MESSAGE_BLOCK_REQUEST_ALL:ReqLen Error GameId:%u Pair:%u But Len:%u\n",
                   game, pairs, request->GetDataLength());
    tee_console_printf("%s", line.c_str());
    MODLOG(sync_log_, "%s", line.c_str());
    return -1;
  }
  // Before the share lock: the loop thread looks shared games up under it.
  for (const uint64_t until = tee_get_tick64() + kLoopHandOverMs;
       !connection->IsClosed() && tee_get_tick64() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock<std::recursive_mutex> guard = share->ShareLock();
  // The version the puller names (its seed, which it verified) is the one
  // served; a share of another version under the same number is not it.
  MivoroDownLoadTask* task = share->FindShareTask(request->GetGameId());
  if (!task || task->GetGameNumber() != game) {
    MODLOG(sync_log_, "Process MESSAGE_BLOCK_REQUEST_ALL:No this Share Game:%u\n", game);
    return -1;
  }
  GameBufferManager* buffers = task->GetBufferManager();
  if (!buffers) {
    MODLOG(sync_log_, "Process MESSAGE_BLOCK_REQUEST_ALL:No this BuffMng Game:%u\n", game);
    return -1;
  }
  std::string line = tee_format("MESSAGE_BLOCK_REQUEST_ALL:[ID=%u]PairCount:%u FROM %s:%u->", game,
                                pairs, source.IpText().c_str(), source.GetPort());
  CSeedInfo* seed = buffers->GetSeed();
  const uint32_t blocks = seed ? seed->GetBlockCount() : 0;
  std::vector<uint32_t> entries;
  entries.reserve(size_t{pairs} * 2);
  const uint8_t* data = request->GetData();
  uint64_t next_free = 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    const uint32_t begin = LoadPair(data, i, 0);
    const uint32_t end = LoadPair(data, i, 1);
    // Whole blocks of this game, each asked for once: one request can ask
    // for no more than the game holds.
    if (end <= begin || end > blocks || begin < next_free) {
      tee_console_printf("%s\n", line.c_str());
      MODLOG(sync_log_, "Process MESSAGE_BLOCK_REQUEST_ALL: Error Pair:[%u:%u)\n", begin, end);
      if (!seed) MODLOG(sync_log_, "CFastSyncThread->m_pTaskInfo ==NULL Game:%u \n", game);
      return -1;
    }
    next_free = end;
    line += tee_format("[%u-%u)", begin, end);
    entries.push_back(begin);
    entries.push_back(end);
  }
  tee_console_printf("%s\n", line.c_str());
  MODLOG(sync_log_, "%s\n", line.c_str());
  if (entries.empty()) return 0;

  auto* transfer = new (std::nothrow)
      CFastSyncThread(this, seed, task->GetSaveDir(), connection, std::move(entries), game,
                      request->GetParam2());
  if (!transfer) {
    MODLOG(sync_log_, "Process MESSAGE_BLOCK_REQUEST_ALL: new CFastSyncThread return NULL\n");
    return -1;
  }
  guard.unlock();
  // The request is answered on its own connection, which the loop no longer
  // reads: what follows the request there is the puller's.
  connection->Input().Drain(request->GetLength());
  uint32_t blocking = 0;
  if (tee_ioctl(connection->Socket(), TEE_FIONBIO, &blocking) != 0) {
    tee_console_printf("<CTcpSocket::OnRead>tee_ioctl Error:%d\n", tee_get_socket_error());
  }
  return transfer->Start();
}
