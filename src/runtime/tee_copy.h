// Whole-file copy and the link-safe tree operations of the directory sync.
//
// Paths are taken as the file system's bytes: '\' is NOT a separator here,
// so a name holding one is handled as the name it is (callers that accept
// '\' in their own input convert first). No function here follows a symbolic
// link found inside a tree. Safe from any thread.
//
// 0 is success, -1 failure; the system's error number (errno value) comes
// back through `error` so callers can print it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t TEE_ATTR_DEVICE = 0x40;  // a pipe, socket or device node

// ---- open directories ------------------------------------------------------

// A directory held open so that many entries below it are reached without
// walking the whole path each time. TEE_DIR_CWD stands for the current
// directory (relative names then are plain paths).
using tee_dir_t = int;
constexpr tee_dir_t TEE_NO_DIR = -1;
constexpr tee_dir_t TEE_DIR_CWD = -100;

// Opens the directory `name` below `base` (a path, absolute or relative to
// base); TEE_NO_DIR with *error on failure. Links on the way are followed,
// as a path would be. Close with tee_dir_close.
tee_dir_t tee_dir_open_at(tee_dir_t base, const char* name, int* error);
inline tee_dir_t tee_dir_open(const char* path, int* error) {
  return tee_dir_open_at(TEE_DIR_CWD, path, error);
}
// Opens the directory `rel` (a relative path, "a/b") below `base` without
// following any link on the way or at its end, and without leaving `base`
// ("..", absolute paths): ELOOP, ENOTDIR or EXDEV when something in the way
// is not a plain directory. For paths inside a tree, where a link must never
// lead writes elsewhere.
tee_dir_t tee_dir_open_below(tee_dir_t base, const char* rel, int* error);
void tee_dir_close(tee_dir_t dir);  // ignores TEE_NO_DIR and TEE_DIR_CWD

// ---- listing ---------------------------------------------------------------

struct tee_list_entry {
  std::string name;
  // TEE_ATTR_* of tee_file.h; links carry TEE_ATTR_SYMLINK only, and what is
  // neither a regular file, a directory nor a link TEE_ATTR_DEVICE.
  uint32_t attributes;
  uint64_t size;        // 0 for directories; target length for links
  uint64_t creation_time;  // FILETIMEs; creation is the status-change time here
  uint64_t last_access_time;
  uint64_t last_write_time;
};

// One pass over dir: every entry but "." and ".." (looked at with lstat, in
// no particular order). Fails when dir cannot be read to its end.
int tee_list_dir(const char* dir, std::vector<tee_list_entry>* entries, int* error);
// The same for the directory `name` below `base`; a link at `name` itself is
// not followed (ELOOP/ENOTDIR). With `self`, *self also receives the listed
// directory's own entry (name left empty), taken from the open directory
// before it is read, and subdirectories found are not looked at one by one:
// they come with TEE_ATTR_DIRECTORY only (size and times 0), for a caller
// that lists them in turn and takes their figures from that listing.
int tee_list_dir_at(tee_dir_t base, const char* name, std::vector<tee_list_entry>* entries,
                    int* error, tee_list_entry* self = nullptr);

// What is at path, without following a link there.
enum class tee_entry_kind { none, file, directory, link, other };
tee_entry_kind tee_entry_kind_of(const char* path);

// ---- changes ---------------------------------------------------------------

// Why the copy progress function is being called.
constexpr int TEE_COPY_STREAM_START = 0;  // before the first byte of a file
constexpr int TEE_COPY_CHUNK_DONE = 1;    // after each copied chunk

constexpr int TEE_COPY_CONTINUE = 0;
constexpr int TEE_COPY_CANCEL = 1;

// Returns TEE_COPY_CONTINUE or TEE_COPY_CANCEL. Runs on the copying thread.
using tee_copy_progress_fn = int (*)(uint64_t file_size, uint64_t file_done, int reason,
                                     void* user);

// Copies the regular file src to dst. The data goes to a file without a name
// (or, where the file system has none, a temporary name) in dst's directory
// and is given the name dst only when complete, replacing dst atomically: dst
// is either the old file or the whole new one, never a part, and an
// interrupted copy leaves at most a temporary name behind. The copy takes the
// source's permission bits (without set-id bits) and its access and
// last-write times, and as much data as the source had when opened. A cancel
// from `fn` fails with ECANCELED and leaves no new file. Source access times
// are left alone where allowed.
// `fn` is called once with TEE_COPY_STREAM_START, then after every chunk and
// at least once (an empty file gets one call with 0 of 0 done).
// `chunk` is the most copied between two calls of `fn` (0: a default that
// favours speed).
int tee_copy_file(const char* src, const char* dst, tee_copy_progress_fn fn, void* user,
                  int* error, uint64_t chunk = 0);
// The same with src and dst named below open directories.
int tee_copy_file_at(tee_dir_t src_dir, const char* src, tee_dir_t dst_dir, const char* dst,
                     tee_copy_progress_fn fn, void* user, int* error, uint64_t chunk = 0);

// Recreates the symbolic link src at dst with the same target text and
// times, replacing whatever non-directory dst was.
int tee_copy_link(const char* src, const char* dst, int* error);
int tee_copy_link_at(tee_dir_t src_dir, const char* src, tee_dir_t dst_dir, const char* dst,
                     int* error);

// Removes a file or a link (the link itself); permissions are not touched.
int tee_remove_entry(const char* path, int* error);
// Removes an empty directory.
int tee_remove_dir(const char* path, int* error);
// Makes path and its missing parents; 0 when it is a directory afterwards.
// A link at path itself is not taken for a directory, even when it points at
// one: that fails with EEXIST.
int tee_make_dirs(const char* path, int* error);

// Sets access and last-write times (FILETIMEs) of path itself, a link too.
int tee_set_entry_times(const char* path, uint64_t last_access, uint64_t last_write,
                        int* error);
// Read-only is "no write permission bits"; making writable adds the owner's.
// Refuses links (their permissions mean nothing and chmod would follow).
int tee_set_entry_readonly(const char* path, bool readonly, int* error);

// Absolute path with links resolved; -1 when path does not exist.
int tee_resolve_path(const char* path, std::string* resolved);

// Temporary names made by tee_copy_file (where it needs one) and
// tee_copy_link start with this.
extern const char* const TEE_COPY_TEMP_PREFIX;
