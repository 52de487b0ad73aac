// Part files and link-safe entry changes below open directories (Windows).
// A part is a temporary file beside its final name, moved over it with
// MoveFileEx at the commit; Windows has no unnamed files and no direct
// writes that a handle can switch to, so parts stay plain (the contract
// allows both).
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "runtime/tee_tree_write.h"
#include "runtime/win32/tee_dir_table_win32.h"
#include "runtime/win32/tee_win32_util.h"

// A pending replacement: writes go through `h` to the temporary file `temp`, and tee_part_commit
// moves that file over `path`. While `temp` is non-empty, Free deletes that file; a successful
// commit clears it. `size_set` records a successful tee_part_set_size and chooses the error
// tee_part_set_direct gives.
struct tee_part_file {
  HANDLE h = INVALID_HANDLE_VALUE;  // the new content, at `temp`
  std::string path;                 // the final name, whole
  std::string temp;
  uint64_t size = 0;
  bool size_set = false;
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Copy buffer of 1 MiB, which is also the largest single ReadFile in tee_part_copy_ranges.
constexpr DWORD kPiece = 1u << 20;

int Fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

int Ok(int* error) {
  if (error) *error = 0;
  return 0;
}

int LastErrno() { return tee_win32_errno(GetLastError()); }

// Consumes the part: closes the handle if it is still open, deletes the temporary file unless a
// commit cleared `temp`, then frees the object.
void Free(tee_part_file* part) {
  if (part->h != INVALID_HANDLE_VALUE) CloseHandle(part->h);
  if (!part->temp.empty()) DeleteFileA(part->temp.c_str());
  delete part;
}

// `name` below `dir` when it is a single entry name; 0 or an errno value.
int EntryPath(tee_dir_t dir, const char* name, std::string* path) {
  // The check runs before anything touches the file system, so a name that is not a single entry
  // never becomes a path. An empty directory path leaves the name on its own.
  if (!tee_win32_plain_name(name)) return EINVAL;
  std::string base;
  if (!tee_win32_dir_path(dir, &base)) return EBADF;
  *path = base.empty() ? std::string(name) : base + "\\" + name;
  return 0;
}

// Positioned I/O: the offset travels in the OVERLAPPED, split into halves. For example,
// 0x100000010 gives Offset 0x10 and OffsetHigh 1, and no shared file pointer is used.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Loops over short writes. A write that reports zero bytes would loop forever, so it ends as EIO.
int WriteAt(HANDLE h, uint64_t offset, const char* p, uint32_t length) {
  while (length > 0) {
    OVERLAPPED o = At(offset);
    DWORD wrote = 0;
    if (!WriteFile(h, p, length, &wrote, &o)) return LastErrno();
    if (wrote == 0) return EIO;
    p += wrote;
    offset += wrote;
    length -= wrote;
  }
  return 0;
}

int SetSize(HANDLE h, uint64_t size) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends the file at the pointer just placed, so the same call both
  // shrinks and grows.
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return LastErrno();
  return 0;
}

// Opens the regular file at `path` without following a link there.
int OpenRegular(const std::string& path, DWORD access, HANDLE* out) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its target, so the attribute check below
  // sees it. Backup semantics lets a directory open, so it is refused below as EINVAL and not by
  // the open.
  HANDLE h = CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  BY_HANDLE_FILE_INFORMATION info;
  int rc = 0;
  if (!GetFileInformationByHandle(h, &info)) {
    rc = LastErrno();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    rc = ELOOP;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
    rc = EINVAL;
  }
  if (rc != 0) {
    CloseHandle(h);
    return rc;
  }
  *out = h;
  return 0;
}

}  // namespace

tee_part_file* tee_part_create(tee_dir_t dir, const char* name, int* error) {
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc != 0) return Fail(error, rc), nullptr;
  auto* part = new (std::nothrow) tee_part_file;
  if (!part) return Fail(error, ENOMEM), nullptr;
  part->path = path;
  // CREATE_NEW never opens an existing file, so a clash with another temporary name just draws a
  // new name. Attempts 0 through 100 make 101 tries before the error is returned.
  for (int attempt = 0; part->h == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string temp = tee_win32_temp_name(path);
    // Sharing only for reading keeps other openers from writing or deleting the part while it is
    // open.
    part->h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (part->h != INVALID_HANDLE_VALUE) {
      part->temp = temp;
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt == 100) {
      Free(part);
      return Fail(error, tee_win32_errno(code)), nullptr;
    }
  }
  Ok(error);
  return part;
}

int tee_part_set_direct(tee_part_file* part, int* error) {
  // Direct writes are never available here: the error is EOPNOTSUPP once a size was set, and
  // EINVAL before that or for a null part.
  return Fail(error, part && part->size_set ? EOPNOTSUPP : EINVAL);
}

int tee_part_write(tee_part_file* part, uint64_t offset, const void* data, uint32_t length,
                   int* error) {
  // Null data is accepted only with a zero length, which writes nothing.
  if (!part || (!data && length)) return Fail(error, EINVAL);
  const int rc = WriteAt(part->h, offset, static_cast<const char*>(data), length);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_part_set_size(tee_part_file* part, uint64_t size, int* error) {
  if (!part || size > static_cast<uint64_t>(INT64_MAX)) return Fail(error, EINVAL);
  const int rc = SetSize(part->h, size);
  if (rc != 0) return Fail(error, rc);
  part->size = size;
  part->size_set = true;
  return Ok(error);
}

// Each pair is (offset, length) in the source and is copied to the same offset in the part. With
// no ranges the name is still checked, but the source is never opened. For example, one range (0,
// 2.5 MiB) is read as 1 MiB, 1 MiB and 0.5 MiB.
int tee_part_copy_ranges(tee_part_file* part, tee_dir_t dir, const char* name,
                         const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int* error) {
  if (!part) return Fail(error, EINVAL);
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc != 0) return Fail(error, rc);
  if (ranges.empty()) return Ok(error);
  HANDLE in = INVALID_HANDLE_VALUE;
  rc = OpenRegular(path, GENERIC_READ, &in);
  if (rc != 0) return Fail(error, rc);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPiece]);
  // A failed allocation skips the loop but still reaches CloseHandle below.
  if (!buffer) rc = ENOMEM;
  for (size_t i = 0; rc == 0 && i < ranges.size(); ++i) {
    uint64_t at = ranges[i].first;
    uint64_t left = ranges[i].second;
    while (rc == 0 && left > 0) {
      const DWORD want = left > kPiece ? kPiece : static_cast<DWORD>(left);
      OVERLAPPED o = At(at);
      DWORD got = 0;
      if (!ReadFile(in, buffer.get(), want, &got, &o)) {
        const DWORD code = GetLastError();
        // Reading past the end is reported as EIO, the same as a zero-byte read.
        rc = code == ERROR_HANDLE_EOF ? EIO : tee_win32_errno(code);
        break;
      }
      if (got == 0) {
        rc = EIO;  // the source is shorter than it was
        break;
      }
      rc = WriteAt(part->h, at, buffer.get(), got);
      at += got;
      left -= got;
    }
  }
  CloseHandle(in);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_part_commit(tee_part_file* part, uint64_t filetime, int* error) {
  if (!part) return Fail(error, EINVAL);
  int rc = 0;
  // Durable before it has a name: after a crash the name shows the old file
  // or the whole new one.
  if (!FlushFileBuffers(part->h)) rc = LastErrno();
  // A filetime of 0 leaves the part's times as the writes left them. Otherwise last access and
  // last write both get it, and creation time is untouched.
  const FILETIME ft = tee_win32_filetime(filetime);
  if (rc == 0 && filetime != 0 && !SetFileTime(part->h, nullptr, &ft, &ft)) rc = LastErrno();
  // The handle is closed before the rename and marked invalid so Free does not close it again. A
  // close error is kept only if nothing failed earlier.
  if (!CloseHandle(part->h) && rc == 0) rc = LastErrno();
  part->h = INVALID_HANDLE_VALUE;
  // The file replaced keeps its read-only state (what Windows has of its
  // permissions); a link there is replaced, a link to a directory too.
  const DWORD old = tee_win32_entry_attributes(part->path);
  // INVALID_FILE_ATTRIBUTES means nothing is at the final name, so the rename simply creates it.
  if (rc == 0 && old != INVALID_FILE_ATTRIBUTES) {
    if (old & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link to a directory is removed first, and a link to a file is left for tee_win32_replace
      // to overwrite. A real directory is refused. A read-only old file makes the part read-only
      // before the rename.
      if (old & FILE_ATTRIBUTE_DIRECTORY) rc = tee_win32_remove_dir(part->path);
    } else if (old & FILE_ATTRIBUTE_DIRECTORY) {
      rc = EISDIR;
    } else if ((old & FILE_ATTRIBUTE_READONLY) &&
               !SetFileAttributesA(part->temp.c_str(), FILE_ATTRIBUTE_READONLY)) {
      rc = LastErrno();
    }
  }
  if (rc == 0) rc = tee_win32_replace(part->temp, part->path);
  if (rc == 0) {
    part->temp.clear();
  } else {
    // After any failure the temporary file loses read-only, so the DeleteFileA in Free can remove
    // it.
    SetFileAttributesA(part->temp.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  // The part is freed on success and failure alike, so it must not be used after commit.
  Free(part);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

void tee_part_discard(tee_part_file* part) {
  if (part) Free(part);
}

tee_entry_kind tee_entry_kind_at(tee_dir_t dir, const char* name) {
  std::string path;
  // Unlike the other entry calls, this joins with tee_win32_join. A null name or a failed join
  // reads as no entry.
  if (!name || tee_win32_join(dir, name, &path) != 0) return tee_entry_kind::none;
  const DWORD attrs = tee_win32_entry_attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return tee_entry_kind::none;
  // Reparse points are tested first, so a link to a directory reports link, not directory.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return tee_entry_kind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return tee_entry_kind::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return tee_entry_kind::other;
  return tee_entry_kind::file;
}

int tee_remove_entry_at(tee_dir_t dir, const char* name, int* error) {
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc == 0) rc = tee_win32_remove_entry(path);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_remove_dir_at(tee_dir_t dir, const char* name, int* error) {
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc == 0) rc = tee_win32_remove_dir(path);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_make_dir_at(tee_dir_t dir, const char* name, int* error) {
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc != 0) return Fail(error, rc);
  // An existing directory counts as success. A file or a link at the name gives EEXIST, since
  // tee_entry_kind_at reports a link and not what it points to.
  if (CreateDirectoryA(path.c_str(), nullptr)) return Ok(error);
  const DWORD code = GetLastError();
  if (code != ERROR_ALREADY_EXISTS) return Fail(error, tee_win32_errno(code));
  return tee_entry_kind_at(dir, name) == tee_entry_kind::directory ? Ok(error)
                                                                   : Fail(error, EEXIST);
}

int tee_set_times_at(tee_dir_t dir, const char* name, uint64_t last_access, uint64_t last_write,
                     int* error) {
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc == 0) rc = tee_win32_set_times(path, last_access, last_write);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_truncate_at(tee_dir_t dir, const char* name, uint64_t size, int* error) {
  std::string path;
  int rc = EntryPath(dir, name, &path);
  if (rc == 0 && size > static_cast<uint64_t>(INT64_MAX)) rc = EINVAL;
  HANDLE h = INVALID_HANDLE_VALUE;
  // OpenRegular refuses links, directories and non-disk files, so only a regular file is cut or
  // grown.
  if (rc == 0) rc = OpenRegular(path, GENERIC_WRITE, &h);
  if (rc != 0) return Fail(error, rc);
  rc = SetSize(h, size);
  CloseHandle(h);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}
