// TNetCopy: the planning steps: listing the destination, pairing it with the
// seed, and the changes that need no block: deletions, directories, empty
// files, times of unchanged files and the seed file itself.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "content/seed_info.h"
#include "runtime/tee_format.h"
#include "runtime/tee_tree_write.h"
#include "sync/net_copy.h"

namespace {

// A directory handle closed when it goes out of scope.
class ScopedDir {
 public:
  explicit ScopedDir(tee_dir_t dir = TEE_NO_DIR) : dir_(dir) {}
  ~ScopedDir() { tee_dir_close(dir_); }
  // Copying is deleted so that each handle is closed by one destructor only.
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  tee_dir_t get() const { return dir_; }
  bool ok() const { return dir_ != TEE_NO_DIR; }

 private:
  tee_dir_t dir_;
};

// Splits "a/b/c" into "a/b" and "c".
void SplitPath(const std::string& rel, std::string* parent, std::string* name) {
  // With no '/' the parent comes back empty, which OpenDir reads as the root itself; "c" gives
  // parent "" and name "c".
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    parent->clear();
    *name = rel;
  } else {
    *parent = rel.substr(0, slash);
    *name = rel.substr(slash + 1);
  }
}

// Keys come first, then paths, so items whose keys are equal still sort in a fixed order. A key
// that is a prefix of another sorts before it, so a directory comes before everything below it.
bool ByKey(const TCopyItem* a, const TCopyItem* b) {
  if (a->key != b->key) return a->key < b->key;
  return a->path < b->path;
}

// Pairs two lists sorted by key: `pair` gets (source or null, destination or
// null) for every key, in key order.
template <typename Fn>
void Pair(std::vector<TCopyItem*>* src, std::vector<TCopyItem*>* dst, Fn pair) {
  std::sort(src->begin(), src->end(), ByKey);
  std::sort(dst->begin(), dst->end(), ByKey);
  // A merge of the two sorted lists: src [A, C] and dst [B, C] give (A, null), (null, B), (C, C).
  // If two disk names share a key, as with "A" and "a", only the first pairs; the second meets an
  // exhausted source and is passed as (null, dst).
  size_t i = 0, j = 0;
  while (i < src->size() || j < dst->size()) {
    if (j == dst->size() || (i < src->size() && (*src)[i]->key < (*dst)[j]->key)) {
      pair((*src)[i++], nullptr);
    } else if (i == src->size() || (*dst)[j]->key < (*src)[i]->key) {
      pair(nullptr, (*dst)[j++]);
    } else {
      pair((*src)[i++], (*dst)[j++]);
    }
  }
}

}  // namespace

// Without make, rel is opened in one step below the root. With make, the walk goes one component
// at a time, making and opening each one and closing the handle of the one above. A failed step
// ends with TEE_NO_DIR. The caller owns the handle that is returned.
tee_dir_t TNetCopy::OpenDir(const std::string& rel, bool make, int* error) {
  if (!make || rel.empty()) return tee_dir_open_below(m_rootDir, rel.empty() ? "." : rel.c_str(), error);
  tee_dir_t at = tee_dir_open_below(m_rootDir, ".", error);
  size_t start = 0;
  // For "a/b": start 0 gives "a" and start 2, then "b" and start 4, which ends the loop. Empty
  // components, as in "a//b", are skipped.
  while (at != TEE_NO_DIR && start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    tee_dir_t next = TEE_NO_DIR;
    if (tee_make_dir_at(at, name.c_str(), error) == 0) {
      next = tee_dir_open_below(at, name.c_str(), error);
    }
    tee_dir_close(at);
    at = next;
  }
  return at;
}

// Depth first: each directory's contents follow it in m_dstDirs/m_dstFiles. The items are owned by
// m_items, and the lists hold raw pointers into it.
bool TNetCopy::ListDir(const std::string& rel) {
  std::vector<tee_list_entry> entries;
  int error = 0;
  if (tee_list_dir_at(m_rootDir, rel.empty() ? "." : rel.c_str(), &entries, &error) != 0) {
    // A directory removed while we looked has nothing to pair.
    if (!rel.empty() && (error == ENOENT || error == ENOTDIR)) return true;
    MODLOG(m_log, "GetDstFileList_ [%s:%s]err!\n", m_strDestDir.c_str(), rel.c_str());
    MODLOG(m_log, " FindNextFileA err! :%u\n", static_cast<unsigned>(error));
    return false;
  }
  for (const tee_list_entry& entry : entries) {
    auto item = std::make_unique<TCopyItem>();
    item->path = rel.empty() ? entry.name : rel + "/" + entry.name;
    // A '\' inside a name on disk is a plain character here, but a separator
    // in seed names: the key keeps it, so such an entry never pairs.
    item->key = NetCopyKey(item->path);
    item->size = entry.size;
    item->file_time = entry.last_write_time;
    item->disk_path = item->path;
    // A link to a directory counts as a file here, so it is never listed into.
    const bool dir = (entry.attributes & TEE_ATTR_DIRECTORY) && !(entry.attributes & TEE_ATTR_SYMLINK);
    // A link or device is marked; CompareFileLists then treats it as missing rather than as a file
    // to read.
    item->not_regular = !dir && (entry.attributes & (TEE_ATTR_SYMLINK | TEE_ATTR_DEVICE));
    TCopyItem* raw = item.get();
    m_items.push_back(std::move(item));
    if (dir) {
      m_dstDirs.push_back(raw);
      if (!ListDir(raw->path)) return false;
    } else {
      m_dstFiles.push_back(raw);
    }
  }
  return true;
}

bool TNetCopy::GetDstFileList() {
  if (m_bConnecting) NetReportSpeed(0, 0);
  const bool ok = ListDir("");
  if (m_bConnecting) NetReportSpeed(0, 0);
  // The details of the error are already in the log; the caller gets one general message.
  if (!ok) {
    return Fail(kNetCopyBadSeed, tee_format("Scanning dst path fail! path:%s, line:%d",
                                            m_strDestDir.c_str(), __LINE__));
  }
  return true;
}

void TNetCopy::CompareFileLists() {
  Pair(&m_srcFiles, &m_dstFiles, [this](TCopyItem* src, TCopyItem* dst) {
    if (!src) {
      m_filesToDelete.push_back(dst);
      return;
    }
    if (dst) {
      // Later steps use the spelling found on disk, so they reach the existing entry even when its
      // case differs from the seed's.
      src->disk_path = dst->path;
      if (dst->not_regular) {
        // A link or special file where the seed has a file: nothing there is
        // read or written through; the new file replaces the entry itself.
        src->missing = true;
      } else {
        src->exists = true;
        src->local_size = dst->size;
        src->local_time = dst->file_time;
        // Mode 1 sends every file found on disk to be updated. Otherwise an equal size and time
        // put the file in no list at all, so its blocks are never hashed.
        if (m_nCompareMode != 1 && src->size == src->local_size &&
            src->file_time == src->local_time) {
          return;
        }
      }
    } else {
      src->missing = true;
    }
    (src->size != 0 ? m_filesToUpdate : m_zeroFiles).push_back(src);
  });
  if (m_bConnecting) NetReportSpeed(0, 0);
  Pair(&m_srcDirs, &m_dstDirs, [this](TCopyItem* src, TCopyItem* dst) {
    if (!src) {
      m_dirsToDelete.push_back(dst);
    } else if (!dst) {
      m_dirsToCreate.push_back(src);
    } else {
      src->disk_path = dst->path;
    }
  });
  // This must run after both pairings, since it starts from the disk_path of the directories that
  // were paired.
  ResolveDiskPaths();
  MODLOG(m_log, "compare: %zu to update, %zu empty, %zu files and %zu dirs to delete, %zu dirs to create\n",
         m_filesToUpdate.size(), m_zeroFiles.size(), m_filesToDelete.size(), m_dirsToDelete.size(),
         m_dirsToCreate.size());
}

// Seed items without a disk item go below the directories that exist under
// their spelling there (paired case-insensitively), keeping the seed's
// spelling from the first directory that does not exist yet.
void TNetCopy::ResolveDiskPaths() {
  std::map<std::string, std::string> dirs;  // key -> path on disk
  for (const TCopyItem* dir : m_srcDirs) {
    if (!dir->disk_path.empty()) dirs[dir->key] = dir->disk_path;
  }
  auto resolve = [&dirs](TCopyItem* item) {
    std::string parent, name;
    SplitPath(item->path, &parent, &name);
    // The deepest parent known on disk.
    std::string key = NetCopyKey(parent);
    std::string base;
    size_t known = 0;
    // Parent "Data/New/Sub" with "DATA" -> "data" known: "DATA/NEW/SUB" and "DATA/NEW" miss, and
    // "DATA" hits with known 4. The rest "/New/Sub" becomes "New/Sub", giving "data/New/Sub/name".
    // NetCopyKey keeps the length, so known indexes parent as well.
    while (!key.empty()) {
      auto it = dirs.find(key);
      if (it != dirs.end()) {
        base = it->second;
        known = key.size();
        break;
      }
      const size_t slash = key.rfind('/');
      key = slash == std::string::npos ? std::string() : key.substr(0, slash);
    }
    std::string rest = parent.substr(known);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string path = base;
    if (!rest.empty()) path += (path.empty() ? "" : "/") + rest;
    item->disk_path = path.empty() ? name : path + "/" + name;
  };
  // Sorted so that a parent is resolved, and put into dirs, before any directory below it.
  std::sort(m_dirsToCreate.begin(), m_dirsToCreate.end(), ByKey);
  for (TCopyItem* dir : m_dirsToCreate) {
    resolve(dir);
    dirs[dir->key] = dir->disk_path;
  }
  // Only files left unpaired; paired files already carry their path on disk.
  for (TCopyItem* file : m_srcFiles) {
    if (file->disk_path.empty()) resolve(file);
  }
}

// Lists first, then opens a handle used to remove the entries. Links and other non-directories are
// removed as entries, and subdirectories by recursion. The directory itself is removed through
// parent last. ENOENT counts as already gone; the first other failure fills text and stops.
bool TNetCopy::DeleteTree(tee_dir_t parent, const std::string& name, const std::string& rel,
                          std::string* text) {
  std::vector<tee_list_entry> entries;
  int error = 0;
  if (tee_list_dir_at(parent, name.c_str(), &entries, &error) != 0) {
    *text = tee_format("FindNextFile[%s]fail,Code:[%d],line:%d", rel.c_str(), error, __LINE__);
    return false;
  }
  ScopedDir dir(tee_dir_open_below(parent, name.c_str(), &error));
  if (!dir.ok()) {
    *text = tee_format("FindNextFile[%s]fail,Code:[%d],line:%d", rel.c_str(), error, __LINE__);
    return false;
  }
  for (const tee_list_entry& entry : entries) {
    const std::string path = rel + "/" + entry.name;
    const bool is_dir =
        (entry.attributes & TEE_ATTR_DIRECTORY) && !(entry.attributes & TEE_ATTR_SYMLINK);
    if (is_dir) {
      if (!DeleteTree(dir.get(), entry.name, path, text)) return false;
    } else if (tee_remove_entry_at(dir.get(), entry.name.c_str(), &error) != 0 && error != ENOENT) {
      *text = tee_format("DeleteFile[%s]fail,Code:[%d], line:%d", path.c_str(), error, __LINE__);
      return false;
    }
  }
  if (tee_remove_dir_at(parent, name.c_str(), &error) != 0 && error != ENOENT) {
    *text = tee_format("RemoveDirectory[%s]fail,Code:[%d], line:%d", rel.c_str(), error, __LINE__);
    return false;
  }
  return true;
}

// Files go before directories, so a file whose directory is also being deleted is removed one by
// one first.
bool TNetCopy::DeleteRubbish(std::string* text) {
  if (m_bConnecting) NetReportSpeed(0, 0);
  MODLOG(m_log, "Start Delete Runbish\n");
  int error = 0;
  std::string parent, name;
  for (const TCopyItem* file : m_filesToDelete) {
    SplitPath(file->path, &parent, &name);
    ScopedDir dir(OpenDir(parent, false, &error));
    // A parent that no longer exists took the file with it, so this is not a failure.
    if (!dir.ok() && (error == ENOENT || error == ENOTDIR)) continue;  // gone with its directory
    if (!dir.ok() || (tee_remove_entry_at(dir.get(), name.c_str(), &error) != 0 && error != ENOENT)) {
      *text = tee_format("Can not delete file:[%s],errorcode:[%d], line:%d", file->path.c_str(),
                         error, __LINE__);
      MODLOG(m_log, "%s\n", text->c_str());
      return false;
    }
  }
  // After sorting, parents come before their subdirectories. A subdirectory whose parent was
  // already deleted is no longer found as a directory and is skipped.
  std::sort(m_dirsToDelete.begin(), m_dirsToDelete.end(), ByKey);
  for (const TCopyItem* gone : m_dirsToDelete) {
    SplitPath(gone->path, &parent, &name);
    ScopedDir dir(OpenDir(parent, false, &error));
    if (!dir.ok() || tee_entry_kind_at(dir.get(), name.c_str()) != tee_entry_kind::directory) {
      continue;  // deleted with a directory above it
    }
    std::string why;
    // The detailed reason goes only to the log.
    if (!DeleteTree(dir.get(), name, gone->path, &why)) {
      MODLOG(m_log, "%s\n", why.c_str());
      *text = tee_format("Can not delete dir:[%s],errorcode:[%d],line:%d", gone->path.c_str(),
                         error, __LINE__);
      return false;
    }
  }
  return true;
}

bool TNetCopy::UpdateDirectorys() {
  for (const TCopyItem* dir : m_dirsToCreate) {
    int error = 0;
    // OpenDir with make creates every component of disk_path. The handle is only a check and is
    // closed at once. ResolveDiskPaths sorted this list with parents first.
    ScopedDir made(OpenDir(dir->disk_path, true, &error));
    if (!made.ok()) {
      return Fail(kNetCopyMakeDir, tee_format("Can not create directory[%s]", dir->path.c_str()));
    }
  }
  return true;
}

bool TNetCopy::UpdateZeroFiles() {
  std::string parent, name;
  for (const TCopyItem* file : m_zeroFiles) {
    SplitPath(file->disk_path, &parent, &name);
    int error = 0;
    // The parent is opened with make, so a missing directory on the way is created here too.
    ScopedDir dir(OpenDir(parent, true, &error));
    bool ok = dir.ok();
    // A file that is already empty on disk only gets the seed's times. Otherwise an empty file is
    // created through tee_part_create and committed with the seed's time.
    if (ok && file->exists && file->local_size == 0) {
      // Already empty: only its times.
      ok = tee_set_times_at(dir.get(), name.c_str(), file->file_time, file->file_time, &error) == 0;
    } else if (ok) {
      tee_part_file* part = tee_part_create(dir.get(), name.c_str(), &error);
      ok = part && tee_part_commit(part, file->file_time, &error) == 0;
    }
    if (!ok) {
      MODLOG(m_log, "---Create empty File------ OpenFile[%s] err %d\n", file->path.c_str(), error);
      return Fail(kNetCopyZeroFile, tee_format("Can not create zero file[%s]", file->path.c_str()));
    }
  }
  return true;
}

// Finishes files whose blocks all matched in CalcUpdateBlockHash, so they need no transfer.
bool TNetCopy::UpdateDataFineFile() {
  std::string parent, name;
  for (const TCopyItem* file : m_filesToUpdate) {
    if (!file->exists || file->missing) continue;
    bool all = true;
    // A file with first_block 10 and block_count 3 needs blocks 10, 11 and 12 all set. Blocks that
    // were never hashed, such as a last block partial on one side, stay 0 and keep the file out.
    for (uint32_t k = 0; k < file->block_count && all; ++k) all = BlockMatches(file->first_block + k);
    if (!all) continue;
    SplitPath(file->disk_path, &parent, &name);
    int error = 0;
    ScopedDir dir(OpenDir(parent, false, &error));
    // Every block is the seed's, but the file on disk may run on past the
    // seed's end: it is cut there, or the game would not equal the seed.
    if (!dir.ok() ||
        (file->local_size != file->size &&
         tee_truncate_at(dir.get(), name.c_str(), file->size, &error) != 0)) {
      return Fail(kNetCopyOpen, tee_format("Open File[%s] Error[%d], line:%d",
                                           file->path.c_str(), error, __LINE__));
    }
    // A failed time is only logged: the contents already equal the seed's.
    if (tee_set_times_at(dir.get(), name.c_str(), file->file_time, file->file_time, &error) != 0) {
      MODLOG(m_log, "UpdateBlocks(): Can Not Set File[%s] Time! Code[%d]\n", file->path.c_str(),
             error);
    }
  }
  return true;
}

bool TNetCopy::WriteSeedFile() {
  int error = 0;
  // The seed is written below the root under kSeedFileName, through a part file, so a failed write
  // can be discarded.
  tee_part_file* part = tee_part_create(m_rootDir, kSeedFileName, &error);
  if (!part) {
    return Fail(kNetCopyOpen, tee_format("Open File[%s] Error[%d], line:%d", m_strSeedPath.c_str(),
                                         error, __LINE__));
  }
  if (tee_part_write(part, 0, m_seedBytes.data(), static_cast<uint32_t>(m_seedBytes.size()),
                     &error) != 0) {
    tee_part_discard(part);
    return Fail(kNetCopyWrite, tee_format("Write Data To File[%s] Error[%d] line:%d",
                                          m_strSeedPath.c_str(), error, __LINE__));
  }
  // Committed with time 0; the message names m_strSeedPath.
  if (tee_part_commit(part, 0, &error) != 0) {
    return Fail(kNetCopyClose, tee_format("UpdateBlocks(): Can Not Close File[%s] Handle! Code[%d]",
                                          m_strSeedPath.c_str(), error));
  }
  return true;
}
