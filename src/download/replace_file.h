// Whole-file replacement for the files a game directory keeps about itself
// (the seed and the bitmap): the new bytes go to a file beside the target
// and are renamed over it once they are all on disk, so a crash or a full
// disk leaves either the old file or the new one, never a torn one.
//
// Thread safety: a plain function; two writers of the same path must not
// run at once (each game directory belongs to one task thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes `length` bytes to "<path>.part", flushes them and renames the file
// to `path`. 0, or -1 (the old file, if any, is left as it was).
int ReplaceFileWith(const std::string& path, const uint8_t* bytes, size_t length);
