// Whole-file and link copies, listings and entry changes of the directory
// sync on Windows. Copies go to a temporary name in the destination's
// directory and replace the destination in one MoveFileEx when complete:
// Windows has no unnamed files. A reparse point (symbolic link or
// junction) is an entry of its own and never followed inside a tree.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"
#include "runtime/win32/tee_dir_table_win32.h"
#include "runtime/win32/tee_win32_util.h"

// Temporary names that part files use, where the file system has no unnamed files, start with
// this.
const char* const TEE_COPY_TEMP_PREFIX = ".mivoro-part-";

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// As on Linux: a few milliseconds of copying between two progress calls.
constexpr uint64_t kChunk = 8u << 20;
// Each ReadFile asks for at most this many bytes (1 MiB), and CopyBody allocates one buffer of
// this size per copy.
constexpr DWORD kBuffer = 1u << 20;

// Fail and Ok accept a null error pointer; Fail always returns -1 and Ok 0, matching the header's
// result convention.
int Fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

int Ok(int* error) {
  if (error) *error = 0;
  return 0;
}

int LastErrno() { return tee_win32_errno(GetLastError()); }

// Owns one handle and closes it on destruction or Reset; INVALID_HANDLE_VALUE, which CreateFileA
// returns on failure, is the empty state, so ok() after Reset tells whether an open worked.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now; false when the system reports an error.
  bool Close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const bool ok = CloseHandle(h_) != 0;
    // Marked empty even when CloseHandle fails, so the destructor never closes it a second time.
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// What the listings report: a directory, a link (any reparse point), or
// read-only; the other Windows bits (archive, hidden...) change without the
// content changing and would make a compare see differences that are none.
uint32_t AttributesOf(DWORD native) {
  // A reparse point is reported as a link alone, even when it also carries the directory bit, as a
  // junction does.
  if (native & FILE_ATTRIBUTE_REPARSE_POINT) return TEE_ATTR_SYMLINK;
  if (native & FILE_ATTRIBUTE_DEVICE) return TEE_ATTR_DEVICE;
  uint32_t attrs = 0;
  if (native & FILE_ATTRIBUTE_DIRECTORY) attrs |= TEE_ATTR_DIRECTORY;
  if (native & FILE_ATTRIBUTE_READONLY) attrs |= TEE_ATTR_READONLY;
  // NORMAL only when neither bit is set; a read-only directory gives DIRECTORY|READONLY.
  return attrs == 0 ? TEE_ATTR_NORMAL : attrs;
}

void Fill(DWORD native, DWORD size_high, DWORD size_low, const FILETIME& created,
          const FILETIME& accessed, const FILETIME& written, tee_list_entry* entry) {
  entry->attributes = AttributesOf(native);
  // Example: high 1 and low 16 give 4294967312 bytes; directories always report 0.
  entry->size = (native & FILE_ATTRIBUTE_DIRECTORY)
                    ? 0
                    : (static_cast<uint64_t>(size_high) << 32) | size_low;
  entry->creation_time = tee_win32_u64(created);
  entry->last_access_time = tee_win32_u64(accessed);
  entry->last_write_time = tee_win32_u64(written);
}

// Lists the directory at `path`; `self` as tee_list_dir_at describes.
int List(const std::string& path, std::vector<tee_list_entry>* entries, tee_list_entry* self) {
  // With self requested, the directory's own attributes fill it, with an empty name, before the
  // listing starts.
  if (self) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d)) return LastErrno();
    self->name.clear();
    Fill(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftCreationTime,
         d.ftLastAccessTime, d.ftLastWriteTime, self);
  }
  // Example: "C:\" becomes "C:\*" and "C:\a" becomes "C:\a\*".
  const std::string pattern = path.back() == '\\' ? path + "*" : path + "\\*";
  WIN32_FIND_DATAA f;
  HANDLE find = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &f, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // An empty root of a drive has no "." entries: nothing is no error.
    return code == ERROR_FILE_NOT_FOUND ? 0 : tee_win32_errno(code);
  }
  int rc = 0;
  do {
    const char* n = f.cFileName;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    tee_list_entry& entry = entries->emplace_back();
    entry.name.assign(n);
    // With self requested, real subdirectories (not links) keep only their name and the directory
    // bit, with sizes and times zeroed; links and files get full data from Fill.
    if (self && (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      entry.attributes = TEE_ATTR_DIRECTORY;
      entry.size = entry.creation_time = entry.last_access_time = entry.last_write_time = 0;
      continue;
    }
    Fill(f.dwFileAttributes, f.nFileSizeHigh, f.nFileSizeLow, f.ftCreationTime,
         f.ftLastAccessTime, f.ftLastWriteTime, &entry);
  } while (FindNextFileA(find, &f));
  // The loop stops when FindNextFileA fails; only ERROR_NO_MORE_FILES means the end. On any other
  // error the entries read so far stay in the vector.
  const DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) rc = tee_win32_errno(code);
  FindClose(find);
  return rc;
}

// Opens the regular file at `path` for reading without following a link
// there; 0 or an errno value.
int OpenSource(const std::string& path, Handle* in, BY_HANDLE_FILE_INFORMATION* info) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the check below answers ELOOP instead of
  // reading its target; FILE_FLAG_BACKUP_SEMANTICS lets a directory open so it can be refused with
  // EISDIR.
  in->Reset(CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN |
                            FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr));
  if (!in->ok()) return LastErrno();
  if (!GetFileInformationByHandle(in->get(), info)) return LastErrno();
  if (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  // Only disk files are copied; a pipe or character device gives EINVAL.
  if (GetFileType(in->get()) != FILE_TYPE_DISK) return EINVAL;
  return 0;
}

// Copies the data of `in` to `out`; 0 or an errno value.
int CopyBody(HANDLE in, HANDLE out, uint64_t size, tee_copy_progress_fn fn, void* user,
             uint64_t chunk) {
  // The start call may cancel before any byte is read.
  if (fn && fn(size, 0, TEE_COPY_STREAM_START, user) == TEE_COPY_CANCEL) return ECANCELED;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBuffer]);
  if (!buffer) return ENOMEM;
  uint64_t done = 0;
  uint64_t since_call = 0;
  // At most size bytes, as measured at open, are copied; data appended later is not.
  while (done < size) {
    const uint64_t left = size - done;
    const DWORD want = left < kBuffer ? static_cast<DWORD>(left) : kBuffer;
    DWORD got = 0;
    if (!ReadFile(in, buffer.get(), want, &got, nullptr)) return LastErrno();
    if (got == 0) break;  // the source got shorter since it was opened
    // WriteFile may write less than asked; the rest is retried, and a zero-byte write gives EIO so
    // the loop cannot spin.
    for (DWORD put = 0; put < got;) {
      DWORD wrote = 0;
      if (!WriteFile(out, buffer.get() + put, got - put, &wrote, nullptr)) return LastErrno();
      if (wrote == 0) return EIO;
      put += wrote;
    }
    done += got;
    since_call += got;
    // Example: with chunk 8 MiB and 1 MiB reads, a 20 MiB file gets calls after 8 and 16 MiB and
    // at 20 MiB, where done equals size.
    if (since_call >= chunk || done == size) {
      since_call = 0;
      if (fn && fn(size, done, TEE_COPY_CHUNK_DONE, user) == TEE_COPY_CANCEL) return ECANCELED;
    }
  }
  // Covers a source that ended early: bytes read since the last call are still reported once.
  if (since_call > 0 && fn && fn(size, done, TEE_COPY_CHUNK_DONE, user) == TEE_COPY_CANCEL) {
    return ECANCELED;
  }
  // An empty file still gets one CHUNK_DONE after its start call.
  if (size == 0 && fn && fn(0, 0, TEE_COPY_CHUNK_DONE, user) == TEE_COPY_CANCEL) return ECANCELED;
  return 0;
}

}  // namespace

int tee_copy_file_at(tee_dir_t src_dir, const char* src, tee_dir_t dst_dir, const char* dst,
                     tee_copy_progress_fn fn, void* user, int* error, uint64_t chunk) {
  // Null names give EINVAL, empty ones ENOENT.
  if (!src || !dst || !*src || !*dst) return Fail(error, !src || !dst ? EINVAL : ENOENT);
  std::string from, to;
  int rc = tee_win32_join(src_dir, src, &from);
  if (rc == 0) rc = tee_win32_join(dst_dir, dst, &to);
  if (rc != 0) return Fail(error, rc);
  Handle in;
  BY_HANDLE_FILE_INFORMATION info;
  rc = OpenSource(from, &in, &info);
  if (rc != 0) return Fail(error, rc);
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Zero or anything above kChunk becomes kChunk; for example 1 MiB stays 1 MiB and 64 MiB becomes
  // 8 MiB.
  const uint64_t step = chunk == 0 || chunk > kChunk ? kChunk : chunk;

  std::string temp;
  Handle out;
  // CREATE_NEW never opens an existing file, so a name collision just draws another temporary
  // name; after 101 tries, or on any other error, the copy fails.
  for (int attempt = 0; !out.ok(); ++attempt) {
    temp = tee_win32_temp_name(to);
    out.Reset(CreateFileA(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.ok()) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS || attempt == 100) return Fail(error, tee_win32_errno(code));
    }
  }
  rc = CopyBody(in.get(), out.get(), size, fn, user, step);
  // Access and write times come from the source; passing null leaves the temporary file's creation
  // time as it was made.
  if (rc == 0 && !SetFileTime(out.get(), nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
    rc = LastErrno();
  }
  // A failed close is reported only when nothing failed before it.
  if (!out.Close() && rc == 0) rc = LastErrno();
  in.Close();
  // Read-only is what Windows has of the source's permissions.
  if (rc == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
      !SetFileAttributesA(temp.c_str(), FILE_ATTRIBUTE_READONLY)) {
    rc = LastErrno();
  }
  // The data, times and read-only bit are all on the temporary file before it takes the
  // destination's name, so the destination changes in one step.
  if (rc == 0) rc = tee_win32_replace(temp, to);
  if (rc != 0) {
    // Read-only is cleared first because it would make DeleteFileA fail and leave the temporary
    // file behind.
    SetFileAttributesA(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(temp.c_str());
    return Fail(error, rc);
  }
  return Ok(error);
}

int tee_copy_file(const char* src, const char* dst, tee_copy_progress_fn fn, void* user, int* error,
                  uint64_t chunk) {
  return tee_copy_file_at(TEE_DIR_CWD, src, TEE_DIR_CWD, dst, fn, user, error, chunk);
}

int tee_copy_link_at(tee_dir_t src_dir, const char* src, tee_dir_t dst_dir, const char* dst,
                     int* error) {
  if (!src || !dst) return Fail(error, EINVAL);
  std::string from, to;
  int rc = tee_win32_join(src_dir, src, &from);
  if (rc == 0) rc = tee_win32_join(dst_dir, dst, &to);
  if (rc != 0) return Fail(error, rc);
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExA(from.c_str(), GetFileExInfoStandard, &d)) {
    return Fail(error, LastErrno());
  }
  // Only a reparse point is copied here; a plain file or directory gives EINVAL.
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Fail(error, EINVAL);
  std::string target;
  if (tee_read_link(from.c_str(), &target) != 0) return Fail(error, LastErrno());
  std::string temp;
  // Same collision retry as file copies, on either already-exists code, up to 101 names.
  for (int attempt = 0;; ++attempt) {
    temp = tee_win32_temp_name(to);
    if (tee_make_link(target.c_str(), temp.c_str()) == 0) break;
    const DWORD code = GetLastError();
    if ((code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) || attempt == 100) {
      return Fail(error, tee_win32_errno(code));
    }
  }
  // Recorded now because a link made as a directory must be removed with RemoveDirectoryA on
  // failure.
  const bool dir_link = (GetFileAttributesA(temp.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Opened without following the link, only to set the times of the link itself.
  Handle h(CreateFileA(temp.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  rc = h.ok() ? 0 : LastErrno();
  if (rc == 0 && !SetFileTime(h.get(), nullptr, &d.ftLastAccessTime, &d.ftLastWriteTime)) {
    rc = LastErrno();
  }
  h.Close();
  if (rc == 0) rc = tee_win32_replace(temp, to);
  if (rc != 0) {
    if (dir_link) {
      RemoveDirectoryA(temp.c_str());
    } else {
      DeleteFileA(temp.c_str());
    }
    return Fail(error, rc);
  }
  return Ok(error);
}

int tee_copy_link(const char* src, const char* dst, int* error) {
  return tee_copy_link_at(TEE_DIR_CWD, src, TEE_DIR_CWD, dst, error);
}

int tee_list_dir_at(tee_dir_t base, const char* name, std::vector<tee_list_entry>* entries,
                    int* error, tee_list_entry* self) {
  if (!name || !entries) return Fail(error, EINVAL);
  std::string path;
  int rc = tee_win32_join(base, name, &path);
  if (rc != 0) return Fail(error, rc);
  const DWORD attrs = tee_win32_entry_attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(error, LastErrno());
  // Unlike tee_list_dir, a named entry that is a link is refused rather than listed through.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(error, ELOOP);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(error, ENOTDIR);
  rc = List(path, entries, self);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_list_dir(const char* dir, std::vector<tee_list_entry>* entries, int* error) {
  if (!dir || !entries) return Fail(error, EINVAL);
  // A root given whole may be a link to a directory: the listing follows it.
  const std::string path = tee_win32_path(*dir ? dir : ".");
  const DWORD attrs = tee_win32_entry_attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(error, LastErrno());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(error, ENOTDIR);
  const int rc = List(path, entries, nullptr);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

namespace {

// The reparse bit is tested first, so a link to a directory is a link; INVALID_FILE_ATTRIBUTES
// gives none.
tee_entry_kind KindOf(const std::string& path) {
  const DWORD attrs = tee_win32_entry_attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return tee_entry_kind::none;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return tee_entry_kind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return tee_entry_kind::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return tee_entry_kind::other;
  return tee_entry_kind::file;
}

}  // namespace

tee_entry_kind tee_entry_kind_of(const char* path) {
  if (!path) return tee_entry_kind::none;
  return KindOf(tee_win32_path(path));
}

// Shared with the part files: removes a file or a link at a Win32 path. A
// read-only file is made writable first: on Windows that attribute blocks
// a delete, where on Linux the file's own permissions never do.
int tee_win32_remove_entry(const std::string& path) {
  const DWORD attrs = tee_win32_entry_attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastErrno();
  // A real directory is refused with EISDIR; only links and files go on.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return EISDIR;
  // A link to a directory is removed as a directory (the link only).
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    return RemoveDirectoryA(path.c_str()) ? 0 : LastErrno();
  }
  if (DeleteFileA(path.c_str())) return 0;
  DWORD code = GetLastError();
  // Clearing read-only is tried only when the delete was denied; if the second delete still fails,
  // the old attributes are put back and that error is returned.
  if (code == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesA(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    if (DeleteFileA(path.c_str())) return 0;
    code = GetLastError();
    SetFileAttributesA(path.c_str(), attrs);
  }
  return tee_win32_errno(code);
}

int tee_win32_remove_dir(const std::string& path) {
  const DWORD attrs = tee_win32_entry_attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastErrno();
  // Links to directories are refused with ENOTDIR, so only a real directory is removed here.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return ENOTDIR;
  return RemoveDirectoryA(path.c_str()) ? 0 : LastErrno();
}

int tee_win32_set_times(const std::string& path, uint64_t last_access, uint64_t last_write) {
  // Opens the entry itself, so the times land on a link rather than its target; the creation time
  // is left alone.
  Handle h(CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return LastErrno();
  const FILETIME a = tee_win32_filetime(last_access);
  const FILETIME w = tee_win32_filetime(last_write);
  return SetFileTime(h.get(), nullptr, &a, &w) ? 0 : LastErrno();
}

int tee_remove_entry(const char* path, int* error) {
  if (!path) return Fail(error, EINVAL);
  const int rc = tee_win32_remove_entry(tee_win32_path(path));
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_remove_dir(const char* path, int* error) {
  if (!path) return Fail(error, EINVAL);
  const int rc = tee_win32_remove_dir(tee_win32_path(path));
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_make_dirs(const char* path, int* error) {
  if (!path || !*path) return Fail(error, EINVAL);
  std::string p = tee_win32_path(path);
  while (p.size() > 1 && p.back() == '\\' && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  if (CreateDirectoryA(p.c_str(), nullptr)) return Ok(error);
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    // A drive root answers "access denied" where it exists.
    return KindOf(p) == tee_entry_kind::directory ? Ok(error)
                                                  : Fail(error, code == ERROR_ALREADY_EXISTS
                                                                    ? EEXIST
                                                                    : EACCES);
  }
  // Only a missing parent leads to recursion; other errors end here.
  if (code != ERROR_PATH_NOT_FOUND) return Fail(error, tee_win32_errno(code));
  const size_t sep = p.find_last_of('\\');
  // No separator, or only the root's, means there is no parent left to make: ENOENT.
  if (sep == std::string::npos || sep == 0 || (sep == 2 && p[1] == ':')) {
    return Fail(error, ENOENT);
  }
  // Example: for "C:\a\b" with C:\a missing, the first create fails with path-not-found, "C:\a" is
  // made by the recursive call, and the create is tried again.
  if (tee_make_dirs(p.substr(0, sep).c_str(), error) != 0) return -1;
  // Already-exists is accepted here so that another creator winning the race still counts,
  // provided a directory is there.
  if (CreateDirectoryA(p.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    return KindOf(p) == tee_entry_kind::directory ? Ok(error) : Fail(error, EEXIST);
  }
  return Fail(error, LastErrno());
}

int tee_set_entry_times(const char* path, uint64_t last_access, uint64_t last_write, int* error) {
  if (!path) return Fail(error, EINVAL);
  const int rc = tee_win32_set_times(tee_win32_path(path), last_access, last_write);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_set_entry_readonly(const char* path, bool readonly, int* error) {
  if (!path) return Fail(error, EINVAL);
  const std::string p = tee_win32_path(path);
  const DWORD attrs = tee_win32_entry_attributes(p);
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(error, LastErrno());
  // A link's read-only bit is not changed; it gives ELOOP.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(error, ELOOP);
  // Example: ARCHIVE|READONLY with readonly false gives ARCHIVE; when nothing changes, no call is
  // made.
  const DWORD want = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  if (want == attrs) return Ok(error);
  return SetFileAttributesA(p.c_str(), want) ? Ok(error) : Fail(error, LastErrno());
}
