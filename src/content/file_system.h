// Game file storage: global block numbers turned into reads and writes of the
// game's files, laid out as the seed describes (block i of a file lives at
// byte offset i * blockSize). Blocks can instead be parked in a temporary
// directory (CTmpFileSystem) and merged into the game directory later.
//
// Thread safety: a file system belongs to its download task's thread, which
// calls everything except SetCancel (any thread). ReadFullBlk may also be
// called from other threads that serve blocks while the task thread writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

class CBufferSnapshot;
class CBtFileInfo;
class CModuleLog;
class CSeedInfo;
class CTmpFileSystem;
class RingBuffer;

// Where temporary downloads go and the free space they must leave, in MB
// (set by the host for the whole process). Safe from any thread.
void SetTmpDownloadConfig(const std::string& root, uint64_t min_free_mb);
std::string GetTmpDownloadRoot();
uint64_t GetTmpDownloadMinFreeMb();

class FileSystemLayer {
 public:
  virtual ~FileSystemLayer();
  // Appends the block's bytes to `buffer`. 0 or -1.
  virtual int ReadFullBlk(uint32_t block, RingBuffer* buffer);

  CSeedInfo* GetSeedInfo() const { return m_pSeedInfo; }
  const std::string& GetGameDir() const { return m_strGameDir; }

 protected:
  CSeedInfo* m_pSeedInfo = nullptr;  // one counted reference
  std::string m_strGameDir;          // no trailing separator
};

class CRawFileSystem : public FileSystemLayer {
 public:
  CRawFileSystem();
  ~CRawFileSystem() override;

  // Stores the directory and a reference to the seed; with `use_tmp` blocks
  // go to `tmp_dir` until merged. 0, or -1 when the temporary storage
  // cannot be set up.
  int Init(const std::string& game_dir, CSeedInfo* seed, bool use_tmp = false,
           const std::string& tmp_dir = std::string());
  void SetSeedInfo(CSeedInfo* seed);

  int ReadFullBlk(uint32_t block, RingBuffer* buffer) override;
  // Stores a verified block (`length` must be the block's length). The
  // bytes may sit in the system's cache until SyncWritten. When `finished`
  // is given and the block completes its file, `*file_done` is set and the
  // file gets the seed's time at the next SyncWritten, once its data is on
  // the disk. 0 or -1.
  int WriteFullBlk(uint32_t block, const uint8_t* bytes, uint32_t length,
                   const CBufferSnapshot* finished = nullptr, bool* file_done = nullptr);
  // Puts every game file written since the last call on the disk, then
  // gives the files completed meanwhile the seed's time. A record naming
  // the written blocks may be saved after a 0 only: the fast check trusts
  // a file with the seed's time, and a power cut must not leave a record
  // or a time vouching for bytes that were still in the cache. -1 when a
  // file could not be flushed (it is tried again next time).
  int SyncWritten();
  // Whether blocks were written since the last SyncWritten.
  bool HasUnsyncedWrites() const { return !m_Unsynced.empty(); }

  // Update to a new seed. EraseDirtyData deletes the installed files whose
  // beginBlock is in `removed` (emptied; `changed` is left to ResizeFile).
  // ResizeFile brings the new seed's files named in `changed` (emptied) to
  // their new length.
  int EraseDirtyData(std::set<uint32_t>* removed, std::map<uint32_t, std::set<uint32_t>>* changed);
  int ResizeFile(const CSeedInfo& new_seed, std::map<uint32_t, std::set<uint32_t>>* changed);
  int CreateAllDir();

  // The checks of the game directory against the seed; they only set bits
  // in `snapshot` and add the bytes they covered to `*progress`.
  int FastSanityCheck(CBufferSnapshot* snapshot, uint64_t* progress, bool repair);
  int FullSanityCheck(CBufferSnapshot* snapshot, uint64_t* progress, bool repair);

  // A temporary storage left behind by an earlier run (".mivoro_bitmap_info_tmp"
  // in the game directory): merged when it still exists and temporary storage
  // is set up; the marker is removed in any case. 0 or -1.
  int RunPendingMerge(CBufferSnapshot* finished);

  void SetCancel(bool cancel) { m_bCancel.store(cancel); }
  bool IsCancelled() const { return m_bCancel.load(); }
  bool UsesTmp() const { return m_bUseTmp; }
  bool IsMerging() const { return m_bMerging; }
  void SetMerging(bool merging) { m_bMerging = merging; }
  CTmpFileSystem* GetTmpFileSystem() const { return m_pTmpFs.get(); }

  // The on-disk path of a seed name in the game directory (case resolved);
  // `for_write` refuses paths through symbolic links. 0 or -1.
  int GamePath(const std::string& name, bool for_write, std::string* path);

 private:
  int CheckCommon(CBufferSnapshot* snapshot, uint64_t* progress, bool repair, bool full);
  int WriteToGame(uint32_t block, const uint8_t* bytes, uint32_t length,
                  const CBufferSnapshot* finished, bool* file_done);
  bool TmpHasRoom();
  // The seed's file holding `block` (the seed marked as used), or null,
  // logged, when there is no seed or no such block.
  CBtFileInfo* FileOfBlock(uint32_t block);

  std::unique_ptr<CModuleLog> m_pLog;
  bool m_bUseTmp = false;
  bool m_bMerging = false;
  std::atomic<bool> m_bCancel{false};
  std::unique_ptr<CTmpFileSystem> m_pTmpFs;
  std::mutex m_PathMutex;  // guards the two caches
  std::unordered_map<std::string, std::string> m_ReadPaths, m_WritePaths;
  // Task thread only: paths written since the last SyncWritten, and the
  // completed files among them with the seed time they get after it.
  std::set<std::string> m_Unsynced;
  std::map<std::string, uint64_t> m_PendingTimes;
};
