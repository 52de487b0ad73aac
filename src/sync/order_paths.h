// The directories a LAN order names on the machine that carries it out: how
// an order's path text becomes a path, which directories no order may touch,
// the free space below a path, and the removal of a game directory that
// never follows a link.
//
// An order's path comes from another machine, so it is taken only as an
// absolute path and normalised ('\' and '/' separate, "." and ".." are
// resolved by name, no empty components), and then compared with the
// directories that must survive any order: a file system root, this
// program's directory and every directory above it, and every directory
// above a game this node shares (deleting or syncing into one of those
// would take the shared game with it).
//
// Threads: plain functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tee_copy.h"

// The normalised form of an absolute path text: "/a/b" (no trailing
// separator; "/" for the root). False for a relative or empty text, a text
// with a control character, or ".." above the root.
bool NormaliseOrderPath(const std::string& text, std::string* out);

// Whether `path` is `dir` itself or lies below it (both normalised).
bool IsSameOrBelow(const std::string& path, const std::string& dir);

// `path` (normalised) with the links of its longest existing part resolved
// and the rest appended: what it names once it exists.
std::string ResolveExistingPart(const std::string& path);

// Free space in MiB on the file system that holds `path` or, while it does
// not exist yet, its nearest existing parent; 0 when it cannot be read.
uint64_t FreeMiBAtPath(const std::string& path);

// This program's directory with its links resolved; empty when unknown.
std::string ProgramDirectoryResolved();

// What no order may name: `program_dir` (its resolved path; empty: unknown)
// and the directories of shared games (resolved). Returns the reason a
// resolved path is refused ("a file system root", ...), or empty when
// allowed. `shared_dir_itself` allows a shared game's own directory.
std::string ProtectedDirectoryReason(const std::string& resolved, const std::string& program_dir,
                                     const std::vector<std::string>& shared_dirs,
                                     bool shared_dir_itself);

// Opens the directory `path` (normalised, absolute) without following a link
// anywhere on the way or at its end: ELOOP in *error for a link, ENOENT when
// missing. TEE_NO_DIR on failure.
tee_dir_t OpenDirWithoutLinks(const std::string& path, int* error);

// Removes the directory `name` below `parent` with everything in it. Links
// inside are removed, never followed. 0, or -1 with the system error number
// of the first failure in *error (what could be removed is gone).
int RemoveTreeAt(tee_dir_t parent, const std::string& name, int* error);
