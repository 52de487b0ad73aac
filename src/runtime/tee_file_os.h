// Single-step file-system primitives that the portable file logic
// (tee_path.cpp, tee_file_tree.cpp) is built from. Implemented per platform
// (posix/tee_file_os_posix.cpp). Paths are already in native form.
// Safe from any thread.
#pragma once

// Creates one directory level. 0 created, 1 something already exists at the
// path (not necessarily a directory), -1 any other failure.
int tee_os_mkdir_one(const char* native_path);
