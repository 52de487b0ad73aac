// CFastSyncThread: the block server of one LAN pull. A machine that shares a
// game streams the blocks a puller asked for (one MESSAGE_BLOCK_REQUEST_ALL
// of [begin, end) ranges) on the connection the request came on: a disk
// thread opens each block's file, checks that the file holds the block and
// asks the system to read it ahead, queueing the blocks in a bounded queue;
// a send thread writes one MESSAGE_BLOCK_DATA per block in request order,
// the body sent from the file by the system itself (no copy through this
// program), with blocking sends and, in between, reads what the puller
// sends back (speed reports) and hands it to the client peer's dispatcher.
// A block that cannot be read is skipped; at the end the game is recorded
// for repair and the host hears CMD_GAME_NEED_FIX. A file that shrinks
// while its block is sent ends the transfer (the block's length was
// announced) and is recorded the same way.
//
// Ownership: the send thread owns the object and destroys it when it ends;
// nothing else keeps a pointer to it except the process-wide list that
// StopBlockServers walks. The object holds a reference to the connection
// (its last release closes it) and one to the seed.
//
// Threads: the constructor and Start run on the share manager's task. Then
// the disk thread and the send thread; the queue mutex guards the block
// queue and the queued bytes only, and is never held across a read, a send
// or a wait. Only the send thread touches the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/system_log.h"

class CClientPeer;
class CSeedInfo;
class CTcpSocket;
struct tee_sem;
struct tee_thread;

// Ends every running block transfer (their connections are shut down, so
// blocked sends fail at once) and waits for their threads, at most
// kStopWaitMs. Called when the client peer stops, after the share task has
// stopped (no new transfer can start) and before the transmitter goes.
void StopBlockServers();
// Transfers running now (tests).
size_t RunningBlockServers();

class CFastSyncThread {
 public:
  static constexpr uint32_t kStopWaitMs = 10000;
  static constexpr uint32_t kWaitSliceMs = 1000;
  static constexpr uint32_t kPollEveryMs = 2000;
  static constexpr uint32_t kLingerMs = 3000;
  static constexpr int kSendBufAttempts = 3;
  static constexpr uint32_t kThreadStack = 65536;

  // Takes a reference to `connection` and to `seed`; `entries` are the
  // request's pairs flattened (begin0, end0, begin1, end1, ...).
  CFastSyncThread(CClientPeer* peer, CSeedInfo* seed, const std::string& game_dir,
                  CTcpSocket* connection, std::vector<uint32_t> entries, uint32_t game,
                  uint32_t key);
  CFastSyncThread(const CFastSyncThread&) = delete;
  CFastSyncThread& operator=(const CFastSyncThread&) = delete;

  // Starts the disk thread, then the send thread. 0; -1 when a thread cannot
  // be made (the object is then destroyed, after the disk thread ended).
  int Start();

 private:
  friend void StopBlockServers();
  ~CFastSyncThread();

  static void DiskMain(void* self);
  static void SendMain(void* self);
  void DiskIoThread();
  void SendThread();
  // -1 when the connection failed; else 0 or OnTcpRead's result.
  int TryRecvAck(uint32_t timeout_ms);
  // Reads what the puller sent and dispatches every complete message. -1
  // when the connection failed or a message was refused, else 0.
  int OnTcpRead();
  int SendAll(const uint8_t* data, uint32_t length, uint32_t piece);
  void Stop();

  // One block queued for sending: its open file (shared by the blocks of
  // that file) and where the block lies in it.
  struct QueuedBlock {
    uint32_t block = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    std::shared_ptr<int> file;  // the file handle, closed with its last block
  };
  // Sends one block's message: 0, or -1 when the connection failed or the
  // file no longer held the block (*short_file set then).
  int SendBlock(const QueuedBlock& block, uint32_t piece, bool* short_file);

  CClientPeer* m_pPeer;
  CSeedInfo* m_pSeed;  // counted
  std::string m_strGameDir;
  CTcpSocket* m_pConnection;  // counted
  std::vector<uint32_t> m_entries;
  size_t m_nNextEntry = 0;
  uint32_t m_nGame;
  uint32_t m_nKey;

  std::mutex m_queueMutex;
  std::condition_variable m_dataReady;  // the reader queued a block, or finished
  std::condition_variable m_space;      // the sender took a block, or finished
  std::deque<QueuedBlock> m_queue;
  uint32_t m_nQueuedBytes = 0;

  std::atomic<bool> m_bIoFinished{false};
  std::atomic<bool> m_bSendFinished{false};
  std::atomic<bool> m_bStop{false};  // the node is stopping
  std::vector<uint32_t> m_failedBlocks;  // the reader's until it ends

  tee_thread* m_pDiskThread = nullptr;
  tee_thread* m_pSendThread = nullptr;
  tee_sem* m_pStartGate = nullptr;  // the sender waits until Start has its handle
  CModuleLog m_log;
};
