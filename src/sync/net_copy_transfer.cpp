// TNetCopy: the block transfer. One request names every block that differs;
// the server streams them in order on a connection of their own; each is
// checked against the seed by the writer threads before it is written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "settings/config.h"
#include "settings/debug_switches.h"
#include "content/seed_info.h"
#include "base/ring_buffer.h"
#include "peer/host_events.h"
#include "base/inet_addr.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_io.h"
#include "runtime/tee_console.h"
#include "runtime/tee_format.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_tree_write.h"
#include "sync/net_copy.h"

namespace {

// Header, then the data length word.
constexpr size_t kBlockHead = TEE_PACKET_HEADER_LEN + 4;
// The block server listens for UDP this far below its TCP port.
constexpr uint16_t kUdpBelowTcp = 10;
// A writer thread's stack (the runtime gives every thread its own fixed size).
constexpr uint32_t kWriterStack = 65536;

}  // namespace

// Returns how long to pause so the average rate since the start stays within bytes_per_second.
// Example: 2000 ms elapsed at 100000 B/s allows 200000 bytes; with 250000 received, the 50000
// extra bytes take 500 ms, which is then capped at cap_ms.
uint32_t RateSleepMs(uint64_t elapsed_ms, uint64_t received, uint32_t bytes_per_second,
                     uint32_t cap_ms) {
  // A rate of 0 means no limit, and it also keeps the division on the later line from dividing by
  // zero.
  if (bytes_per_second == 0) return 0;
  const uint64_t allowed = elapsed_ms * bytes_per_second / 1000;
  // At or under the allowance there is no pause, so an earlier slow stretch leaves room for a
  // later burst.
  if (received <= allowed) return 0;
  const uint64_t ms = (received - allowed) * 1000 / bytes_per_second;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, cap_ms));
}

// Sends one progress packet (received and total, in that order for the constructor) on the
// transfer connection through SendAll. Returns false after logging if the packet cannot be encoded
// or sent.
bool TNetCopy::NetReportSpeed(uint64_t total, uint64_t received) {
  CSyncToSpeedPacket report(m_gameId, m_nGame, m_nKey, received, total);
  RingBuffer out;
  if (report.ToBuffer(&out) != 0) {
    MODLOG(m_log, "#Not enough memory for write date to SendBuf!\n");
    return false;
  }
  // SendAll only answers yes or no, so -1 stands in the log where a return code would go.
  if (!SendAll(out.Data(), out.Length())) {
    const std::string text = tee_format("Send block error to (%s:%d) error,ret:%d, code:%d",
                                        m_strHost.c_str(), m_nPort, -1, tee_get_socket_error());
    tee_console_printf("%s\n", text.c_str());
    MODLOG(m_log, "%s\n", text.c_str());
    return false;
  }
  return true;
}

// Tells the server about a refused block with a header-only MESSAGE_BLOCK_ERROR packet, sent by
// UDP from a fresh socket. Returns false only if encoding or resolving the host fails. A failed
// send is logged and still returns true.
bool TNetCopy::NetSendBlockError(uint32_t index) {
  CPacketBase error(TEE_PACKET_HEADER_LEN, 0, MESSAGE_BLOCK_ERROR, TEE_TASK_GAME, &m_gameId);
  error.SetParam0(m_nGame);
  error.SetParam1(m_nKey);
  uint8_t bytes[TEE_PACKET_HEADER_LEN];
  // Encode must fill exactly the header's length, or nothing is sent.
  if (error.Encode(bytes, sizeof bytes) != static_cast<int>(sizeof bytes)) {
    MODLOG(m_log, "#Not enough memory to new a CPacketBase Object!\n");
    return false;
  }
  uint32_t ip = 0;
  // A dotted address is used as it is; otherwise the name is looked up, and an all-ones or zero
  // answer counts as failure.
  if (!CInetAddr::ParseDotted(m_strHost.c_str(), ip)) {
    const uint32_t net = tee_hostGetByName(m_strHost.c_str());
    if (net == 0xFFFFFFFFu || net == 0) {
      MODLOG(m_log, "IP:(%s) convert error! line:%d\n", m_strHost.c_str(), __LINE__);
      return false;
    }
    ip = tee_ntohl(net);
  }
  // Example: a TCP port of 8000 gives UDP port 7990.
  const uint16_t port = static_cast<uint16_t>(m_nPort - kUdpBelowTcp);
  const CInetAddr target(ip, port, false);
  const tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_DGRAM, 0);
  // A socket that could not be created counts as a failed send.
  const int32_t sent = s == TEE_INVALID_SOCKET
                           ? -1
                           : tee_sendto(s, bytes, sizeof bytes, 0, &target.SockAddr());
  if (sent != static_cast<int32_t>(sizeof bytes)) {
    MODLOG(m_log, "Host:%s:%d Socket Error:%d\n", m_strHost.c_str(), port, tee_get_socket_error());
  } else {
    MODLOG(m_log, "Host:%s:%d Socket NetSendBlockError Succ (block %u)\n", m_strHost.c_str(), port,
           index);
  }
  // The datagram socket is closed on both the success and the failure path.
  if (s != TEE_INVALID_SOCKET) tee_closesocket(s);
  return true;
}

// Reads one MESSAGE_BLOCK_DATA packet from the stream in three stages: the header, then the length
// word, then the body, which goes straight into the pending block's buffer. On success *block
// points at the entry still owned by m_pending. A *length of 0 means the server sent no data for
// that block. Bytes read beyond the current need stay in m_recv for the next stage or packet.
bool TNetCopy::NetGetBlockData(uint32_t* index, uint32_t* length, TBlock** block) {
  const char* host = m_strHost.c_str();
  *block = nullptr;
  *length = 0;
  // Waits for the header's bytes in m_recv.
  int rc = Collect(TEE_PACKET_HEADER_LEN, kHeaderWaitMs, kRecvPieceBytes, "get block");
  if (rc == kNetCopySocket) {
    return Fail(rc, tee_format("Recv packetbase data from (%s:%d) socket error, code:%d, line:%d",
                               host, m_nPort, m_nSocketError, __LINE__));
  }
  if (rc != 0) {
    return Fail(rc, tee_format("Recv block data from [revLen=%u,wantLen=%u](%s:%d) error;%u, line:%d",
                               static_cast<unsigned>(m_recv.size()),
                               static_cast<unsigned>(TEE_PACKET_HEADER_LEN), host, m_nPort, 0u,
                               __LINE__));
  }
  // The index is read before the type check so that the error messages can name it.
  const uint32_t total = CPacketBase::PeekLength(m_recv.data(), m_recv.size());
  const uint16_t type = CPacketBase::PeekType(m_recv.data(), m_recv.size());
  *index = LoadBe32(m_recv.data() + 4);  // param1
  // A length below header plus length word would make data_length underflow below.
  if (type != MESSAGE_BLOCK_DATA || total < kBlockHead) {
    return Fail(kNetCopyBadBlock,
                tee_format("__No This Block[%d] Or Server Read Block Error!", static_cast<int>(*index)));
  }
  // Blocks outside the seed, or not in m_pending (already received or never asked for), are
  // refused before any body is read.
  if (*index >= m_seed->GetBlockCount()) {
    return Fail(kNetCopyBadBlock,
                tee_format("__Recv Block Index [%d] Out of Array!", static_cast<int>(*index)));
  }
  auto it = m_pending.find(*index);
  if (it == m_pending.end()) {
    return Fail(kNetCopyBadBlock,
                tee_format("Recv Block Index: %d Is Not Request!", static_cast<int>(*index)));
  }
  // Example: a total of header + 4 + 65536 gives 65536 data bytes.
  const uint32_t data_length = total - static_cast<uint32_t>(kBlockHead);
  // Only the length asked for is read: a block of another size cannot be
  // the seed's, and its bytes are never taken in.
  if (data_length != 0 && data_length != it->second->length) {
    MODLOG(m_log, "block %u of %u bytes, asked %u\n", *index, data_length, it->second->length);
    return Fail(kNetCopyBadBlock,
                tee_format("__No This Block[%d] Or Server Read Block Error!", static_cast<int>(*index)));
  }
  // The length word first; the body goes straight into the block's buffer.
  const uint64_t body_start = tee_get_tick64();
  rc = Collect(kBlockHead, kBodyWaitMs, kRecvPieceBytes, "get block body");
  if (rc == kNetCopySocket) {
    return Fail(rc, tee_format("Recv block data from (%s:%d) socket error, code:%d", host, m_nPort,
                               m_nSocketError));
  }
  if (rc != 0) {
    return Fail(rc, tee_format("Recv block data from [revLen=%u,wantLen=%u](%s:%d) error;%u, line:%d",
                               static_cast<unsigned>(m_recv.size()), total, host, m_nPort, 0u,
                               __LINE__));
  }
  // The length word must agree with the packet length, or the framing of the stream cannot be
  // trusted.
  if (LoadBe32(m_recv.data() + TEE_PACKET_HEADER_LEN) != data_length) {
    return Fail(kNetCopyBadBlock,
                tee_format("__No This Block[%d] Or Server Read Block Error!", static_cast<int>(*index)));
  }
  *block = it->second.get();
  // For an empty block only its header and length word leave m_recv, so the next packet starts at
  // the front.
  if (data_length == 0) {
    m_recv.erase(m_recv.begin(), m_recv.begin() + kBlockHead);
    MODLOG(m_log, "no block need update BlockSize:%d\n", 0);
    return true;
  }
  TBlockBuffer& data = it->second->data;
  // Reuses a spare buffer handed back by the writers when one exists; resize then allocates only
  // if it is too small.
  TakeBlockBuffer(&data);
  if (!data.resize(data_length)) {
    return Fail(kNetCopyMemory, tee_format("Not enough memory for block %u, line:%d", *index,
                                           __LINE__));
  }
  // Bytes already taken in past the length word belong to the body.
  const size_t early = std::min<size_t>(m_recv.size() - kBlockHead, data_length);
  std::memcpy(data.data(), m_recv.data() + kBlockHead, early);
  m_recv.erase(m_recv.begin(), m_recv.begin() + kBlockHead + early);
  TeeSha1 body_hash;
  // The receiver hashes only when the write queue is at least m_nReceiverHashesFrom deep;
  // otherwise HashMatches hashes the block later on a writer thread.
  TeeSha1* hasher = ReceiverHashes() ? &body_hash : nullptr;
  // The early bytes are fed first, so the digest covers the body in order.
  if (hasher) hasher->Update(data.data(), early);
  const uint64_t spent = tee_get_tick64() - body_start;
  // If the budget is already spent, a wait of 0 makes RecvBody time out at once.
  rc = RecvBody(data.data(), data_length, early,
                spent < kBodyWaitMs ? kBodyWaitMs - static_cast<uint32_t>(spent) : 0, hasher);
  if (rc == kNetCopySocket) {
    return Fail(rc, tee_format("Recv block data from (%s:%d) socket error, code:%d", host, m_nPort,
                               m_nSocketError));
  }
  if (rc != 0) {
    return Fail(rc, tee_format("Recv block data from [revLen=%u,wantLen=%u](%s:%d) error;%u, line:%d",
                               static_cast<unsigned>(m_nBodyGot + kBlockHead), total, host, m_nPort,
                               0u, __LINE__));
  }
  // The stored digest and the flag let HashMatches skip hashing the block again.
  if (hasher) {
    hasher->Final(it->second->digest);
    it->second->hashed = true;
  }
  // The writers check it against the seed before it is written.
  *length = data_length;
  return true;
}

// Takes the queue mutex because writers pop from m_writeQueue concurrently. A threshold of 0 makes
// this always true.
bool TNetCopy::ReceiverHashes() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_writeQueue.size() >= m_nReceiverHashesFrom;
}

// Uses the digest taken during reception if there is one, or else SHA-1 over the buffer. A block
// whose seed hash cannot be read counts as not matching.
bool TNetCopy::HashMatches(const TBlock& block) const {
  uint8_t digest[TEE_SHA1_LEN];
  uint8_t want[TEE_SHA1_LEN];
  if (block.hashed) {
    std::memcpy(digest, block.digest, TEE_SHA1_LEN);
  } else {
    tee_sha1(block.data.data(), block.data.size(), digest);
  }
  return m_seed->GetBlkHash(block.index, want) == 0 &&
         std::memcmp(digest, want, TEE_SHA1_LEN) == 0;
}

// Ends a transfer over a block a writer refused. The stream socket is closed first, then the
// server is told over UDP, the hash-mismatch error is recorded and the host gets
// CMD_GAME_BLOCK_ERROR.
void TNetCopy::RefuseBlock(uint32_t index) {
  CloseSocket();
  NetSendBlockError(index);
  m_bBlockError = true;
  Fail(kNetCopyHashMismatch, tee_format("Recv Block Hash is Different to Seed Block Hash! In Block[%d]",
                                        static_cast<int>(index)));
  tee_console_printf("Recv Block Hash Value:%u Fail!\n", index);
  // The host's answer is only logged; the transfer is already over.
  if (Raise(CMD_GAME_BLOCK_ERROR, BlockErrorPayload(m_nGame)) == kHostEventCancel) {
    MODLOG(m_log, "[%s:%d]--------- FCallBackFunc(CMD_GAME_BLOCK_ERROR!\n", __func__, __LINE__);
  }
  tee_console_printf("Recv Block:%u Fail! %s\n", index, m_strText.c_str());
}

// Reads bytes have..length of the body into body before the deadline. Returns 0, kNetCopyTimeout
// or kNetCopySocket. m_nBodyGot tracks progress so the caller can report how far it got.
int TNetCopy::RecvBody(uint8_t* body, uint32_t length, uint32_t have, uint32_t wait_ms,
                       TeeSha1* hasher) {
  const uint64_t deadline = tee_get_tick64() + wait_ms;
  m_nBodyGot = have;
  while (m_nBodyGot < length) {
    const uint64_t now = tee_get_tick64();
    if (now >= deadline) return kNetCopyTimeout;
    const uint64_t left = deadline - now;
    // Each poll waits at most one second so the deadline is rechecked; example: 2500 ms left waits
    // 1000, 300 ms left waits 300.
    const int ready = tee_socket_have_data_ex(m_socket, left < 1000 ? static_cast<uint32_t>(left) : 1000);
    if (ready < 0) {
      m_nSocketError = tee_get_socket_error();
      MODLOG(m_log, "get block body socket ret=%d,err:%d\n", ready, m_nSocketError);
      return kNetCopySocket;
    }
    if (ready == 0) continue;
    // Never asks for more than the body still needs, so the next packet's bytes stay in the
    // socket.
    const uint32_t take = std::min(length - m_nBodyGot, kRecvBlockPieceBytes);
    const int32_t got = tee_recv(m_socket, body + m_nBodyGot, take, 0);
    if (got <= 0) {
      // A close mid-block is as final as an error (error number 0).
      m_nSocketError = got < 0 ? tee_get_socket_error() : 0;
      MODLOG(m_log, "get block body socket ret=%d,err:%d\n", got, m_nSocketError);
      return kNetCopySocket;
    }
    // Only freshly read bytes are hashed, in stream order.
    if (hasher) hasher->Update(body + m_nBodyGot, static_cast<uint32_t>(got));
    m_nBodyGot += static_cast<uint32_t>(got);
  }
  return 0;
}

// Frees with the same alignment that resize allocated with.
void TBlockBuffer::Free::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t(TEE_PART_ALIGN));
}

// Rounds up to a multiple of TEE_PART_ALIGN and grows the storage only when that exceeds the
// capacity. Old contents are not carried over. The bytes from size to the rounded end are zeroed:
// with 4096 alignment, a size of 5000 gives 8192 bytes, with 5000..8191 zeroed. On a failed
// allocation the old buffer stays and false is returned.
bool TBlockBuffer::resize(size_t size) {
  const size_t room = (size + TEE_PART_ALIGN - 1) / TEE_PART_ALIGN * TEE_PART_ALIGN;
  if (room > m_capacity) {
    auto* p = static_cast<uint8_t*>(
        ::operator new[](room, std::align_val_t(TEE_PART_ALIGN), std::nothrow));
    // The nothrow form returns null instead of throwing.
    if (!p) return false;
    m_data.reset(p);
    m_capacity = room;
  }
  m_size = size;
  std::memset(m_data.get() + size, 0, room - size);
  return true;
}

// Swaps in the last spare buffer, if any; whatever the block held goes away with the popped entry.
// With no spare, the buffer is left as it was.
void TNetCopy::TakeBlockBuffer(TBlockBuffer* data) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  if (m_freeBuffers.empty()) return;
  data->swap(m_freeBuffers.back());
  m_freeBuffers.pop_back();
}

// Keeps at most kSpareBlockBuffers that have storage. The block's buffer ends up empty either way.
void TNetCopy::GiveBlockBuffer(TBlockBuffer* data) {
  // Called with m_queueMutex held.
  if (m_freeBuffers.size() < kSpareBlockBuffers && data->capacity() > 0) {
    m_freeBuffers.push_back(std::move(*data));
  }
  data->clear();
}

// Throttles only while a speed limit is set and m_bConnecting holds. The rate is averaged from
// start_ms, and each pause is bounded by kMaxRateSleepMs.
void TNetCopy::HoldRate(uint64_t start_ms) {
  if (m_nSyncSpeed == 0 || !m_bConnecting) return;
  const uint64_t elapsed = tee_get_tick64() - start_ms;
  const uint32_t sleep = RateSleepMs(elapsed, m_nReceived, m_nSyncSpeed, kMaxRateSleepMs);
  if (sleep == 0) return;
  if (g_show_syncto_info.load(std::memory_order_relaxed)) {
    tee_console_printf("%u Between=%u,ShouldSize=%llu,SleepTime=%u,m_nSyncSpeed=%u\n", tee_get_tick(),
                static_cast<unsigned>(elapsed),
                static_cast<unsigned long long>(elapsed * m_nSyncSpeed / 1000), sleep, m_nSyncSpeed);
  }
  MODLOG(m_log, "Between=%u,ShouldSize=%d,SleepTime=%d,m_nSyncSpeed=%u\n",
         static_cast<unsigned>(elapsed), static_cast<int>(elapsed * m_nSyncSpeed / 1000),
         static_cast<int>(sleep), m_nSyncSpeed);
  tee_sleep(sleep);
}

// Receives blocks one at a time until m_pending is empty. Empty blocks are counted and dropped;
// the rest move to the write queue, which is bounded, with progress reported at most every
// kStateReportMs. Returns false on a receive error, cancellation or a writer stop; the end waits
// for the writers.
bool TNetCopy::RunTransfer(uint32_t* empty_blocks) {
  const uint64_t start = tee_get_tick64();
  uint64_t last_report = start;
  // A setting of zero or less becomes 1, so the wait on queue space can still be met.
  const size_t queue_limit = g_client_io_list_size > 0 ? static_cast<size_t>(g_client_io_list_size) : 1;
  for (;;) {
    if (m_pending.empty()) {
      // Every block is queued: the last report waits until they are written
      // (or the writer gave up).
      {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        // m_nWriterCode is read under the same lock the writers set it with.
        m_spaceCv.wait(lock, [&] { return AllWritten() || m_bWriterStop; });
        if (m_nWriterCode != 0) return false;
      }
      if (Raise(CMD_GAME_SYNC_STATE, SyncStatePayload(m_nGame, m_gameId, m_nReceived,
                                                       m_nTotalNeeded)) == kHostEventCancel) {
        MODLOG(m_log, "--------- FCallBackFunc(CMD_GAME_SYNC_STATE)\n");
      }
      // The final progress report goes to the server too.
      if (m_bConnecting) NetReportSpeed(m_nTotalNeeded, m_nReceived);
      return true;
    }
    uint32_t index = 0;
    uint32_t length = 0;
    TBlock* block = nullptr;
    // index may still be 0 if the failure came before the header was read.
    if (!NetGetBlockData(&index, &length, &block)) {
      MODLOG(m_log, "NetGetBlockData err--BlockIndex:%u,ErrorCode=%d,LastErrorMessage=%s!\n", index,
             m_nCode, m_strText.c_str());
      if (m_nCode == kNetCopyHashMismatch) tee_console_printf("Recv Block Hash Value:%u Fail!\n", index);
      // The host hears only of block-level faults, not of socket errors or timeouts.
      if (m_nCode == kNetCopyHashMismatch || m_nCode == kNetCopyBadBlock) {
        if (Raise(CMD_GAME_BLOCK_ERROR, BlockErrorPayload(m_nGame)) == kHostEventCancel) {
          MODLOG(m_log, "[%s:%d]--------- FCallBackFunc(CMD_GAME_BLOCK_ERROR!\n", __func__, __LINE__);
        }
      }
      tee_console_printf("Recv Block:%u Fail! %s\n", index, m_strText.c_str());
      MODLOG(m_log, "Recv Block::%d Fail! [err:] !\n", static_cast<int>(index));
      return false;
    }
    // The server could not read this block. The first such index is kept for the final error, and
    // the transfer goes on with the other blocks.
    if (length == 0) {
      tee_console_printf("ERROR:Recv a empty block [%u] package, in file:%s\n", index,
                  block->item->path.c_str());
      MODLOG(m_log, "Recv a empty block::%d Fail! [err:] !\n", static_cast<int>(index));
      ++*empty_blocks;
      if (m_nEmptyBlock == UINT32_MAX) m_nEmptyBlock = index;
      m_pending.erase(index);
      continue;
    }
    // Only body bytes count toward progress and the rate limit.
    m_nReceived += length;
    const uint64_t now = tee_get_tick64();
    // A cancel from the host here ends the transfer as cancelled.
    if (m_pCallback && now - last_report > kStateReportMs) {
      last_report = now;
      if (m_bConnecting) NetReportSpeed(m_nTotalNeeded, m_nReceived);
      if (Raise(CMD_GAME_SYNC_STATE, SyncStatePayload(m_nGame, m_gameId, m_nReceived,
                                                       m_nTotalNeeded)) == kHostEventCancel) {
        MODLOG(m_log, "--------- FCallBackFunc(CMD_GAME_SYNC_STATE)\n");
        m_nCode = kNetCopyCancelled;
        return false;
      }
    }
    MODLOG(m_log, "RECV BLK:%u DataLen:%u FINISHED \n", index, length);
    // Ownership leaves m_pending before queuing, so an empty m_pending means every block was
    // received.
    auto node = m_pending.extract(index);
    std::unique_ptr<TBlock> owned = std::move(node.mapped());
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      // Back-pressure: the receiver blocks while the queue is full, and the writers signal
      // m_spaceCv after each pop.
      m_spaceCv.wait(lock, [&] { return m_writeQueue.size() < queue_limit || m_bWriterStop; });
      if (m_bWriterStop) {
        lock.unlock();
        MODLOG(m_log, "Update blocks terminate!! !\n");
        tee_console_printf("Update blocks terminate!!\n");
        return false;
      }
      m_writeQueue.push_back(std::move(owned));
    }
    // One writer is woken per queued block.
    m_dataCv.notify_one();
    HoldRate(start);
    // Cancellation is checked once per block, after any throttling pause.
    if (m_bCancel) {
      m_nCode = kNetCopyCancelled;
      return false;
    }
  }
}

// Runs the whole transfer. It collects the blocks that differ into m_pending, sends one request
// with their index ranges and starts the committer and writer threads. After RunTransfer it closes
// the socket, then stops the writers, then the committers. Returns true only if every requested
// block was written.
bool TNetCopy::UpdateBlocks() {
  m_nTotalNeeded = 0;
  m_nReceived = 0;
  m_pending.clear();
  for (TCopyItem* item : m_filesToUpdate) {
    // An empty file has no blocks to fetch.
    if (item->size == 0) continue;
    for (uint32_t k = 0; k < item->block_count; ++k) {
      const uint32_t index = item->first_block + k;
      if (BlockMatches(index)) continue;
      auto block = std::make_unique<TBlock>();
      block->item = item;
      // Example: block size 65536, three blocks, last_block_len 1000 gives offsets 0, 65536 and
      // 131072 and lengths 65536, 65536 and 1000.
      block->offset = uint64_t{k} * m_nBlockSize;
      block->length = k + 1 == item->block_count ? item->last_block_len : m_nBlockSize;
      block->index = index;
      m_nTotalNeeded += block->length;
      // pending counts the blocks still to be written; the writer hands the file to a committer
      // when it reaches 0.
      ++item->pending;
      m_pending.emplace(index, std::move(block));
    }
  }
  MODLOG(m_log, "Start Calc Pair Request\n");
  std::vector<uint32_t> keys;
  keys.reserve(m_pending.size());
  for (const auto& entry : m_pending) keys.push_back(entry.first);
  const auto ranges = BlockRanges(keys);
  // When nothing differs, no connection is made and the call succeeds.
  if (ranges.empty()) {
    MODLOG(m_log, "No data need to be !!update PairCount = %d!\n", 0);
    return true;
  }
  std::string line = tee_format("Request Blk Pair:%u ", static_cast<unsigned>(ranges.size()));
  for (const auto& range : ranges) line += tee_format("[%u-%u)", range.first, range.second);
  MODLOG(m_log, "%s\n", line.c_str());
  // Compared with m_nWritten at the end.
  m_nBlocksRequested = static_cast<uint32_t>(m_pending.size());

  // The packet is freed with Release on every return path.
  std::unique_ptr<CRawDataPacket, void (*)(CRawDataPacket*)> request(
      CRawDataPacket::MakeBlockRequest(m_gameId, m_nGame, ranges),
      [](CRawDataPacket* p) { if (p) p->Release(); });
  RingBuffer out;
  if (!request) return Fail(kNetCopyMemory, "Not enough memory to new a CRawDataPacket Object!");
  request->SetParam2(m_nKey);
  if (request->ToBuffer(&out) != 0) {
    return Fail(kNetCopyMemory, tee_format("Not enough memory to write data to RingBuffer!, line:%d",
                                           __LINE__));
  }
  const int rc = ConnectToServer();
  MODLOG(m_log, "ConnectToServer retry:%d!\n", 1);
  if (rc != 0) {
    MODLOG(m_log, "Send request failed %s:%d,err:%d\n", m_strHost.c_str(), m_nPort, rc);
    return false;
  }
  if (!SendAll(out.Data(), out.Length())) {
    return Fail(kNetCopySocket, tee_format("Send block data request to (%s:%d) error, code:%d, line:%d",
                                           m_strHost.c_str(), m_nPort, tee_get_socket_error(),
                                           __LINE__));
  }
  {
    // Shared state is reset before any thread starts.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_bWriterStop = false;
    m_nWriterBusy = 0;
    m_bCommitStop = false;
    m_nCommitBusy = 0;
    m_nWritten = 0;
  }
  std::vector<tee_thread*> committers;
  // Committers start first, and writers only if every committer started, so a completed file
  // always has a committer.
  for (int i = 0; i < kCommitThreads; ++i) {
    tee_thread* committer = TaskCreate(kWriterStack, &TNetCopy::CommitterMain, this);
    if (!committer) break;
    committers.push_back(committer);
  }
  std::vector<tee_thread*> writers;
  for (int i = 0; i < kWriterThreads && committers.size() == static_cast<size_t>(kCommitThreads);
       ++i) {
    tee_thread* writer = TaskCreate(kWriterStack, &TNetCopy::WriterMain, this);
    if (!writer) break;
    writers.push_back(writer);
  }
  // Joins the writers before discarding the parts of unfinished files, so no writer is still using
  // them.
  auto end_writers = [&] {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_bWriterStop = true;
    }
    m_dataCv.notify_all();
    for (tee_thread* writer : writers) TaskJoin(writer, -1);
    // Files still receiving blocks keep their old content.
    DiscardParts();
  };
  // Committers leave on m_bCommitStop only once the commit queue is empty (or a writer failed), so
  // completed files still commit; files queued after they left are discarded.
  auto end_committers = [&] {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_bCommitStop = true;
    }
    m_commitCv.notify_all();
    for (tee_thread* committer : committers) TaskJoin(committer, -1);
    // A writer may complete a file after a failure sent the committers
    // away: that file keeps its old content too.
    DiscardUncommitted();
  };
  // A failed thread start tears down whatever was started, in the usual order.
  if (writers.size() != static_cast<size_t>(kWriterThreads)) {
    end_writers();
    end_committers();
    return Fail(kNetCopySocket, tee_format("CreateThread Fail! ErrorCode:%d, line:%d", -1, __LINE__));
  }
  uint32_t empty_blocks = 0;
  m_nEmptyBlock = UINT32_MAX;
  m_nRefusedBlock = UINT32_MAX;
  // The outcome is judged below from m_nCode, m_pending and m_nWritten.
  RunTransfer(&empty_blocks);
  uint32_t refused = UINT32_MAX;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // m_nRefusedBlock is set by a writer under this mutex, and it counts only if the receiver
    // itself had no error.
    if (m_nCode == 0) refused = m_nRefusedBlock;
  }
  // A block a writer refused: the transfer ends as if the receiver had
  // checked it (the server hears of it, the host gets CMD_GAME_BLOCK_ERROR).
  if (refused != UINT32_MAX) RefuseBlock(refused);
  if (m_nCode != 0) tee_sleep(kErrorLingerMs);
  CloseSocket();
  // Writers stop before committers, so any file a writer completes still finds a committer
  // running.
  end_writers();
  // Files whose every block was written are whole: they still take their
  // place, even when the transfer failed after them.
  end_committers();
  // The receiver's error wins; a writer's error is used only when the receiver had none.
  if (m_nCode == 0 && m_nWriterCode != 0) {
    m_nCode = m_nWriterCode;
    m_strText = m_strWriterText;
  }
  tee_console_printf("Before return: ER:%d %s\n", m_nCode, m_strText.c_str());
  MODLOG(m_log, "XXXXXXXXXXXBefore return:Err(%d),Msg(%s)XXXXXXXXXXXXX\n", m_nCode,
         m_strText.c_str());
  MODLOG(m_log, "[ErrBlockCount:%u][FUpBlockList:%u][WriteSuccBlockCount:%u][TotalNeedUpdateBlockCount:%u]\n",
         empty_blocks, static_cast<unsigned>(m_pending.size()), m_nWritten, m_nBlocksRequested);
  const bool ok = empty_blocks == 0 && m_pending.empty() && m_nWritten == m_nBlocksRequested;
  // Empty blocks with no other error become kNetCopyBadBlock, naming the first empty block.
  if (!ok && m_nCode == 0 && empty_blocks > 0) {
    // The server could not read a block: the files that needed it keep their
    // old content, and the caller hears which block.
    return Fail(kNetCopyBadBlock, tee_format("__No This Block[%d] Or Server Read Block Error!",
                                             static_cast<int>(m_nEmptyBlock)));
  }
  return ok;
}
