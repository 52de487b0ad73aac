/*
 * Maps a game directory tree on disk and works with its files. CFileInfo owns one file handle,
 * closes any earlier handle before opening, and reads or writes a whole block at an offset.
 * CFileDirList walks down from its root and records each file and directory under the NameKey of
 * its backslash name, relative to the root. LoadFromDir must succeed before ClearUselessFile,
 * which deletes entries flagged kRemove from disk and drops them from the maps.
 */
#include "content/file_dir_list.h"

#include <cstdio>

#include "content/game_path.h"
#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {
constexpr const char* kTag = "FILE_DIR";
}

// ---- CFileInfo -----------------------------------------------------------------

int CFileInfo::OpenFile(const char* path) {
  Close();
  // Opened read-write, and created when missing.
  m_hFile = tee_file_open_ex(path, TEE_O_RDWR | TEE_O_CREAT, 0);
  if (m_hFile == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "tee_file_open_ex :%s Error %u\n", path,
           static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  return 0;
}

int CFileInfo::OpenForRead(const char* path) {
  Close();
  m_hFile = tee_file_open(path);
  if (m_hFile == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "tee_file_open :%s Error %u\n", path,
           static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  return 0;
}

int CFileInfo::ReadFullBlk(uint64_t offset, uint32_t length, RingBuffer* buffer) {
  if (m_hFile == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "READ File Not Opened Error\n");
    return -1;
  }
  // Space is reserved first and committed only after a full read, so a short read commits nothing.
  uint8_t* room = buffer->Reserve(length);
  if (!room) {
    SYSLOG(LOG_ERR, kTag, "buffer.Expand :%d Error\n", static_cast<int>(length));
    return -1;
  }
  int32_t got = tee_read_file_offset(m_hFile, offset, room, length);
  if (got < 0 || static_cast<uint32_t>(got) != length) {
    SYSLOG(LOG_ERR, kTag, "tee_read_file_offset Error Want:%u But:%d. errno:%d\n", length, got,
           tee_get_last_error());
    return -1;
  }
  return buffer->Commit(length);
}

int CFileInfo::WriteFullBlk(uint64_t offset, const uint8_t* bytes, uint32_t length) {
  if (m_hFile == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "WRITE File Not Opened Error\n");
    return -1;
  }
  uint32_t wrote = tee_write_file_offset(m_hFile, offset, bytes, length);
  // A partial write counts as a failure; the bytes already written stay in the file.
  if (wrote != length) {
    SYSLOG(LOG_ERR, kTag, "tee_write_file_offset Error Want:%u But:%d. errno:%d\n", length,
           static_cast<int>(wrote), tee_get_last_error());
    return -1;
  }
  return 0;
}

void CFileInfo::Close() {
  if (m_hFile != TEE_INVALID_FILE) tee_close_file(m_hFile);
  m_hFile = TEE_INVALID_FILE;
}

// ---- CFileDirList -----------------------------------------------------------------

CFileDirList::CFileDirList(const std::string& root)
    : m_strRoot(game_path::StripTrailingSeparator(root)) {}

std::string CFileDirList::PathOf(const CFileInfo& entry) const {
  // Example: root "/games/x" and name "\dir\a.pak" give "/games/x/dir/a.pak".
  std::string path = m_strRoot + entry.m_strName;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

int CFileDirList::OnFile(const tee_dir_entry* entry, const char*, void* user) {
  auto* list = static_cast<CFileDirList*>(user);
  auto info = std::make_unique<CFileInfo>(entry->size, entry->last_write_time);
  // m_strWalkRel is the relative directory that Walk set just before this enumeration.
  info->m_strName = list->m_strWalkRel + "\\" + entry->name;
  list->m_nTotalSize += entry->size;
  std::string key = game_path::NameKey(info->m_strName);
  if (list->m_FileMap.count(key)) tee_console_printf("For Map :%s already exist!\n", key.c_str());
  // A duplicate key is logged and then replaced, so the later entry wins; the total size still
  // counts both.
  list->m_FileMap[key] = std::move(info);
  return 0;
}

int CFileDirList::Walk(const std::string& rel) {
  std::string dir = m_strRoot + rel;
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  // This is set before the enumeration because the static callback OnFile reads it through the
  // user pointer; nested walks change it only after this level's files are recorded.
  m_strWalkRel = rel;
  if (tee_each_file_in_dir(dir.c_str(), OnFile, this) != 0) return -1;
  // Collect this level's subdirectories first; each is walked afterwards.
  std::vector<std::string> subdirs;
  struct Collector {
    std::vector<std::string>* names;
  } collector{&subdirs};
  // The lambda captures nothing, so it converts to the plain callback that the enumeration takes.
  int rc = tee_each_dir_in_dir(
      dir.c_str(),
      [](const tee_dir_entry* entry, const char*, void* user) {
        static_cast<Collector*>(user)->names->emplace_back(entry->name);
        return 0;
      },
      &collector);
  if (rc != 0) return -1;
  for (const std::string& name : subdirs) {
    uint64_t size = 0, time = 0;
    std::string disk = dir + "/" + name;
    // The result is not checked; on failure the entry keeps 0 for both size and time.
    tee_get_file_len_time(disk.c_str(), &size, &time);
    auto info = std::make_unique<CFileInfo>(size, time);
    info->m_strName = rel + "\\" + name;
    m_DirMap[game_path::NameKey(info->m_strName)] = std::move(info);
    // A failure in any nested walk aborts the whole walk.
    if (Walk(rel + "\\" + name) != 0) return -1;
  }
  return 0;
}

int CFileDirList::LoadFromDir() {
  if (m_strRoot.empty()) {
    tee_console_printf("CFileDirList::LoadFromDir RootDir Is Empty!\n");
    return -1;
  }
  m_FileMap.clear();
  m_DirMap.clear();
  m_nTotalSize = 0;
  // The maps are emptied first, so a failed walk leaves them partly filled and m_bLoaded
  // unchanged.
  if (Walk("") != 0) return -1;
  m_bLoaded = true;
  return 0;
}

int CFileDirList::ClearUselessFile(bool directories) {
  if (!m_bLoaded) return -1;
  Map& map = directories ? m_DirMap : m_FileMap;
  for (auto it = map.begin(); it != map.end();) {
    // Only entries flagged kRemove are touched; the rest stay in the map.
    if (!(it->second->m_nFlags & CFileInfo::kRemove)) {
      ++it;
      continue;
    }
    std::string path = PathOf(*it->second);
    // Entries below a directory deleted a moment ago are gone already.
    std::string link;
    if (tee_file_exists(path.c_str()) == 1 || tee_read_link(path.c_str(), &link) == 0) {
      int rc = directories ? tee_delete_dir(path.c_str()) : tee_delete_file(path.c_str());
      // The error code is read right after the call and logged whether the deletion succeeded or
      // not.
      unsigned err = static_cast<unsigned>(tee_get_last_error());
      if (rc == 0) {
        SYSLOG(LOG_INFO, kTag, "Delete %s:%s OK :%u\n", directories ? "Dir" : "File",
               path.c_str(), err);
      } else {
        SYSLOG(LOG_ERR, kTag, "Delete %s:%s Error :%u\n", directories ? "Dir" : "File",
               path.c_str(), err);
      }
    }
    // Flagged entries leave the map even when the path was already gone or deletion failed.
    it = map.erase(it);
  }
  return 0;
}

int CFileDirList::CreateMissingDir(const std::vector<std::string>& dirs) {
  for (const std::string& name : dirs) {
    std::string path;
    // Any failure is only logged; the loop goes on, and the method always returns 0.
    if (game_path::ResolveForWrite(m_strRoot, name, &path) != 0 || tee_mkdir(path.c_str()) != 0) {
      SYSLOG(LOG_ERR, kTag, "Create Mission Dir :%s Error :%u\n", name.c_str(),
             static_cast<unsigned>(tee_get_last_error()));
    } else {
      SYSLOG(LOG_INFO, kTag, "Create Mission Dir :%s OK \n", path.c_str());
    }
  }
  return 0;
}
