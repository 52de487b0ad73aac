// CTmpFileSystem: blocks parked in a temporary directory while a game is
// updated or played, merged into the game directory later. The temporary
// directory mirrors the game's relative names; ".mivoro_tmp_fin_bitmap" in
// it holds (snapshot form) which blocks it has, and ".mivoro_bitmap_info_tmp"
// in the game directory names the temporary directory while a merge is
// pending.
//
// Thread safety: belongs to its owner's (the download task's) thread.
#pragma once

#include <cstdint>
#include <string>

#include "content/buffer_snapshot.h"

class CRawFileSystem;
class RingBuffer;

class CTmpFileSystem {
 public:
  CTmpFileSystem(CRawFileSystem* owner, std::string dir);

  // Sets up the snapshot for the owner's seed and loads the bitmap file
  // when one exists. 0 or -1 (second call, no seed).
  int Init();
  int ReadFullBlk(uint32_t block, RingBuffer* buffer);
  int WriteFullBlk(uint32_t block, const uint8_t* bytes, uint32_t length);
  // Replaces the snapshot by an empty one of `like`'s window size. 0 or -1.
  int ReSetTmpBitmap(const CBufferSnapshot* like);
  // Moves every held block into the game directory through the owner,
  // removes the temporary directory and empties the snapshot. Blocks that
  // fail are cleared in `finished` too, so they are fetched again. 0 or -1.
  int MergeToGameDir(CBufferSnapshot* finished);

  bool HasBlock(uint32_t block) const { return m_TmpMap.TestSlotBit(block); }
  uint32_t GetWinSize() const { return m_TmpMap.GetWinSize(); }
  const std::string& GetDir() const { return m_strDir; }
  const CBufferSnapshot& GetSnapshot() const { return m_TmpMap; }

 private:
  int SaveBitmap();
  int SaveMarker(const std::string& marker) const;
  int TmpPath(const std::string& name, std::string* path) const;

  CRawFileSystem* m_pOwner;
  std::string m_strDir;
  std::string m_strBitmapPath;
  CBufferSnapshot m_TmpMap;
  bool m_bInit = false;
};
