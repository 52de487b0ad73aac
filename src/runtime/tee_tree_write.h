// Changing a directory tree whose names come from elsewhere (a seed from the
// network): every operation names one entry below a directory held open
// (tee_dir_t of tee_copy.h, opened with tee_dir_open_below), never follows a
// symbolic link, and never leaves a file half-written under its name.
//
// Part files are how file data is written: the new content goes to a file
// without a name (or, where the file system has none, a temporary name
// starting with TEE_COPY_TEMP_PREFIX) in the target directory, and only a
// complete file is given its name, replacing whatever non-directory was
// there in one step (a link is replaced, not written through). A crash or a
// discard leaves the old file as it was.
//
// `name` arguments are single components (no '/'). 0 is success and -1
// failure, with the system's error number in *error. Safe from any thread;
// one part file belongs to one thread at a time (direct writes excepted).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/tee_copy.h"

struct tee_part_file;

// Starts the new content of `name` below `dir`, empty. Null with *error on
// failure.
tee_part_file* tee_part_create(tee_dir_t dir, const char* name, int* error);
// Writes all `length` bytes at `offset`.
int tee_part_write(tee_part_file* part, uint64_t offset, const void* data, uint32_t length,
                   int* error);
int tee_part_set_size(tee_part_file* part, uint64_t size, int* error);
// Copies byte ranges (offset, length) of the regular file `name` below `dir`
// (a link there is refused with ELOOP) to the same offsets of the part.
// A source shorter than a range fails with EIO.
int tee_part_copy_ranges(tee_part_file* part, tee_dir_t dir, const char* name,
                         const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int* error);
// Makes the content durable, gives it the access and last-write time
// `filetime` (and the permission bits of the regular file it replaces, if
// any) and names it. The part is freed whatever the result; on failure the
// old entry is untouched.
int tee_part_commit(tee_part_file* part, uint64_t filetime, int* error);
// Drops the new content; the old entry stays. Ignores null.
void tee_part_discard(tee_part_file* part);

// ---- direct writes ----------------------------------------------------------------
// What a direct write needs aligned: its file offset and its memory.
constexpr uint32_t TEE_PART_ALIGN = 4096;
// Later writes of the part bypass the system's cache: no copy of the data
// into it, and the data is on its way to the disk as it is written, so
// making the file durable at commit is left little to do. The part's size
// must be set first (tee_part_set_size). 0 when the file system allows it;
// -1 otherwise (the part stays a plain one). A direct
// part's tee_part_write needs `offset` and `data` aligned to TEE_PART_ALIGN
// (EINVAL otherwise) and writes `length` rounded up to TEE_PART_ALIGN: the
// memory at `data` must hold that much. Bytes written past the size set with
// tee_part_set_size are cut off at commit. Safe for writes of one part from
// several threads at once (at different offsets).
int tee_part_set_direct(tee_part_file* part, int* error);

// ---- entries ---------------------------------------------------------------------
// What is at `name` below `dir`, without following a link.
tee_entry_kind tee_entry_kind_at(tee_dir_t dir, const char* name);
// Removes a file or a link (the link itself).
int tee_remove_entry_at(tee_dir_t dir, const char* name, int* error);
// Removes an empty directory (ENOTEMPTY otherwise).
int tee_remove_dir_at(tee_dir_t dir, const char* name, int* error);
// Makes the directory `name`; 0 when a directory is there afterwards (a link
// to one does not count: EEXIST).
int tee_make_dir_at(tee_dir_t dir, const char* name, int* error);
// Sets the access and last-write times of `name` itself (FILETIMEs).
int tee_set_times_at(tee_dir_t dir, const char* name, uint64_t last_access, uint64_t last_write,
                     int* error);
// Cuts or extends the regular file `name` to `size` bytes in one step (ELOOP
// for a link).
int tee_truncate_at(tee_dir_t dir, const char* name, uint64_t size, int* error);
