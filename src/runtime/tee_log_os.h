// The few operating-system facts the logs need beyond files and ticks.
// Safe from any thread.
#pragma once

#include <cstdint>

// True when standard output is a terminal (colour escapes are understood).
bool tee_stdout_is_terminal();

// The current wall-clock time as a FILETIME (100 ns units since 1601-01-01
// UTC), comparable with the file times of tee_file.h.
uint64_t tee_filetime_now();
