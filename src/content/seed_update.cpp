// The seed's work on a game directory: creating its directories and empty
// files, and the update of an installed game to a new seed.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/game_path.h"
#include "content/seed_info.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"

namespace {

constexpr const char* kTag = "SEED_INFO";

// Lower-cased name -> file, for files with and without blocks.
std::map<std::string, const CBtFileInfo*> NameMap(const CSeedInfo& seed) {
  // Keys are lower-cased names, and emplace keeps the first entry for a key. A file with blocks
  // therefore wins over a zero-length file of the same name, and among block files the one with
  // the lowest beginBlock wins.
  std::map<std::string, const CBtFileInfo*> map;
  for (const auto& entry : seed.GetFileMap()) {
    map.emplace(game_path::NameKey(entry.second->m_strName), entry.second.get());
  }
  for (const auto& file : seed.GetZeroFiles()) {
    map.emplace(game_path::NameKey(file->m_strName), file.get());
  }
  return map;
}

}  // namespace

// Every listed directory is tried even after a failure. Any name that ResolveForWrite refuses, and
// any failed tee_mkdir, turns the result into -1.
int CSeedInfo::CreateAllDir(const std::string& game_dir) const {
  if (game_dir.empty()) {
    tee_console_printf("(%s:%d )CreateAllDir Dir LIST is EMPTY\n", __func__, __LINE__);
    return -1;
  }
  std::string root = game_path::StripTrailingSeparator(game_dir);
  int result = 0;
  for (const std::string& dir : m_DirList) {
    std::string path;
    if (game_path::ResolveForWrite(root, dir, &path) != 0 || tee_mkdir(path.c_str()) != 0) {
      tee_console_printf("(%s:%d )CreateAllDir %s Error \n", __func__, __LINE__, dir.c_str());
      result = -1;
    }
  }
  return result;
}

// Each zero-length file is opened, or created when opening fails. It is then cut to 0 bytes if it
// held anything and given the seed's last write time. A failing file makes the result -1 but does
// not stop the rest.
int CSeedInfo::CreateEmptyFile(const std::string& game_dir) const {
  if (game_dir.empty()) {
    tee_console_printf("(%s:%d )CreateAllDir Dir LIST is EMPTY\n", __func__, __LINE__);
    return -1;
  }
  std::string root = game_path::StripTrailingSeparator(game_dir);
  int result = 0;
  for (const auto& file : m_ZeroFiles) {
    std::string path;
    tee_file_t fd = TEE_INVALID_FILE;
    if (game_path::ResolveForWrite(root, file->m_strName, &path) == 0) {
      fd = tee_file_open_ex(path.c_str(), TEE_O_RDWR, 0);
      if (fd == TEE_INVALID_FILE) fd = tee_file_create_path(path.c_str());
    }
    if (fd == TEE_INVALID_FILE) {
      SYSLOG(LOG_ERR, kTag, "CreateEmptyFile %s Error:%d\n", file->m_strName.c_str(),
             tee_get_last_error());
      result = -1;
      continue;
    }
    uint64_t size = tee_file_get_fd_size(fd);
    if (size != 0 && tee_file_set_size(fd, 0) != 0) result = -1;
    if (tee_set_file_lastwrite_time_fd(fd, file->m_nLastWriteTime) != 0) result = -1;
    tee_close_file(fd);
  }
  return result;
}

// Files are matched by lower-cased name, and the first min(old, new) blocks of a matched file are
// compared by hash. The new file's extra blocks always count as changed: old 3 blocks at 10 and
// new 5 blocks at 20 give changed[20] with 23 and 24, plus any of 20..22 whose hash differs from
// 10..12.
int CSeedInfo::CompareSeed(const CSeedInfo& new_seed, std::set<uint32_t>* removed,
                           std::set<uint32_t>* added,
                           std::map<uint32_t, std::set<uint32_t>>* changed) const {
  if (m_nGameNumber != new_seed.m_nGameNumber) {
    SYSLOG(LOG_ERR, kTag, "NOT same Game!:%u-%u\n", m_nGameNumber, new_seed.m_nGameNumber);
    return -1;
  }
  SYSLOG(LOG_INFO, kTag, "Build Tmp Map\n");
  auto old_names = NameMap(*this);
  auto new_names = NameMap(new_seed);
  // With a different block size, block positions no longer line up, so every installed file is
  // removed and every new file is added.
  bool size_diff = m_nBlockSize != new_seed.m_nBlockSize;
  if (size_diff) {
    SYSLOG(LOG_WARNING, kTag, "Blk size diff![old:%u-new:%u]\n", m_nBlockSize,
           new_seed.m_nBlockSize);
  }
  for (const auto& [begin, file] : m_FileMap) {
    auto it = new_names.find(game_path::NameKey(file->m_strName));
    if (size_diff || it == new_names.end()) {
      removed->insert(begin);
      continue;
    }
    const CBtFileInfo* other = it->second;
    uint32_t common = std::min(file->m_nBlockCount, other->m_nBlockCount);
    for (uint32_t j = 0; j < common; ++j) {
      uint8_t a[20], b[20];
      // A hash that cannot be read on either side counts as a difference, so that block is fetched
      // again.
      bool have_a = GetBlkHash(begin + j, a) == 0;
      bool have_b = new_seed.GetBlkHash(other->m_nBeginBlock + j, b) == 0;
      if (!have_a || !have_b || std::memcmp(a, b, 20) != 0) {
        (*changed)[other->m_nBeginBlock].insert(other->m_nBeginBlock + j);
      }
    }
    for (uint32_t j = common; j < other->m_nBlockCount; ++j) {
      (*changed)[other->m_nBeginBlock].insert(other->m_nBeginBlock + j);
    }
  }
  for (const auto& [begin, file] : new_seed.m_FileMap) {
    if (size_diff || old_names.find(game_path::NameKey(file->m_strName)) == old_names.end()) {
      added->insert(begin);
    }
  }
  // A file installed empty is in old_names, so the loop above skips it. When the new seed gives it
  // blocks, it is added here by its new beginBlock.
  for (const auto& file : m_ZeroFiles) {
    auto it = new_names.find(game_path::NameKey(file->m_strName));
    if (it != new_names.end() && it->second->m_nBlockCount > 0) added->insert(it->second->m_nBeginBlock);
  }
  return 0;
}

// Runs on the new seed. Every block of an added file and the listed blocks of a changed file are
// appended. The keys must be beginBlocks of this seed; unknown keys are logged and skipped.
void CSeedInfo::GenEmptyBlk(const std::set<uint32_t>& added,
                            const std::map<uint32_t, std::set<uint32_t>>& changed,
                            std::vector<uint32_t>* blocks) const {
  auto push = [&](uint32_t block) {
    // Block numbers past this seed's block count are dropped with a console message.
    if (block >= m_nBlockCount) {
      tee_console_printf("error block\n");
      return;
    }
    blocks->push_back(block);
  };
  for (uint32_t begin : added) {
    auto it = m_FileMap.find(begin);
    if (it == m_FileMap.end()) {
      SYSLOG(LOG_ERR, kTag, "GenEmptyBlk no this file!:BeginBlk:%u\n", begin);
      continue;
    }
    for (uint32_t j = 0; j < it->second->m_nBlockCount; ++j) push(begin + j);
  }
  for (const auto& [begin, list] : changed) {
    if (m_FileMap.find(begin) == m_FileMap.end()) {
      SYSLOG(LOG_ERR, kTag, "GenEmptyBlk no this file!:BeginBlk:%u\n", begin);
      continue;
    }
    for (uint32_t block : list) push(block);
  }
}
