// TNetCopy: one LAN pull. Brings a destination directory up to date with one
// game version (its seed), fetching from a serving machine of the same
// network only the blocks whose local copy differs.
//
// Steps (StartUpdate): connect, get the seed (over the connection, or from
// the caller), list the seed and the destination, compare, hash the local
// blocks that may be kept (on all cores), delete what the seed does not
// hold, create directories and empty files, give unchanged files the seed's
// times, then fetch the differing blocks on a connection of their own
// (UpdateBlocks) and hand each to the writers, which verify it against the
// seed's SHA-1 before writing it; finally write the seed file.
//
// Safety of the destination: every name comes from the seed (checked by the
// seed parser to stay inside the game) or from the listing, and every change
// is made below directory handles opened without following links, so a link
// in the destination is replaced or removed, never written through. A file
// that gets blocks is rebuilt as a part file (tee_tree_write.h): its kept
// blocks are copied from the old file, the fetched ones written after their
// hash matched, and only the complete file replaces the old one. A cancel,
// an error or a crash leaves every file either old or new, never half.
//
// Threads: one object does one pull on the caller's thread, which also gets
// the host events (the callback given at construction). UpdateBlocks adds
// writer threads and committer threads, always joined before it returns. The
// write and commit queues and the stop flags are the only state they share
// (under m_queueMutex).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mivoro/mivoro.h"
#include "base/game_id.h"
#include "runtime/system_log.h"
#include "runtime/tee_copy.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_socket.h"

class CSeedInfo;
struct tee_part_file;
struct tee_thread;

// The pull's result codes (StartUpdate's first out-parameter).
enum NetCopyError : int32_t {
  kNetCopyOk = 0,
  kNetCopyConnect = -1,       // cannot connect
  kNetCopyBadBlock = -2,      // a block message that was not asked for
  kNetCopyEngine = -4,        // the pull engine cannot be created (exports)
  kNetCopyResolve = -6,       // host name cannot be resolved
  kNetCopySocket = -8,        // socket error, or the writer thread cannot start
  kNetCopyTimeout = -9,       // too few bytes before the time limit
  kNetCopyShortSeed = -10,    // seed message shorter than announced
  kNetCopyNoSeed = -11,       // the server has no such seed
  kNetCopyZeroFile = -16,     // an empty file cannot be created
  kNetCopyMakeDir = -17,      // a directory cannot be created
  kNetCopyBadSeed = -18,      // the seed cannot be parsed, or the destination listed
  kNetCopyMemory = -20,       // out of memory
  kNetCopyOpen = -21,         // a file cannot be opened
  kNetCopySeek = -22,
  kNetCopyReadShort = -23,    // a local block reads short
  kNetCopyWrite = -24,
  kNetCopyClose = -25,
  kNetCopyEndOfFile = -26,
  kNetCopyTime = -27,
  kNetCopyCancelled = -28,    // cancelled by the host
  kNetCopyHashFail = -29,     // SHA-1 cannot be computed
  kNetCopyHashMismatch = -30, // a received block fails the seed hash
};

// BlockCount: blocks of a file of `size` bytes with block size `block_size`
// and the length of its last block. A tail shorter than a third of a block
// is joined to the block before it.
struct BlockSpan {
  uint32_t count = 0;
  uint32_t last = 0;
};
BlockSpan BlockCount(uint64_t size, uint32_t block_size);

// Half-open ranges [begin, end) of ascending block numbers: neighbours join.
std::vector<std::pair<uint32_t, uint32_t>> BlockRanges(const std::vector<uint32_t>& sorted);

// The match key of a relative path: a-z upper-cased, other bytes kept.
std::string NetCopyKey(const std::string& path);

// How long the receiver sleeps to hold `bytes_per_second` on average:
// `received` bytes after `elapsed_ms`; at most `cap_ms`, 0 when not ahead.
uint32_t RateSleepMs(uint64_t elapsed_ms, uint64_t received, uint32_t bytes_per_second,
                     uint32_t cap_ms);

// One file or directory of the seed or of the destination.
struct TCopyItem {
  std::string path;  // relative, '/'-separated, no leading separator
  std::string key;   // `path` with a-z upper-cased: the sort and match key
  // Where the item lives below the destination root: the listed path for
  // disk items; for seed items the path of the disk item it was paired
  // with, or the seed's spelling below the directories that exist.
  std::string disk_path;
  uint64_t size = 0;       // 0 for directories
  uint64_t file_time = 0;  // FILETIME: the seed's for seed items, last write for disk items
  uint32_t first_block = 0;
  uint32_t block_count = 0;
  uint32_t last_block_len = 0;
  bool missing = false;     // seed item: no usable file on disk
  bool exists = false;      // seed item: paired with a regular file on disk
  bool not_regular = false; // disk item: a link, device or other special entry
  uint64_t local_size = 0;
  uint64_t local_time = 0;
  // Writer state of a seed file that receives blocks: `pending` under the
  // queue mutex; `part` made by the first writer to take one of its blocks,
  // under `part_mutex` (later writers wait for it there).
  uint32_t pending = 0;
  std::mutex part_mutex;
  tee_part_file* part = nullptr;
};

// A received block's bytes, in memory aligned for direct writes
// (TEE_PART_ALIGN) with room up to the next multiple of it, the padding
// zeroed: a direct write of a file's last, partial block writes it too.
class TBlockBuffer {
 public:
  TBlockBuffer() = default;
  TBlockBuffer(TBlockBuffer&& other) noexcept { swap(other); }
  TBlockBuffer& operator=(TBlockBuffer&& other) noexcept {
    TBlockBuffer(std::move(other)).swap(*this);
    return *this;
  }
  uint8_t* data() { return m_data.get(); }
  const uint8_t* data() const { return m_data.get(); }
  size_t size() const { return m_size; }
  size_t capacity() const { return m_capacity; }
  // Keeps the memory when it is large enough; false when out of memory.
  bool resize(size_t size);
  void clear() { m_size = 0; }
  void swap(TBlockBuffer& other) {
    m_data.swap(other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> m_data;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// One block still to fetch.
struct TBlock {
  TCopyItem* item = nullptr;
  uint64_t offset = 0;  // within its file
  uint32_t length = 0;  // expected
  uint32_t index = 0;   // within the game
  TBlockBuffer data;
  bool hashed = false;  // digest holds the SHA-1 of data
  uint8_t digest[TEE_SHA1_LEN] = {};
};

class TNetCopy {
 public:
  // Waits and sizes that are policy, not protocol.
  static constexpr uint32_t kConnectWaitMs = 1000;
  static constexpr int kConnectAttempts = 3;
  // The pull's receive buffer: room for several blocks, so the server keeps
  // sending while this side hashes a block (the system may grant less).
  static constexpr int kRecvBufferBytes = 4 << 20;
  static constexpr uint16_t kLingerSeconds = 3;
  static constexpr uint32_t kSeedWaitMs = 30000;
  // The largest seed taken from a server: a seed names every block of a game
  // in 20 bytes, so this covers games far beyond any disk, and a server that
  // announces more cannot make the pull reserve it.
  static constexpr uint32_t kMaxSeedBytes = 64u << 20;
  static constexpr uint32_t kHeaderWaitMs = 60000;
  static constexpr uint32_t kBodyWaitMs = 30000;
  static constexpr uint32_t kRecvPieceBytes = 32768;
  // One receive call may fill this much of a block's body: a whole block of
  // the usual 1 MiB, so a block costs a few calls, not one per 32 KiB.
  static constexpr uint32_t kRecvBlockPieceBytes = 1u << 20;
  // Written blocks' buffers kept for the next ones: a fresh buffer of a
  // block's size is new memory the system must map and clear each time.
  static constexpr size_t kSpareBlockBuffers = 8;
  static constexpr uint32_t kHashReportMs = 3000;
  static constexpr uint32_t kStateReportMs = 1000;
  static constexpr uint32_t kMaxRateSleepMs = 30000;
  static constexpr uint32_t kErrorLingerMs = 3000;
  // Threads committing complete files. A commit mostly waits for the disk to
  // make the file durable; small files make that wait once each, and several
  // waiting together share one journal commit instead of queueing for it.
  static constexpr int kCommitThreads = 4;
  // Received blocks are written past the system's cache (tee_part_set_direct):
  // the writer copies nothing into the cache and making a file durable
  // before it takes its name waits only for its last writes. Full pull of a
  // 1040 MiB game on 127.0.0.1 (2 loaded cores), medians of 8 taking turns:
  // 2.07 s direct, 2.30 s through the cache; through the cache with every
  // block sent on to the disk at once (sync_file_range) it was worse still
  // (3.18 s against 2.27 s without). The copy is then not in the cache: a
  // pull right after it reads its blocks from the disk to hash them.
  static constexpr bool kDirectWrites = true;
  // Writer threads. A direct write waits for the disk, and a file's first
  // block waits for the file system to make the new file: two writers keep
  // one of them writing meanwhile. Full pull as above, medians of 8 taking
  // turns: 1.91 s with two, 2.13 s with one (two won every pair). The
  // writers also check each block's SHA-1, so the receiving thread only
  // receives and the hashing runs on both cores: 2.18 s against 2.34 s with
  // the receiver hashing (on a machine loaded by other builds).
  static constexpr int kWriterThreads = 2;
  // When this many received blocks already wait for a writer, the writers
  // are behind: the receiving thread then hashes the next block itself, piece
  // by piece as it arrives, while the bytes are still in its core's cache
  // (SHA-1 ran at 702 MB/s over blocks read back from memory against
  // 1066 MB/s over cached ones here), and the writers only compare digests.
  // Full pull of the 1040 MiB game, 8 rounds taking turns on 2 loaded cores:
  // medians 1.72 s with the writers hashing every block, 1.62 s with the
  // receiver hashing every block, 1.48 s / 1.37 s with this at 2 / 3
  // (a second run: 1.45 s / 1.47 s; 0 and 1 were no better).
  static constexpr size_t kReceiverHashesFromQueued = 2;

  // Nothing touches the network or the disk here. `connecting` is the
  // connecting mode: a connection is opened at the start and kept alive with
  // progress reports (the export and the sync orders use it).
  TNetCopy(const std::string& host, uint16_t port, uint32_t game, const CGameId& game_id,
           const std::string& dest_dir, uint32_t key, MivoroHostCallback callback,
           bool connecting);
  ~TNetCopy();
  TNetCopy(const TNetCopy&) = delete;
  TNetCopy& operator=(const TNetCopy&) = delete;

  // Runs the pull once: true when the destination now matches the seed;
  // otherwise *code and *text say why. With `fetch_seed` the seed comes
  // from the server (it must be the version asked for), else from
  // `seed`/`seed_length` (a whole seed file).
  bool StartUpdate(int32_t* code, std::string* text, bool fetch_seed,
                   const uint8_t* seed = nullptr, size_t seed_length = 0);

  // Rate limit of the block transfer in bytes per second, 0 for none (applies
  // in connecting mode).
  void SetSyncSpeed(uint32_t bytes_per_second) { m_nSyncSpeed = bytes_per_second; }
  // From how many queued blocks on the receiving thread hashes the next one
  // (kReceiverHashesFromQueued; 0: every block, SIZE_MAX: never).
  void SetReceiverHashesFrom(size_t queued) { m_nReceiverHashesFrom = queued; }
  // 1 (the default) hashes every file the seed lists; any other mode trusts
  // files whose size and last-write time equal the seed's.
  void SetCompareMode(uint16_t mode) { m_nCompareMode = mode; }

  // Bytes of the blocks fetched, and needed in all (stored at the end of the
  // transfer in connecting mode).
  uint64_t TotalNeeded() const { return m_nTotalNeeded; }
  uint64_t Received() const { return m_nReceived; }
  // The game's id: the one asked for, then the seed's own.
  const CGameId& GameId() const { return m_gameId; }
  // Blocks requested from the server in the last transfer (tests).
  uint32_t BlocksRequested() const { return m_nBlocksRequested; }

 private:
  friend class TNetCopyWriter;

  // ---- net_copy.cpp: the steps, errors, the connection --------------------------
  bool Fail(int32_t code, std::string text);
  bool Cancelled() const { return m_bCancel; }
  // Raises a host event; a -1 answer sets the cancel flag. The answer.
  int Raise(int command, const std::vector<uint8_t>& payload);
  int ConnectToServer();  // 0, or the error code (text set)
  void CloseSocket();
  bool SendAll(const void* data, size_t length);
  bool OpenRoot();

  // ---- net_copy_seed.cpp -----------------------------------------------------------
  bool NetGetSeedFile();
  // Collects at least `want` bytes in m_recv within `wait_ms`: 0, -8 (receive
  // error) or -9 (time).
  int Collect(size_t want, uint32_t wait_ms, uint32_t piece, const char* what);
  bool GetSrcFileListFromData();

  // ---- net_copy_plan.cpp -------------------------------------------------------------
  bool GetDstFileList();
  bool ListDir(const std::string& rel);
  void CompareFileLists();
  void ResolveDiskPaths();
  bool DeleteRubbish(std::string* text);
  bool DeleteTree(tee_dir_t parent, const std::string& name, const std::string& rel,
                  std::string* text);
  bool UpdateDirectorys();
  bool UpdateZeroFiles();
  bool UpdateDataFineFile();
  bool WriteSeedFile();
  // The directory `rel` below the root, made with its missing parents when
  // `make`; TEE_NO_DIR with *error.
  tee_dir_t OpenDir(const std::string& rel, bool make, int* error);

  // ---- net_copy_hash.cpp ----------------------------------------------------------------
  bool CalcUpdateBlockHash();
  bool BlockMatches(uint32_t block) const;

  // ---- net_copy_transfer.cpp ------------------------------------------------------------
  bool UpdateBlocks();
  bool RunTransfer(uint32_t* empty_blocks);
  // Receives one MESSAGE_BLOCK_DATA straight into its pending block's data
  // and checks it against the seed; *length is 0 for an empty block.
  bool NetGetBlockData(uint32_t* index, uint32_t* length, TBlock** block);
  // Receives the rest of a block body of `length` bytes (`have` already
  // there) within `wait_ms`: 0, -8 (receive error or close) or -9 (time).
  // Each piece received is added to `hasher` when one is given.
  int RecvBody(uint8_t* body, uint32_t length, uint32_t have, uint32_t wait_ms, TeeSha1* hasher);
  // Whether a received block is the seed's (SHA-1): the writers check every
  // block so before writing it, with the digest the receiving thread took
  // when it hashed the block, or hashing it themselves.
  bool HashMatches(const TBlock& block) const;
  // Whether the receiving thread hashes the next block itself.
  bool ReceiverHashes();
  // Ends the transfer over a block that failed its hash: closes the
  // connection, tells the server (MESSAGE_BLOCK_ERROR) and the host
  // (CMD_GAME_BLOCK_ERROR), and sets the error.
  void RefuseBlock(uint32_t index);
  // A spare buffer into *data, if any; and back (m_queueMutex held).
  void TakeBlockBuffer(TBlockBuffer* data);
  void GiveBlockBuffer(TBlockBuffer* data);
  bool NetReportSpeed(uint64_t total, uint64_t received);
  bool NetSendBlockError(uint32_t index);
  void HoldRate(uint64_t start_ms);

  // ---- net_copy_writer.cpp ---------------------------------------------------------------
  static void WriterMain(void* self);
  void WriterLoop();
  static void CommitterMain(void* self);
  void CommitterLoop();
  // Ends the writing on an error of either thread (m_queueMutex held): the
  // first error is the one told.
  void StopWriting(int32_t code, std::string text);
  // Every queued block written and every complete file committed
  // (m_queueMutex held).
  bool AllWritten() const {
    return m_writeQueue.empty() && m_nWriterBusy == 0 && m_commitQueue.empty() &&
           m_nCommitBusy == 0;
  }
  int WriteBlock(TBlock* block, std::string* text);
  int FinishFile(TCopyItem* item, std::string* text);
  void DiscardParts();
  // Drops the complete files still waiting for a committer (all committers
  // have ended).
  void DiscardUncommitted();

  uint32_t m_nBlockSize = 0;
  uint64_t m_nTotalNeeded = 0;
  uint64_t m_nReceived = 0;
  std::vector<std::unique_ptr<TCopyItem>> m_items;  // owns every item
  std::vector<TCopyItem*> m_srcFiles, m_dstFiles, m_srcDirs, m_dstDirs;
  std::vector<TCopyItem*> m_filesToDelete, m_dirsToDelete, m_filesToUpdate, m_dirsToCreate,
      m_zeroFiles;
  // Per block of the game: 1 when the local data was hashed and equals the
  // seed's hash. A block nobody hashed never matches.
  std::vector<uint8_t> m_localMatch;
  std::map<uint32_t, std::unique_ptr<TBlock>> m_pending;
  std::string m_strDestDir;  // as given, with a trailing '/'
  tee_dir_t m_rootDir = TEE_NO_DIR;

  // Writer hand-over.
  std::mutex m_queueMutex;
  std::condition_variable m_dataCv;   // a block was queued, or the writer must stop
  std::condition_variable m_spaceCv;  // the writer took a block, or stopped
  std::deque<std::unique_ptr<TBlock>> m_writeQueue;
  bool m_bWriterStop = false;  // an error, or the receiver gave up: stop at once
  uint32_t m_nWriterBusy = 0;  // blocks the writers took and have not written yet
  // Complete part files waiting for the committer, which owns them.
  std::condition_variable m_commitCv;
  std::deque<TCopyItem*> m_commitQueue;
  uint32_t m_nCommitBusy = 0;  // files the committers hold
  // The writer is gone: commit what is queued, then end. Only a write or
  // commit error (m_nWriterCode) ends the committer sooner.
  bool m_bCommitStop = false;
  int32_t m_nWriterCode = 0;
  uint32_t m_nRefusedBlock = UINT32_MAX;  // a block a writer found not the seed's
  std::string m_strWriterText;
  uint32_t m_nWritten = 0;  // writer's count
  std::vector<TBlockBuffer> m_freeBuffers;  // spare block buffers
  std::vector<TCopyItem*> m_openParts;  // parts still receiving blocks (m_queueMutex)

  uint16_t m_nCompareMode = 1;
  std::string m_strHost;
  uint16_t m_nPort = 0;
  uint32_t m_nGame = 0;
  CGameId m_gameId;
  CGameId m_askedId;
  std::string m_strSeedPath;
  MivoroHostCallback m_pCallback = nullptr;
  uint32_t m_nKey = 0;
  bool m_bCancel = false;
  tee_socket_t m_socket = TEE_INVALID_SOCKET;
  bool m_bConnecting = false;
  uint32_t m_nSyncSpeed = 0;
  size_t m_nReceiverHashesFrom = kReceiverHashesFromQueued;
  bool m_bBlockError = false;
  uint32_t m_nBlocksRequested = 0;
  uint32_t m_nEmptyBlock = UINT32_MAX;  // the first block the server sent empty

  std::vector<uint8_t> m_seedBytes;
  std::unique_ptr<CSeedInfo, void (*)(CSeedInfo*)> m_seed;
  std::vector<uint8_t> m_recv;  // bytes received and not yet consumed
  uint32_t m_nBodyGot = 0;      // bytes of the block body being received
  int m_nSocketError = 0;       // of the last failed receive; 0 when the peer closed
  int32_t m_nCode = 0;
  std::string m_strText;
  CModuleLog m_log;  // locked: the writer threads log too
};
