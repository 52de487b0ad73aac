// The game directory of a download as the host program sees it before and
// while the library works in it: can it be written, and how much room is
// left on its file system.
#pragma once

#include <cstdint>
#include <string>

namespace mivoro_cli {

// Creates `dir` with its missing parents and makes sure a file can be
// created in it. True, or false with the reason ("... is not writable",
// "disk full ...").
bool PrepareGameDir(const std::string& dir, std::string* why);

// Bytes free for this user on the file system holding `path` (or its
// nearest existing parent); UINT64_MAX when unknown.
uint64_t FreeBytes(const std::string& path);

}  // namespace mivoro_cli
