// The table of open directories and the path helpers of the tree
// operations (tee_dir_table_win32.h).
#include "runtime/win32/tee_dir_table_win32.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/win32/tee_win32_util.h"

namespace {

// Guards both the directory table and g_next_dir; Register, tee_win32_dir_path and tee_dir_close
// each hold it while touching them.
std::mutex g_dirs_mutex;
std::unordered_map<tee_dir_t, std::string>& Dirs() {
  // The map is created on first use and never deleted, so it exists whatever the order of static
  // initialisation and destruction.
  static auto* dirs = new std::unordered_map<tee_dir_t, std::string>;
  return *dirs;
}
// The next number Register tries; it starts at 1 and wraps back to 1, so Register never hands out
// 0 or a negative number.
tee_dir_t g_next_dir = 1;

// Sets *error only when the caller passed a pointer; callers pair it with the comma operator to
// return TEE_NO_DIR instead of -1.
int Fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

int Ok(int* error) {
  if (error) *error = 0;
  return 0;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(const char* name) {
  // A leading separator or a drive letter with ':' counts; name[1] is read only when name[0] is
  // not the terminator, so "" is safe.
  return IsSep(name[0]) || (name[0] != 0 && name[1] == ':');
}

// The full form of a path, with '\' separators and no trailing one (except
// for a drive root).
int FullPath(const std::string& path, std::string* full) {
  // When the buffer is too small, GetFullPathNameA returns the size needed including the
  // terminator, so the buffer grows and the call repeats; on success it returns the length without
  // it. For a 300-character result, the first call returns 301, the buffer becomes 302, and the
  // second call returns 300.
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                     nullptr);
    if (n == 0) return tee_win32_errno(GetLastError());
    if (n < buf.size()) {
      full->assign(buf.data(), n);
      break;
    }
    buf.resize(n + 1);
  }
  while (full->size() > 3 && full->back() == '\\') full->pop_back();
  // Before this, trailing backslashes are trimmed except for a three-character drive root, so
  // "C:\dir\" becomes "C:\dir" while "C:\" stays.
  return 0;
}

tee_dir_t Register(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_dirs_mutex);
  // Scans upward from g_next_dir past numbers still open, wrapping INT_MAX to 1. A closed number
  // is reused only after the counter comes round to it: with 1 closed and 2 open, the next call
  // gives 3.
  tee_dir_t id = g_next_dir;
  while (Dirs().count(id)) id = id == INT_MAX ? 1 : id + 1;
  g_next_dir = id == INT_MAX ? 1 : id + 1;
  Dirs().emplace(id, path);
  return id;
}

}  // namespace

// Codes not listed fall to EIO, so callers always get a nonzero errno for any failure.
int tee_win32_errno(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return EOPNOTSUPP;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_OPERATION_ABORTED: return ECANCELED;
    default: return EIO;
  }
}

bool tee_win32_dir_path(tee_dir_t dir, std::string* path) {
  // TEE_DIR_CWD has no table entry; its empty path tells tee_win32_join and tee_dir_open_below to
  // use the current directory. Other paths are copied under the lock, so a concurrent close cannot
  // invalidate them.
  if (dir == TEE_DIR_CWD) {
    path->clear();
    return true;
  }
  std::lock_guard<std::mutex> lock(g_dirs_mutex);
  auto it = Dirs().find(dir);
  if (it == Dirs().end()) return false;
  *path = it->second;
  return true;
}

int tee_win32_join(tee_dir_t dir, const char* name, std::string* path) {
  if (!name) return EINVAL;
  if (IsAbsolute(name)) {
    *path = tee_win32_path(name);
    return 0;
  }
  std::string base;
  if (!tee_win32_dir_path(dir, &base)) return EBADF;
  const std::string rel = tee_win32_path(name);
  // With base "C:\a" and name "b", the result is "C:\a\b"; with base "C:\", it is "C:\b"; with the
  // current directory and an empty name, it is ".".
  if (base.empty()) {
    *path = rel.empty() ? std::string(".") : rel;
  } else if (rel.empty() || rel == ".") {
    *path = base;
  } else {
    *path = base.back() == '\\' ? base + rel : base + "\\" + rel;
  }
  return 0;
}

bool tee_win32_plain_name(const char* name) {
  if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "\\/") == nullptr;
}

DWORD tee_win32_entry_attributes(const std::string& path) {
  return GetFileAttributesA(path.c_str());
}

std::string tee_win32_temp_name(const std::string& path) {
  // The process id and an atomic counter together keep names from concurrent calls in this process
  // apart; for "C:\d\f", the name is placed under "C:\d\".
  static std::atomic<uint32_t> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "%s%lu-%u", TEE_COPY_TEMP_PREFIX,
                static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1));
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(name) : path.substr(0, sep + 1) + name;
}

int tee_win32_replace(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD code = GetLastError();
  const DWORD attrs = GetFileAttributesA(to.c_str());
  // The retry happens only for access denied on an existing read-only entry that is not a
  // directory; otherwise the first move's error is returned.
  if (code != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_READONLY) == 0 || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return tee_win32_errno(code);
  }
  if (!SetFileAttributesA(to.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    return tee_win32_errno(code);
  }
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  code = GetLastError();
  // Puts the read-only flag back, since the replacement did not happen.
  SetFileAttributesA(to.c_str(), attrs);
  return tee_win32_errno(code);
}

// ---- open directories ------------------------------------------------------

tee_dir_t tee_dir_open_at(tee_dir_t base, const char* name, int* error) {
  if (!name || !*name) return Fail(error, !name ? EINVAL : ENOENT), TEE_NO_DIR;
  std::string path;
  int rc = tee_win32_join(base, name, &path);
  std::string full;
  // FullPath runs only if the join succeeded, so its code cannot mask a join error.
  if (rc == 0) rc = FullPath(path, &full);
  if (rc != 0) return Fail(error, rc), TEE_NO_DIR;
  const DWORD attrs = GetFileAttributesA(full.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(error, tee_win32_errno(GetLastError())), TEE_NO_DIR;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(error, ENOTDIR), TEE_NO_DIR;
  // A link to a directory is followed, as a path would be: its final path.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    std::string resolved;
    // Any resolution failure is reported as ENOENT, whatever the system's reason.
    if (tee_resolve_path(full.c_str(), &resolved) != 0) return Fail(error, ENOENT), TEE_NO_DIR;
    full = tee_win32_path(resolved.c_str());
  }
  Ok(error);
  return Register(full);
}

tee_dir_t tee_dir_open_below(tee_dir_t base, const char* rel, int* error) {
  if (!rel || !*rel) return Fail(error, !rel ? EINVAL : ENOENT), TEE_NO_DIR;
  // Absolute names and ".." are refused, and each component is checked, so the opened directory
  // stays under base.
  if (IsAbsolute(rel)) return Fail(error, EXDEV), TEE_NO_DIR;
  std::string at;
  if (!tee_win32_dir_path(base, &at)) return Fail(error, EBADF), TEE_NO_DIR;
  if (at.empty()) {
    // The current directory is stored as its absolute form, so the entry does not change meaning
    // if the process's directory changes later.
    const int rc = FullPath(".", &at);
    if (rc != 0) return Fail(error, rc), TEE_NO_DIR;
  }
  for (const char* p = rel; *p;) {
    const char* end = p;
    while (*end && !IsSep(*end)) ++end;
    const std::string name(p, end);
    // Steps past the separator; doubled or trailing separators yield empty names, which the next
    // line skips.
    p = *end ? end + 1 : end;
    if (name.empty() || name == ".") continue;
    if (name == "..") return Fail(error, EXDEV), TEE_NO_DIR;
    // Each prefix is checked before the next is added: for base "C:\a" and "b\c", first "C:\a\b",
    // then "C:\a\b\c".
    at = at.back() == '\\' ? at + name : at + "\\" + name;
    const DWORD attrs = GetFileAttributesA(at.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(error, tee_win32_errno(GetLastError())), TEE_NO_DIR;
    // A reparse point anywhere on the way is refused rather than followed.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(error, ELOOP), TEE_NO_DIR;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(error, ENOTDIR), TEE_NO_DIR;
  }
  Ok(error);
  return Register(at);
}

void tee_dir_close(tee_dir_t dir) {
  // Negative numbers are ignored, and erasing a number that is not open does nothing.
  if (dir < 0) return;
  std::lock_guard<std::mutex> lock(g_dirs_mutex);
  Dirs().erase(dir);
}

int tee_resolve_path(const char* path, std::string* resolved) {
  if (!path || !resolved) return -1;
  // No access rights are asked for, and FILE_FLAG_BACKUP_SEMANTICS allows a directory; without
  // FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so the handle's path names the target.
  HANDLE h = CreateFileA(tee_win32_path(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::string r = tee_win32_handle_path(h);
  CloseHandle(h);
  if (r.empty()) {
    // The system could not name the handle: the full form of the path.
    if (FullPath(tee_win32_path(path), &r) != 0) return -1;
  }
  resolved->swap(r);
  return 0;
}
