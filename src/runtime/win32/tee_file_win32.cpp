// Files on Windows. Handles are Win32 file handles.
//
// Files are opened with read and write sharing (and delete sharing, so a
// rename or delete by another part of the library does not fail on an open
// handle), as the download and the share manager keep the same game file open
// at once.
#include <windows.h>
#include <winioctl.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_file_os.h"
#include "runtime/win32/tee_file_observer_win32.h"
#include "runtime/win32/tee_win32_util.h"

namespace {

// Largest single ReadFile/WriteFile asked for; larger counts are looped.
constexpr DWORD kMaxIo = 0x10000000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool Attributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return GetFileAttributesExA(tee_win32_path(path).c_str(), GetFileExInfoStandard, data) != 0;
}

uint64_t SizeOf(const WIN32_FILE_ATTRIBUTE_DATA& d) {
  return (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool IsDir(const WIN32_FILE_ATTRIBUTE_DATA& d) {
  return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A time of 0 leaves that time unchanged: SetFileTime takes a null pointer so.
const FILETIME* TimeOrNull(uint64_t v, FILETIME* out) {
  if (v == 0) return nullptr;
  *out = tee_win32_filetime(v);
  return out;
}

// A read or write at an offset. On a handle opened for ordinary (not
// overlapped) I/O the system moves the handle's position to the end of the
// transfer; it is put back, so offset reads and writes leave the position of
// sequential reads and writes where it was, as they do elsewhere.
bool PositionedIo(HANDLE h, uint64_t offset, void* buf, DWORD count, DWORD* done, bool write) {
  LARGE_INTEGER zero, saved;
  zero.QuadPart = 0;
  const bool have_pos = SetFilePointerEx(h, zero, &saved, FILE_CURRENT) != 0;
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const bool ok =
      write ? WriteFile(h, buf, count, done, &ov) != 0 : ReadFile(h, buf, count, done, &ov) != 0;
  const DWORD err = GetLastError();
  if (have_pos) SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  SetLastError(err);
  return ok;
}

}  // namespace

int tee_os_mkdir_one(const char* native_path) {
  if (CreateDirectoryA(tee_win32_path(native_path).c_str(), nullptr)) return 0;
  const DWORD err = GetLastError();
  return err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED ? 1 : -1;
}

int tee_file_exists(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = tee_win32_path(path);
  if (GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES) return 1;
  // A dangling link still exists as an entry of its directory.
  if (p.find_first_of("*?") != std::string::npos) return 0;
  WIN32_FIND_DATAA f;
  HANDLE find = FindFirstFileA(p.c_str(), &f);
  if (find == INVALID_HANDLE_VALUE) return 0;
  FindClose(find);
  return 1;
}

int tee_is_file(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (path == nullptr || !Attributes(path, &d)) return -1;
  return IsDir(d) ? 0 : 1;
}

int tee_is_dir(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (path == nullptr || !Attributes(path, &d)) return -1;
  return IsDir(d) ? 1 : 0;
}

int tee_get_file_len(const char* path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (path == nullptr || size == nullptr || !Attributes(path, &d)) return -1;
  *size = IsDir(d) ? 0 : SizeOf(d);
  return 0;
}

int tee_get_file_len_time(const char* path, uint64_t* size, uint64_t* last_write) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (path == nullptr || size == nullptr || last_write == nullptr || !Attributes(path, &d)) {
    return -1;
  }
  *size = IsDir(d) ? 0 : SizeOf(d);
  *last_write = tee_win32_u64(d.ftLastWriteTime);
  return 0;
}

int tee_get_file_time(const char* path, uint64_t* last_write) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (path == nullptr || last_write == nullptr || !Attributes(path, &d)) return -1;
  *last_write = tee_win32_u64(d.ftLastWriteTime);
  return 0;
}

int tee_set_file_times(const char* path, uint64_t last_access, uint64_t last_write) {
  if (path == nullptr) return -1;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened as well.
  HANDLE h = CreateFileA(tee_win32_path(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  FILETIME a, w;
  const BOOL ok = SetFileTime(h, nullptr, TimeOrNull(last_access, &a), TimeOrNull(last_write, &w));
  CloseHandle(h);
  return ok ? 0 : -1;
}

int tee_set_readonly(const char* path, bool readonly) {
  if (path == nullptr) return -1;
  const std::string p = tee_win32_path(path);
  const DWORD attrs = GetFileAttributesA(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return -1;
  DWORD next = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesA(p.c_str(), next) ? 0 : -1;
}

tee_file_t tee_file_open_ex(const char* path, uint32_t flags, uint32_t attributes) {
  if (path == nullptr) return TEE_INVALID_FILE;
  const std::string p = tee_win32_path(path);
  const DWORD access =
      (flags & (TEE_O_WRONLY | TEE_O_RDWR)) ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD existing = GetFileAttributesA(p.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return TEE_INVALID_FILE;
  }
  DWORD disposition;
  if (existing != INVALID_FILE_ATTRIBUTES) {
    disposition = (flags & TEE_O_TRUNC) ? TRUNCATE_EXISTING : OPEN_EXISTING;
  } else {
    if (!(flags & TEE_O_CREAT)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return TEE_INVALID_FILE;
    }
    // Exclusive: a file that appeared meanwhile makes the call fail.
    disposition = CREATE_NEW;
  }
  DWORD attrs = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL);
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileA(p.c_str(), access, kShareAll, nullptr, disposition, attrs, nullptr);
  return h == INVALID_HANDLE_VALUE ? TEE_INVALID_FILE : tee_win32_fd(h);
}

tee_file_t tee_file_open(const char* path) { return tee_file_open_ex(path, 0, 0); }

int tee_close_file(tee_file_t fd) {
  if (fd != TEE_INVALID_FILE) CloseHandle(tee_win32_handle(fd));
  return 0;
}

uint32_t tee_read(tee_file_t fd, void* buf, uint32_t count) {
  if (fd == TEE_INVALID_FILE || buf == nullptr) return 0;
  auto* out = static_cast<char*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const DWORD want = count - done < kMaxIo ? count - done : kMaxIo;
    DWORD n = 0;
    if (!ReadFile(tee_win32_handle(fd), out + done, want, &n, nullptr)) return 0;
    if (n == 0) break;
    done += n;
  }
  return done;
}

int32_t tee_write(tee_file_t fd, const void* buf, uint32_t count) {
  if (fd == TEE_INVALID_FILE || buf == nullptr) return -1;
  if (count > INT32_MAX) count = INT32_MAX;  // the result must fit
  const auto* in = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const DWORD want = count - done < kMaxIo ? count - done : kMaxIo;
    DWORD n = 0;
    if (!WriteFile(tee_win32_handle(fd), in + done, want, &n, nullptr) || n == 0) return -1;
    done += n;
  }
  return static_cast<int32_t>(done);
}

int32_t tee_read_file_offset(tee_file_t fd, uint64_t offset, void* buf, uint32_t count) {
  if (fd == TEE_INVALID_FILE || buf == nullptr) return -1;
  const uint64_t size = tee_file_get_fd_size(fd);
  if (size == TEE_FILE_FAIL64) return -1;
  if (offset > size || count > size - offset) return -1;
  if (count > INT32_MAX) return 0;  // cannot be reported as a count
  auto* out = static_cast<char*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const DWORD want = count - done < kMaxIo ? count - done : kMaxIo;
    DWORD n = 0;
    if (!PositionedIo(tee_win32_handle(fd), offset + done, out + done, want, &n, false)) {
      return GetLastError() == ERROR_HANDLE_EOF ? static_cast<int32_t>(done) : 0;
    }
    if (n == 0) break;  // shrunk meanwhile
    done += n;
  }
  return static_cast<int32_t>(done);
}

uint32_t tee_write_file_offset(tee_file_t fd, uint64_t offset, const void* buf, uint32_t count) {
  if (fd == TEE_INVALID_FILE || buf == nullptr) return 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) return 0;
  auto* in = static_cast<char*>(const_cast<void*>(buf));
  uint32_t done = 0;
  while (done < count) {
    const DWORD want = count - done < kMaxIo ? count - done : kMaxIo;
    DWORD n = 0;
    if (!PositionedIo(tee_win32_handle(fd), offset + done, in + done, want, &n, true) || n == 0) {
      return 0;
    }
    done += n;
  }
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kWrite, fd, offset, done);
  return done;
}

uint64_t tee_seek(tee_file_t fd, uint64_t offset, int origin) {
  DWORD method;
  switch (origin) {
    case TEE_SEEK_SET: method = FILE_BEGIN; break;
    case TEE_SEEK_CUR: method = FILE_CURRENT; break;
    case TEE_SEEK_END: method = FILE_END; break;
    default: return TEE_FILE_FAIL64;
  }
  if (fd == TEE_INVALID_FILE) return TEE_FILE_FAIL64;
  LARGE_INTEGER distance, result;
  // Relative origins take the offset as a signed distance, as the system does.
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(tee_win32_handle(fd), distance, &result, method)) return TEE_FILE_FAIL64;
  return static_cast<uint64_t>(result.QuadPart);
}

uint64_t tee_tell(tee_file_t fd) { return tee_seek(fd, 0, TEE_SEEK_CUR); }

uint64_t tee_file_get_fd_size(tee_file_t fd) {
  LARGE_INTEGER size;
  if (fd == TEE_INVALID_FILE || !GetFileSizeEx(tee_win32_handle(fd), &size)) {
    return TEE_FILE_FAIL64;
  }
  return static_cast<uint64_t>(size.QuadPart);
}

int tee_file_set_size(tee_file_t fd, uint64_t size) {
  if (fd == TEE_INVALID_FILE || size > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (tee_seek(fd, size, TEE_SEEK_SET) != size) return -1;
  return SetEndOfFile(tee_win32_handle(fd)) ? 0 : -1;
}

int tee_set_file_lastwrite_time_fd(tee_file_t fd, uint64_t filetime) {
  if (fd == TEE_INVALID_FILE) return -1;
  FILETIME w;
  if (!SetFileTime(tee_win32_handle(fd), nullptr, nullptr, TimeOrNull(filetime, &w))) return -1;
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kSetTime, fd, 0, 0);
  return 0;
}

int tee_file_sync(tee_file_t fd) {
  if (fd == TEE_INVALID_FILE || !FlushFileBuffers(tee_win32_handle(fd))) return -1;
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kSync, fd, 0, 0);
  return 0;
}

// Windows has no data-only flush for ordinary handles.
int tee_file_datasync(tee_file_t fd) { return tee_file_sync(fd); }

int tee_delete_file(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = tee_win32_path(path);
  const DWORD kind = GetFileAttributesA(p.c_str());
  if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (kind & FILE_ATTRIBUTE_DIRECTORY)) {
    // A link to a directory (or a junction) goes with RemoveDirectory, which
    // removes the link and never what it points at.
    return RemoveDirectoryA(p.c_str()) ? 0 : -1;
  }
  if (DeleteFileA(p.c_str())) return 0;
  if (GetLastError() != ERROR_ACCESS_DENIED) return -1;
  // A read-only file refuses deletion here; the library deletes only what it
  // owns, so the flag is cleared for one retry.
  const DWORD attrs = GetFileAttributesA(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) return -1;
  if (!SetFileAttributesA(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) return -1;
  if (DeleteFileA(p.c_str())) return 0;
  SetFileAttributesA(p.c_str(), attrs);
  return -1;
}

int tee_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return -1;
  if (!MoveFileExA(tee_win32_path(from).c_str(), tee_win32_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return -1;
  }
  if (tee_file_observed()) tee_file_notify_rename(from, to);
  return 0;
}

int tee_get_last_error() { return static_cast<int>(GetLastError()); }

// The reparse data of a symbolic link or a junction, as the file system
// keeps it (the layout of REPARSE_DATA_BUFFER, which the SDK leaves to the
// driver headers).
struct LinkReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

// A symbolic link or a junction is a reparse point; its target text is the
// name it was made with (the "print name", else the substitute name
// without the "\??\" prefix of an absolute target).
int tee_read_link(const char* path, std::string* target) {
  if (path == nullptr || target == nullptr) return -1;
  HANDLE h = CreateFileA(tee_win32_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  alignas(8) unsigned char buf[16 * 1024];
  DWORD got = 0;
  const BOOL ok =
      DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr);
  CloseHandle(h);
  if (!ok || got < sizeof(LinkReparseData)) return -1;
  LinkReparseData head;
  std::memcpy(&head, buf, sizeof head);
  size_t names;  // where the name texts begin
  if (head.tag == IO_REPARSE_TAG_SYMLINK) {
    names = sizeof(LinkReparseData) + sizeof(ULONG);  // a flags word follows
  } else if (head.tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = sizeof(LinkReparseData);
  } else {
    return -1;
  }
  USHORT offset = head.print_offset, length = head.print_length;
  if (length == 0) {
    offset = head.substitute_offset;
    length = head.substitute_length;
  }
  if (names + offset + length > got) return -1;
  std::wstring wide(length / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), buf + names + offset, wide.size() * sizeof(wchar_t));
  if (wide.rfind(L"\\??\\", 0) == 0) wide.erase(0, 4);
  target->clear();
  if (wide.empty()) return 0;
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return -1;
  target->resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), target->data(), n,
                      nullptr, nullptr);
  return 0;
}

int tee_make_link(const char* target, const char* path) {
  if (target == nullptr || path == nullptr) return -1;
  const std::string t = tee_win32_path(target);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const std::string resolved = t.size() > 1 && (t[1] == ':' || t[0] == '\\')
                                   ? t
                                   : tee_win32_parent(tee_win32_path(path)) + "\\" + t;
  const DWORD attrs = GetFileAttributesA(resolved.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  const std::string p = tee_win32_path(path);
  if (!CreateSymbolicLinkA(p.c_str(), t.c_str(), flags)) return -1;
  // Some systems (Wine among them) answer success without making a link:
  // only an entry that is there counts.
  if (tee_file_exists(path) != 1) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
  }
  return 0;
}
