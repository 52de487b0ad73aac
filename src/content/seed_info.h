// CSeedInfo: one version of a game installation as its seed describes it:
// game number, texts, block size, directories, files with their lengths and
// times, and the SHA-1 of every block. The seed's own SHA-1 (the seed hash)
// identifies the game version everywhere.
//
// Seed file layout (little-endian): u32 header word, u32 block count, u32
// game number, u32 block size, u32 entry count, five short texts (u8 length
// + bytes), five long texts (u32 length + bytes), the entries, the block
// count again, 20 bytes per block hash, u32 tail word, 20-byte seed hash
// (SHA-1 of everything before the tail word).
//
// Thread safety: a seed is filled by one thread (ParseSeed or generation)
// and only read afterwards; it is then shared by reference counting between
// a download task, its buffer manager and its file storage, which may read it
// from any thread. Touch() may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/bt_file_info.h"
#include "base/ref_object.h"

class CGameBitMap;
class CFileDirList;
class RingBuffer;

using SeedDigest = std::array<uint8_t, 20>;

// Names of the files a game directory keeps for itself.
inline constexpr const char* kSeedFileName = ".mivoro_seed_info";
inline constexpr const char* kBitmapFileName = ".mivoro_bitmap_info";
inline constexpr const char* kBitmapTmpFileName = ".mivoro_bitmap_info_tmp";
inline constexpr const char* kTmpFinBitmapFileName = ".mivoro_tmp_fin_bitmap";

// The largest block a swarm download can move: a block travels as at most
// 65535 packets of 1024 bytes (packet numbers and counts are 16-bit on the
// wire), so a seed with larger blocks could never complete.
inline constexpr uint32_t kMaxSwarmBlockSize = 65535u * 1024u;

class CSeedInfo : public CRefObject {
 public:
  using FileMap = std::map<uint32_t, std::unique_ptr<CBtFileInfo>>;  // by beginBlock
  // Progress of generation: bytes hashed so far, total bytes, current file.
  using GenProgress = std::function<void(uint64_t done, uint64_t total, const std::string& file)>;

  CSeedInfo() = default;
  ~CSeedInfo() override;

  // ---- parsing and writing ------------------------------------------------
  // Fills the object from seed bytes; with `verify` the stored seed hash
  // must equal the SHA-1 of all but the last 24 bytes. Names that could
  // leave the game directory, counts the buffer cannot hold and block ranges
  // outside the seed are refused. 0 or -1.
  int ParseSeed(const uint8_t* data, size_t len, bool verify);
  int ParseSeed(const RingBuffer& buffer, bool verify);
  int ParseSeedFromBuffer(const void* data, size_t len);  // verifies
  int ParseSeedFromFile(const char* path);                // verifies
  // Appends the seed form; with `hash` the seed hash is computed and stored.
  int GenSeed(std::vector<uint8_t>* out, bool hash);
  int GenSeed(RingBuffer* out, bool hash);
  // Writes the seed form (with a fresh hash) to `path`, replacing it. 0/-1.
  int SaveSeedFile(const char* path);

  // Walks `dir` and fills the object: directories, files (numbered in walk
  // order) and the SHA-1 of every block, hashed on all cores. The seed file
  // and bitmap file of the directory are skipped. 0 or -1.
  int GenerateFromDir(const std::string& dir, uint32_t block_size, const std::string& exe_name,
                      const std::string& exe_param, const std::string& game_name,
                      const GenProgress& progress = nullptr);

  // ---- lookups ------------------------------------------------------------------
  // The seed hash, or null when no seed is loaded (game number 0).
  const uint8_t* GetSeedHash() const;
  std::string GetSeedHashText() const;
  CBtFileInfo* GetBtFile(uint32_t block) const;
  uint32_t GetBlockLen(uint32_t block) const;  // 0 when no file owns it
  int GetBlkInfo(uint32_t block, std::string* name, uint32_t* length, uint32_t* index) const;
  int GetBlkHash(uint32_t block, uint8_t out[20]) const;  // 0, or -1 out of range
  // A file (with or without blocks) by name, compared case-insensitively.
  CBtFileInfo* FindFileByName(const std::string& name) const;

  // ---- the game directory -----------------------------------------------------------
  int CreateAllDir(const std::string& game_dir) const;
  int CreateEmptyFile(const std::string& game_dir) const;
  // Marks the list's entries against the seed (see CFileDirList). 0.
  int CompareWithDir(CFileDirList* list, std::vector<std::string>* missing_dirs,
                     std::map<std::string, CBtFileInfo*>* name_map) const;
  // Cuts listed files longer than the seed says. 0, or -1 without maps.
  int ResizeFileLen(CFileDirList* list) const;

  // ---- update to a new seed ------------------------------------------------------------
  // Compares this (installed) seed with `new_seed` of the same game:
  // `removed` gets beginBlocks of installed files to delete, `added` new
  // files' beginBlocks, `changed` new beginBlock -> new block numbers.
  int CompareSeed(const CSeedInfo& new_seed, std::set<uint32_t>* removed,
                  std::set<uint32_t>* added,
                  std::map<uint32_t, std::set<uint32_t>>* changed) const;
  // On the new seed: the block numbers to fetch for `added` and `changed`.
  void GenEmptyBlk(const std::set<uint32_t>& added,
                   const std::map<uint32_t, std::set<uint32_t>>& changed,
                   std::vector<uint32_t>* blocks) const;
  // A bitmap of blockCount bits with the listed blocks set. 0 or -1.
  int MakeBitMap(const std::vector<uint32_t>& blocks, CGameBitMap* out) const;

  void Dump(bool verbose) const;
  void Clear();

  // Records the tick of the last block read or write.
  void Touch();
  uint32_t GetLastUseTick() const { return m_nLastUseTick.load(std::memory_order_relaxed); }

  // ---- fields ---------------------------------------------------------------------------
  uint32_t GetHeaderWord() const { return m_nHeaderWord; }
  uint32_t GetGameNumber() const { return m_nGameNumber; }
  void SetGameNumber(uint32_t n) { m_nGameNumber = n; }
  uint32_t GetEntryCount() const { return m_nEntryCount; }
  uint32_t GetBlockSize() const { return m_nBlockSize; }
  uint32_t GetBlockCount() const { return m_nBlockCount; }
  uint32_t GetTailWord() const { return m_nTailWord; }
  void SetTailWord(uint32_t w) { m_nTailWord = w; }
  uint64_t GetTotalSize() const { return m_nTotalSize; }
  uint32_t GetSeedLength() const { return m_nSeedLength; }
  const std::string& GetName() const { return m_strName; }
  const std::string& GetShortText2() const { return m_strShortText2; }
  const std::string& GetExeName() const { return m_strExeName; }
  const std::string& GetExeModule() const { return m_strExeModule; }
  const std::string& GetExeParam() const { return m_strExeParam; }
  const std::string& GetLongText(int i) const { return m_strLongText[i]; }
  const std::string& GetRootDir() const { return m_strRootDir; }
  const FileMap& GetFileMap() const { return m_FileMap; }
  const std::vector<std::unique_ptr<CBtFileInfo>>& GetZeroFiles() const { return m_ZeroFiles; }
  const std::vector<std::string>& GetDirList() const { return m_DirList; }
  uint32_t GetHashCount() const { return static_cast<uint32_t>(m_BlockHashes.size() / 20); }

 protected:
  void Destroy() override;

 private:
  friend class SeedGenerator;
  int ParseBody(const uint8_t* data, size_t len);
  int CheckBlockRanges();

  uint32_t m_nHeaderWord = 0;
  uint32_t m_nGameNumber = 0;
  uint32_t m_nEntryCount = 0;
  uint32_t m_nBlockSize = 0;
  uint32_t m_nTailWord = 0;
  std::string m_strName, m_strShortText2, m_strExeName, m_strExeModule, m_strExeParam;
  std::string m_strLongText[5];
  SeedDigest m_SeedHash{};
  FileMap m_FileMap;
  std::vector<std::unique_ptr<CBtFileInfo>> m_ZeroFiles;
  std::vector<uint8_t> m_BlockHashes;  // 20 bytes per block, by global block number
  std::vector<std::string> m_DirList;
  std::string m_strRootDir;
  uint32_t m_nBlockCount = 0;
  uint32_t m_nNextBlock = 0;
  uint64_t m_nTotalSize = 0;
  uint32_t m_nSeedLength = 0;
  std::atomic<uint32_t> m_nLastUseTick{0};
};
