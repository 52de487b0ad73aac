// The seed against a directory list: which entries on disk the seed does not
// know, which seed directories are missing, which files are too long.
#include <cstdio>

#include "content/file_dir_list.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"

namespace {

// Matches a seed against a loaded directory list and marks what repair must remove or create.
// CompareWithDir takes each seed directory out of the list's directory map and collects those
// absent on disk. It flags leftover directories and unknown files with kRemove and links each
// known file to its seed entry. ResizeFileLen later uses those links to cut files longer than the
// seed.
constexpr const char* kTag = "FILE_DIR";

// The game directory's own files stay whatever the seed says; the test is a
// substring one so ".mivoro_bitmap_info_tmp" stays too.
bool IsOwnFile(const std::string& key) {
  return key.find(kSeedFileName) != std::string::npos ||
         key.find(kBitmapFileName) != std::string::npos;
}

}  // namespace

int CSeedInfo::CompareWithDir(CFileDirList* list, std::vector<std::string>* missing_dirs,
                              std::map<std::string, CBtFileInfo*>* name_map) const {
  auto& dirs = list->Dirs();
  // With no directories on disk, every seed directory counts as missing and no directory is
  // flagged.
  if (dirs.empty()) {
    missing_dirs->insert(missing_dirs->end(), m_DirList.begin(), m_DirList.end());
  } else {
    for (const std::string& dir : m_DirList) {
      auto it = dirs.find(game_path::NameKey(dir));
      if (it == dirs.end()) {
        missing_dirs->push_back(dir);
      } else {
        // Erasing matched entries from the list's own map leaves only directories the seed doesn't
        // know, which the next line flags.
        dirs.erase(it);
      }
    }
    for (auto& entry : dirs) entry.second->m_nFlags |= CFileInfo::kRemove;
  }
  auto& files = list->Files();
  // With no files on disk, name_map stays empty and no file gets a seed link.
  if (files.empty()) return 0;

  std::string begin_text = tee_datetime_text();
  uint64_t start = tee_get_tick64();
  // Keys use NameKey, the form the list's file keys are compared in below.
  for (const auto& entry : m_FileMap) {
    (*name_map)[game_path::NameKey(entry.second->m_strName)] = entry.second.get();
  }
  tee_console_printf("Build Tmp MapBegin Time:%s==>End Time:%sUseTime:%llumsec[%d]\n",
              begin_text.c_str(), tee_datetime_text(),
              static_cast<unsigned long long>(tee_get_tick64() - start), 0);

  for (auto& [key, info] : files) {
    auto it = name_map->find(key);
    if (it != name_map->end()) {
      info->m_pSeedFile = it->second;
      continue;
    }
    if (IsOwnFile(key)) continue;
    // Empty seed files live in m_ZeroFiles, not the map, so they are searched one by one before a
    // file is flagged for removal.
    bool empty_in_seed = false;
    for (const auto& zero : m_ZeroFiles) {
      if (game_path::NameKey(zero->m_strName) == key) {
        empty_in_seed = true;
        break;
      }
    }
    if (!empty_in_seed) info->m_nFlags |= CFileInfo::kRemove;
  }
  return 0;
}

int CSeedInfo::ResizeFileLen(CFileDirList* list) const {
  if (!list->Loaded()) return -1;
  for (auto& [key, info] : list->Files()) {
    const CBtFileInfo* seed_file = info->m_pSeedFile;
    // Skips files the seed doesn't know and files no longer than the seed length. For example,
    // 6000 bytes on disk against 5000 in the seed is cut to 5000.
    if (!seed_file || info->m_nSize <= seed_file->m_nLength) continue;
    std::string path;
    if (game_path::ResolveForWrite(list->Root(), info->m_strName, &path) != 0 ||
        info->OpenFile(path.c_str()) != 0) {
      SYSLOG(LOG_ERR, kTag, "Open File:%s Error:%u\n", list->PathOf(*info).c_str(),
             static_cast<unsigned>(tee_get_last_error()));
      continue;
    }
    if (tee_file_set_size(info->Handle(), seed_file->m_nLength) != 0) {
      SYSLOG(LOG_ERR, kTag, "File:%s Resize To%llu Error:%u\n", path.c_str(),
             static_cast<unsigned long long>(seed_file->m_nLength),
             static_cast<unsigned>(tee_get_last_error()));
    } else {
      // The listed size changes only on success, so later size checks see the real length.
      info->m_nSize = seed_file->m_nLength;
    }
    info->Close();
  }
  return 0;
}
