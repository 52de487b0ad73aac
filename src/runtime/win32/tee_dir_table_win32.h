// Open directories on Windows. A tee_dir_t here is a number standing for an
// absolute directory path kept in a table; names "below" it are joined to
// that path. Link safety is checked name by name (a reparse point on the
// way is refused) instead of by the kernel as on Linux. Internal to
// src/runtime/win32; safe from any thread.
#pragma once

#include <windows.h>

#include <string>

#include "runtime/tee_copy.h"

// The errno value that stands for a system error code, for the *error
// outputs of tee_copy.h and tee_tree_write.h.
int tee_win32_errno(DWORD code);

// The absolute path of an open directory ("" for TEE_DIR_CWD); false for a
// number that is not open.
bool tee_win32_dir_path(tee_dir_t dir, std::string* path);

// `name` below `dir`, as a Win32 path: an absolute name stands for itself
// (as openat does), a relative one is joined to the directory. 0, or an
// errno value.
int tee_win32_join(tee_dir_t dir, const char* name, std::string* path);

// A single entry name: not empty, no separator of either kind, not "." or
// "..".
bool tee_win32_plain_name(const char* name);

// Attributes of the entry itself (a link is not followed), or
// INVALID_FILE_ATTRIBUTES with the system's error set.
DWORD tee_win32_entry_attributes(const std::string& path);

// A name for a temporary file in the directory of `path` (its directory
// part kept), unique in this process.
std::string tee_win32_temp_name(const std::string& path);

// Replaces `to` by `from` in one step. A read-only file at `to` is made
// writable first (POSIX renames replace one, Windows refuses), and keeps
// that state again when the replacement fails. 0, or an errno value.
int tee_win32_replace(const std::string& from, const std::string& to);

// Entry changes at Win32 paths shared by the copy and the part files; 0 or
// an errno value. A link is removed or changed itself, never its target.
int tee_win32_remove_entry(const std::string& path);
int tee_win32_remove_dir(const std::string& path);
int tee_win32_set_times(const std::string& path, uint64_t last_access, uint64_t last_write);
