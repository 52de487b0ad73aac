// Directory listing, removal and free space on Windows.
//
// A reparse point (symbolic link, junction) is reported as a non-directory
// entry carrying TEE_ATTR_SYMLINK and is never entered, so a walk (and a tree
// deletion built on it) cannot leave the tree it was given.
#include <windows.h>

#include <cstring>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/win32/tee_win32_util.h"

namespace {

// A directory path this long or longer is refused before any system call.
constexpr size_t kMaxWalkPath = 511;

enum class WalkKind { kFiles, kDirs };

uint32_t AttributesOf(const WIN32_FIND_DATAA& f) {
  // A reparse point reports only TEE_ATTR_SYMLINK, so no caller sees it as a directory. Otherwise
  // only the system bits the TEE_ATTR values select are kept, and an entry with none of them reads
  // as TEE_ATTR_NORMAL.
  if (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return TEE_ATTR_SYMLINK;
  uint32_t attrs = f.dwFileAttributes & (TEE_ATTR_READONLY | TEE_ATTR_HIDDEN | TEE_ATTR_DIRECTORY |
                                         TEE_ATTR_ARCHIVE | TEE_ATTR_NORMAL);
  return attrs == 0 ? TEE_ATTR_NORMAL : attrs;
}

// Lists a single level, passing either the non-directories (links included) or the real
// directories to fn, with dir exactly as given. It returns -1 on bad input or an enumeration
// error, or as soon as fn returns -1.
int Walk(const char* dir, tee_walk_fn fn, void* user, WalkKind kind) {
  if (dir == nullptr || fn == nullptr || std::strlen(dir) >= kMaxWalkPath) return -1;
  std::string base = tee_win32_path(dir);
  const DWORD attrs = GetFileAttributesA(base.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  // A trailing separator makes "*" match the entries inside the directory.
  if (base.empty() || base.back() != '\\') base += '\\';
  WIN32_FIND_DATAA f;
  HANDLE find = FindFirstFileA((base + "*").c_str(), &f);
  if (find == INVALID_HANDLE_VALUE) return -1;
  int result = 0;
  do {
    // In a do-while, continue jumps to the FindNextFileA test, so skipped entries still advance
    // the search.
    if (std::strcmp(f.cFileName, ".") == 0 || std::strcmp(f.cFileName, "..") == 0) continue;
    const bool link = (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool is_dir = !link && (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_dir != (kind == WalkKind::kDirs)) continue;
    tee_dir_entry entry;
    entry.attributes = AttributesOf(f);
    entry.creation_time = tee_win32_u64(f.ftCreationTime);
    entry.last_access_time = tee_win32_u64(f.ftLastAccessTime);
    entry.last_write_time = tee_win32_u64(f.ftLastWriteTime);
    entry.size = is_dir ? 0 : (static_cast<uint64_t>(f.nFileSizeHigh) << 32) | f.nFileSizeLow;
    entry.name = f.cFileName;
    if (fn(&entry, dir, user) == -1) {
      result = -1;
      break;
    }
  } while (FindNextFileA(find, &f));
  // The loop ends normally only when FindNextFileA fails with ERROR_NO_MORE_FILES; any other code
  // is an enumeration error. This is not checked after a callback stop, whose last error is
  // unrelated.
  if (result == 0 && GetLastError() != ERROR_NO_MORE_FILES) result = -1;
  FindClose(find);
  return result;
}

}  // namespace

int tee_each_file_in_dir(const char* dir, tee_walk_fn fn, void* user) {
  return Walk(dir, fn, user, WalkKind::kFiles);
}

int tee_each_dir_in_dir(const char* dir, tee_walk_fn fn, void* user) {
  return Walk(dir, fn, user, WalkKind::kDirs);
}

int tee_rmdir(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = tee_win32_path(path);
  if (RemoveDirectoryA(p.c_str())) return 0;
  // Only access denied may come from the read-only flag; any other failure is final.
  if (GetLastError() != ERROR_ACCESS_DENIED) return -1;
  // A read-only directory refuses removal: clear the flag for one retry.
  const DWORD attrs = GetFileAttributesA(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) return -1;
  if (!SetFileAttributesA(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) return -1;
  if (RemoveDirectoryA(p.c_str())) return 0;
  // Restores the original attributes, since the directory is still there.
  SetFileAttributesA(p.c_str(), attrs);
  return -1;
}

uint64_t tee_disk_free_space(const char* path) {
  if (path == nullptr) return TEE_FILE_FAIL64;
  std::string p = tee_win32_path(path);
  // An empty path means the current directory.
  if (p.empty()) p = ".";
  // A path that does not exist yet is judged by its nearest existing ancestor.
  for (;;) {
    ULARGE_INTEGER avail;
    // Reports the bytes available to the calling user, not the volume total.
    if (GetDiskFreeSpaceExA(p.c_str(), &avail, nullptr, nullptr)) return avail.QuadPart;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND &&
        err != ERROR_DIRECTORY) {
      return TEE_FILE_FAIL64;
    }
    while (p.size() > 1 && p.back() == '\\') p.pop_back();
    const std::string parent = tee_win32_parent(p);
    if (parent == p) return TEE_FILE_FAIL64;
    p = parent;
  }
}
