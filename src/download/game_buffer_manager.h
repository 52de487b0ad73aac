// GameBufferManager: the owner of everything a download keeps on disk: the
// game's seed, the bitmap of blocks held and verified, the game file storage
// and the transfer statistics. On start it restores the download from the
// game directory; until a seed is known it keeps asking the task to fetch
// one; a seed that arrives prepares the directory, and a newer one updates
// an installed game in place. Complete blocks are verified against the seed,
// written and recorded in the bitmap file; once every block is held the
// directory is checked again and the download finished.
//
// Files in the game directory: ".mivoro_seed_info" (the seed exactly as
// received), ".mivoro_bitmap_info" (the held blocks, snapshot form) and the
// pending-merge marker of the temporary storage. The first two are always
// replaced whole through a file beside them, never rewritten in place.
//
// Threads: everything runs on the owning task's runtime task, except
//  - GetTotalSize, GetDownloadedSize, HasSeed and the statistics, read by the exports
//    and the console from their threads (published values, maybe one
//    update old);
//  - AcquireSeed, safe from any thread;
//  - the storage's cancel flag, set by the task's destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "content/buffer_snapshot.h"
#include "content/file_system.h"
#include "download/buffer_manager.h"

class CBaseSocket;
class CBMReqPacket;
class CBtBlkCache;
class CDataPacket;
class CDataPktReqPacket;
class CDataSlotReqPacket;
class CPeerPartner;
class CRawDataPacket;
class CSeedInfo;
class RingBuffer;

class GameBufferManager : public BufferManager {
 public:
  // Free space (MB) below which a failed block write means the disk is full.
  static constexpr uint64_t kDiskFullMb = 1;
  // Start modes (the host's choice for a new task): 0 trusts the bitmap
  // file, 3 reads and hashes every block, any other checks sizes and times.
  static constexpr int kStartModeTrustBitmap = 0;
  static constexpr int kStartModeFullCheck = 3;

  // What became of a complete block handed to CompleteBlock.
  enum class BlockResult { kWritten, kWriteFailed, kHashMismatch, kRefused };

  explicit GameBufferManager(MivoroDownLoadTask* task);
  ~GameBufferManager() override;

  // ---- sizes and state (see the class comment for threads) ---------------------------
  // Received minus discarded bytes, never above the total: once that count
  // reaches the total while blocks are missing (blocks fetched twice, or
  // counted by a check), the total minus half a block per missing block.
  uint64_t GetDownloadedSize() const override;
  // The seed's total size; 0 until a seed is known.
  uint64_t GetTotalSize() const override;
  // True when a seed and its bitmap are loaded and every block is held.
  bool IsFinished() const override;
  int GetBitmapText(std::string* text) const override;
  // Whether a seed is loaded (published: any thread).
  bool HasSeed() const { return m_bPubHasSeed.load(); }
  bool IsInited() const { return m_bInited; }
  bool IsDiskFull() const { return m_bDiskFull; }
  // The save directory holds another game: nothing is fetched into it.
  bool HoldsOtherGame() const { return m_bOtherGame; }
  // The game's seed has blocks larger than a swarm can move
  // (kMaxSwarmBlockSize): the download has failed for good. Any thread.
  bool SeedRefused() const { return m_bSeedRefused.load(); }
  // A buffer that only serves a game it holds whole (sharing) reads the
  // directory and never changes it: restoring deletes no file the seed
  // does not list, creates nothing and cuts nothing. The directory may be
  // a publisher's own tree.
  void SetServeOnly(bool serve_only) { m_bServeOnly = serve_only; }
  bool IsServeOnly() const { return m_bServeOnly; }
  // Called (with the game number) the first time a block this buffer
  // serves from a shared directory no longer matches its seed hash: the
  // game needs repair. Runs on the thread serving the request; the owner
  // of a serve-only buffer sets it before any request is served.
  using DamageHook = std::function<void(uint32_t game_number)>;
  void SetDamageHook(DamageHook hook) { m_DamageHook = std::move(hook); }
  // The seed with a reference for the caller, who releases it; null when
  // none is loaded.
  CSeedInfo* AcquireSeed() const;
  // The held-blocks bitmap; null until a seed is loaded. Task thread only.
  const CBufferSnapshot* Bitmap() const { return m_pBitmap.get(); }
  CRawFileSystem& FileSystem() { return m_FileSystem; }

  // ---- restoring and seeds ------------------------------------------------------------------
  // Loads the game directory: the seed file, then the bitmap file (trusted
  // only in start mode 0 when it fits the seed and is not complete) or a
  // check of the files against the seed. Sets the task's states 3, 9 and 4.
  // 0; -1 when something is loaded already, the seed file is unreadable,
  // corrupt or of another game number, or a check was cancelled.
  int RestoreState() override;
  // Takes the seed bytes fetched for the task (consuming the buffer); only
  // a seed whose hash is the task's game id is taken. Without a loaded
  // seed it prepares the directory, checks it and starts downloading;
  // otherwise it is an update (UpdateGameSeed). 0 or -1.
  int ProcessGameSeed(RingBuffer* seed, uint32_t length);
  // Updates the installed game to a newer seed (consuming the buffer): the
  // blocks of files the new seed keeps unchanged stay held, the rest is
  // fetched again. With another block size the directory is checked afresh
  // under the new seed. 0 or -1.
  int UpdateGameSeed(RingBuffer* seed, uint32_t length);
  // Flushes the game files written since the last save to the disk, then
  // rewrites ".mivoro_bitmap_info" from the bitmap, so the file never names
  // a block a power cut could take. 0, or -1 (the old file kept).
  int SaveState();
  // After a block was written: SaveState when the last save is at least
  // kStateSaveGapMs old or the game is complete, else at the next Maintain.
  void SaveStateSoon();
  // Merges a temporary storage an earlier run left pending. 0; -1 without
  // a task.
  int ResolvePendingMerge();

  // ---- the periodic pass and the end -------------------------------------------------------
  // Fetches the seed while none is in use; with every block held, finishes
  // as FinishIfComplete (kStopThread, state DOWNLOAD_ED): the retry of the
  // finish the task runs when the last block is written. A full disk also
  // returns kStopThread. 0 otherwise.
  int Maintain() override;
  // The end of a game whose bitmap is full: merges the temporary storage,
  // checks the directory and, when the check confirms every block, finishes
  // (FinishDownload, state DOWNLOAD_ED) and returns kStopThread. 0 when
  // blocks are to be fetched again (not full, merge failed, check found
  // some missing); -1 when a cancelled check says the task is going away.
  int FinishIfComplete();
  // True once after a written block made the bitmap full (task thread):
  // the task finishes the game then rather than at the next Maintain.
  bool TakeCompletedByBlock() {
    const bool completed = m_bCompletedByBlock;
    m_bCompletedByBlock = false;
    return completed;
  }
  // Reports a deploy as finished and hands the partners over to the share
  // side. kStopThread; -1 without client peer or task.
  int FinishDownload();

  // ---- blocks --------------------------------------------------------------------------
  // Data packets go to HandleDataPacket; other packet types are released.
  int HandlePacket(CPacketBase* packet, const CInetAddr& from) override;
  // A data packet for a block in transfer. -1 when it cannot be taken.
  int HandleDataPacket(CDataPacket* packet, const CInetAddr& from);
  // A block assembled from its packets: verified against the seed, written,
  // recorded and the bitmap file saved (with `save_soon`, received blocks:
  // saved at most every few hundred ms, see SaveStateSoon). A block that is
  // not written counts as discarded. A failed write with less than
  // kDiskFullMb free on the save drive marks the disk full.
  BlockResult CompleteBlock(uint32_t block, const uint8_t* bytes, uint32_t length,
                            bool save_soon = false);
  // False only when the free space of the file system holding `path` (or
  // its nearest existing parent) is known and below `megabytes` MB.
  static bool HasFreeSpace(const std::string& path, uint64_t megabytes);
  // The free-space limit CompleteBlock applies (kDiskFullMb by default).
  void SetDiskFullLimitMb(uint64_t megabytes) { m_nDiskFullMb = megabytes; }

  // ---- serving partners (game_buffer_manager_serve.cpp) ----------------------------------
  // Each block a partner fetches is read once into one of its two upload
  // caches and sent from there as 1024-byte data packets, each within the
  // client peer's upload budget. Nothing is answered for blocks that cannot
  // be served; the requester times them out.
  static constexpr uint32_t kPacketSize = 1024;
  static constexpr uint32_t kBitmapAnswerWindow = 10400;
  // Upload caches are not loaded while all of them together hold more.
  static constexpr uint32_t kCacheAdmissionBytes = 0x4000000;

  // A request for whole blocks from `partner`, or (null) the partner the
  // request names at `from`. 0: served as far as possible, packet released;
  // -1: not a partner's or nothing to serve from, the caller releases it.
  int HandleDataSlotReqPacket(CDataSlotReqPacket* packet, const CInetAddr& from,
                              CPeerPartner* partner);
  // A request for packet ranges of blocks; results as above.
  int HandleDataPktReqPacket(CDataPktReqPacket* packet, const CInetAddr& from,
                             CPeerPartner* partner);
  // Answers with the held-blocks window starting at the requested block
  // (rounded down to a multiple of 8) over UDP. 0 (packet released) or -1.
  int AnswerBitMapRequest(CBMReqPacket* packet, const CInetAddr& from);
  // Makes one of the partner's caches hold `block`, replacing the one less
  // worth keeping when both hold others (not sooner than the pacing
  // allows). 0 when a cache holds the block afterwards, else -1. A block
  // read into a cache is hashed against the seed first: one that does not
  // match is never served and is no longer held (DropDamagedBlock).
  int ReLoadPartnerCache(uint32_t block, CPeerPartner* partner);
  // The partner's cache holding `block` (loaded when needed) when the block
  // is held and the upload budget allows; its seed length in `length`.
  CBtBlkCache* ServableBlock(uint32_t block, CPeerPartner* partner, uint32_t* length);
  // Sends packet `index` of a block of `length` bytes. -1 without bytes,
  // without upload budget or for an index beyond the block.
  int SendPackToNet(uint32_t length, const uint8_t* bytes, uint32_t block, uint32_t index,
                    const CInetAddr& to);
  // Every packet of the block in order, stopping at the first refusal. 0.
  int SendBlockPackets(uint32_t length, const uint8_t* bytes, uint32_t block, const CInetAddr& to);
  // The packets of (begin, end) index pairs, end exclusive, within the
  // block; -1 for an empty list, an odd count or at the first refusal.
  int SendPacketRanges(uint32_t length, const uint8_t* bytes, uint32_t block,
                       const std::vector<uint16_t>& ranges, const CInetAddr& to);

  // ---- the seed on the share side -----------------------------------------------------------
  // Appends the whole of ".mivoro_seed_info". 0; -1 when it is missing or
  // empty.
  int ReadSeedFile(RingBuffer* out) const;
  // The loaded seed (restoring the directory the first time, else loading
  // the seed file), marked used now; null when none can be had. The
  // pointer stays owned here.
  CSeedInfo* GetSeed();
  // Parses ".mivoro_seed_info" with verification and installs it. -1 when
  // a seed is loaded already or the file is missing, empty or corrupt.
  int LoadSeed();
  // Unloads a seed unused for 60 s. 0; -1 without a seed or when it was
  // used more recently.
  int DeleteSeed();
  static constexpr uint32_t kSeedIdleMs = 60000;
  // Answers a raw block request (param1 the block, param0 not 0) with the
  // whole block as MESSAGE_BLOCK_DATA on `connection` (a datagram socket
  // sends it to `to`). The caller keeps the request. 0, or -1 when the
  // request is refused or the block cannot be read whole.
  int ServeRawBlock(CBaseSocket* connection, const CRawDataPacket* request, const CInetAddr& to);

 protected:
  // ---- the node's side of serving; tests stand in for it ------------------------------------
  virtual uint32_t ServeNow() const;
  // Whether the client peer's upload budget permits a packet now (*left:
  // what remains, 0 when unlimited). False without a client peer.
  virtual bool QueryUploadBudget(uint32_t* left) const;
  virtual void ConsumeUploadBudget(uint32_t bytes);
  // Takes the packet: over UDP with `udp_only`, else as SendPacketTo. 0 or -1.
  virtual int SendServed(CPacketBase* packet, const CInetAddr& to, bool udp_only);

 private:
  std::string GamePath(const char* name) const;
  // Reads and parses a seed with verification; null (logged) when it is
  // corrupt or describes no blocks.
  static CSeedInfo* ParseSeedBytes(const uint8_t* bytes, size_t length);
  // A counted seed takes the place of the loaded one (null: none).
  void InstallSeed(CSeedInfo* seed);
  void CreateSeedFiles(const CSeedInfo& seed, const std::string& dir) const;
  int InitFileSystem();
  // Clears the bitmap, checks the directory (every block read with `full`)
  // and adds what the check covered to the received bytes. 0, or -1 when
  // cancelled.
  int CheckDirectory(bool full);
  // Bytes of the blocks the bitmap holds.
  uint64_t HeldBytes() const;
  // Received bytes := the held blocks (not counted as speed).
  void CountHeldBlocks(bool reset);
  void AddReceived(uint64_t bytes, bool count_as_speed);
  int ReplaceSeedFile(const uint8_t* bytes, size_t length);
  // Refreshes the figures other threads read.
  void PublishProgress();
  // Deletes the bitmap file, then writes the new seed file. Takes `seed`;
  // on failure also releases `fresh`. 0, or -1.
  int SwitchSeedFiles(RingBuffer* seed, uint32_t length, CSeedInfo* fresh);
  int UpdateWithOtherBlockSize(RingBuffer* seed, uint32_t length, CSeedInfo* fresh);
  bool TaskIsDeploy() const;
  // True (the download failed: state ERROR, logged and shown) when the
  // seed's blocks are larger than a swarm can move.
  bool RefuseUntransferable(const CSeedInfo& seed);
  // Whether the bytes read for `block` are the block the seed describes.
  bool BlockIntact(uint32_t block, const uint8_t* bytes, uint32_t length) const;
  // A held block whose bytes on disk no longer match the seed: its bit is
  // cleared so that bitmap answers stop offering it. A downloading node
  // saves its bitmap and fetches the block again; a serve-only buffer
  // changes nothing on disk and reports the game for repair once.
  void DropDamagedBlock(uint32_t block);

  CRawFileSystem m_FileSystem;
  std::unique_ptr<CBufferSnapshot> m_pBitmap;
  CSeedInfo* m_pSeedInfo = nullptr;  // one counted reference
  mutable std::mutex m_SeedLock;     // guards m_pSeedInfo changes against AcquireSeed
  bool m_bInited = false;
  // Set when the directory's seed file names another game number. Fetching
  // this game's seed there would make the check delete the other game's
  // files, so the directory is left alone.
  bool m_bOtherGame = false;
  bool m_bDiskFull = false;
  // A written block made the bitmap full; see TakeCompletedByBlock.
  bool m_bCompletedByBlock = false;
  // Blocks written since the bitmap file was last saved, and when it was.
  bool m_bStateDirty = false;
  uint32_t m_nLastStateSave = 0;
  bool m_bStateSaved = false;
  std::atomic<bool> m_bSeedRefused{false};
  // GetSeed restores the directory the first time only.
  bool m_bSeedRestoredOnce = false;
  bool m_bServeOnly = false;
  DamageHook m_DamageHook;
  bool m_bDamageReported = false;
  uint64_t m_nDiskFullMb = kDiskFullMb;

  // Published for other threads by PublishProgress.
  std::atomic<uint64_t> m_nPubTotal{0};
  std::atomic<uint32_t> m_nPubBlockSize{0};
  std::atomic<uint32_t> m_nPubMissing{0};
  std::atomic<bool> m_bPubHasSeed{false};
  std::atomic<bool> m_bPubHasMap{false};
  std::atomic<bool> m_bPubFinished{false};
};
