// Files and directories. The only place the library touches the file system.
//
// Paths are 8-bit texts; both '\' and '/' separate components, and '/' is
// what reaches the disk. Unless stated, 0 is success and -1 failure (also for
// a null pointer). 64-bit size and seek results report failure with exactly
// TEE_FILE_FAIL64. Times are FILETIMEs: 100 ns units since 1601-01-01 UTC.
// All functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using tee_file_t = int;  // -1: no file
constexpr tee_file_t TEE_INVALID_FILE = -1;
constexpr uint64_t TEE_FILE_FAIL64 = 0x00000000FFFFFFFFull;

constexpr uint32_t TEE_O_WRONLY = 0x1;  // read and write
constexpr uint32_t TEE_O_RDWR = 0x2;    // read and write
constexpr uint32_t TEE_O_CREAT = 0x100;
constexpr uint32_t TEE_O_TRUNC = 0x200;

constexpr int TEE_SEEK_SET = 0;
constexpr int TEE_SEEK_CUR = 1;
constexpr int TEE_SEEK_END = 2;

// Attribute bits as the walk callbacks see them.
constexpr uint32_t TEE_ATTR_READONLY = 0x1;
constexpr uint32_t TEE_ATTR_HIDDEN = 0x2;
constexpr uint32_t TEE_ATTR_DIRECTORY = 0x10;
constexpr uint32_t TEE_ATTR_ARCHIVE = 0x20;
constexpr uint32_t TEE_ATTR_NORMAL = 0x80;
constexpr uint32_t TEE_ATTR_SYMLINK = 0x400;  // reparse point: a symbolic link

// Converts between FILETIME and Unix time in nanoseconds.
uint64_t tee_filetime_from_unix_ns(int64_t unix_ns);
int64_t tee_filetime_to_unix_ns(uint64_t filetime);

// Replaces every '\' by '/'.
std::string tee_native_path(const char* path);

// Program directory (the running executable's), no trailing separator; null
// when it cannot be determined. Computed once.
const char* tee_get_module_path();

int tee_file_exists(const char* path);  // 1 exists, 0 not, -1 null
int tee_is_file(const char* path);      // 1 file, 0 directory, -1 missing
int tee_is_dir(const char* path);       // 1 directory, 0 file, -1 missing
int tee_get_file_len(const char* path, uint64_t* size);
int tee_get_file_len_time(const char* path, uint64_t* size, uint64_t* last_write);
int tee_get_file_time(const char* path, uint64_t* last_write);
// Access and write times; creation time is not settable here. A time of 0
// leaves that time unchanged (also for tee_set_file_lastwrite_time_fd).
int tee_set_file_times(const char* path, uint64_t last_access, uint64_t last_write);
int tee_set_readonly(const char* path, bool readonly);

tee_file_t tee_file_open_ex(const char* path, uint32_t flags, uint32_t attributes);
tee_file_t tee_file_open(const char* path);         // existing file, read-only
tee_file_t tee_file_create_path(const char* path);  // makes parents, opens read-write
int tee_close_file(tee_file_t fd);                  // 0; ignores -1
uint32_t tee_read(tee_file_t fd, void* buf, uint32_t count);         // bytes, 0 on failure
int32_t tee_write(tee_file_t fd, const void* buf, uint32_t count);   // bytes, -1 on failure
// -1 when the size is unknown or offset + count passes the end; else bytes
// read, 0 when the read fails.
int32_t tee_read_file_offset(tee_file_t fd, uint64_t offset, void* buf, uint32_t count);
uint32_t tee_write_file_offset(tee_file_t fd, uint64_t offset, const void* buf, uint32_t count);
uint64_t tee_seek(tee_file_t fd, uint64_t offset, int origin);
uint64_t tee_tell(tee_file_t fd);
uint64_t tee_file_get_fd_size(tee_file_t fd);
int tee_file_set_size(tee_file_t fd, uint64_t size);
int tee_set_file_lastwrite_time_fd(tee_file_t fd, uint64_t filetime);
int tee_file_sync(tee_file_t fd);
// The file's data (and the size needed to read it back) on the disk,
// without other metadata such as times: cheaper than tee_file_sync.
int tee_file_datasync(tee_file_t fd);
// When refused for lack of access, lends the parent directory owner write
// permission for one retry (a read-only directory does not stop deletions).
int tee_delete_file(const char* path);
int tee_rename(const char* from, const char* to);  // replaces `to` atomically
int tee_get_last_error();

// Free space available to the caller on the file system holding path, in
// bytes; TEE_FILE_FAIL64 on failure.
uint64_t tee_disk_free_space(const char* path);

// Symbolic links: the target text, or -1 when path is not a link.
int tee_read_link(const char* path, std::string* target);
int tee_make_link(const char* target, const char* path);

// ---- directories ---------------------------------------------------------------
struct tee_dir_entry {
  uint32_t attributes;  // TEE_ATTR_*
  uint64_t creation_time;
  uint64_t last_access_time;
  uint64_t last_write_time;
  uint64_t size;
  const char* name;  // valid during the callback only
};
// Return -1 to stop the walk, anything else to go on.
using tee_walk_fn = int (*)(const tee_dir_entry* entry, const char* dir, void* user);

// With all missing parents; 0 when a directory exists there afterwards (a file
// in the way is -1).
int tee_mkdir(const char* path);
int tee_rmdir(const char* path);  // empty directory; clears read-only and retries once
// Entries that are not directories (links count as files); 0 at the end,
// -1 when the callback stopped the walk or the directory cannot be listed.
int tee_each_file_in_dir(const char* dir, tee_walk_fn fn, void* user);
int tee_each_dir_in_dir(const char* dir, tee_walk_fn fn, void* user);  // skips . and ..
// Whole tree; 0, or negative. Links are removed, never followed; a link given
// as `dir` is removed itself.
int tee_delete_dir(const char* dir);
