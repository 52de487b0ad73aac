// Internal to src/runtime/posix: how a file written without a name (O_TMPFILE)
// gets its name when complete, shared by the whole-file copy and the part
// files of the pull, so both learn once per process which way works here.
#pragma once

#include <string>

// False once naming unnamed files has been found impossible in this process
// (no privilege for linking by descriptor and no /proc): writers then use a
// temporary name from the start.
bool tee_posix_unnamed_usable();
// Names the complete unnamed file `fd` `name` below the directory `dir`,
// replacing what was there in one step: 0, an errno value, or -1 when this
// process cannot name unnamed files at all.
int tee_posix_name_unnamed(int fd, int dir, const char* name);
// A fresh temporary name beside `dst` (its directory part, then
// TEE_COPY_TEMP_PREFIX, the process and a counter).
std::string tee_posix_temp_name(const char* dst);
