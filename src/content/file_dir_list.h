// A snapshot of a game directory tree, taken by walking it, for the checks
// of the directory against its seed.
//
// Keys are relative paths ("\data\a.pak") lower-cased over the ASCII
// letters, so every look-up between the seed and a list ignores letter case.
// Each entry also keeps its on-disk spelling, which is what reaches the disk.
//
// Thread safety: a list lives for one check on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tee_file.h"

class CBtFileInfo;
class RingBuffer;

class CFileInfo {
 public:
  static constexpr uint32_t kRemove = 0x1;

  CFileInfo() = default;
  CFileInfo(uint64_t size, uint64_t last_write) : m_nSize(size), m_nLastWriteTime(last_write) {}
  ~CFileInfo() { Close(); }
  CFileInfo(const CFileInfo&) = delete;
  CFileInfo& operator=(const CFileInfo&) = delete;

  // Opens for reading and writing, creating the file when missing. 0 or -1.
  int OpenFile(const char* path);
  // Opens an existing file read-only. 0 or -1.
  int OpenForRead(const char* path);
  // Appends exactly `length` bytes read at `offset` to `buffer`. 0 or -1.
  int ReadFullBlk(uint64_t offset, uint32_t length, RingBuffer* buffer);
  int WriteFullBlk(uint64_t offset, const uint8_t* bytes, uint32_t length);
  void Close();
  tee_file_t Handle() const { return m_hFile; }

  uint64_t m_nSize = 0;
  uint64_t m_nLastWriteTime = 0;
  uint32_t m_nFlags = 0;
  std::string m_strName;  // relative path as spelt on disk, "\Data\A.pak"
  const CBtFileInfo* m_pSeedFile = nullptr;
  tee_file_t m_hFile = TEE_INVALID_FILE;
};

class CFileDirList {
 public:
  using Map = std::map<std::string, std::unique_ptr<CFileInfo>>;

  // One trailing '\' or '/' of `root` is removed.
  explicit CFileDirList(const std::string& root);

  // Fills both maps from the tree (files and directories at every depth). 0,
  // or -1 for an empty root or a walk that fails.
  int LoadFromDir();
  // Deletes the marked entries of the directory map (true) or file map
  // (false) and drops them from the map. 0, or -1 when nothing is loaded.
  int ClearUselessFile(bool directories);
  // Creates each relative directory under the root. 0.
  int CreateMissingDir(const std::vector<std::string>& dirs);

  const std::string& Root() const { return m_strRoot; }
  Map& Files() { return m_FileMap; }
  Map& Dirs() { return m_DirMap; }
  uint64_t TotalSize() const { return m_nTotalSize; }
  bool Loaded() const { return m_bLoaded; }
  // The on-disk path of an entry.
  std::string PathOf(const CFileInfo& entry) const;

 private:
  static int OnFile(const struct tee_dir_entry* entry, const char* dir, void* user);
  int Walk(const std::string& rel);

  std::string m_strRoot;
  Map m_FileMap;
  Map m_DirMap;
  uint64_t m_nTotalSize = 0;
  bool m_bLoaded = false;
  std::string m_strWalkRel;  // relative path of the directory being walked
};
