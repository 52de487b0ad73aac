// Feeds arbitrary bytes to the block bitmaps that come from partners and from
// disk.
//  - Two snapshots in wire form are read one after the other from the input
//    (as a buffer-map packet or the bitmap file holds them); each is queried,
//    edited, pictured and written back (which must read back to the same
//    window), and the two are combined as the scheduler combines a partner's
//    map with its own.
//  - A plain block bitmap takes its block count from the first four bytes
//    (big-endian) and its bits from the rest, and lists its runs.
//  - The bytes are the temporary download's bitmap file
//    (".mivoro_tmp_fin_bitmap") and the pending-merge marker in a temporary
//    game directory made once per process for a small seed; the temporary
//    file system loads them as it does on start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_file.h"
#include "content/buffer_snapshot.h"
#include "content/file_system.h"
#include "content/game_bitmap.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "content/tmp_file_system.h"

namespace {

namespace fs = std::filesystem;

using fuzz_file::Write;

// A game of 2 files and 15 blocks of 1024 bytes, its seed, and an empty
// temporary directory; all removed at exit.
struct Game {
  std::string root;
  std::string gameDir;
  std::string tmpDir;
  CSeedInfo* seed = nullptr;
  Game() {
    root = fuzz_file::MakeTempDir("mivoro-snapshot-fuzz");
    gameDir = root + "/game";
    tmpDir = root + "/tmp";
    fs::create_directories(gameDir + "/Data");
    fs::create_directories(tmpDir);
    const std::vector<uint8_t> a(3 * 1024 + 100, 0x41), b(10 * 1024, 0x42);
    Write(gameDir + "/Data/A.pak", a.data(), a.size());
    Write(gameDir + "/b.bin", b.data(), b.size());
    seed = new CSeedInfo;
    if (seed->GenerateFromDir(gameDir, 1024, "", "", "Game") != 0 || seed->GetBlockCount() == 0) {
      std::abort();
    }
  }
  ~Game() {
    seed->Release();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void Exercise(CBufferSnapshot& s) {
  uint32_t full = 0, empty = 0, slot = 0;
  if (s.CountFull(&full) != 0 || s.CountEmpty(&empty) != 0) __builtin_trap();
  if (uint64_t{full} + empty != s.GetWinSize()) __builtin_trap();
  if (s.IsFull() != (empty == 0)) __builtin_trap();
  if ((s.GetFirstEmptySlot(&slot) == 0) != (empty > 0)) __builtin_trap();
  if (empty > 0 && (s.TestSlotBit(slot) || slot - s.GetFirstSlot() >= s.GetWinSize())) __builtin_trap();
  if ((s.GetFirstFullSlot(&slot) == 0) != (full > 0)) __builtin_trap();
  if (full > 0 && !s.TestSlotBit(slot)) __builtin_trap();
  CBufferSnapshot inverted;
  if (s.Not(&inverted) != 0) __builtin_trap();
  uint32_t invertedFull = 0;
  if (inverted.CountFull(&invertedFull) != 0 || invertedFull != empty) __builtin_trap();
  const uint32_t first = s.GetFirstSlot();
  const uint32_t last = first + s.GetWinSize() - 1;
  for (uint32_t probe : {first - 1, first, last, last + 1, first + s.GetWinSize() / 2}) {
    const bool inside = probe - first < s.GetWinSize();
    if (!inside && s.TestSlotBit(probe)) __builtin_trap();
    (void)s.SetSlotBit(probe);
    if (s.TestSlotBit(probe) != inside) __builtin_trap();
    (void)s.ClearSlotBit(probe);
    if (s.TestSlotBit(probe)) __builtin_trap();
  }
  char small[40];
  s.Picture(small, sizeof small, 3, first);
  if (s.GetWinSize() < 100000) {
    std::vector<char> big(s.GetWinSize() + 64);
    s.Picture(big.data(), big.size(), 5, last);
    (void)s.ToText();
  }
  std::vector<uint8_t> form;
  if (s.ToBuffer(&form) != 0) __builtin_trap();
  CBufferSnapshot back;
  size_t used = 0;
  if (back.FromBuffer(form.data(), form.size(), &used) != 0 || used != form.size()) __builtin_trap();
  if (back.GetFirstSlot() != first || back.GetWinSize() != s.GetWinSize()) __builtin_trap();
}

void Snapshots(const uint8_t* data, size_t size) {
  CBufferSnapshot a, b;
  size_t used = 0;
  if (a.FromBuffer(data, size, &used) != 0 || a.Empty()) return;
  if (used > size) __builtin_trap();
  Exercise(a);
  size_t usedB = 0;
  if (b.FromBuffer(data + used, size - used, &usedB) != 0 || b.Empty()) return;
  Exercise(b);
  CBufferSnapshot r;
  (void)a.And(b, &r);
  (void)a.Or(b, &r);
  (void)b.Xor(a, &r);
  CBufferSnapshot c(a);
  (void)c.And(b);
  (void)c.Or(b);
  (void)c.Xor(b);
  (void)c.Invert();
  c = b;
  if (c.GetWinSize() != b.GetWinSize()) __builtin_trap();
}

void BlockBitmap(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint32_t count = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                         (uint32_t{data[2]} << 8) | data[3];
  const uint64_t need = (uint64_t{count} + 7) / 8;
  if (need > size - 4) return;
  CGameBitMap map;
  const bool fill = (count & 1) != 0;
  if (map.ParseBuffer(count, data + 4, 0, fill) != 0) return;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  if (map.GetEmptyList(&runs) == 0) {
    uint64_t clear = 0;
    uint32_t previousEnd = 0;
    for (const auto& [begin, end] : runs) {
      if (begin >= end || end > count || begin < previousEnd) __builtin_trap();
      previousEnd = end;
      clear += end - begin;
    }
    (void)clear;
  }
  for (uint32_t probe : {0u, count / 2, count - 1, count, count + 9}) {
    (void)map.GetFirstFull(probe);
    (void)map.GetFirstEmpty(probe);
    (void)map.SetBit(probe);
    (void)map.ClearBit(probe);
  }
  (void)map.IsFull();
  (void)map.ToText();
}

void DiskBitmap(const uint8_t* data, size_t size) {
  static Game game;
  Write(game.tmpDir + "/" + kTmpFinBitmapFileName, data, size);
  CRawFileSystem owner;
  owner.SetSeedInfo(game.seed);
  CTmpFileSystem tmp(&owner, game.tmpDir);
  if (tmp.Init() != 0) __builtin_trap();
  if (tmp.GetWinSize() != game.seed->GetBlockCount() || tmp.GetSnapshot().GetFirstSlot() != 0) {
    __builtin_trap();
  }
  // A marker of a merge that never finished, naming whatever the bytes say.
  CRawFileSystem plain;
  if (plain.Init(game.gameDir, game.seed) != 0) __builtin_trap();
  Write(game.gameDir + "/" + kBitmapTmpFileName, data, size);
  CBufferSnapshot finished;
  finished.Set(0, game.seed->GetBlockCount());
  (void)plain.RunPendingMerge(&finished);
  if (fs::exists(game.gameDir + "/" + kBitmapTmpFileName)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Snapshots(data, size);
  BlockBitmap(data, size);
  DiskBitmap(data, size);
  return 0;
}
