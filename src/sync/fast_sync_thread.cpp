/*
 * Streams ranges of a game's blocks to a peer over one TCP connection, using two threads that
 * share a queue. The constructor takes references on the seed and the connection and adds the
 * transfer to a process-wide set, so StopBlockServers can reach it. Start launches a disk thread,
 * which turns the (begin, end) pairs in m_entries into queued blocks that each hold a shared file
 * handle, and a send thread, which frames each block and sends it while reading the peer's
 * packets. m_nQueuedBytes limits how far reading runs ahead. The send thread joins the disk
 * thread, reports blocks that could not be sent, and then deletes the object.
 */
#include "sync/fast_sync_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "settings/config.h"
#include "settings/debug_switches.h"
#include "content/file_system.h"
#include "content/seed_info.h"
#include "download/transfer_counters.h"
#include "net/stream_framer.h"
#include "net/tcp_socket.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/wire_io.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_format.h"
#include "runtime/tee_send_file.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "share/repair_record.h"
#include "share/share_file_mng.h"

namespace {

constexpr const char* kTag = "FAST_SYNC";
// Header, then the block's length word.
constexpr uint32_t kBlockHead = TEE_PACKET_HEADER_LEN + 4;

// The transfers running in the process, so a stopping node can end them.
std::mutex g_running_mutex;
// Notified whenever a transfer leaves the set, so StopBlockServers can wake as soon as the set is
// empty.
std::condition_variable g_running_cv;
std::set<CFastSyncThread*>& Running() {
  static std::set<CFastSyncThread*> running;
  return running;
}

}  // namespace

// Asks every registered transfer to stop, then waits up to kStopWaitMs for all of them to leave
// the set. Waiting releases the mutex, which lets each destructor erase itself. After the timeout
// it returns even if some transfers are still running.
void StopBlockServers() {
  std::unique_lock<std::mutex> lock(g_running_mutex);
  for (CFastSyncThread* transfer : Running()) transfer->Stop();
  g_running_cv.wait_for(lock, std::chrono::milliseconds(CFastSyncThread::kStopWaitMs),
                        [] { return Running().empty(); });
}

// The count is a snapshot: transfers may join or leave as soon as the lock is released.
size_t RunningBlockServers() {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  return Running().size();
}

CFastSyncThread::CFastSyncThread(CClientPeer* peer, CSeedInfo* seed, const std::string& game_dir,
                                 CTcpSocket* connection, std::vector<uint32_t> entries,
                                 uint32_t game, uint32_t key)
    : m_pPeer(peer),
      m_pSeed(seed),
      m_strGameDir(game_dir),
      m_pConnection(connection),
      m_entries(std::move(entries)),
      m_nGame(game),
      m_nKey(key),
      m_log(tee_format("syncto-%d.txt", static_cast<int>(game)).c_str(), true) {
  // These references are given back in the destructor.
  if (m_pSeed) m_pSeed->AddRef();
  if (m_pConnection) m_pConnection->AddRef();
  // Starts at zero, so the send thread waits until Start has created both threads.
  m_pStartGate = tee_sem_create(0);
  if (!m_pSeed) MODLOG(m_log, "CFastSyncThread->m_pTaskInfo ==NULL Game:%u \n", game);
  // A large send buffer keeps the stream moving while the sender waits on
  // the disk; a system that refuses it gets asked for less.
  int size = g_server_so_send_buf;
  // If the system refuses the size, it is halved before every attempt except the first. With three
  // attempts and 1 MiB, the sizes tried are 1 MiB, 512 KiB and 256 KiB. The log shows the last
  // size tried.
  bool ok = false;
  for (int attempt = 0; attempt < kSendBufAttempts && m_pConnection; ++attempt) {
    ok = tee_setsockopt(m_pConnection->Socket(), TEE_SOL_SOCKET, TEE_SO_SNDBUF, &size,
                        sizeof size) == 0;
    if (ok) break;
    if (attempt + 1 < kSendBufAttempts) size /= 2;
  }
  MODLOG(m_log, "tee_setsockopt TEE_SO_SNDBUF to %d:%s\n", size, ok ? "OK" : "ERROR");
  std::lock_guard<std::mutex> lock(g_running_mutex);
  Running().insert(this);
}

CFastSyncThread::~CFastSyncThread() {
  {
    // First: StopBlockServers may be about to touch this object.
    std::lock_guard<std::mutex> lock(g_running_mutex);
    // Lock order is g_running_mutex first and m_queueMutex second, matching StopBlockServers,
    // which calls Stop while holding the first.
    Running().erase(this);
    g_running_cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Dropping the unsent blocks drops their shares of the file handles; the last share to go
    // closes each file.
    m_queue.clear();
  }
  // SendThread already joins the disk thread and clears the pointer; this join only happens when
  // Start failed.
  if (m_pDiskThread) TaskJoin(m_pDiskThread, -1);
  if (m_pConnection) m_pConnection->Release();
  m_log.Flush();
  if (m_pSeed) m_pSeed->Release();
  tee_sem_destroy(m_pStartGate);
  // Destroyed on the send thread itself: its record is let go, not joined.
  if (m_pSendThread) TaskKill(m_pSendThread);
}

void CFastSyncThread::Stop() {
  m_bStop = true;
  // Shutting the socket down wakes a send or receive that is blocked on it.
  if (m_pConnection) tee_shutdown(m_pConnection->Socket(), TEE_SHUT_RDWR);
  // The flag is set before the lock is taken, so a thread about to wait either sees it or gets
  // this notification.
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_dataReady.notify_all();
  m_space.notify_all();
}

int CFastSyncThread::Start() {
  m_pDiskThread = TaskCreate(kThreadStack, &CFastSyncThread::DiskMain, this);
  if (!m_pDiskThread) {
    MODLOG(m_log, "Process MESSAGE_BLOCK_REQUEST_ALL: spawn task Return Error\n");
    // The object is gone after a -1 return; the caller must not touch it again.
    delete this;
    return -1;
  }
  m_pSendThread = TaskCreate(kThreadStack, &CFastSyncThread::SendMain, this);
  if (!m_pSendThread) {
    MODLOG(m_log, "Process MESSAGE_BLOCK_REQUEST_ALL: spawn task Return Error\n");
    // The reader stops at its next pass; the destructor waits for it.
    m_bSendFinished = true;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_space.notify_all();
    }
    delete this;
    return -1;
  }
  // Releases the send thread. From here on the send thread owns the object and deletes it when it
  // finishes.
  tee_sem_give(m_pStartGate);
  return 0;
}

void CFastSyncThread::DiskMain(void* self) { static_cast<CFastSyncThread*>(self)->DiskIoThread(); }

void CFastSyncThread::SendMain(void* self) {
  auto* transfer = static_cast<CFastSyncThread*>(self);
  // Waiting here ensures both task pointers are set before SendThread can join one of them or
  // delete the object.
  tee_sem_take(transfer->m_pStartGate, TEE_WAIT_FOREVER);
  transfer->SendThread();
}

void CFastSyncThread::DiskIoThread() {
  if (m_entries.empty()) {
    MODLOG(m_log, "Request list is empty disk_io_thread Will be exist!\n");
    m_bIoFinished = true;
    return;
  }
  if (!m_pSeed) {
    MODLOG(m_log, "FDiskIoThread Game:%u SeedInfo Is NULL\n", m_nGame);
    m_bIoFinished = true;
    return;
  }
  CRawFileSystem files;
  files.Init(m_strGameDir, m_pSeed);
  CBtFileInfo* open_info = nullptr;  // the file open_file holds
  std::shared_ptr<int> open_file;
  uint64_t open_size = 0;
  const uint64_t started = tee_get_tick64();
  uint64_t last_pass = started;
  uint64_t bytes_read = 0;
  uint32_t last_block = 0;
  uint32_t read_ms = 0;
  // A negative setting counts as zero. Then the disk thread waits until the queue is empty and
  // adds one block, so at most one block is queued at a time.
  const uint32_t limit = static_cast<uint32_t>(std::max(g_server_io_read_buf, 0));
  // Entries come in pairs of [begin, end) block numbers, and m_nNextEntry is the index of the
  // current begin. A trailing odd entry is never read.
  while (m_nNextEntry + 1 < m_entries.size() && !m_bSendFinished && !m_bStop) {
    const uint64_t now = tee_get_tick64();
    if (g_show_syncto_info.load(std::memory_order_relaxed)) {
      uint32_t queued;
      {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        queued = m_nQueuedBytes;
      }
      // Keeps the divisor at least one for the average rate printed below.
      const uint64_t elapsed = now > started ? now - started : 1;
      tee_console_printf("\rLoop Tm:%04u IO_Tm:%04u Last Blk:%05u Cache Size:%7u AVGSpeed:%03.2f",
                  static_cast<unsigned>(now - last_pass), read_ms, last_block, queued,
                  static_cast<double>(bytes_read) * 1000.0 / 1024.0 / 1024.0 /
                      static_cast<double>(elapsed));
    }
    last_pass = now;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      // A wait that times out goes back to the loop head, which checks the stop flags again and
      // prints the status line.
      if (m_nQueuedBytes > limit) {
        // One block is read after the wait even when the queue is still
        // above the limit: a limit below one block must not stop the stream.
        if (!m_space.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [&] {
              return m_nQueuedBytes <= limit || m_bSendFinished || m_bStop;
            })) {
          continue;
        }
        if (m_bSendFinished || m_bStop) break;
      }
    }
    // A reference, so advancing it moves the pair's begin in place. For the pair (10, 13), blocks
    // 10, 11 and 12 are queued, and then the next pair begins.
    uint32_t& begin = m_entries[m_nNextEntry];
    const uint32_t end = m_entries[m_nNextEntry + 1];
    // An empty or reversed pair ends reading; the entries not reached show up in `left` below.
    if (begin >= end) {
      MODLOG(m_log, "DiskIoThread : ReqList :%u>%u Error\n", begin, end);
      break;
    }
    QueuedBlock queued;
    queued.block = begin;
    queued.length = m_pSeed->GetBlockLen(begin);
    CBtFileInfo* file = m_pSeed->GetBtFile(begin);
    m_pSeed->Touch();
    // Queued blocks keep their own shares of the previous handle, so it stays open until they are
    // sent. If the open fails, open_info stays null and the block is recorded as failed below.
    if (file && file != open_info) {
      // The blocks of one file share one handle, opened when its first
      // block comes up.
      open_file.reset();
      open_info = nullptr;
      std::string path;
      const tee_file_t fd = files.GamePath(file->m_strName, false, &path) == 0 && !path.empty()
                                ? tee_file_open(path.c_str())
                                : TEE_INVALID_FILE;
      if (fd != TEE_INVALID_FILE) {
        open_file = std::shared_ptr<int>(new int(fd), [](int* handle) {
          tee_close_file(*handle);
          delete handle;
        });
        open_size = tee_file_get_fd_size(fd);
        open_info = file;
      }
    }
    const uint64_t read_start = tee_get_tick64();
    // The block's index within its file times the block size. A file starting at block 100, block
    // 103, with 65536-byte blocks gives offset 196608.
    if (file) queued.offset = uint64_t{begin - file->m_nBeginBlock} * m_pSeed->GetBlockSize();
    if (!file || file != open_info || queued.length == 0 || open_size == TEE_FILE_FAIL64 ||
        queued.offset + queued.length > open_size) {
      MODLOG(m_log, "FasSync Read Game:%u Full Blk:%u Error:%u\n", m_nGame, begin,
             static_cast<unsigned>(tee_get_last_error()));
      // Only this thread writes m_failedBlocks; the send thread reads it after joining this
      // thread.
      m_failedBlocks.push_back(begin);
    } else {
      queued.file = open_file;
      // Only a hint to the system. The bytes are read when the send thread sends the block, so
      // read_ms measures this call.
      tee_file_prefetch(*open_file, queued.offset, queued.length);
      bytes_read += queued.length;
      read_ms = static_cast<uint32_t>(tee_get_tick64() - read_start);
      last_block = begin;
      {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_nQueuedBytes += queued.length;
        m_queue.push_back(std::move(queued));
      }
      m_dataReady.notify_all();
    }
    if (begin + 1 == end) {
      m_nNextEntry += 2;
    } else {
      ++begin;
    }
  }
  // Counts words of the list not yet consumed, two per range, not blocks.
  const uint32_t left = static_cast<uint32_t>(m_entries.size() - std::min(m_nNextEntry, m_entries.size()));
  MODLOG(m_log, "%s", left == 0 ? "FasSync IoTask All Request is finished thread exit\n"
                                : "FasSync IoTask All Request not finished yet but thread will exit!!!!\n");
  SYSLOG(LOG_EMERG, kTag, "IO THREAD READ Left BLK Count :%u ERROR Game ID:%u\n", left, m_nGame);
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Set under the lock so the send thread's wait predicate cannot miss it.
    m_bIoFinished = true;
  }
  m_dataReady.notify_all();
}

// Sends in pieces of at most `piece` bytes and loops over partial sends. For 10000 bytes with a
// piece of 4096, full sends go out as 4096, 4096 and 1808. A return of zero or less gives -1.
int CFastSyncThread::SendAll(const uint8_t* data, uint32_t length, uint32_t piece) {
  while (length > 0) {
    const uint32_t n = std::min(length, piece);
    const int32_t sent = tee_send(m_pConnection->Socket(), data, n, 0);
    if (sent <= 0) return -1;
    data += sent;
    length -= static_cast<uint32_t>(sent);
  }
  return 0;
}

void CFastSyncThread::SendThread() {
  uint64_t last_poll = tee_get_tick64();
  uint32_t sent_blocks = 0;
  int error = 0;
  // At least one, so SendAll always makes progress.
  const uint32_t piece = static_cast<uint32_t>(std::max(g_server_so_send_per, 1));
  std::vector<uint32_t> shrunk;  // blocks whose file ended while they were sent
  for (;;) {
    QueuedBlock block;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      // A stop ends at once, even with blocks queued; otherwise the loop ends only after the disk
      // thread is done and the queue is empty.
      if ((m_bIoFinished && m_queue.empty()) || m_bStop) break;
      if (m_queue.empty()) {
        lock.unlock();
        last_poll = tee_get_tick64();
        // While idle, reads the peer's packets without blocking and then waits one slice. A
        // timeout is only logged.
        if (TryRecvAck(0) == -1) break;
        lock.lock();
        if (!m_dataReady.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [&] {
              return !m_queue.empty() || m_bIoFinished || m_bStop;
            })) {
          MODLOG(m_log, "SendThread Wait return :%u\n", static_cast<unsigned>(TEE_WAIT_TIMEOUT));
        }
        continue;
      }
      block = std::move(m_queue.front());
      m_queue.pop_front();
      // Clamped so the count never wraps below zero.
      m_nQueuedBytes = block.length > m_nQueuedBytes ? 0 : m_nQueuedBytes - block.length;
    }
    m_space.notify_all();
    ++sent_blocks;
    bool short_file = false;
    if (SendBlock(block, piece, &short_file) != 0) {
      MODLOG(m_log, "WriteToNet ----LastErr=%d--LEFT=%d- Blk:%u%s\n", tee_get_socket_error(),
             static_cast<int>(m_pConnection->Input().Length()), block.block,
             short_file ? " (file shorter than its block)" : "");
      if (short_file) {
        // The block's length went out already: the stream cannot go on.
        shrunk.push_back(block.block);
        tee_shutdown(m_pConnection->Socket(), TEE_SHUT_WR);
      }
      error = 4;
      break;
    }
    CountServedData(block.length, m_pConnection->RemoteAddr());
    const uint64_t now = tee_get_tick64();
    // Reads the peer's packets at least every kPollEveryMs, even while blocks keep flowing.
    if (now - last_poll > kPollEveryMs) {
      last_poll = now;
      if (TryRecvAck(0) == -1) break;
    }
  }
  size_t left;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    left = m_queue.size();
  }
  if (error != 0) SYSLOG(LOG_ERR, kTag, "NETWORK THREAD OCCOUR ERROR:%u\n", error);
  MODLOG(m_log, "SendThread m_bIoFinished:%u LeftPackets:%u OutPut:%u\n",
         static_cast<unsigned>(m_bIoFinished.load()), static_cast<unsigned>(left), sent_blocks);
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Stops the disk thread. The join that follows makes m_failedBlocks final, and the pointer is
    // cleared so the destructor does not join again.
    m_bSendFinished = true;
  }
  m_space.notify_all();
  if (m_pDiskThread) {
    TaskJoin(m_pDiskThread, -1);
    m_pDiskThread = nullptr;
  }
  m_failedBlocks.insert(m_failedBlocks.end(), shrunk.begin(), shrunk.end());
  if (!m_failedBlocks.empty()) {
    SYSLOG(LOG_ERR, kTag, "IO THREAD READ BLK ERROR Count:%u,err:%d\n",
           static_cast<unsigned>(m_failedBlocks.size()), error);
    const MivoroHostCallback callback = m_pPeer ? m_pPeer->HostCallback() : nullptr;
    // A repair record and the need-fix event are raised only when the peer has a host callback and
    // a share manager.
    if (callback && m_pPeer->GetShareFileMng()) {
      WriteRepairRecord(m_nGame);
      RaiseHostEvent(callback, CMD_GAME_NEED_FIX, GameIdPayload(m_nGame), static_cast<int>(m_nKey));
    }
  }
  // The puller's last reports may still be on their way.
  const uint64_t linger_end = tee_get_tick64() + kLingerMs;
  int wait = 0;
  while (!m_bStop && tee_get_tick64() < linger_end) {
    wait = tee_socket_have_data_ex(m_pConnection->Socket(), kWaitSliceMs);
    if (wait < 0) break;
    if (wait == 0) continue;
    MODLOG(m_log, "AT END===============XXX============err=%d\n", wait);
    const int rc = OnTcpRead();
    if (rc != 0) {
      MODLOG(m_log, "CFastSyncThread::SendThread OnTcpRead RETURN ERROR,errcode=%d\n", rc);
      break;
    }
  }
  MODLOG(m_log, "------------------------------------------%d\n", wait);
  // The destructor runs on this thread, which is why it lets go of the send task instead of
  // joining it.
  delete this;
}

int CFastSyncThread::SendBlock(const QueuedBlock& block, uint32_t piece, bool* short_file) {
  const CGameId none;
  CPacketBase head(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, MESSAGE_BLOCK_DATA, TEE_TASK_GAME,
                   &none);
  head.SetParam1(block.block);
  uint8_t bytes[kBlockHead];
  if (head.Encode(bytes, TEE_PACKET_HEADER_LEN) != static_cast<int>(TEE_PACKET_HEADER_LEN)) {
    return -1;
  }
  // The word at offset 20 of the header gets the length of the whole frame. For a 65536-byte
  // block, that is the header length plus 4 plus 65536.
  StoreBe32(bytes + 20, kBlockHead + block.length);
  StoreBe32(bytes + TEE_PACKET_HEADER_LEN, block.length);
  if (SendAll(bytes, kBlockHead, kBlockHead) != 0) return -1;
  const int64_t sent = tee_send_file(m_pConnection->Socket(), *block.file, block.offset, block.length);
  // A full send succeeds; a short but non-negative send fails; a negative result falls back to
  // reading the bytes here.
  if (sent == block.length) return 0;
  if (sent >= 0) {
    // Error number 0: the file ended before the block did.
    *short_file = tee_get_socket_error() == 0;
    return -1;
  }
  // This system cannot send from the file: the bytes go through here.
  std::vector<uint8_t> data(block.length);
  // The whole block is read into memory and then sent in pieces.
  if (tee_read_file_offset(*block.file, block.offset, data.data(), block.length) !=
      static_cast<int32_t>(block.length)) {
    *short_file = true;
    return -1;
  }
  return SendAll(data.data(), block.length, piece);
}

int CFastSyncThread::TryRecvAck(uint32_t timeout_ms) {
  // Returns 0 when there is no data or the data was handled, and -1 when there is no peer, the
  // socket fails, or reading fails.
  if (!m_pPeer) return -1;
  const int ready = tee_socket_have_data_ex(m_pConnection->Socket(), timeout_ms);
  if (ready < 0) {
    MODLOG(m_log, "CFastSyncThread::TryRecvAck tee_socket_have_data_ex RETURN ERROR:%u\n",
           static_cast<unsigned>(tee_get_socket_error()));
    return -1;
  }
  if (ready == 0) return 0;
  const int rc = OnTcpRead();
  if (rc == -1) MODLOG(m_log, " OnTcpRead RETURN ERROR=====\n");
  return rc;
}

int CFastSyncThread::OnTcpRead() {
  if (!m_pPeer || !m_pConnection) return -1;
  RingBuffer& input = m_pConnection->Input();
  const int got = input.Read(m_pConnection->Socket(), -1);
  // A read of zero bytes means the peer closed. The complete packets already buffered are still
  // dispatched before -1 is returned.
  const bool alive = got > 0 || (got < 0 && tee_socket_would_block(tee_get_socket_error()));
  // Each pass handles one complete packet: peek its length, dispatch it, then drain it from the
  // buffer.
  while (input.Length() >= TEE_PACKET_HEADER_LEN) {
    const uint32_t length = CPacketBase::PeekLength(input.Data(), input.Length());
    const uint16_t type = CPacketBase::PeekType(input.Data(), input.Length());
    // A length that can never be framed ends the connection rather than
    // growing the buffer without bound.
    if (length < TEE_PACKET_HEADER_LEN || length > kMaxStreamPacket) return -1;
    // A partial packet stays buffered until more bytes arrive.
    if (input.Length() < length) return alive ? 0 : -1;
    const CInetAddr source(m_pConnection->RemoteAddr().GetIp(), m_pConnection->RemoteAddr().GetPort(),
                           true);
    const int rc = m_pPeer->DispatchPacket(m_pConnection, input.Data(), length, source,
                                           m_pConnection->LocalAddr(), kSocketTcp);
    MODLOG(m_log, "Recv Message:%s:[%x] From:%s:%u DispatchPacket Return:%d\n",
           PacketTypeName(type), type, source.IpText().c_str(), source.GetPort(), rc);
    // A packet the peer rejects ends the connection and is left in the buffer.
    if (rc == -1) return -1;
    input.Drain(length);
  }
  return alive ? 0 : -1;
}
