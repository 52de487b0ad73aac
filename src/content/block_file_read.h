// Reading one block's bytes back from a file, for both the game directory
// and the temporary store.
#pragma once

#include <cstdint>
#include <string>

// Reads `length` bytes at `offset` of the file at `path` into `room`. A
// missing file, a failed read or a short one (the file is shorter than the
// seed says) is logged and gives -1; 0 when every byte was read. An empty
// `path` stands for a name that could not be resolved and fails as a file
// that cannot be opened.
int ReadBlockFromFile(const std::string& path, uint64_t offset, uint8_t* room, uint32_t length);
